// Guest screen pictures as PNG, read back with Qt's own image reader: the writer's output for
// made-up pictures, and a one-shot capture of a real QEMU guest over either display transport
// compared with what QMP "screendump" writes.

#include "engine/qemu/vnc/HostFramebufferCapture.h"
#include "engine/qemu/vnc/PNGWriter.h"
#include "support/MiniQmp.h"
#include "support/QemuPeers.h"
#include "support/TestSupport.h"

#include <QImage>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;
using halvane::test::MiniQmp;
using halvane::test::QemuDisplayGuest;

namespace {

// Builds a made-up picture whose rows carry 8 padding bytes, so encoders must follow bytesPerLine.
// For example, a 37-pixel-wide picture has 156 bytes per row.
GuestDisplayImage screenCaptureImage(int width, int height, quint32 seed)
{
    GuestDisplayImage image;
    image.width = width;
    image.height = height;
    image.bytesPerLine = qsizetype(width) * 4 + 8; // padded rows
    // The buffer is zero-filled, so padding bytes are 0 and never count as pixels.
    image.pixels = QByteArray(image.bytesPerLine * height, '\0');
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // quint32 arithmetic wraps, so the value is well defined for any x and y and varies
            // from pixel to pixel.
            const quint32 value = seed + quint32(x) * 2654435761u + quint32(y) * 40503u;
            uchar *pixel = reinterpret_cast<uchar *>(image.pixels.data()) + y * image.bytesPerLine + x * 4;
            // The low byte goes first, and the fourth byte is always fully opaque.
            pixel[0] = uchar(value);
            pixel[1] = uchar(value >> 8);
            pixel[2] = uchar(value >> 16);
            pixel[3] = 0xFF;
        }
    }
    return image;
}

// Returns -1 when the sizes differ, otherwise the number of pixels whose colour differs.
int screenCaptureDifferences(const QImage &image, const MiniQmp::Picture &picture)
{
    if (image.width() != picture.width || image.height() != picture.height)
        return -1;
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            count += (image.pixel(x, y) | 0xFF000000u) != picture.pixel(x, y) ? 1 : 0;
    }
    return count;
}

} // namespace

class TestGuestScreenCapture : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pngDecodesToTheSamePixels_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        // One pixel, an odd width whose rows need padding, and a screen-sized picture.
        QTest::newRow("1x1") << 1 << 1;
        QTest::newRow("odd 37x5") << 37 << 5;
        QTest::newRow("640x480") << 640 << 480;
    }
    void pngDecodesToTheSamePixels()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        const GuestDisplayImage image = screenCaptureImage(width, height, 12345);
        const QByteArray png = encodePNG(image);
        QImage decoded;
        QVERIFY(decoded.loadFromData(png, "PNG"));
        QCOMPARE(decoded.width(), width);
        QCOMPARE(decoded.height(), height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x)
                QCOMPARE(decoded.pixel(x, y) | 0xFF000000u, image.pixel(x, y));
        }
    }

    void pngRefusesInconsistentImages()
    {
        GuestDisplayImage image = screenCaptureImage(4, 4, 1);
        // A default-constructed image has no size or data and must produce no PNG at all.
        QVERIFY(encodePNG(GuestDisplayImage{}).isEmpty());
        GuestDisplayImage shortRows = image;
        // 12 bytes per row is less than the 16 that four pixels need, so the image is refused.
        shortRows.bytesPerLine = 12;
        QVERIFY(encodePNG(shortRows).isEmpty());
        // The last row needs its pixels, not its padding (8 bytes here).
        GuestDisplayImage unpaddedEnd = image;
        // 96 bytes minus 8 leaves 88: three full 24-byte rows plus the 16 pixel bytes of the last
        // row.
        unpaddedEnd.pixels.chop(8);
        QVERIFY(!encodePNG(unpaddedEnd).isEmpty());
        GuestDisplayImage shortData = image;
        // 87 bytes is one byte short of the last row's pixels, so the image is refused.
        shortData.pixels.chop(9);
        QVERIFY(encodePNG(shortData).isEmpty());
    }

    void realQemuEqualsScreendump_data()
    {
        QTest::addColumn<int>("display");
        QTest::newRow("vnc") << int(QemuDisplayGuest::Display::vnc);
        QTest::newRow("dbus") << int(QemuDisplayGuest::Display::dbus);
    }
    void realQemuEqualsScreendump()
    {
        QFETCH(int, display);
        // Needs a real QEMU binary. Without one, both rows are skipped rather than failed.
        if (test::qemuSystemProgram().isEmpty())
            QSKIP("qemu-system-aarch64 is not installed");
        QTemporaryDir dir;
        QemuDisplayGuest guest;
        QVERIFY2(guest.start(dir.path(), QemuDisplayGuest::Display(display), QStringLiteral("VGA,romfile=")),
                 qPrintable(guest.errorText()));
        MiniQmp qmp;
        QVERIFY(qmp.open(guest.qmpSocketPath()));
        const GuestDisplayChannel channel = display == int(QemuDisplayGuest::Display::vnc)
                                                ? GuestDisplayChannel::vnc(guest.vncSocketPath())
                                                : GuestDisplayChannel::dbus(guest.displaySocketPath());
        // The capture runs as a task that must finish within 60 seconds.
        const QByteArray png = test::runTask(HostFramebufferCapture::capturePNG(channel, 10), std::chrono::seconds(60));
        QImage image;
        QVERIFY(image.loadFromData(png, "PNG"));
        // QMP screendump writes a PPM file in the temporary directory, and that file is the
        // reference picture.
        const MiniQmp::Picture picture = qmp.screendump(dir.filePath("screen.ppm"));
        QVERIFY(!picture.isNull());
        // Zero means the same size and every pixel equal. A size mismatch gives -1 and fails.
        QCOMPARE(screenCaptureDifferences(image, picture), 0);
    }
};

HALVANE_TEST_MAIN(TestGuestScreenCapture)

#include "tst_guestscreencapture.moc"
