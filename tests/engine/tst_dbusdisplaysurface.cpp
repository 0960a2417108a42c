/*
 * Tests the two ways a DBusDisplaySurface is built: mapped, over a descriptor and offset, and
 * copied, from a byte array. The data tables push width, height, stride and backing size to just
 * inside and just past the limits the factories accept. A mapped surface is expected to hold
 * exactly one duplicate descriptor, which release or destruction closes once. Images from it
 * follow later writes to the shared memory but come out empty once the memory shrinks. Patches
 * change a copied surface only as a whole rectangle and leave earlier images alone. readSurface
 * returns exactly the requested range or nothing.
 */
#include "engine/qemu/dbus/DBusDisplaySurface.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace halvane;

namespace {

// A memfd of `size` bytes (sparse: nothing is allocated until written).
int sharedMemory(qint64 size)
{
    const int fd = ::memfd_create("surface-test", MFD_CLOEXEC);
    // If the size cannot be set, the descriptor is closed here, so a caller seeing -1 has nothing
    // to clean up.
    if (fd >= 0 && ::ftruncate(fd, off_t(size)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes one pixel word (little-endian, as QEMU's x8r8g8b8) at `offset`.
bool writePixel(int fd, qint64 offset, quint32 word)
{
    // Low byte first, so 0x00102030 is stored as 30 20 10 00.
    const unsigned char bytes[4] = {uchar(word), uchar(word >> 8), uchar(word >> 16),
                                    uchar(word >> 24)};
    // pwrite leaves the file offset alone, and a short write counts as failure.
    return ::pwrite(fd, bytes, 4, off_t(offset)) == 4;
}

// Repeats the word over whole 4-byte groups and leaves a trailing 1 to 3 bytes zero: a length of
// 107 gives 26 words (104 bytes) plus 3 zero bytes.
QByteArray filled(qint64 length, quint32 word)
{
    QByteArray data(qsizetype(length), '\0');
    for (qint64 i = 0; i + 4 <= length; i += 4) {
        data[qsizetype(i)] = char(word);
        data[qsizetype(i + 1)] = char(word >> 8);
        data[qsizetype(i + 2)] = char(word >> 16);
        data[qsizetype(i + 3)] = char(word >> 24);
    }
    return data;
}

bool isOpen(int fd)
{
    // F_GETFD fails on a number that is not open, which is all this checks.
    return ::fcntl(fd, F_GETFD) >= 0;
}

} // namespace

class TestDBusDisplaySurface : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Limits the rows trace: width and height at most 8192, stride at least 4 × width and at most
    // 65536, and the file must reach offset + height × stride, as in 100 + 2 × 8 = 116 passing and
    // 115 not.
    void mappedGeometry_data()
    {
        QTest::addColumn<qint64>("width");
        QTest::addColumn<qint64>("height");
        QTest::addColumn<qint64>("stride");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("fileSize");
        QTest::addColumn<bool>("accepted");
        static const struct
        {
            const char *name;
            qint64 width, height, stride, offset, fileSize;
            bool accepted;
        } cases[] = {
            {"width 8192", 8192, 1, 32768, 0, 32768, true},
            {"width 8193", 8193, 1, 32772, 0, 32772, false},
            {"width 0", 0, 1, 4, 0, 4, false},
            {"height 8192", 1, 8192, 4, 0, 32768, true},
            {"height 8193", 1, 8193, 4, 0, 32772, false},
            {"height 0", 1, 0, 4, 0, 4, false},
            {"largest region", 8192, 8192, 65536, 0, 536870912, true},
            {"stride exactly 4 x width", 10, 2, 40, 0, 80, true},
            {"stride 4 x width - 1", 10, 2, 39, 0, 80, false},
            {"stride 65536", 1, 2, 65536, 0, 131072, true},
            {"stride 65537", 1, 2, 65537, 0, 131074, false},
            {"file exactly offset + length", 2, 2, 8, 100, 116, true},
            {"file one byte short", 2, 2, 8, 100, 115, false},
            {"empty file", 1, 1, 4, 0, 0, false},
            {"negative offset", 1, 1, 4, -4, 100, false},
            {"offset + length overflows", 1, 1, 4, std::numeric_limits<qint64>::max() - 2, 100,
             false},
        };
        for (const auto &c : cases)
            QTest::newRow(c.name) << c.width << c.height << c.stride << c.offset << c.fileSize
                                  << c.accepted;
    }

    void mappedGeometry()
    {
        QFETCH(qint64, width);
        QFETCH(qint64, height);
        QFETCH(qint64, stride);
        QFETCH(qint64, offset);
        QFETCH(qint64, fileSize);
        QFETCH(bool, accepted);
        const int fd = sharedMemory(fileSize);
        QVERIFY(fd >= 0);
        // Counted after the memfd exists, so the only change measured is what the surface itself
        // opens.
        const int before = test::openDescriptorCount();
        auto surface = DBusDisplaySurface::mapped(fd, offset, width, height, stride, 0x20020888);
        QCOMPARE(bool(surface), accepted);
        // A refused surface keeps nothing; an accepted one holds one duplicate of its own.
        QCOMPARE(test::openDescriptorCount(), before + (accepted ? 1 : 0));
        surface.reset();
        // Dropping the surface must return its duplicate, whether or not it was accepted.
        QCOMPARE(test::openDescriptorCount(), before);
        ::close(fd);
    }

    void unmappableDescriptorGivesNothing()
    {
        // Not a regular file, so it takes the mapping branch; a directory cannot be mapped.
        QTemporaryDir dir;
        // A directory opened read-only gives a valid descriptor that mmap refuses.
        const int fd = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        const int before = test::openDescriptorCount();
        QVERIFY(!DBusDisplaySurface::mapped(fd, 0, 1, 1, 4, 0x20020888));
        // The failed mapping must not leave its duplicate open.
        QCOMPARE(test::openDescriptorCount(), before);
        ::close(fd);
    }

    // The same size limits as the mapped case, and the data must hold height × stride bytes: 3 ×
    // 12 = 36 passes, 35 does not.
    void copiedGeometry_data()
    {
        QTest::addColumn<qint64>("width");
        QTest::addColumn<qint64>("height");
        QTest::addColumn<qint64>("stride");
        QTest::addColumn<qint64>("dataLength");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("width 8192") << qint64(8192) << qint64(1) << qint64(32768) << qint64(32768) << true;
        QTest::newRow("width 8193") << qint64(8193) << qint64(1) << qint64(32772) << qint64(32772) << false;
        QTest::newRow("height 8193") << qint64(1) << qint64(8193) << qint64(4) << qint64(32772) << false;
        QTest::newRow("width 0") << qint64(0) << qint64(1) << qint64(4) << qint64(4) << false;
        QTest::newRow("stride 4 x width - 1") << qint64(4) << qint64(2) << qint64(15) << qint64(30) << false;
        QTest::newRow("stride 65537") << qint64(1) << qint64(1) << qint64(65537) << qint64(65537) << false;
        QTest::newRow("data exactly height x stride") << qint64(2) << qint64(3) << qint64(12) << qint64(36) << true;
        QTest::newRow("data one byte short") << qint64(2) << qint64(3) << qint64(12) << qint64(35) << false;
    }

    void copiedGeometry()
    {
        QFETCH(qint64, width);
        QFETCH(qint64, height);
        QFETCH(qint64, stride);
        QFETCH(qint64, dataLength);
        QFETCH(bool, accepted);
        // The fill byte does not matter; only the lengths decide acceptance.
        auto surface = DBusDisplaySurface::copied(QByteArray(qsizetype(dataLength), '\x10'), width,
                                                  height, stride, 0x20020888);
        QCOMPARE(bool(surface), accepted);
    }

    void fileBackedSurfaceShowsLaterWrites()
    {
        // 3 × 2 pixels, rows of 16 bytes (4 of padding), starting 8 bytes into the file.
        const int fd = sharedMemory(8 + 2 * 16);
        QVERIFY(fd >= 0);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                QVERIFY(writePixel(fd, 8 + y * 16 + x * 4, 0x00102030));
        // A second descriptor for the same memory, still usable after fd is closed, to write as
        // the other side would.
        const int qemuSide = ::dup(fd);
        auto surface = DBusDisplaySurface::mapped(fd, 8, 3, 2, 16, 0x20020888);
        QVERIFY(surface);
        ::close(fd); // the caller closes its descriptor at once; the surface has its own

        const auto first = surface->makeImage();
        QVERIFY(first);
        QCOMPARE(first->width, 3);
        QCOMPARE(first->height, 2);
        // The padded stride is kept as bytes per line instead of being packed to 12.
        QCOMPARE(first->bytesPerLine, qsizetype(16));
        QCOMPARE(first->pixel(2, 1), 0xFF102030u); // the unused byte comes out opaque

        // Offset 8 + 16 + 4 = 28.
        QVERIFY(writePixel(qemuSide, 8 + 16 + 4, 0x00405060)); // (1, 1)
        const auto second = surface->makeImage();
        QVERIFY(second);
        QCOMPARE(second->pixel(1, 1), 0xFF405060u);
        // The first image is not a live view: it keeps the value it had when made.
        QCOMPARE(first->pixel(1, 1), 0xFF102030u);
        ::close(qemuSide);
    }

    void shrunkFileGivesNoImage()
    {
        const int fd = sharedMemory(2 * 8);
        QVERIFY(fd >= 0);
        // 2 rows of 8 bytes need all 16 bytes of the memfd.
        auto surface = DBusDisplaySurface::mapped(fd, 0, 2, 2, 8, 0x20020888);
        QVERIFY(surface);
        QVERIFY(surface->makeImage());
        // QEMU shrinking its memory under the surface gives no image, and no SIGBUS.
        QCOMPARE(::ftruncate(fd, 8), 0);
        // After truncation to 8 bytes the second row is gone, so the surface must check the size
        // before reading.
        QVERIFY(!surface->makeImage());
        ::close(fd);
    }

    void copyKeepsOnlyTheRegion()
    {
        // 16 bytes of region followed by 8 bytes past it that must not end up in the surface.
        QByteArray data = filled(2 * 8, 0x00112233) + QByteArray(8, '\x7F');
        auto surface = DBusDisplaySurface::copied(data, 2, 2, 8, 0x20020888);
        QVERIFY(surface);
        data.fill('\0'); // the message's bytes are not the surface's
        const auto image = surface->makeImage();
        QVERIFY(image);
        // 2 rows × 8 bytes; the trailing 0x7F bytes were dropped.
        QCOMPARE(image->pixels.size(), qsizetype(16));
        QCOMPARE(image->pixel(1, 1), 0xFF112233u);
    }

    // The data must reach (height − 1) × stride + 4 × width bytes: 100 + 8 = 108 passes and 107
    // does not, so the last row need not be a full stride.
    void patch_data()
    {
        QTest::addColumn<qint64>("x");
        QTest::addColumn<qint64>("y");
        QTest::addColumn<qint64>("width");
        QTest::addColumn<qint64>("height");
        QTest::addColumn<qint64>("stride");
        QTest::addColumn<qint64>("dataLength");
        QTest::addColumn<bool>("applied");
        // The surface is 4 × 3.
        QTest::newRow("ends at the right edge") << qint64(2) << qint64(0) << qint64(2) << qint64(1) << qint64(8) << qint64(8) << true;
        // 3 + 2 = 5 columns exceed the width of 4.
        QTest::newRow("one past the right edge") << qint64(3) << qint64(0) << qint64(2) << qint64(1) << qint64(8) << qint64(8) << false;
        QTest::newRow("ends at the bottom edge") << qint64(0) << qint64(1) << qint64(1) << qint64(2) << qint64(4) << qint64(8) << true;
        QTest::newRow("one past the bottom edge") << qint64(0) << qint64(2) << qint64(1) << qint64(2) << qint64(4) << qint64(8) << false;
        QTest::newRow("data ends after the last row's pixels") << qint64(0) << qint64(0) << qint64(2) << qint64(2) << qint64(100) << qint64(108) << true;
        QTest::newRow("one byte short") << qint64(0) << qint64(0) << qint64(2) << qint64(2) << qint64(100) << qint64(107) << false;
        QTest::newRow("negative x") << qint64(-1) << qint64(0) << qint64(1) << qint64(1) << qint64(4) << qint64(4) << false;
        QTest::newRow("zero width") << qint64(0) << qint64(0) << qint64(0) << qint64(1) << qint64(4) << qint64(4) << false;
        // Two pixels need 8 bytes per row, so a stride of 7 overlaps rows.
        QTest::newRow("stride below the row") << qint64(0) << qint64(0) << qint64(2) << qint64(2) << qint64(7) << qint64(100) << false;
        // x + width overflows, so the bound check must not wrap.
        QTest::newRow("huge width") << qint64(1) << qint64(0) << qint64(std::numeric_limits<qint64>::max()) << qint64(1) << qint64(4) << qint64(4) << false;
    }

    void patch()
    {
        QFETCH(qint64, x);
        QFETCH(qint64, y);
        QFETCH(qint64, width);
        QFETCH(qint64, height);
        QFETCH(qint64, stride);
        QFETCH(qint64, dataLength);
        QFETCH(bool, applied);
        // All-zero words give opaque black, 0xFF000000, at every pixel, distinct from the patch
        // colour.
        auto surface = DBusDisplaySurface::copied(filled(3 * 16, 0x00000000), 4, 3, 16, 0x20020888);
        QVERIFY(surface);
        // Taken before the patch so it can be checked afterwards at a point inside the 4 × 3 grid
        // (x clamped at 0, x % 4, y % 3) even for rows whose rectangle falls outside.
        const auto before = surface->makeImage();
        // With 107 bytes the last word is 0xEE 0xFF 0xC0 0x00 short by one byte; filled leaves
        // those 3 bytes zero, so any partial copy would show up in the count.
        surface->patch(x, y, width, height, stride, filled(dataLength, 0x00C0FFEE));
        const auto after = surface->makeImage();
        QVERIFY(after);
        int changed = 0;
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 4; ++column)
                changed += after->pixel(column, row) == 0xFFC0FFEEu ? 1 : 0;
        // No partial copies: all of the rectangle or nothing.
        QCOMPARE(changed, applied ? int(width * height) : 0);
        // Both corners are checked so a rectangle shifted by one column or row cannot pass on the
        // count alone.
        if (applied) {
            QCOMPARE(after->pixel(int(x), int(y)), 0xFFC0FFEEu);
            QCOMPARE(after->pixel(int(x + width - 1), int(y + height - 1)), 0xFFC0FFEEu);
        }
        // The earlier image shared the bytes until the patch; it keeps its pixels.
        QCOMPARE(before->pixel(int(qMax<qint64>(x, 0) % 4), int(y % 3)), 0xFF000000u);
    }

    void patchOnFileSurfaceChangesNothing()
    {
        // ftruncate zero-fills, so both pixels start as zero bytes.
        const int fd = sharedMemory(16);
        QVERIFY(fd >= 0);
        auto surface = DBusDisplaySurface::mapped(fd, 0, 2, 2, 8, 0x20020888);
        QVERIFY(surface);
        surface->patch(0, 0, 1, 1, 4, filled(4, 0x00FFFFFF));
        // The patch is ignored on a mapped surface; the pixel keeps its zero value, shown opaque.
        QCOMPARE(surface->makeImage()->pixel(0, 0), 0xFF000000u);
        // Starts non-zero so a read that stores nothing cannot pass as a zero byte.
        char byte = 1;
        QCOMPARE(::pread(fd, &byte, 1, 0), ssize_t(1));
        QCOMPARE(byte, '\0'); // nothing was written into QEMU's memory either
        ::close(fd);
    }

    void releaseClosesOnce()
    {
        const int fd = sharedMemory(16);
        QVERIFY(fd >= 0);
        const int baseline = test::openDescriptorCount();
        auto surface = DBusDisplaySurface::mapped(fd, 0, 2, 2, 8, 0x20020888);
        QVERIFY(surface);
        // The one extra descriptor is the surface's duplicate.
        QCOMPARE(test::openDescriptorCount(), baseline + 1);
        surface->release();
        QCOMPARE(test::openDescriptorCount(), baseline);
        // After release the surface has no memory to read and gives no image.
        QVERIFY(!surface->makeImage());
        // The number the duplicate had is free again; a second release must not close
        // whatever now holds it.
        const int reused = sharedMemory(4);
        QVERIFY(reused >= 0);
        surface->release();
        surface.reset();
        // The memfd made after the first release still holds the reused number, so the second
        // release and the destructor closed nothing.
        QVERIFY(isOpen(reused));
        QVERIFY(isOpen(fd));
        ::close(reused);
        ::close(fd);
    }

    void readSurfaceReadsExactly()
    {
        // Created empty; the write below grows it to exactly 10 bytes.
        const int fd = sharedMemory(0);
        QVERIFY(fd >= 0);
        QCOMPARE(::pwrite(fd, "0123456789", 10, 0), ssize_t(10));
        QCOMPARE(DBusDisplaySurface::readSurface(fd, 2, 5), std::optional<QByteArray>("23456"));
        QCOMPARE(DBusDisplaySurface::readSurface(fd, 8, 2), std::optional<QByteArray>("89"));
        // 8 + 3 = 11 runs past the 10 bytes, so a short read gives nullopt, not two bytes.
        QCOMPARE(DBusDisplaySurface::readSurface(fd, 8, 3), std::nullopt);
        // An invalid descriptor gives nullopt.
        QCOMPARE(DBusDisplaySurface::readSurface(-1, 0, 1), std::nullopt);
        ::close(fd);
    }
};

HALVANE_TEST_MAIN(TestDBusDisplaySurface)
#include "tst_dbusdisplaysurface.moc"
