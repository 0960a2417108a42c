// Files pushed into the guest: validation, the state table on a manual clock (the 15 s and
// 60 s waits, every status, old ids, cancel, disconnect), the data messages for files at the
// 64 KiB boundary, files that change while they are sent, batch numbering and progress.

#include "engine/qemu/vdagent/VDAgentFileTransfer.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

using namespace halvane;
using Transfer = VDAgentFileTransfer;
using Status = VDAgentFileTransferStatus;

namespace {

// Records what the transfer sends; completions run at once, like a channel that writes fast.
struct RecordingSink final : VDAgentMessageSink
{
    // One call to send, kept so tests can filter by type and read the raw payload bytes.
    struct Sent
    {
        VDAgentMessageType type;
        QByteArray payload;
    };
    QList<Sent> sent;
    // Runs after the message is recorded and before its completion, so a test can act between one
    // data message and the next, as the shrinking-file test does.
    std::function<void(const Sent &)> onSend;

    // Completion is called synchronously inside send, so the transfer sees every write as finished
    // before send returns.
    void send(VDAgentMessageType type, QByteArray payload, std::function<void()> completion) override
    {
        sent.append({type, payload});
        if (onSend)
            onSend(sent.last());
        if (completion)
            completion();
    }

    // Keeps the order in which messages were sent; for example, the data messages come back in
    // file order.
    QList<Sent> ofType(VDAgentMessageType type) const
    {
        QList<Sent> result;
        for (const Sent &s : sent) {
            if (s.type == type)
                result.append(s);
        }
        return result;
    }

    // Lengths of the data messages (from their own length field).
    QList<quint64> dataLengths() const
    {
        QList<quint64> lengths;
        for (const Sent &s : ofType(VDAgentMessageType::fileXferData))
            lengths.append(qFromLittleEndian<quint64>(s.payload.constData() + 4));
        return lengths;
    }

    QList<QByteArray> statuses() const
    {
        QList<QByteArray> result;
        for (const Sent &s : ofType(VDAgentMessageType::fileXferStatus))
            result.append(s.payload.toHex());
        return result;
    }
};

struct VDAgentFileTransferFixture
{
    QTemporaryDir dir;
    ManualClock clock;
    RecordingSink sink;
    // The tests below show what these values do: 65536 bytes per data message, 15 s for the
    // guest's first answer, and 60 s for its final answer. Every timer reads the manual clock, so
    // only clock.advance makes time pass.
    Transfer transfer{&sink, 65536, 15, 60, clock};
    // A null result means success, recorded as "ok"; otherwise the error's description is stored.
    QList<std::pair<QString, QString>> finished; // name, error text or "ok"
    QList<Transfer::Progress> progress;
    // Counts onQueueDrained calls; the tests expect one per emptied queue, not one per file.
    int drained = 0;

    VDAgentFileTransferFixture()
    {
        transfer.onItemFinished = [this](const Transfer::Item &item, const Transfer::Result &result) {
            finished.append({item.fileName, result ? result->description() : QStringLiteral("ok")});
        };
        transfer.onProgress = [this](const Transfer::Progress &p) { progress.append(p); };
        transfer.onQueueDrained = [this] { ++drained; };
    }

    // Fills the file with a repeating pattern, not zeros, so content compared after transfer would
    // show a shifted or repeated block. It writes in 64 KiB slices cut to what remains, so 65537
    // bytes is one full block and then one byte. An empty QUrl comes back if the file cannot be
    // created.
    QUrl file(const QString &name, qint64 size)
    {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::WriteOnly))
            return {};
        QByteArray block(65536, '\0');
        for (int i = 0; i < block.size(); ++i)
            block[i] = char(i * 31 + 7);
        for (qint64 written = 0; written < size;)
            written += f.write(block.left(std::min<qint64>(block.size(), size - written)));
        return QUrl::fromLocalFile(f.fileName());
    }

    Transfer::Phase phase() const { return transfer.phase(); }
};

// Builds the expected phase for comparisons; the default Phase{} is the idle state with nothing in
// progress.
Transfer::Phase phase(Transfer::Phase::Kind kind, quint32 id)
{
    return Transfer::Phase{kind, id};
}

} // namespace

class TestVDAgentFileTransfer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Items that fail validation are reported through onItemFinished during enqueue itself, in
    // their given order; nothing reaches the sink, the phase stays at its default, and the batch
    // still ends with exactly one onQueueDrained.
    void refusesBeforeQueueing()
    {
        VDAgentFileTransferFixture f;
        QVERIFY(QDir(f.dir.path()).mkdir("folder"));
        // A name ending in a dot is a real file on the host, so only the Windows name check can
        // refuse it.
        const QUrl trailingDot = f.file("b.", 3);
        f.transfer.enqueue({QUrl::fromLocalFile(f.dir.filePath("folder")),
                            QUrl::fromLocalFile(f.dir.filePath("missing.txt")), trailingDot});
        QCOMPARE(f.finished, (QList<std::pair<QString, QString>>{
                                 {"folder", "\u201Cfolder\u201D is a folder. Only files can be dropped onto the VM."},
                                 {"missing.txt", "\u201Cmissing.txt\u201D could not be read."},
                                 {"b.", "Windows cannot accept the file name \u201Cb.\u201D."}}));
        QCOMPARE(f.drained, 1);
        QVERIFY(f.sink.sent.isEmpty());
        // Phase{} is the idle phase: no start was ever sent for this batch.
        QCOMPARE(f.phase(), Transfer::Phase{});

        // A name with a line break would break the start message's key file.
        const QUrl lineBreak = f.file("a\nsize=1", 3);
        QVERIFY(std::holds_alternative<VDAgentFileTransferError>(Transfer::validate(lineBreak)));
        // validate returns a variant, either an Item with the file's size or a
        // VDAgentFileTransferError.
        const auto item = Transfer::validate(f.file("ok.txt", 5));
        QCOMPARE(std::get<Transfer::Item>(item).size, 5u);
    }

    void sendsDataAtTheBoundary_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QList<quint64>>("lengths");
        // Even an empty file gets one data message, with length 0, so the guest sees the end of
        // the file.
        QTest::addRow("empty file") << qint64(0) << QList<quint64>{0};
        QTest::addRow("65536 bytes") << qint64(65536) << QList<quint64>{65536};
        QTest::addRow("65537 bytes") << qint64(65537) << QList<quint64>{65536, 1};
    }

    void sendsDataAtTheBoundary()
    {
        QFETCH(qint64, size);
        QFETCH(QList<quint64>, lengths);
        VDAgentFileTransferFixture f;
        const QUrl url = f.file("data.bin", size);
        f.transfer.enqueue({url});
        // enqueue sends the start message at once; ids begin at 1.
        QCOMPARE(f.phase(), phase(Transfer::Phase::Kind::awaitingStart, 1));
        const auto starts = f.sink.ofType(VDAgentMessageType::fileXferStart);
        QCOMPARE(starts.size(), 1);
        // The start payload is the 4-byte id, then a key file with name and size, then a
        // terminating NUL byte.
        QCOMPARE(starts[0].payload, QByteArray::fromHex("01000000")
                                        + "[vdagent-file-xfer]\nname=data.bin\nsize="
                                        + QByteArray::number(size) + "\n" + QByteArray(1, '\0'));

        f.transfer.handleStatus(1, Status::canSendData);
        // Data goes out asynchronously after consent, so QTRY_ keeps the event loop running until
        // the last message is sent.
        QTRY_COMPARE(f.phase(), phase(Transfer::Phase::Kind::awaitingCompletion, 1));
        QCOMPARE(f.sink.dataLengths(), lengths);
        QByteArray content;
        for (const auto &s : f.sink.ofType(VDAgentMessageType::fileXferData)) {
            QCOMPARE(s.payload.left(4), QByteArray::fromHex("01000000"));
            // Skips the 4-byte id and 8-byte length; joined together, the slices must equal the
            // file byte for byte.
            content += s.payload.mid(12);
        }
        QFile file(url.toLocalFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(content, file.readAll());

        // Nothing happens until 60 s have passed; then the guest is told and the file fails.
        f.clock.advance(std::chrono::milliseconds(59999));
        QVERIFY(f.finished.isEmpty());
        f.clock.advance(std::chrono::milliseconds(1));
        QCOMPARE(f.finished, (QList<std::pair<QString, QString>>{
                                 {"data.bin", "Windows stopped responding partway through the transfer."}}));
        // On this timeout the host tells the guest about id 1 with a status message before
        // reporting the failure.
        QCOMPARE(f.sink.statuses(), QList<QByteArray>{"0100000001000000"});
        QCOMPARE(f.drained, 1);
    }

    void answersToTheStart_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::addRow("cancelled") << int(Status::cancelled) << "Windows refused the file.";
        QTest::addRow("error") << int(Status::error) << "Windows refused the file.";
        // A success before any data was sent counts as a refusal, like cancelled and error.
        QTest::addRow("success before data") << int(Status::success) << "Windows refused the file.";
        QTest::addRow("not enough space") << int(Status::notEnoughSpace)
                                          << "Windows does not have enough free space for this file.";
        QTest::addRow("session locked") << int(Status::sessionLocked)
                                        << "Windows is locked. Sign in to the guest and try again.";
        QTest::addRow("agent not connected") << int(Status::agentNotConnected)
                                             << "No SPICE agent is running in the signed-in Windows session.";
        QTest::addRow("disabled") << int(Status::disabled) << "File transfers are turned off inside Windows.";
    }

    void answersToTheStart()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        VDAgentFileTransferFixture f;
        f.transfer.enqueue({f.file("a.txt", 10)});
        f.transfer.handleStatus(1, Status(status));
        QCOMPARE(f.finished, (QList<std::pair<QString, QString>>{{"a.txt", text}}));
        // A refusal is the guest's own word: nothing is cancelled back.
        QVERIFY(f.sink.statuses().isEmpty());
        QCOMPARE(f.phase(), Transfer::Phase{});
        // Advancing far past both waits checks that the refusal stopped the start timer as well.
        f.clock.advance(std::chrono::seconds(100));
        QCOMPARE(f.finished.size(), 1);
    }

    void startTimesOutAfter15Seconds()
    {
        VDAgentFileTransferFixture f;
        // Only the first file gets a start message; the second waits in the queue until the first
        // has finished.
        f.transfer.enqueue({f.file("a.txt", 10), f.file("b.txt", 20)});
        f.clock.advance(std::chrono::milliseconds(14999));
        QVERIFY(f.finished.isEmpty());
        f.clock.advance(std::chrono::milliseconds(1));
        QCOMPARE(f.finished, (QList<std::pair<QString, QString>>{
                                 {"a.txt", "Windows did not respond to the transfer. Is a SPICE agent running in Windows?"}}));
        // A missed start is answered with a status for id 1; contrast this with a refusal, where
        // nothing is sent back.
        QCOMPARE(f.sink.statuses(), QList<QByteArray>{"0100000001000000"});
        // The next file gets the next id, and a late answer for the old one changes nothing.
        QCOMPARE(f.phase(), phase(Transfer::Phase::Kind::awaitingStart, 2));
        f.transfer.handleStatus(1, Status::canSendData);
        QCOMPARE(f.phase(), phase(Transfer::Phase::Kind::awaitingStart, 2));
        f.transfer.handleStatus(2, Status::canSendData);
        QTRY_COMPARE(f.phase(), phase(Transfer::Phase::Kind::awaitingCompletion, 2));
        // This error for the already-failed id 1 is ignored and does not end b.txt.
        f.transfer.handleStatus(1, Status::error);
        f.transfer.handleStatus(2, Status::success);
        QCOMPARE(f.finished.last(), (std::pair<QString, QString>{"b.txt", "ok"}));
        // Both files belong to one queue, so onQueueDrained fires only after b.txt.
        QCOMPARE(f.drained, 1);
    }

    void statusWhileSending()
    {
        // A second consent while data flows is a refusal.
        VDAgentFileTransferFixture f;
        f.transfer.enqueue({f.file("a.bin", 65537)});
        f.transfer.handleStatus(1, Status::canSendData);
        // canSendData a second time for the same id is treated like any other unexpected status
        // and ends the item.
        f.transfer.handleStatus(1, Status::canSendData);
        QCOMPARE(f.finished.last().second, "Windows refused the file.");
        QCOMPARE(f.phase(), Transfer::Phase{});
    }

    void numbersFilesAcrossBatches()
    {
        VDAgentFileTransferFixture f;
        f.transfer.enqueue({f.file("1", 1), f.file("2", 1)});
        f.transfer.enqueue({f.file("3", 1)});
        // Ids keep counting across the two enqueue calls, since the second batch joins the running
        // queue.
        for (quint32 id = 1; id <= 3; ++id) {
            f.transfer.handleStatus(id, Status::canSendData);
            QTRY_COMPARE(f.phase(), phase(Transfer::Phase::Kind::awaitingCompletion, id));
            f.transfer.handleStatus(id, Status::success);
        }
        QCOMPARE(f.drained, 1);
        QList<std::pair<int, int>> numbers;
        for (const auto &p : f.progress) {
            // The first report of each file has bytesSent 0 and carries its position and the
            // current queue size.
            if (p.bytesSent == 0)
                numbers.append({p.index, p.total});
        }
        // The first file started before the second batch came: the total grows under it.
        QCOMPARE(numbers, (QList<std::pair<int, int>>{{1, 2}, {2, 3}, {3, 3}}));
        f.progress.clear();
        // Once the queue has drained, numbering starts over: the new file is 1 of 1.
        f.transfer.enqueue({f.file("4", 1)});
        QCOMPARE(f.progress.first().index, 1);
        QCOMPARE(f.progress.first().total, 1);
    }

    void cancelAndDisconnect()
    {
        {
            VDAgentFileTransferFixture f;
            // Messages are "written" only when the test lets them: data stays in flight.
            f.transfer.enqueue({f.file("a.bin", 1 << 20), f.file("b.bin", 1), f.file("c.bin", 1)});
            f.transfer.handleStatus(1, Status::canSendData);
            QTRY_VERIFY(!f.sink.dataLengths().isEmpty());
            // Cancel fails only the active item and reports it; b.bin and c.bin get no report at
            // all, and the queue counts as drained.
            f.transfer.cancel();
            QCOMPARE(f.finished, (QList<std::pair<QString, QString>>{{"a.bin", "Transfer cancelled."}}));
            QCOMPARE(f.sink.statuses(), QList<QByteArray>{"0100000001000000"});
            QCOMPARE(f.drained, 1);
            QCOMPARE(f.phase(), Transfer::Phase{});
            const qsizetype sent = f.sink.sent.size();
            // Real time passes here because data is sent from the event loop; a send count that
            // stays fixed shows that sending stopped.
            QTest::qWait(50);
            QCOMPARE(f.sink.sent.size(), sent); // the data task stopped
        }
        {
            VDAgentFileTransferFixture f;
            f.transfer.enqueue({f.file("a.bin", 10), f.file("b.bin", 1)});
            // Disconnecting while the start awaits an answer fails a.bin with no status sent,
            // since there is no agent to send to; b.bin is dropped without a report.
            f.transfer.agentDisconnected();
            QCOMPARE(f.finished, (QList<std::pair<QString, QString>>{{"a.bin", "The connection to Windows was lost."}}));
            QVERIFY(f.sink.statuses().isEmpty());
            QCOMPARE(f.phase(), Transfer::Phase{});
            // 20 s passes the 15 s start wait, checking that the timer was stopped.
            f.clock.advance(std::chrono::seconds(20));
            QCOMPARE(f.finished.size(), 1);
            // A second disconnect with nothing queued reports nothing.
            f.transfer.agentDisconnected();
            QCOMPARE(f.finished.size(), 1);
        }
    }

    void fileThatShrinksFails()
    {
        VDAgentFileTransferFixture f;
        const QUrl url = f.file("shrinks.bin", 200000);
        // After the first data message the file shrinks from 200000 to 100000 bytes. The next read
        // yields 100000 − 65536 = 34464 bytes, which are still sent; the file then ends before the
        // 200000 announced bytes, so the item fails and the guest is told.
        f.sink.onSend = [&url](const RecordingSink::Sent &sent) {
            if (sent.type == VDAgentMessageType::fileXferData)
                QFile::resize(url.toLocalFile(), 100000);
        };
        f.transfer.enqueue({url});
        f.transfer.handleStatus(1, Status::canSendData);
        QTRY_COMPARE(f.finished.size(), 1);
        QCOMPARE(f.finished[0].second, "\u201Cshrinks.bin\u201D could not be read.");
        QCOMPARE(f.sink.statuses(), QList<QByteArray>{"0100000001000000"});
        QCOMPARE(f.sink.dataLengths(), (QList<quint64>{65536, 34464}));
    }

    void fileThatGrowsSendsWhatWasAnnounced()
    {
        VDAgentFileTransferFixture f;
        const QUrl url = f.file("grows.bin", 70000);
        f.transfer.enqueue({url});
        // The start already announced 70000 bytes, so growth after enqueue is ignored: 65536 +
        // 4464 = 70000 bytes are sent.
        QFile::resize(url.toLocalFile(), 300000);
        f.transfer.handleStatus(1, Status::canSendData);
        QTRY_COMPARE(f.phase(), phase(Transfer::Phase::Kind::awaitingCompletion, 1));
        QCOMPARE(f.sink.dataLengths(), (QList<quint64>{65536, 4464}));
    }

    void reportsProgress()
    {
        {
            VDAgentFileTransferFixture f;
            f.transfer.enqueue({f.file("1mib.bin", 1 << 20)});
            f.transfer.handleStatus(1, Status::canSendData);
            QTRY_COMPARE(f.phase(), phase(Transfer::Phase::Kind::awaitingCompletion, 1));
            QList<quint64> sent;
            for (const auto &p : f.progress)
                sent.append(p.bytesSent);
            // Expected reports: 0 at consent, one after each of the 16 messages, since a hundredth
            // of 1 MiB is less than one message, and a closing report of the full size.
            QList<quint64> expected{0};
            for (quint64 n = 1; n <= 16; ++n)
                expected.append(n * 65536);
            expected.append(1 << 20);
            QCOMPARE(sent, expected);
            QCOMPARE(f.progress.last().bytesTotal, quint64(1 << 20));
        }
        {
            // 100 MiB: every hundredth of the file, counted from the last report.
            VDAgentFileTransferFixture f;
            const QString path = f.dir.filePath("big.bin");
            QFile big(path);
            // resize gives a 100 MiB file without writing it byte by byte.
            QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(100 << 20));
            big.close();
            f.transfer.enqueue({QUrl::fromLocalFile(path)});
            f.transfer.handleStatus(1, Status::canSendData);
            // Real reading and sending of 1600 messages may take a while, hence the long timeout.
            QTRY_COMPARE_WITH_TIMEOUT(f.phase(), phase(Transfer::Phase::Kind::awaitingCompletion, 1), 60000);
            // 103 = the 0 report, 100 reports at 65536 × (1 + 16k) for k = 0..99 (16 messages is
            // one MiB, a hundredth of the file), the report at the full size after message 1600,
            // and the closing one.
            QCOMPARE(f.progress.size(), 103);
            QCOMPARE(f.progress[1].bytesSent, 65536u);
            // The first message is always reported; the next report comes 16 messages later, at 17
            // × 65536, one MiB past the last.
            QCOMPARE(f.progress[2].bytesSent, 17u * 65536);
            QCOMPARE(f.progress[101].bytesSent, quint64(100 << 20));
        }
    }
};

HALVANE_TEST_MAIN(TestVDAgentFileTransfer)
#include "tst_vdagentfiletransfer.moc"
