// The SPICE agent channel against the real guest agent of Linux desktops: spice-vdagentd with
// its port on a raw PTY that socat joins to the test's "a.sock", and spice-vdagent on an Xvfb
// display saving received files into a temporary folder. Checks the capability exchange, text
// in both directions through the X clipboard (xclip) and a file arriving intact.

#include "engine/qemu/vdagent/VDAgentConnection.h"
#include "engine/qemu/vdagent/VDAgentFileTransfer.h"
#include "support/TestSupport.h"
#include "support/XServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;
using halvane::test::XServer;

namespace {

const QString vdagentd = QStringLiteral("/usr/sbin/spice-vdagentd");
const QString vdagent = QStringLiteral("/usr/bin/spice-vdagent");
const QString socat = QStringLiteral("/usr/bin/socat");
const QString xclip = QStringLiteral("/usr/bin/xclip");

struct Inbox
{
    std::mutex mutex;
    QList<quint32> ready;
    QList<VDAgentIncomingMessage> messages;

    QList<VDAgentIncomingMessage> taken()
    {
        std::lock_guard lock(mutex);
        return messages;
    }
    bool hasReady()
    {
        std::lock_guard lock(mutex);
        return !ready.isEmpty();
    }
};

} // namespace

class TestVDAgentSpiceGuest : public QObject
{
    Q_OBJECT

    std::unique_ptr<XServer> m_x;
    QTemporaryDir m_dir;
    int m_uinputReader = -1;
    std::unique_ptr<VDAgentConnection> m_connection;
    Inbox m_inbox;
    // Set when the channel ends (a refused message ends it).
    std::atomic<bool> m_disconnected{false};
    // Answers to the guest's clipboard requests, given by the running test.
    std::mutex m_answerMutex;
    QByteArray m_answer;

    QString path(const QString &name) const { return m_dir.filePath(name); }

private Q_SLOTS:
    void initTestCase()
    {
        for (const QString &program : {vdagentd, vdagent, socat, xclip, QStringLiteral("/usr/bin/Xvfb")}) {
            if (!QFile::exists(program))
                QSKIP(qPrintable(program + " is not installed; the real guest agent cannot run"));
        }
        m_x = XServer::xvfb("640x480");
        QVERIFY(m_x);
        QVERIFY(QDir(m_dir.path()).mkdir("received"));
        // The guest's port: a raw PTY that socat joins to the socket QEMU would offer.
        m_x->start(socat, {"PTY,link=" + path("pty") + ",raw,echo=0",
                           "UNIX-LISTEN:" + path("a.sock")});
        QVERIFY(test::waitForListeningSocket(path("a.sock"), 5000));
        QTRY_VERIFY(QFile::exists(path("pty")));
        // The daemon writes pointer events into a FIFO standing in for uinput; it never gets
        // any, but opening it for writing needs a reader.
        QCOMPARE(::mkfifo(QFile::encodeName(path("uinput")).constData(), 0600), 0);
        m_uinputReader = ::open(QFile::encodeName(path("uinput")).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(m_uinputReader >= 0);
        m_x->start(vdagentd, {"-x", "-X", "-s", path("pty"), "-S", path("vda.sock"), "-u",
                              path("uinput"), "-f"});
        QVERIFY(test::waitForListeningSocket(path("vda.sock"), 5000));
        m_x->start(vdagent, {"-x", "-s", path("pty"), "-S", path("vda.sock"), "-f",
                             path("received"), "-o", "0"});

        m_connection = std::make_unique<VDAgentConnection>();
        m_connection->setOnReady([this](quint32 bits) {
            std::lock_guard lock(m_inbox.mutex);
            m_inbox.ready.append(bits);
        });
        m_connection->setOnMessage([this](const VDAgentIncomingMessage &message) {
            {
                std::lock_guard lock(m_inbox.mutex);
                m_inbox.messages.append(message);
            }
            if (message.kind == VDAgentIncomingMessage::Kind::clipboardRequest
                && message.format == VDAgentClipboardFormat::utf8Text) {
                std::lock_guard lock(m_answerMutex);
                m_connection->send(VDAgentMessageType::clipboard, QByteArray::fromHex("01000000") + m_answer);
            }
        });
        m_connection->setOnDisconnect([this](std::exception_ptr) { m_disconnected = true; });
        test::runTask(m_connection->connect(path("a.sock"), 10));
        QTRY_VERIFY_WITH_TIMEOUT(m_inbox.hasReady(), 10000);
    }

    void cleanupTestCase()
    {
        if (m_connection)
            m_connection->close(0.3);
        m_connection.reset();
        m_x.reset();
        if (m_uinputReader >= 0)
            ::close(m_uinputReader);
    }

    void announcesCapabilities()
    {
        std::lock_guard lock(m_inbox.mutex);
        QCOMPARE(m_inbox.ready.size(), 1);
        const quint32 bits = m_inbox.ready.first();
        // The Linux agent shares the clipboard on demand and knows nothing of our bit 28.
        QVERIFY(bits & (1u << 5));
        QVERIFY(!(bits & (1u << 28)));
    }

    void textFromTheGuest_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addRow("short") << QStringLiteral("from the guest \u00e9\nsecond line");
        // The daemon sends a message as one chunk, far past the host's own 2048-byte chunks.
        QString longText;
        for (int i = 0; longText.size() < 5000; ++i)
            longText += QStringLiteral("line %1 of a long copied text\n").arg(i);
        longText.truncate(5000);
        QTest::addRow("5000 bytes") << longText;
    }

    void textFromTheGuest()
    {
        QFETCH(QString, text);
        {
            std::lock_guard lock(m_inbox.mutex);
            m_inbox.messages.clear();
        }
        // Wait until the session agent has joined the daemon (it announces the clipboard then).
        bool grabbed = false;
        for (int attempt = 0; attempt < 10 && !grabbed; ++attempt) {
            QProcess copy;
            copy.setProcessEnvironment(m_x->environment());
            copy.start(xclip, {"-selection", "clipboard", "-i"});
            copy.write(text.toUtf8());
            copy.closeWriteChannel();
            QVERIFY(copy.waitForFinished(5000));
            grabbed = QTest::qWaitFor([this] {
                for (const auto &m : m_inbox.taken()) {
                    if (m.kind == VDAgentIncomingMessage::Kind::clipboardGrab
                        && m.formats.contains(VDAgentClipboardFormat::utf8Text))
                        return true;
                }
                return false;
            }, 1000);
        }
        QVERIFY(grabbed);
        m_connection->send(VDAgentMessageType::clipboardRequest, QByteArray::fromHex("01000000"));
        QVERIFY(!m_disconnected.load());
        const auto received = [this, &text] {
            for (const auto &m : m_inbox.taken()) {
                if (m.kind == VDAgentIncomingMessage::Kind::clipboardData
                    && m.format == VDAgentClipboardFormat::utf8Text)
                    return QString::fromUtf8(m.content) == text;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(received(), 10000);
        QVERIFY(!m_disconnected.load());
    }

    void textToTheGuest()
    {
        const QByteArray text = "from the host \xc3\xa9";
        {
            std::lock_guard lock(m_answerMutex);
            m_answer = text;
        }
        m_connection->send(VDAgentMessageType::clipboardGrab,
                           VDAgentProtocol::clipboardGrabPayload({VDAgentClipboardFormat::utf8Text}));
        QByteArray pasted;
        // The grab reaches the X clipboard asynchronously: ask until the guest offers ours.
        for (int attempt = 0; attempt < 20 && pasted != text; ++attempt) {
            QTest::qWait(250);
            QProcess paste;
            paste.setProcessEnvironment(m_x->environment());
            paste.start(xclip, {"-selection", "clipboard", "-o", "-t", "UTF8_STRING"});
            // xclip waits for the selection owner, which waits for our answer on the read
            // thread: the event loop is not needed for that.
            QVERIFY(paste.waitForFinished(10000));
            pasted = paste.readAllStandardOutput();
        }
        QCOMPARE(pasted, text);
    }

    void fileArrivesIntact()
    {
        QByteArray content(200000, '\0');
        for (int i = 0; i < content.size(); ++i)
            content[i] = char((i * 131) ^ (i >> 8));
        QFile source(path("upload.bin"));
        QVERIFY(source.open(QIODevice::WriteOnly) && source.write(content) == content.size());
        source.close();

        VDAgentFileTransfer transfer(m_connection.get());
        QList<std::pair<QString, QString>> finished;
        transfer.onItemFinished = [&finished](const VDAgentFileTransfer::Item &item,
                                              const VDAgentFileTransfer::Result &result) {
            finished.append({item.fileName, result ? result->description() : QStringLiteral("ok")});
        };
        // The guest's statuses come on the read thread; the transfer lives on this one.
        m_connection->setOnMessage([&transfer](const VDAgentIncomingMessage &message) {
            if (message.kind != VDAgentIncomingMessage::Kind::fileTransferStatus)
                return;
            QMetaObject::invokeMethod(&transfer, [&transfer, message] {
                transfer.handleStatus(message.id, message.status);
            }, Qt::QueuedConnection);
        });
        transfer.enqueue({QUrl::fromLocalFile(source.fileName())});
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        m_connection->setOnMessage({});
        QCOMPARE(finished.first(), (std::pair<QString, QString>{"upload.bin", "ok"}));
        QFile received(path("received/upload.bin"));
        QVERIFY(received.open(QIODevice::ReadOnly));
        QCOMPARE(received.readAll(), content);
    }
};

HALVANE_TEST_MAIN(TestVDAgentSpiceGuest)
#include "tst_vdagentspiceguest.moc"
