// The desktop clipboard as the clipboard bridge sees it, on a private Xvfb display with xclip
// as the other program: change counts (other programs' copies count, the pasteboard's own
// writes count once), text, PNG images both ways, other images read as PNG, file lists.

#include "engine/qemu/vnc/GuestClipboardBridge.h"
#include "support/TestSupport.h"
#include "views/vmdisplay/SystemPasteboard.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTest>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

using namespace halvane;

namespace {

const QString xclip = QStringLiteral("/usr/bin/xclip");

// Copies `data` as `type` from another program. xclip stays in the background as the
// selection's owner until someone else takes it or the display ends.
void copyWithXclip(const QByteArray &data, const QString &type)
{
    QProcess copy;
    copy.start(xclip, {"-selection", "clipboard", "-t", type, "-i"});
    copy.write(data);
    copy.closeWriteChannel();
    copy.waitForFinished(5000);
}

QByteArray pasteWithXclip(const QString &type)
{
    QProcess paste;
    paste.start(xclip, {"-selection", "clipboard", "-t", type, "-o"});
    // The owner is this process: serve its requests while xclip waits.
    if (!QTest::qWaitFor([&paste] { return paste.state() == QProcess::NotRunning; }, 10000))
        return {};
    return paste.readAllStandardOutput();
}

QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QImage picture()
{
    QImage image(7, 5, QImage::Format_RGB32);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 7; ++x)
            image.setPixel(x, y, qRgb(x * 30, y * 50, 99));
    }
    return image;
}

} // namespace

class TestSystemPasteboard : public QObject
{
    Q_OBJECT

    std::unique_ptr<SystemPasteboard> m_pasteboard;

private Q_SLOTS:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("no X display (Xvfb is not installed)");
        if (!QFile::exists(xclip))
            QSKIP("xclip is not installed");
        m_pasteboard = std::make_unique<SystemPasteboard>(QGuiApplication::clipboard());
    }

    void cleanupTestCase() { m_pasteboard.reset(); }

    void countsOtherProgramsCopies()
    {
        const int before = m_pasteboard->changeCount();
        copyWithXclip("copied elsewhere \xc3\xa9", "UTF8_STRING");
        QTRY_COMPARE(m_pasteboard->changeCount(), before + 1);
        QCOMPARE(m_pasteboard->string(), QString("copied elsewhere \u00e9"));
        QVERIFY(HostPasteboard::kinds(m_pasteboard->types()).contains(HostClipboardKind::text));
    }

    void ownWritesCountOnce()
    {
        const int before = m_pasteboard->changeCount();
        QCOMPARE(m_pasteboard->setString("line 1\nline 2"), before + 1);
        QTest::qWait(200);
        QCOMPARE(m_pasteboard->changeCount(), before + 1);
        QCOMPARE(pasteWithXclip("UTF8_STRING"), QByteArray("line 1\nline 2"));
        QCOMPARE(pasteWithXclip("text/plain;charset=utf-8"), QByteArray("line 1\nline 2"));

        const QByteArray png = encoded(picture(), "PNG");
        QCOMPARE(m_pasteboard->setPNGImage(png), before + 2);
        QTest::qWait(200);
        QCOMPARE(m_pasteboard->changeCount(), before + 2);
        QCOMPARE(pasteWithXclip("image/png"), png);
        QCOMPARE(m_pasteboard->pngImage(), png);
    }

    void readsImagesAsPNG()
    {
        const int before = m_pasteboard->changeCount();
        copyWithXclip(encoded(picture(), "BMP"), "image/bmp");
        QTRY_COMPARE(m_pasteboard->changeCount(), before + 1);
        QCOMPARE(HostPasteboard::kinds(m_pasteboard->types()), QSet<HostClipboardKind>{HostClipboardKind::image});
        const std::optional<QByteArray> png = m_pasteboard->pngImage();
        QVERIFY(png);
        QCOMPARE(png->left(8), QByteArray("\x89PNG\r\n\x1a\n"));
        QCOMPARE(QImage::fromData(*png, "PNG").convertToFormat(QImage::Format_RGB32), picture());
        QCOMPARE(GuestClipboardBridge::pngPixelCount(*png), 35);
    }

    void readsFileLists()
    {
        const int before = m_pasteboard->changeCount();
        copyWithXclip("file:///tmp/a%20b.txt\r\nhttps://example.org/x\r\nfile:///etc/hostname\r\n",
                      "text/uri-list");
        QTRY_COMPARE(m_pasteboard->changeCount(), before + 1);
        QVERIFY(HostPasteboard::kinds(m_pasteboard->types()).contains(HostClipboardKind::files));
        QCOMPARE(m_pasteboard->fileURLs(), (QList<QUrl>{QUrl::fromLocalFile("/tmp/a b.txt"),
                                                         QUrl::fromLocalFile("/etc/hostname")}));
    }

    void bridgeOverTheDesktopClipboard()
    {
        GuestClipboardBridge bridge(m_pasteboard.get());
        QList<QSet<HostClipboardKind>> announced;
        QStringList provided;
        bridge.onAnnounce = [&announced](const QSet<HostClipboardKind> &kinds) { announced.append(kinds); };
        bridge.onProvideText = [&provided](const QString &text) { provided.append(text); };
        bridge.start();
        // The guest's text lands on the desktop and is not announced back.
        bridge.guestDidProvideText("from guest\r\n");
        QCOMPARE(pasteWithXclip("UTF8_STRING"), QByteArray("from guest\n"));
        QTest::qWait(1200);
        QVERIFY(announced.isEmpty());
        copyWithXclip("a\nb", "UTF8_STRING");
        QTRY_COMPARE(announced.size(), 1);
        bridge.guestRequests(HostClipboardKind::text);
        QCOMPARE(provided, QStringList{"a\r\nb"});
    }
};

namespace {

pid_t xvfbProcess = -1;

// The display has to exist before the application connects to it.
void startDisplay()
{
    if (!QFile::exists("/usr/bin/Xvfb"))
        return;
    int fds[2];
    if (::pipe(fds) != 0)
        return;
    xvfbProcess = ::fork();
    if (xvfbProcess == 0) {
        ::close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "320x240x24",
                "-nolisten", "tcp", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes the number and a line feed; it dies if the pipe closes before that.
    QByteArray number;
    char byte = 0;
    while (::read(fds[0], &byte, 1) == 1 && byte != '\n')
        number.append(byte);
    ::close(fds[0]);
    if (!number.isEmpty() && byte == '\n') {
        ::setenv("DISPLAY", QByteArray(":" + number).constData(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
}

// The application lets go of the display before it ends (Qt aborts on a lost display); xclip
// owners end with it.
void stopDisplay()
{
    if (xvfbProcess > 0) {
        ::kill(xvfbProcess, SIGTERM);
        ::waitpid(xvfbProcess, nullptr, 0);
    }
}

} // namespace

HALVANE_TEST_MAIN_WITH_HOOKS(TestSystemPasteboard, startDisplay, stopDisplay)

#include "tst_systempasteboard.moc"
