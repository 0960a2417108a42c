/*
 * Tests QEMUImageConverter's progress parsing, its conversion to qcow2 and its error texts. Also
 * tests QEMUImageCompactor, which rewrites a disk through a hidden ".reclaim-*" copy in the same
 * folder, returns the bytes reclaimed, refuses missing disks and overlays, can be cancelled, and
 * sweeps stale copies. A fake helper steered by environment variables stands in for failures and
 * hangs, and real qemu-img and qemu-io runs check content. Tasks finish through test::runTask.
 * digest, blocksOf, setAge and reclaimCopies inspect or age files on disk.
 */
#include "core/process/ProcessReaper.h"
#include "engine/qemu/QEMUImageCompactor.h"
#include "engine/qemu/QEMUImageConverter.h"
#include "engine/qemu/QEMUImageTool.h"
#include "models/HalvaneError.h"
#include "support/DiskTools.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>

using namespace halvane;
using namespace std::chrono_literals;

namespace {

// Sets the fake tool's behaviour for one test and clears it afterwards.
class QEMUImageConverterFakeToolSettings
{
public:
    // Keys are used as the variable names directly, and they are kept so the destructor unsets
    // only these.
    explicit QEMUImageConverterFakeToolSettings(const QMap<QByteArray, QByteArray> &values) : m_names(values.keys())
    {
        for (auto it = values.begin(); it != values.end(); ++it)
            qputenv(it.key().constData(), it.value());
    }
    ~QEMUImageConverterFakeToolSettings()
    {
        for (const QByteArray &name : m_names)
            qunsetenv(name.constData());
    }

private:
    QList<QByteArray> m_names;
};

QString fakeTool()
{
    return test::helperProgram(QStringLiteral("fake_image_tool"));
}

// Runs the task to completion and returns the HalvaneError it throws, or nullopt if it succeeds.
// Other exceptions pass through.
template<typename T>
std::optional<HalvaneError> failureOfQEMUImageConverter(Task<T> task)
{
    try {
        test::runTask(task);
    } catch (const HalvaneError &error) {
        return error;
    }
    return std::nullopt;
}

// A SHA-256 of the file's bytes, used to prove that a disk is unchanged byte for byte. It is empty
// when the file cannot be opened.
QByteArray digest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

// st_blocks counts 512-byte units, so 8 blocks give 4096 allocated bytes. This is the on-disk
// usage, not the file's length. It returns -1 if stat fails.
qint64 blocksOf(const QString &path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return qint64(status.st_blocks) * 512;
}

// Sets both the access and the modification time to the current time minus age. With
// AT_SYMLINK_NOFOLLOW, a link's own times are changed, not its target's. It returns false if
// utimensat fails.
bool setAge(const QString &path, std::chrono::seconds age)
{
    struct timespec times[2] {};
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age.count();
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Lists hidden and plain files starting with ".reclaim-". Directories are excluded, so a lookalike
// folder is not counted.
QStringList reclaimCopies(const QString &directory)
{
    return QDir(directory).entryList({QStringLiteral(".reclaim-*")}, QDir::Files | QDir::Hidden);
}

} // namespace

class QEMUImageConverterTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QString path(const QString &name) const { return m_dir.filePath(name); }

private Q_SLOTS:
    // Reports look like "(N/100%)" and give N/100. Within one piece, only the last report counts.
    // A report split across pieces is joined, values above 100 are clamped to 1.0, and badly
    // formed numbers are skipped.
    void progressParsing_data()
    {
        QTest::addColumn<QByteArrayList>("pieces");
        QTest::addColumn<QList<double>>("reported");
        QTest::newRow("12.50 out of 100") << QByteArrayList{"    (12.50/100%)\r"} << QList<double>{0.125};
        QTest::newRow("last match wins") << QByteArrayList{"    (10.00/100%)\r    (20.00/100%)\r"} << QList<double>{0.2};
        QTest::newRow("complete") << QByteArrayList{"    (100.00/100%)\r"} << QList<double>{1.0};
        QTest::newRow("whole number") << QByteArrayList{"(7/100%)"} << QList<double>{0.07};
        QTest::newRow("beyond the end is clamped") << QByteArrayList{"(250.00/100%)"} << QList<double>{1.0};
        QTest::newRow("no report") << QByteArrayList{"Formatting 'x', fmt=qcow2\n"} << QList<double>{};
        QTest::newRow("cut between pieces") << QByteArrayList{"    (33.", "00/100%)\r"} << QList<double>{0.33};
        // The lone "\r" piece yields nothing, so a value is reported only in the piece that
        // completes it.
        QTest::newRow("reported once") << QByteArrayList{"(40.00/100%)", "\r", "(50.00/100%)"}
                                       << QList<double>{0.4, 0.5};
        QTest::newRow("bytes that are not UTF-8 around it") << QByteArrayList{"\xff(50.00/100%)\xfe"}
                                                            << QList<double>{0.5};
        QTest::newRow("malformed numbers") << QByteArrayList{"(12.5.0/100%) (abc/100%) (-5/100%) (.5/100%)"}
                                           << QList<double>{};
        // A 100000-byte run with no report must not stop the parser from finding the report that
        // follows.
        QTest::newRow("endless text without a report") << QByteArrayList{QByteArray(100000, 'x'), "(9.00/100%)"}
                                                       << QList<double>{0.09};
    }

    void progressParsing()
    {
        QFETCH(QByteArrayList, pieces);
        QFETCH(QList<double>, reported);
        // feed returns a fraction only for pieces that complete a new report, and the slot
        // collects those in order.
        QEMUImageConverter::ProgressParser parser;
        QList<double> seen;
        for (const QByteArray &piece : pieces) {
            if (const auto fraction = parser.feed(piece))
                seen.append(*fraction);
        }
        QCOMPARE(seen, reported);
    }

    void convertsRealImages_data()
    {
        QTest::addColumn<QString>("format");
        QTest::newRow("raw") << QStringLiteral("raw");
        QTest::newRow("parallels") << QStringLiteral("parallels");
    }

    void convertsRealImages()
    {
        QFETCH(QString, format);
        // A 64 MiB raw source with 24 MiB of 0x5a from 1 MiB. For the parallels row, the raw file
        // is first converted, and the result is still compared with the raw file.
        const QString raw = path(QStringLiteral("source-%1.raw").arg(format));
        QCOMPARE(test::runDiskTool(QStringLiteral("qemu-img"), {"create", "-q", "-f", "raw", raw, "64M"}), QString());
        QCOMPARE(test::runDiskTool(QStringLiteral("qemu-io"), {"-f", "raw", "-c", "write -P 0x5a 1M 24M", raw}), QString());
        QString source = raw;
        if (format != QLatin1String("raw")) {
            source = path(QStringLiteral("source.") + format);
            QCOMPARE(test::runDiskTool(QStringLiteral("qemu-img"), {"convert", "-O", format, raw, source}), QString());
        }
        const QString destination = path(QStringLiteral("converted-%1.qcow2").arg(format));
        QList<double> progress;
        // Conversion gets up to 60 seconds. Progress must be non-empty, must never decrease, and
        // must end at exactly 1.0.
        test::runTask(QEMUImageConverter::convertToQcow2(QEMUImageTool::DebianImageTool, source, format, destination,
                                                         [&](double fraction) { progress.append(fraction); }),
                      60s);
        QVERIFY(test::qcow2::sameContent(raw, destination));
        QVERIFY(test::qcow2::isConsistent(destination));
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last(), 1.0);
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
    }

    // An empty standard error gives a generic text with the exit status, and non-empty output
    // becomes the trimmed message. In the signal row the exit status is 0, so the signal text must
    // win over the status.
    void conversionFailures_data()
    {
        QTest::addColumn<QByteArray>("standardError");
        QTest::addColumn<QByteArray>("exitStatus");
        QTest::addColumn<QByteArray>("signal");
        QTest::addColumn<QString>("message");
        QTest::newRow("status 1, nothing printed") << QByteArray() << QByteArray("1") << QByteArray()
                                                   << QStringLiteral("The disk conversion exited with status 1.");
        QTest::newRow("message trimmed") << QByteArray("\n qemu-img: Unknown driver 'vhdz'\n") << QByteArray("1")
                                         << QByteArray() << QStringLiteral("qemu-img: Unknown driver 'vhdz'");
        QTest::newRow("killed from outside") << QByteArray() << QByteArray("0") << QByteArray("9")
                                             << QStringLiteral("The disk conversion ended by signal 9.");
    }

    void conversionFailures()
    {
        QFETCH(QByteArray, standardError);
        QFETCH(QByteArray, exitStatus);
        QFETCH(QByteArray, signal);
        QFETCH(QString, message);
        QMap<QByteArray, QByteArray> settings{{"HALVANE_FAKE_TOOL_STDERR", standardError},
                                              {"HALVANE_FAKE_TOOL_EXIT", exitStatus}};
        // The signal variable is set only when the row has one, so it cannot carry over from
        // earlier rows.
        if (!signal.isEmpty())
            settings.insert("HALVANE_FAKE_TOOL_SIGNAL", signal);
        QEMUImageConverterFakeToolSettings fake(settings);
        const auto error = failureOfQEMUImageConverter(QEMUImageConverter::convertToQcow2(fakeTool(), path("in.vhd"), "vpc",
                                                                        path("out.qcow2"), {}));
        QVERIFY(error);
        QCOMPARE(error->kind(), HalvaneError::Kind::vmImportFailed);
        QCOMPARE(error->text(), message);
        QCOMPARE(error->errorDescription(), QStringLiteral("Failed to import VM: ") + message);
    }

    // The bin/qemu-img path does not exist in the temporary folder. Conversion fails with the
    // import kind. compact also fails with the import kind, even though its disk exists.
    void missingTool()
    {
        const auto error = failureOfQEMUImageConverter(QEMUImageConverter::convertToQcow2(path("bin/qemu-img"), path("a"), "raw",
                                                                        path("b"), {}));
        QVERIFY(error);
        QCOMPARE(error->kind(), HalvaneError::Kind::vmImportFailed);
        QCOMPARE(error->text(), QStringLiteral("The disk image tool is missing from this build."));

        const QString image = path(QStringLiteral("present.qcow2"));
        QCOMPARE(test::qcow2::create(image, 1 << 20), QString());
        const auto throughCompact = failureOfQEMUImageConverter(QEMUImageCompactor::compact(image, path("bin/qemu-img"), {}));
        QVERIFY(throughCompact);
        QCOMPARE(throughCompact->kind(), HalvaneError::Kind::vmImportFailed);
    }

    void compactsARealDisk()
    {
        QDir().mkpath(path(QStringLiteral("vm")));
        const QString image = path(QStringLiteral("vm/disk.qcow2"));
        // A 64 MiB disk with 32 MiB of 0x33 from 0 and 4 MiB of 0x44 from 40 MiB. The first 24 MiB
        // is then zeroed, which leaves at least that much allocated space to reclaim.
        QCOMPARE(test::qcow2::create(image, 64 << 20), QString());
        QCOMPARE(test::runDiskTool(QStringLiteral("qemu-io"),
                                   {"-f", "qcow2", "-c", "write -P 0x33 0 32M", "-c", "write -P 0x44 40M 4M",
                                    "-c", "write -z 0 24M", image}),
                 QString());
        // The mode is set to 0600 first, so the check after compaction shows that the rewritten
        // disk keeps the original permissions.
        QVERIFY(QFile::setPermissions(image, QFile::ReadOwner | QFile::WriteOwner));
        const QString before = path(QStringLiteral("vm-before.qcow2"));
        QCOMPARE(test::qcow2::flattenedCopy(image, before), QString());
        const qint64 sizeBefore = blocksOf(image);

        QList<double> progress;
        const qint64 reclaimed = test::runTask(
            QEMUImageCompactor::compact(image, QEMUImageTool::DebianImageTool, [&](double f) { progress.append(f); }),
            60s);
        // The reported figure must equal the drop in allocated bytes measured by stat, and it must
        // be at least 20 MiB of the 24 MiB that was zeroed.
        QCOMPARE(reclaimed, sizeBefore - blocksOf(image));
        QVERIFY2(reclaimed >= 20 << 20, qPrintable(QString::number(reclaimed)));
        QVERIFY(test::qcow2::sameContent(image, before));
        QVERIFY(test::qcow2::isConsistent(image));
        struct stat status {};
        QCOMPARE(::stat(QFile::encodeName(image).constData(), &status), 0);
        QCOMPARE(status.st_mode & 0777, 0600u);
        // No ".reclaim-*" copy may remain in the disk's folder after success.
        QCOMPARE(reclaimCopies(path(QStringLiteral("vm"))), QStringList());
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last(), 1.0);
    }

    void compactionThatGrowsReportsZero()
    {
        QDir().mkpath(path(QStringLiteral("grow")));
        const QString image = path(QStringLiteral("grow/disk.qcow2"));
        // The "disk" is only 5 bytes, and the fake conversion writes 1 MiB. The result must be 0,
        // never negative, and the larger copy still replaces the file.
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("small");
        file.close();
        QEMUImageConverterFakeToolSettings fake({{"HALVANE_FAKE_TOOL_STDOUT", "{}"},
                               {"HALVANE_FAKE_TOOL_STDERR", ""},
                               {"HALVANE_FAKE_TOOL_EXIT", "0"},
                               {"HALVANE_FAKE_TOOL_CONVERT_BYTES", "1048576"}});
        QCOMPARE(test::runTask(QEMUImageCompactor::compact(image, fakeTool(), {})), qint64(0));
        QCOMPARE(QFileInfo(image).size(), qint64(1048576));
    }

    void cancellingEndsTheTool()
    {
        QDir().mkpath(path(QStringLiteral("cancel")));
        const QString image = path(QStringLiteral("cancel/disk.qcow2"));
        QCOMPARE(test::qcow2::create(image, 4 << 20), QString());
        const QByteArray original = digest(image);
        QEMUImageConverterFakeToolSettings fake({{"HALVANE_FAKE_TOOL_STDOUT", "{}"},
                               {"HALVANE_FAKE_TOOL_STDERR", ""},
                               {"HALVANE_FAKE_TOOL_EXIT", "0"},
                               {"HALVANE_FAKE_TOOL_CONVERT_BYTES", "4096"},
                               {"HALVANE_FAKE_TOOL_HANG", "convert"}});
        Task<qint64> task = QEMUImageCompactor::compact(image, fakeTool(), {});
        // Waits up to 10 seconds for the copy to appear, which shows that the conversion has
        // started before cancel is called.
        QVERIFY(QTest::qWaitFor([&] { return !reclaimCopies(path(QStringLiteral("cancel"))).isEmpty(); }, 10000));
        QVERIFY(!task.isDone());
        task.cancel();
        // Cancelling must end the task with CancelledError. The reaper's pending count reaching 0
        // shows the tool process was collected. The copy must be gone and the disk unchanged.
        QVERIFY_THROWS_EXCEPTION(CancelledError, test::runTask(task));
        QVERIFY(QTest::qWaitFor([] { return ProcessReaper::shared().pendingCount() == 0; }, 10000));
        QCOMPARE(reclaimCopies(path(QStringLiteral("cancel"))), QStringList());
        QCOMPARE(digest(image), original);
    }

    void compactionRefusals()
    {
        QDir().mkpath(path(QStringLiteral("refuse/Snapshots/A")));
        // A disk that does not exist is refused with the reclaim kind.
        const auto missing = failureOfQEMUImageConverter(QEMUImageCompactor::compact(path("refuse/none.qcow2"),
                                                                   QEMUImageTool::DebianImageTool, {}));
        QVERIFY(missing);
        QCOMPARE(missing->kind(), HalvaneError::Kind::vmDiskReclaimFailed);
        QCOMPARE(missing->errorDescription(),
                 QStringLiteral("Failed to reclaim disk space: The VM's disk image is missing."));

        // Converting an overlay would pour its snapshot chain into the disk.
        const QString base = path(QStringLiteral("refuse/Snapshots/A/disk.qcow2"));
        const QString live = path(QStringLiteral("refuse/disk.qcow2"));
        QCOMPARE(test::qcow2::create(base, 4 << 20), QString());
        QCOMPARE(test::runDiskTool(QStringLiteral("qemu-img"),
                                   {"create", "-q", "-f", "qcow2", "-b", "Snapshots/A/disk.qcow2", "-F", "qcow2", live}),
                 QString());
        // The overlay is refused, and it must stay byte for byte the same with no copy left
        // behind.
        const QByteArray original = digest(live);
        const auto chained = failureOfQEMUImageConverter(QEMUImageCompactor::compact(live, QEMUImageTool::DebianImageTool, {}));
        QVERIFY(chained);
        QCOMPARE(chained->kind(), HalvaneError::Kind::vmDiskReclaimFailed);
        QCOMPARE(digest(live), original);
        QCOMPARE(reclaimCopies(path(QStringLiteral("refuse"))), QStringList());

        // A failing conversion leaves the disk and no copy.
        QEMUImageConverterFakeToolSettings fake({{"HALVANE_FAKE_TOOL_STDOUT", "{}"},
                               {"HALVANE_FAKE_TOOL_STDERR", "no space\n"},
                               {"HALVANE_FAKE_TOOL_EXIT", "0"},
                               {"HALVANE_FAKE_TOOL_FAIL_ON", "convert"},
                               {"HALVANE_FAKE_TOOL_CONVERT_BYTES", "4096"}});
        const QString standalone = path(QStringLiteral("refuse/standalone.qcow2"));
        QCOMPARE(test::qcow2::create(standalone, 4 << 20), QString());
        const QByteArray standaloneBefore = digest(standalone);
        const auto failed = failureOfQEMUImageConverter(QEMUImageCompactor::compact(standalone, fakeTool(), {}));
        QVERIFY(failed);
        // A failed conversion during compaction reports the import kind, not the reclaim kind,
        // with the trimmed standard error as its text.
        QCOMPARE(failed->kind(), HalvaneError::Kind::vmImportFailed);
        QCOMPARE(failed->text(), QStringLiteral("no space"));
        QCOMPARE(digest(standalone), standaloneBefore);
        QCOMPARE(reclaimCopies(path(QStringLiteral("refuse"))), QStringList());
    }

    void allocatedBytes()
    {
        // A path that does not exist gives nullopt.
        QCOMPARE(QEMUImageCompactor::allocatedBytes(path(QStringLiteral("nothing-here"))), std::nullopt);
        const QString sparse = path(QStringLiteral("sparse.img"));
        // Makes a 64 MiB sparse file with only 64 KiB written at 1 MiB. The allocated count must
        // match stat and lie between the data written and the file's length.
        QFile file(sparse);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(64 << 20));
        file.seek(1 << 20);
        file.write(QByteArray(64 << 10, 'd'));
        file.close();
        const std::optional<qint64> allocated = QEMUImageCompactor::allocatedBytes(sparse);
        QVERIFY(allocated);
        QCOMPARE(*allocated, blocksOf(sparse));
        QVERIFY(*allocated >= 64 << 10);
        QVERIFY(*allocated < 64 << 20);
    }

    void sweep_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("ageSeconds");
        QTest::addColumn<int>("sweepAge");
        QTest::addColumn<bool>("removed");
        // When the copy left behind turns stale, in seconds from now (-1: nothing left to wait for).
        QTest::addColumn<int>("dueIn");
        // Only regular files named ".reclaim-*.qcow2" that are older than the sweep age are
        // removed. dueIn is when the remaining copy turns stale: a copy 600 seconds old against a
        // 3600-second age is due in 3000 seconds. Names with no leading dot, a different or
        // trailing extension, and the disk itself are never removed and yield no due time.
        QTest::newRow("old copy") << QStringLiteral(".reclaim-0A1B.qcow2") << 7200 << 3600 << true << -1;
        QTest::newRow("recent copy") << QStringLiteral(".reclaim-0A1C.qcow2") << 600 << 3600 << false << 3000;
        QTest::newRow("any copy before the call, age 0") << QStringLiteral(".reclaim-0A1D.qcow2") << 1 << 0 << true << -1;
        QTest::newRow("without the leading dot") << QStringLiteral("reclaim-0A1E.qcow2") << 7200 << 0 << false << -1;
        QTest::newRow("other extension") << QStringLiteral(".reclaim-0A1F.img") << 7200 << 0 << false << -1;
        QTest::newRow("qcow2 inside the name") << QStringLiteral(".reclaim-0A20.qcow2.part") << 7200 << 0 << false << -1;
        QTest::newRow("the disk itself") << QStringLiteral("disk.qcow2") << 7200 << 0 << false << -1;
    }

    void sweep()
    {
        QFETCH(QString, name);
        QFETCH(int, ageSeconds);
        QFETCH(int, sweepAge);
        QFETCH(bool, removed);
        QFETCH(int, dueIn);
        // Each row gets its own folder, named from the data tag, so files from earlier rows cannot
        // affect the result.
        const QString folder = path(QStringLiteral("sweep-") + QString::fromLatin1(QTest::currentDataTag()));
        QDir().mkpath(folder);
        const QString file = QDir(folder).filePath(name);
        QFile created(file);
        QVERIFY(created.open(QIODevice::WriteOnly));
        created.close();
        QVERIFY(setAge(file, std::chrono::seconds(ageSeconds)));
        // A folder with a copy's name is never removed.
        const QString lookalike = QDir(folder).filePath(QStringLiteral(".reclaim-folder.qcow2"));
        QVERIFY(QDir().mkpath(lookalike));
        QVERIFY(setAge(lookalike, 7200s));

        const QDateTime before = QDateTime::currentDateTimeUtc();
        const std::optional<QDateTime> due =
            QEMUImageCompactor::removeStaleTemporaryFiles(folder, std::chrono::seconds(sweepAge));
        QCOMPARE(QFileInfo::exists(file), !removed);
        QCOMPARE(due.has_value(), dueIn >= 0);
        if (due) {
            // setAge stamps the file a moment before `before`.
            QVERIFY2(*due >= before.addSecs(dueIn - 5) && *due <= before.addSecs(dueIn + 1),
                     qPrintable(due->toString(Qt::ISODateWithMs)));
        }
        QVERIFY(QFileInfo::exists(lookalike));
        // A missing folder must be handled without throwing, and the result is ignored.
        QEMUImageCompactor::removeStaleTemporaryFiles(path(QStringLiteral("no-such-folder")), 0s);
    }
};

HALVANE_TEST_MAIN(QEMUImageConverterTest)
#include "tst_qemuimageconverter.moc"
