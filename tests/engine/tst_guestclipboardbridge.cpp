// The clipboard bridge's rules over an in-memory host clipboard on a manual clock: what is
// announced and what not (earlier content, its own writes, concealed content, files when not
// shared), requests, line ends both ways, the file-list payload and its limits, and the PNG
// size check.

#include "engine/qemu/vnc/GuestClipboardBridge.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <atomic>
#include <thread>

using namespace halvane;
using ClipboardKind = HostClipboardKind;
using Kinds = QSet<HostClipboardKind>;
using FileListError = GuestClipboardBridge::FileListError;

namespace {

class MemoryPasteboard final : public HostPasteboard
{
public:
    int count = 1;
    QStringList typeList;
    std::optional<QString> text;
    QList<QUrl> urls;
    std::optional<QByteArray> png;

    int changeCount() const override { return count; }
    QStringList types() const override { return typeList; }
    std::optional<QString> string() const override { return text; }
    int setString(const QString &value) override
    {
        copy({plainTextType});
        text = value;
        return count;
    }
    QList<QUrl> fileURLs() const override { return urls; }
    std::optional<QByteArray> pngImage() const override { return png; }
    int setPNGImage(const QByteArray &bytes) override
    {
        copy({pngType});
        png = bytes;
        return count;
    }

    // Another program copies something.
    void copy(const QStringList &types)
    {
        ++count;
        typeList = types;
        text.reset();
        png.reset();
        urls.clear();
    }
};

QByteArray pngHeader(quint32 width, quint32 height)
{
    QByteArray bytes = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452");
    char be[4];
    qToBigEndian(width, be);
    bytes.append(be, 4);
    qToBigEndian(height, be);
    bytes.append(be, 4);
    return bytes + QByteArray::fromHex("0806000000");
}

struct Fixture
{
    MemoryPasteboard pasteboard;
    ManualClock clock;
    GuestClipboardBridge bridge{&pasteboard, clock};
    QList<Kinds> announced;
    QList<ClipboardKind> requested;
    QStringList texts;
    QList<QByteArray> images;
    QList<QByteArray> files;
    QStringList declined;

    Fixture()
    {
        bridge.onAnnounce = [this](const Kinds &kinds) { announced.append(kinds); };
        bridge.onRequest = [this](ClipboardKind kind) { requested.append(kind); };
        bridge.onProvideText = [this](const QString &text) { texts.append(text); };
        bridge.onProvideImage = [this](const QByteArray &png) { images.append(png); };
        bridge.onProvideFiles = [this](const QByteArray &payload) { files.append(payload); };
        bridge.onFilesDeclined = [this](const QString &why) { declined.append(why); };
    }

    void tick() { clock.advance(std::chrono::milliseconds(500)); }
};

QUrl writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return {};
    return QUrl::fromLocalFile(file.fileName());
}

QUrl sparseFile(const QTemporaryDir &dir, const QString &name, qint64 size)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
        return {};
    return QUrl::fromLocalFile(file.fileName());
}

} // namespace

class TestGuestClipboardBridge : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void announcesOnlyNewHostContent()
    {
        Fixture f;
        f.pasteboard.copy({HostPasteboard::plainTextType});
        f.bridge.start();
        f.tick();
        QVERIFY(f.announced.isEmpty()); // copied before start

        f.pasteboard.copy({HostPasteboard::plainTextType, "image/png", "image/bmp"});
        f.tick();
        QCOMPARE(f.announced, QList<Kinds>{(Kinds{ClipboardKind::text, ClipboardKind::image})});
        f.tick();
        QCOMPARE(f.announced.size(), 1); // nothing new

        // The bridge's own writes never go back to the guest.
        f.bridge.guestDidProvideText("from guest");
        f.tick();
        f.bridge.guestDidProvideImage(pngHeader(10, 10));
        f.tick();
        QCOMPARE(f.announced.size(), 1);

        // Files only when shared.
        f.pasteboard.copy({HostPasteboard::fileURLType});
        f.tick();
        QCOMPARE(f.announced.size(), 1);
        f.bridge.sharesFiles = true;
        f.pasteboard.copy({HostPasteboard::fileURLType});
        f.tick();
        QCOMPARE(f.announced.last(), Kinds{ClipboardKind::files});

        f.bridge.stop();
        f.pasteboard.copy({HostPasteboard::plainTextType});
        f.tick();
        QCOMPARE(f.announced.size(), 2);
        QCOMPARE(f.clock.pendingTimerCount(), 0);
    }

    void concealedContentIsNotAnnounced_data()
    {
        QTest::addColumn<QString>("marker");
        QTest::addRow("concealed") << "org.nspasteboard.ConcealedType";
        QTest::addRow("transient") << "org.nspasteboard.TransientType";
        QTest::addRow("password manager hint") << "x-kde-passwordManagerHint";
    }

    void concealedContentIsNotAnnounced()
    {
        QFETCH(QString, marker);
        Fixture f;
        f.bridge.start();
        f.pasteboard.copy({HostPasteboard::plainTextType, marker});
        f.pasteboard.text = "secret";
        f.tick();
        QVERIFY(f.announced.isEmpty());
        // Nothing announced: a request for it is refused.
        f.bridge.guestRequests(ClipboardKind::text);
        QVERIFY(f.texts.isEmpty());
    }

    void answersRequests()
    {
        Fixture f;
        f.bridge.start();
        f.pasteboard.copy({HostPasteboard::plainTextType});
        f.pasteboard.text = "one\ntwo\r\nthree\n";
        f.bridge.guestRequests(ClipboardKind::text); // not announced yet
        QVERIFY(f.texts.isEmpty());
        f.tick();
        f.bridge.guestRequests(ClipboardKind::image); // not announced
        f.bridge.guestRequests(ClipboardKind::text);
        f.bridge.guestRequests(ClipboardKind::text); // merged with the one in flight
        QCOMPARE(f.texts, QStringList{"one\r\ntwo\r\nthree\r\n"});
        f.bridge.didSend(ClipboardKind::text);
        f.bridge.guestRequests(ClipboardKind::text);
        QCOMPARE(f.texts.size(), 2);

        // The clipboard changed after the announcement: the old one has expired.
        f.bridge.didSend(ClipboardKind::text);
        f.pasteboard.copy({HostPasteboard::plainTextType});
        f.pasteboard.text = "newer";
        f.bridge.guestRequests(ClipboardKind::text);
        QCOMPARE(f.texts.size(), 2);
    }

    void imagesBothWays()
    {
        Fixture f;
        f.bridge.start();
        f.pasteboard.copy({"image/png"});
        f.pasteboard.png = QByteArray(GuestClipboardBridge::maximumImageBytes + 1, 'x');
        f.tick();
        f.bridge.guestRequests(ClipboardKind::image);
        QVERIFY(f.images.isEmpty()); // over 16 MiB
        f.pasteboard.copy({"image/png"});
        f.pasteboard.png = pngHeader(2, 2);
        f.tick();
        f.bridge.guestRequests(ClipboardKind::image);
        QCOMPARE(f.images, QList<QByteArray>{pngHeader(2, 2)});

        const int before = f.pasteboard.count;
        f.bridge.guestDidProvideImage(pngHeader(10000, 5001));
        f.bridge.guestDidProvideImage("not a png at all, but long enough");
        QCOMPARE(f.pasteboard.count, before);
        f.bridge.guestDidProvideImage(pngHeader(10000, 5000));
        QCOMPARE(f.pasteboard.png, pngHeader(10000, 5000));
    }

    void guestTextAndGrabs()
    {
        Fixture f;
        f.bridge.guestDidProvideText("ignored while inactive");
        QCOMPARE(f.pasteboard.text, std::nullopt);
        f.bridge.start();
        f.bridge.guestDidProvideText("a\r\nb\r\n");
        QCOMPARE(f.pasteboard.text, QString("a\nb\n"));
        f.bridge.guestDidGrab({ClipboardKind::text, ClipboardKind::image});
        f.bridge.guestDidGrab({ClipboardKind::image});
        f.bridge.guestDidGrab({ClipboardKind::files});
        QCOMPARE(f.requested, (QList<ClipboardKind>{ClipboardKind::text, ClipboardKind::image}));
    }

    void pixelCounts_data()
    {
        QTest::addColumn<QByteArray>("png");
        QTest::addColumn<qint64>("pixels"); // -1: none
        QTest::addRow("10000 x 5000") << pngHeader(10000, 5000) << qint64(50000000);
        QTest::addRow("10000 x 5001") << pngHeader(10000, 5001) << qint64(50010000);
        QTest::addRow("fits in 63 bits") << pngHeader(0xFFFFFFFF, 0x7FFFFFFF) << qint64(0x7FFFFFFE80000001);
        QTest::addRow("overflows 63 bits") << pngHeader(0xFFFFFFFF, 0xFFFFFFFF) << qint64(-1);
        QTest::addRow("zero width") << pngHeader(0, 5) << qint64(-1);
        QTest::addRow("23 bytes") << pngHeader(1, 1).left(23) << qint64(-1);
        QTest::addRow("bad signature") << QByteArray("x") + pngHeader(1, 1).mid(1) << qint64(-1);
        QTest::addRow("no IHDR") << pngHeader(1, 1).replace("IHDR", "IDAT") << qint64(-1);
    }

    void pixelCounts()
    {
        QFETCH(QByteArray, png);
        QFETCH(qint64, pixels);
        const std::optional<qint64> counted = GuestClipboardBridge::pngPixelCount(png);
        QCOMPARE(counted.value_or(-1), pixels);
    }

    void buildsFileLists()
    {
        QTemporaryDir dir;
        const QUrl a = writeFile(dir, "a.txt", "hello");
        const QUrl b = writeFile(dir, "\u00e9.bin", QByteArray());
        QCOMPARE(GuestClipboardBridge::fileListPayload({}, 100), QByteArray::fromHex("00000000"));
        QCOMPARE(GuestClipboardBridge::fileListPayload({a, b}, 100),
                 QByteArray::fromHex("02000000" "05000000") + "a.txt"
                     + QByteArray::fromHex("0500000000000000") + "hello"
                     + QByteArray::fromHex("06000000") + "\xc3\xa9.bin"
                     + QByteArray::fromHex("0000000000000000"));
    }

    void refusesFileLists_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("message");
        QTest::addRow("257 files") << "257"
            << "257 files can't be pasted at once. Paste up to 256 files, or drag them onto the display window.";
        QTest::addRow("256-character name") << "longname"
            << QString("\u201C%1\u201D can't be pasted into Windows because its name contains characters "
                       "Windows doesn't allow in file names (\\ / : * ? \" < > |). Rename it, or drag "
                       "it onto the display window.").arg(QString(256, 'n'));
        QTest::addRow("vertical bar") << "bar"
            << QString("\u201Ca|b\u201D can't be pasted into Windows because its name contains characters "
                       "Windows doesn't allow in file names (\\ / : * ? \" < > |). Rename it, or drag "
                       "it onto the display window.");
        QTest::addRow("folder") << "folder"
            << "\u201Cfolder\u201D is a folder. Only files can be pasted into Windows.";
        QTest::addRow("one byte over 64 MiB") << "over"
            << "These files are too large to paste into Windows. Drag them onto the display window instead.";
        QTest::addRow("missing") << "missing" << "\u201Cmissing\u201D could not be read.";
    }

    void refusesFileLists()
    {
        QFETCH(QString, setup);
        QFETCH(QString, message);
        QTemporaryDir dir;
        QList<QUrl> urls;
        if (setup == "257") {
            for (int i = 0; i < 257; ++i)
                urls.append(QUrl::fromLocalFile(dir.filePath(QString::number(i))));
        } else if (setup == "longname") {
            urls = {QUrl::fromLocalFile("/nonexistent/" + QString(256, 'n'))};
        } else if (setup == "bar") {
            urls = {writeFile(dir, "ok", "x"), writeFile(dir, "a|b", "x")};
        } else if (setup == "folder") {
            QDir(dir.path()).mkdir("folder");
            urls = {QUrl::fromLocalFile(dir.filePath("folder"))};
        } else if (setup == "over") {
            urls = {sparseFile(dir, "half1", 32 << 20), sparseFile(dir, "half2", (32 << 20) + 1)};
        } else {
            urls = {QUrl::fromLocalFile(dir.filePath("missing"))};
        }
        try {
            GuestClipboardBridge::fileListPayload(urls, GuestClipboardBridge::fileListLimit);
            QFAIL("accepted");
        } catch (const FileListError &error) {
            QCOMPARE(error.message(), message);
        }
    }

    void acceptsFileListsAtTheLimits()
    {
        QTemporaryDir dir;
        // 256 files, and a name of 255 characters.
        QList<QUrl> urls;
        for (int i = 0; i < 255; ++i)
            urls.append(writeFile(dir, QString::number(i), "x"));
        urls.append(writeFile(dir, QString(255, 'n'), "y"));
        const QByteArray payload = GuestClipboardBridge::fileListPayload(urls, 1000);
        QCOMPARE(qFromLittleEndian<quint32>(payload.constData()), 256u);
        // Exactly 64 MiB.
        const QByteArray exact = GuestClipboardBridge::fileListPayload(
            {sparseFile(dir, "h1", 32 << 20), sparseFile(dir, "h2", 32 << 20)},
            GuestClipboardBridge::fileListLimit);
        QCOMPARE(exact.size(), 4 + 2 * (4 + 2 + 8) + (64 << 20));
        for (const char *bad : {".", ".."}) {
            QVERIFY_THROWS_EXCEPTION(FileListError, GuestClipboardBridge::fileListPayload(
                                                        {QUrl::fromLocalFile(dir.filePath(bad))}, 10));
        }
    }

    void providesFilesFromTheBackground()
    {
        QTemporaryDir dir;
        const QUrl url = writeFile(dir, "doc.txt", "content");
        Fixture f;
        f.bridge.sharesFiles = true;
        f.bridge.start();
        f.pasteboard.copy({HostPasteboard::fileURLType});
        f.pasteboard.urls = {url};
        f.tick();
        f.bridge.guestRequests(ClipboardKind::files);
        f.bridge.guestRequests(ClipboardKind::files); // merged
        QTRY_COMPARE(f.files.size(), 1);
        QCOMPARE(f.files[0], QByteArray::fromHex("01000000" "07000000") + "doc.txt"
                                 + QByteArray::fromHex("0700000000000000") + "content");
        QVERIFY(f.bridge.inFlightKinds().contains(ClipboardKind::files));

        // A folder is declined with the reason; the kind is free again.
        QDir(dir.path()).mkdir("sub");
        f.bridge.didSend(ClipboardKind::files);
        f.pasteboard.copy({HostPasteboard::fileURLType});
        f.pasteboard.urls = {QUrl::fromLocalFile(dir.filePath("sub"))};
        f.tick();
        f.bridge.guestRequests(ClipboardKind::files);
        QTRY_COMPARE(f.declined, QStringList{"\u201Csub\u201D is a folder. Only files can be pasted into Windows."});
        QVERIFY(f.bridge.inFlightKinds().isEmpty());

        // The clipboard changes while the list is built: the result is dropped.
        f.pasteboard.copy({HostPasteboard::fileURLType});
        f.pasteboard.urls = {url};
        f.tick();
        f.bridge.guestRequests(ClipboardKind::files);
        f.pasteboard.copy({HostPasteboard::plainTextType});
        QTest::qWait(200);
        QCOMPARE(f.files.size(), 1);
        QVERIFY(f.bridge.inFlightKinds().isEmpty());
    }

    void fileThatGrowsIsUnreadable()
    {
        // A writer keeps appending while the list is built: the file read last has grown
        // between the size check (first) and its read (after 40 MB of other files).
        QTemporaryDir dir;
        const QUrl url = writeFile(dir, "grow.log", QByteArray(1000, 'a'));
        QList<QUrl> urls{url};
        for (int i = 0; i < 200; ++i)
            urls.append(writeFile(dir, QString("pad%1").arg(i), QByteArray(200000, 'p')));
        urls.move(0, urls.size() - 1); // the growing file is read last
        std::atomic<bool> stop = false;
        std::thread writer([&] {
            QFile file(url.toLocalFile());
            if (!file.open(QIODevice::Append))
                return;
            while (!stop) {
                file.write("more");
                file.flush();
            }
        });
        bool refused = false;
        try {
            GuestClipboardBridge::fileListPayload(urls, GuestClipboardBridge::fileListLimit);
        } catch (const FileListError &error) {
            refused = error == FileListError::unreadable("grow.log");
        }
        stop = true;
        writer.join();
        QVERIFY(refused);
    }
};

HALVANE_TEST_MAIN(TestGuestClipboardBridge)
#include "tst_guestclipboardbridge.moc"
