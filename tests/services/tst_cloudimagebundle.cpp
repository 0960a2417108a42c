// Bundles whose system disk is converted from a qcow2 cloud image made by qemu-img.

#include "core/files/FileIO.h"
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "services/provisioning/VMCreationService.h"
#include "support/DiskTools.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace halvane;

namespace {

// 1,048,576 bytes.
constexpr quint64 MiB = 1024 * 1024;
// 1024 MiB, i.e. 1,073,741,824 bytes.
constexpr quint64 CloudImageBundleGiB = 1024 * MiB;

// Runs bundle creation to completion and returns the HalvaneError it threw; success gives no
// value, and any other exception is printed and also gives no value, so callers' QVERIFY(error)
// then fails.
std::optional<HalvaneError> creationErrorOf(const QString &image, const QString &bundle, quint64 size)
{
    try {
        test::runTask(VMCreationService::createBundle(image, bundle, size));
    } catch (const HalvaneError &error) {
        return error;
    } catch (const std::exception &error) {
        qWarning("unexpected error: %s", error.what());
    }
    return std::nullopt;
}

} // namespace

class CloudImageBundleTest : public QObject
{
    Q_OBJECT

private:
    // Holds the images, bundles and links of every test.
    QTemporaryDir m_dir;

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // A cloud image of `virtualSize` bytes with a marker written at 1 MiB.
    QString makeImage(const QString &name, quint64 virtualSize)
    {
        // Any earlier image of that name is removed first so qemu-img creates it afresh.
        const QString image = path(name);
        QFile::remove(image);
        QString complaint = test::runDiskTool(QStringLiteral("qemu-img"),
                                              {QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                                               QStringLiteral("qcow2"), image, QString::number(virtualSize)});
        // The marker is written only if creation reported nothing; any complaint is printed and
        // the path is still returned, so the test fails on its own assertions.
        if (complaint.isEmpty())
            complaint = test::runDiskTool(QStringLiteral("qemu-io"),
                                          {QStringLiteral("-f"), QStringLiteral("qcow2"), QStringLiteral("-c"),
                                           QStringLiteral("write -P 0x6c 1M 64k"), image});
        if (!complaint.isEmpty())
            qWarning("%s", qPrintable(complaint));
        return image;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void sizesTheDisk_data()
    {
        QTest::addColumn<quint64>("virtualSize");
        QTest::addColumn<quint64>("requested");
        QTest::addColumn<quint64>("expected");
        // A 3.5 GiB image with 32 GiB requested gives a 32 GiB disk; the next rows show the disk
        // is never made smaller than the image (10 GiB image, 2 GiB request gives 10 GiB).
        QTest::newRow("request above the image") << quint64(3 * CloudImageBundleGiB + CloudImageBundleGiB / 2) << 32 * CloudImageBundleGiB << 32 * CloudImageBundleGiB;
        QTest::newRow("request below the image") << 10 * CloudImageBundleGiB << 2 * CloudImageBundleGiB << 10 * CloudImageBundleGiB;
        QTest::newRow("request equal to the image") << 2 * CloudImageBundleGiB << 2 * CloudImageBundleGiB << 2 * CloudImageBundleGiB;
    }

    void sizesTheDisk()
    {
        QFETCH(quint64, virtualSize);
        QFETCH(quint64, requested);
        QFETCH(quint64, expected);
        const QString image = makeImage(QStringLiteral("cloud.qcow2"), virtualSize);
        const QString folder = path(QStringLiteral("Sized/VM.halvane"));
        // The folder left by the previous row must go, because creation refuses a path that
        // already exists.
        QDir(path(QStringLiteral("Sized"))).removeRecursively();

        const VMBundle bundle = test::runTask(VMCreationService::createBundle(image, folder, requested));

        QCOMPARE(bundle.directoryPath(), folder);
        // The bundle holds the raw disk and nothing else, hidden files included.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("disk.img")});
        const QString disk = bundle.filePath(VMBundle::rawDiskFileName);
        QCOMPARE(quint64(QFileInfo(disk).size()), expected);
        // What the creation service must record: the disk's real length, not the request.
        QCOMPARE(bundle.diskImageLogicalSize(), expected);
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(disk).constData(), &info), 0);
        // st_blocks counts 512-byte units; at most 1 MiB allocated for a disk gigabytes long means
        // only the written data takes space.
        QVERIFY(qint64(info.st_blocks) * 512 <= qint64(1 * MiB));
        QFile file(disk);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Starting one byte before 1 MiB and reading 64 KiB + 2 expects a zero byte, the 64 KiB
        // marker, then another zero, so the marker sits exactly at 1 MiB.
        QVERIFY(file.seek(1 * MiB - 1));
        QCOMPARE(file.read(64 * 1024 + 2), QByteArray(1, '\0') + QByteArray(64 * 1024, 0x6c) + QByteArray(1, '\0'));
    }

    void removesTheBundleWhenTheImageIsRefused_data()
    {
        QTest::addColumn<QString>("imageName");
        QTest::addColumn<QString>("reasonEnd");
        QTest::newRow("not qcow2") << QStringLiteral("plain.raw") << QStringLiteral("The file is not a qcow2 image.");
        QTest::newRow("backing file") << QStringLiteral("overlay.qcow2")
                                      << QStringLiteral("The qcow2 image uses a feature that is not supported "
                                                        "(backing file).");
        // An empty reason accepts any text after the prefix.
        QTest::newRow("missing image") << QStringLiteral("missing.qcow2") << QString();
    }

    void removesTheBundleWhenTheImageIsRefused()
    {
        QFETCH(QString, imageName);
        QFETCH(QString, reasonEnd);
        // The raw file is rewritten for each row; the overlay is built once and reused by later
        // rows.
        files::writeInPlace(path(QStringLiteral("plain.raw")), QByteArray(4096, 'r'));
        if (!QFile::exists(path(QStringLiteral("overlay.qcow2")))) {
            const QString base = makeImage(QStringLiteral("base.qcow2"), 4 * MiB);
            // -b names the base image and -F its format, making an overlay with a backing file.
            QCOMPARE(test::runDiskTool(QStringLiteral("qemu-img"),
                                       {QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                                        QStringLiteral("qcow2"), QStringLiteral("-b"), base, QStringLiteral("-F"),
                                        QStringLiteral("qcow2"), path(QStringLiteral("overlay.qcow2"))}),
                     QString());
        }
        const QString folder = path(QStringLiteral("Refused/VM.halvane"));

        const std::optional<HalvaneError> error = creationErrorOf(path(imageName), folder, 1 * CloudImageBundleGiB);

        QVERIFY(error);
        QCOMPARE(error->kind(), HalvaneError::Kind::vmCreationFailed);
        const QString prefix = QStringLiteral("Could not prepare the system disk from the Linux image: ");
        // On failure the whole error text is printed.
        QVERIFY2(error->text().startsWith(prefix), qPrintable(error->text()));
        if (!reasonEnd.isEmpty())
            QCOMPARE(error->text(), prefix + reasonEnd);
        // The description wraps the text in the general creation-failure prefix.
        QVERIFY(error->errorDescription().startsWith(QStringLiteral("Failed to create VM: ")));
        // A refused image leaves no bundle folder behind.
        QVERIFY(!QFileInfo::exists(folder));
    }

    // The conversion goes on after the caller gives up; the unfinished bundle goes when it ends.
    void cancellingLeavesNoBundleBehind()
    {
        const QString image = path(QStringLiteral("large.qcow2"));
        // 256 MiB written in full so the conversion is still running when it is cancelled.
        QCOMPARE(test::runDiskTool(QStringLiteral("qemu-img"),
                                   {QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                                    QStringLiteral("qcow2"), image, QStringLiteral("256M")}),
                 QString());
        QCOMPARE(test::runDiskTool(QStringLiteral("qemu-io"),
                                   {QStringLiteral("-f"), QStringLiteral("qcow2"), QStringLiteral("-c"),
                                    QStringLiteral("write -P 0x5c 0 256M"), image}),
                 QString());
        const QString folder = path(QStringLiteral("Cancelled.halvane"));

        Task<VMBundle> task = VMCreationService::createBundle(image, folder, 1 * CloudImageBundleGiB);
        // Creation returns at once with the bundle folder already made.
        QVERIFY(!task.isDone());
        QVERIFY(QFileInfo(folder).isDir());
        task.cancel();
        // Up to 20 s for the task to finish as a cancellation, then up to 60 s for the folder to
        // disappear once the conversion itself ends.
        QVERIFY(QTest::qWaitFor([&] { return task.isDone(); }, 20000));
        QVERIFY(isCancellation(task.exception()));
        QVERIFY(QTest::qWaitFor([&] { return !QFileInfo::exists(folder); }, 60000));
        // Frees the space the large image takes.
        QFile::remove(image);
    }

    void refusesAnExistingPathBeforeMakingAnything()
    {
        const QString image = makeImage(QStringLiteral("exists.qcow2"), 4 * MiB);
        const QString folder = path(QStringLiteral("Existing.halvane"));
        QVERIFY(QDir().mkpath(folder));
        files::writeInPlace(folder + QStringLiteral("/keep.txt"), "mine");

        const std::optional<HalvaneError> error = creationErrorOf(image, folder, 1 * CloudImageBundleGiB);

        QVERIFY(error);
        QCOMPARE(error->kind(), HalvaneError::Kind::vmCreationFailed);
        // The error names the path, and the folder's contents are left untouched.
        QCOMPARE(error->text(), QStringLiteral("A folder already exists at %1.").arg(folder));
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{QStringLiteral("keep.txt")});
        QCOMPARE(files::read(folder + QStringLiteral("/keep.txt")), QByteArray("mine"));

        // A dangling symbolic link is something, too.
        const QString link = path(QStringLiteral("Link.halvane"));
        // QFileInfo::exists follows links, so this link counts as absent; creation must still
        // refuse it and must not create its target through it.
        QVERIFY(QFile::link(path(QStringLiteral("nowhere")), link));
        const std::optional<HalvaneError> linked = creationErrorOf(image, link, 1 * CloudImageBundleGiB);
        QVERIFY(linked && linked->kind() == HalvaneError::Kind::vmCreationFailed);
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("nowhere"))));
    }
};

HALVANE_TEST_MAIN(CloudImageBundleTest)
#include "tst_cloudimagebundle.moc"
