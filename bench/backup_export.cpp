// Backs up and restores a VM whose "disk.img" is a large sparse file holding blocks of data at
// unaligned offsets, and does the same work with the usual tools on the same bundle folder:
//
//   export:  the backup service      vs  tar --sparse -c  and  zip -r -q -X -y
//   restore: the backup service      vs  tar --sparse -x (of that tar)  and  unzip (of the package)
//
// The sides alternate within each round; every result is checked (restored disks compared
// with the source, Info-ZIP's extraction too) and failed calls are counted. Printed per case:
// each side's times, the median ratio to tar, the allocated bytes of each restored disk against
// the data, and the largest extra space the service's restore took on the storage volume on the
// way (sampled every 10 ms, beyond what the restored VM takes at the end) against the package's
// size. The targets: export and restore at most 3× tar's time, restored allocation at most the
// data + 1 MiB, extra space at most the package's size. The machine's load is printed at the start
// and the end: compare figures only between quiet runs.
//
// For the 64 GiB case, unzip only tests the package (inflating and checking every byte without
// writing): its extraction would write 64 GiB of zeros.
//
//   bench_backup_export [--case small|large|both] [--rounds N] [--without-zip] [work folder]
//     small: 4 GiB disk, 50 blocks of 1 MiB; large: 64 GiB disk, 64 blocks of 16 MiB.
//     Default: both, 3 rounds, a temporary folder under /var/tmp (removed at the end).
//     --without-zip leaves out zip and unzip (for quick runs; the targets are against tar).

#include "core/settings/UserDefaults.h"
#include "engine/VMBundle.h"
#include "models/HalvaneVMConfig.h"
#include "models/VMRecord.h"
#include "services/backup/VMBackupService.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

using namespace halvane;

namespace {

constexpr qint64 backupBenchMiB = 1024 * 1024;
constexpr qint64 backupBenchGiB = 1024 * backupBenchMiB;
// Data blocks start this far past a 4 KiB boundary.
constexpr qint64 backupBenchSkew = 12345;

// One case: a disk of diskSize bytes with `blocks` blocks of blockSize bytes written into it.
// data() is the bytes actually written, e.g. 50 × 1 MiB = 50 MiB for the small case, and the
// allocation target is measured against it.
struct BackupBenchCase
{
    const char *name;
    qint64 diskSize;
    int blocks;
    qint64 blockSize;
    qint64 data() const { return qint64(blocks) * blockSize; }
};

// Spins the event loop, blocking until more events arrive, until the task is done, then returns
// its result. Callers treat any exception thrown from this call as a failed export or restore.
template<typename T>
T backupBenchWait(Task<T> &task)
{
    while (!task.isDone())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return task.result();
}

// The first three fields of /proc/loadavg (the 1, 5 and 15 minute load averages), or "unknown"
// where that file cannot be opened.
QString backupBenchLoad()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll()).section(u' ', 0, 2);
}

// Runs a tool to completion with no time limit, inside folder when one is given. Its standard
// output is discarded and its error output passes through to this program's. Success needs a
// normal exit with code 0, so a start failure, a crash or a nonzero code all count as failures.
bool backupBenchRun(const QString &program, const QStringList &arguments, const QString &folder = {})
{
    QProcess process;
    if (!folder.isEmpty())
        process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Writes the sparse source disk. Truncating to diskSize gives the file its length without
// allocating space, then block i is written at i × stride + skew, so blocks spread evenly and none
// starts on a 4 KiB boundary. Small case: stride = 4 GiB / 50 = 85899345 bytes, so block 1 starts
// at 85911690. Large case: stride is exactly 1 GiB, so block i starts at i GiB + 12345.
bool backupBenchWriteDisk(const QString &path, const BackupBenchCase &bench)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    // A fixed seed gives the same content every run, so package and archive sizes stay comparable
    // between runs.
    QRandomGenerator random(53);
    QByteArray block(bench.blockSize, '\0');
    // If ftruncate fails, the loop never runs and false is returned.
    bool ok = ::ftruncate(fd, bench.diskSize) == 0;
    const qint64 stride = bench.diskSize / bench.blocks;
    for (int i = 0; ok && i < bench.blocks; ++i) {
        // Half random, half repetitive: data that deflate shrinks somewhat, as a system disk's.
        for (qsizetype j = 0; j < block.size(); j += 4)
            *reinterpret_cast<quint32 *>(block.data() + j) = (j / 4) % 2 ? random.generate() : quint32(j);
        const qint64 offset = qint64(i) * stride + backupBenchSkew;
        // A short or failed write stops the loop and makes the result false. The descriptor is
        // closed either way.
        ok = ::pwrite(fd, block.constData(), size_t(block.size()), offset) == ssize_t(block.size());
    }
    ::close(fd);
    return ok;
}

// Bytes the file takes on disk, not its length: st_blocks counts 512-byte units whatever the
// filesystem's block size. lstat does not follow a symbolic link. Gives -1 when stat fails, which
// then misses the allocation target.
qint64 backupBenchAllocated(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_blocks) * 512 : -1;
}

// Sums the allocated bytes of every entry below folder, directories included, without following
// links. Entries whose lstat fails are skipped. A folder that cannot be opened gives 0, and an
// error during the walk stops it with the partial sum.
qint64 backupBenchTreeAllocated(const std::filesystem::path &folder)
{
    qint64 total = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0)
            total += qint64(info.st_blocks) * 512;
    }
    return total;
}

// Same bytes, reading only where either file may hold data.
bool backupBenchSameContent(const QString &a, const QString &b)
{
    const int fa = ::open(QFile::encodeName(a).constData(), O_RDONLY);
    const int fb = ::open(QFile::encodeName(b).constData(), O_RDONLY);
    struct stat sa {}, sb {};
    // Files that cannot be opened or stat'ed, or that differ in length, count as different without
    // reading anything. The loop then never runs.
    bool same = fa >= 0 && fb >= 0 && ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 && sa.st_size == sb.st_size;
    const qint64 size = sa.st_size;
    QByteArray ba(8 * backupBenchMiB, Qt::Uninitialized);
    QByteArray bb(8 * backupBenchMiB, Qt::Uninitialized);
    // The next offset at or after `from` where fd may hold data. A failed SEEK_DATA, as past the
    // last data, counts as the end of the file.
    const auto nextData = [size](int fd, qint64 from) {
        const off_t data = ::lseek(fd, from, SEEK_DATA);
        return data < 0 ? size : std::min<qint64>(data, size);
    };
    qint64 offset = 0;
    while (same && offset < size) {
        // Jumps to the earlier of the two files' next data, so a region is skipped only where both
        // are holes. A hole reads as zeros, so zeros written in one file still match a hole in the
        // other. Example: a's data at 100 MiB and b's at 99 MiB means reading from 99 MiB.
        offset = std::min(nextData(fa, offset), nextData(fb, offset));
        if (offset >= size)
            break;
        // One 8 MiB piece from offset, clipped at the file's end. A short read on either side
        // counts as a difference.
        const qint64 length = std::min<qint64>(ba.size(), size - offset);
        same = ::pread(fa, ba.data(), size_t(length), offset) == length
               && ::pread(fb, bb.data(), size_t(length), offset) == length
               && std::memcmp(ba.constData(), bb.constData(), size_t(length)) == 0;
        offset += length;
    }
    if (fa >= 0)
        ::close(fa);
    if (fb >= 0)
        ::close(fb);
    return same;
}

// The middle value of a sorted copy, or the mean of the two middle ones for an even count. {30,
// 10, 20, 40} sorts to 10, 20, 30, 40, giving 25. No values give 0, so a side whose runs all
// failed prints median 0.
double backupBenchMedian(QList<qint64> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.size() % 2 ? double(values[values.size() / 2])
                             : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2.0;
}

// For example "812, 790, 805 ms". An empty list prints just " ms".
QString backupBenchTimes(const QList<qint64> &values)
{
    QStringList parts;
    for (const qint64 value : values)
        parts.append(QString::number(value));
    return parts.join(QStringLiteral(", ")) + QStringLiteral(" ms");
}

// One side's results over all rounds: times of successful runs only, plus the count of failed
// ones.
struct BackupBenchSide
{
    QList<qint64> times;
    int failures = 0;
};

// Runs one case end to end. It checks free space, builds a bundle with a config and the sparse
// disk, and registers it as a stopped VM in a fresh store. Each round then times every side's
// export and restore, and the end prints the figures and targets and removes the outputs. Returns
// true only when no result differed from the source and no call failed. Missed targets are printed
// but do not change the result.
bool backupBenchCase(const BackupBenchCase &bench, const QString &work, int rounds, bool withZip)
{
    std::printf("\n== %s: %lld GiB disk, %d blocks of %lld MiB at unaligned offsets (%lld MiB of data)\n", bench.name,
                qlonglong(bench.diskSize / backupBenchGiB), bench.blocks, qlonglong(bench.blockSize / backupBenchMiB),
                qlonglong(bench.data() / backupBenchMiB));
    struct statvfs volume {};
    if (::statvfs(QFile::encodeName(work).constData(), &volume) == 0) {
        const qint64 free = qint64(volume.f_bavail) * qint64(volume.f_frsize);
        // Small case: 6 × 50 MiB + 2 × 4 GiB + 2 GiB = 10540 MiB. Large case: 6 × 1024 MiB + 2 GiB
        // = 8192 MiB, since the disk term counts only for disks of at most 4 GiB, the ones unzip
        // extracts fully. If statvfs fails, the check is skipped.
        const qint64 needed = 6 * bench.data() + (bench.diskSize <= 4 * backupBenchGiB ? 2 * bench.diskSize : 0)
                              + 2 * backupBenchGiB;
        std::printf("free space: %lld MiB (needs about %lld MiB)\n", qlonglong(free / backupBenchMiB),
                    qlonglong(needed / backupBenchMiB));
        if (free < needed) {
            std::fprintf(stderr, "not enough free space for this case\n");
            return false;
        }
    }
    const QString storage = QDir(work).filePath(QStringLiteral("VMs"));
    const QString bundlePath = QDir(storage).filePath(QStringLiteral("Bench"));
    // Starts from an empty storage folder, so the restored bundles and the sampled tree hold only
    // this case's files.
    QDir(storage).removeRecursively();
    QDir().mkpath(bundlePath);
    HalvaneVMConfig config;
    config.cpuCount = 2;
    config.memoryBytes = 2048 * backupBenchMiB;
    config.diskSizeBytes = bench.diskSize;
    config.macAddress = QStringLiteral("02:00:00:00:00:53");
    config.display = {1024, 768, 80};
    // The config's disk size matches the image written just below.
    config.write(VMBundle(bundlePath).filePath(VMBundle::configFileName));
    const QString sourceDisk = VMBundle(bundlePath).filePath(VMBundle::rawDiskFileName);
    if (!backupBenchWriteDisk(sourceDisk, bench)) {
        std::fprintf(stderr, "could not write the disk image\n");
        return false;
    }
    std::printf("source disk: %lld bytes, %lld allocated\n", qlonglong(QFileInfo(sourceDisk).size()),
                qlonglong(backupBenchAllocated(sourceDisk)));

    // Defaults and the store live in the work folder. The store file is removed first so it opens
    // empty.
    UserDefaults defaults(QDir(work).filePath(QStringLiteral("defaults.json")));
    SettingsService settings(defaults);
    settings.setStoragePath(storage);
    QFile::remove(QDir(work).filePath(QStringLiteral("b.store")));
    std::unique_ptr<ModelContainer> container = ModelContainer::open(QDir(work).filePath(QStringLiteral("b.store")));
    VMOperationGate gate;
    VMBackupService service(settings, QStringLiteral("bench"), QStringLiteral("bench"), {}, {}, &gate);
    auto vm = std::make_shared<VMRecord>(QUuid::createUuid(), QStringLiteral("Bench"), VMOSType::linux, std::nullopt,
                                         BackendMode::native, bundlePath, bench.diskSize, 2048, 2, VMStatus::stopped,
                                         std::nullopt, QList<SharedFolder>{}, std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt);
    container->mainContext().insert(vm);
    container->mainContext().save();

    const QString package = QDir(work).filePath(QStringLiteral("Bench.halvanebackup"));
    const QString tarball = QDir(work).filePath(QStringLiteral("Bench.tar"));
    const QString zipped = QDir(work).filePath(QStringLiteral("Bench.zip"));
    const QString tarOut = QDir(work).filePath(QStringLiteral("tar-out"));
    const QString unzipOut = QDir(work).filePath(QStringLiteral("unzip-out"));
    // unzip extracts only disks of at most 4 GiB. For larger ones it only tests the package.
    const bool unzipExtracts = bench.diskSize <= 4 * backupBenchGiB;
    BackupBenchSide exportOurs, exportTar, exportZip, restoreOurs, restoreTar, restoreUnzip;
    // Each stays -1 until its side restores successfully, then holds the last successful round's
    // value.
    qint64 oursAllocated = -1, tarAllocated = -1, unzipAllocated = -1;
    // peakTotal is the largest growth of the storage tree during any service restore. peakExtra is
    // the largest of that growth minus the restored VM's own final allocation.
    qint64 peakExtra = 0, peakTotal = 0;
    int mismatches = 0;

    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        // Export: the order of the sides turns each round.
        for (int turn = 0; turn < 3; ++turn) {
            // Rotates the order: round 0 runs service, tar, zip; round 1 runs tar, zip, service;
            // round 2 runs zip, service, tar. That way no side always goes first. The sync before
            // timing writes out the previous side's dirty data so it is not counted against the
            // next.
            const int side = (turn + round) % 3;
            if (side == 2 && !withZip)
                continue;
            // Only this side's previous output is removed, so every run writes a fresh file.
            QFile::remove(side == 0 ? package : side == 1 ? tarball : zipped);
            ::sync();
            timer.start();
            bool ok = false;
            if (side == 0) {
                Task<QString> exporting = service.exportBackup(vm, package);
                try {
                    (void)backupBenchWait(exporting);
                    ok = true;
                } catch (const std::exception &error) {
                    std::fprintf(stderr, "export failed: %s\n", error.what());
                }
            } else if (side == 1) {
                // With -C storage, entries are named Bench/..., which is where the tar restore
                // check looks for the disk.
                ok = backupBenchRun(QStringLiteral("/usr/bin/tar"),
                                    {QStringLiteral("--sparse"), QStringLiteral("-c"), QStringLiteral("-f"), tarball,
                                     QStringLiteral("-C"), storage, QStringLiteral("Bench")});
            } else {
                // Running inside storage also names entries Bench/.... -X leaves out extra file
                // attributes and -y stores symbolic links as links.
                ok = backupBenchRun(QStringLiteral("/usr/bin/zip"),
                                    {QStringLiteral("-r"), QStringLiteral("-q"), QStringLiteral("-X"), QStringLiteral("-y"),
                                     zipped, QStringLiteral("Bench")},
                                    storage);
            }
            // A failed run adds no time, only a failure.
            BackupBenchSide &record = side == 0 ? exportOurs : side == 1 ? exportTar : exportZip;
            if (ok)
                record.times.append(timer.elapsed());
            else
                ++record.failures;
        }

        // Restore.
        for (int turn = 0; turn < 3; ++turn) {
            const int side = (turn + round) % 3;
            if (side == 2 && !withZip)
                continue;
            // Both extraction folders are cleared before every side, so each extraction writes
            // into an empty folder.
            QDir(tarOut).removeRecursively();
            QDir(unzipOut).removeRecursively();
            ::sync();
            bool ok = false;
            if (side == 0) {
                const QString name = QStringLiteral("Bench Restored");
                // Baseline of the storage tree before the restore. While the restore runs on this
                // thread's event loop, the sampler thread records growth above this baseline every
                // 10 ms.
                const qint64 before = backupBenchTreeAllocated(storage.toStdString());
                std::atomic<bool> sampling{true};
                std::atomic<qint64> peak{0};
                std::thread sampler([&] {
                    while (sampling.load()) {
                        // The peak only ever rises within one restore.
                        peak = std::max(peak.load(), backupBenchTreeAllocated(storage.toStdString()) - before);
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                });
                timer.start();
                Task<VMBackupRestoreResult> restoring =
                    service.restoreBackupTracked(package, name, &container->mainContext());
                std::shared_ptr<VMRecord> restored;
                try {
                    restored = backupBenchWait(restoring).record;
                    ok = true;
                } catch (const std::exception &error) {
                    std::fprintf(stderr, "restore failed: %s\n", error.what());
                }
                // The time is taken before the sampler stops, so joining it is not timed.
                const qint64 elapsed = timer.elapsed();
                sampling = false;
                sampler.join();
                if (ok) {
                    restoreOurs.times.append(elapsed);
                    const QString disk = VMBundle(restored->vmPath()).filePath(VMBundle::rawDiskFileName);
                    oursAllocated = backupBenchAllocated(disk);
                    // The restored bundle's allocation at the end. Subtracting it from the peak
                    // leaves the space used on the way: a 150 MiB peak with a 50 MiB restored
                    // bundle gives 100 MiB extra, checked against the package's size.
                    const qint64 final = backupBenchTreeAllocated(restored->vmPath().toStdString());
                    peakTotal = std::max(peakTotal, peak.load());
                    peakExtra = std::max(peakExtra, peak.load() - final);
                    if (!backupBenchSameContent(disk, sourceDisk))
                        ++mismatches;
                    // Removing the record and its bundle returns storage to its earlier state. The
                    // next round's baseline and sampling then start from the same tree, and the
                    // same name can be restored again.
                    container->mainContext().remove(restored);
                    container->mainContext().save();
                    QDir(restored->vmPath()).removeRecursively();
                } else {
                    ++restoreOurs.failures;
                }
                // Skips the timing and checks shared by the tar and unzip sides.
                continue;
            }
            timer.start();
            if (side == 1) {
                QDir().mkpath(tarOut);
                ok = backupBenchRun(QStringLiteral("/usr/bin/tar"), {QStringLiteral("--sparse"), QStringLiteral("-x"),
                                                                     QStringLiteral("-f"), tarball, QStringLiteral("-C"), tarOut});
            } else if (unzipExtracts) {
                ok = backupBenchRun(QStringLiteral("/usr/bin/unzip"),
                                    {QStringLiteral("-q"), package, QStringLiteral("-d"), unzipOut});
            } else {
                // -t inflates and checks every entry without writing, so its time is recorded but
                // no disk is compared.
                ok = backupBenchRun(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-tq"), package});
            }
            const qint64 elapsed = timer.elapsed();
            BackupBenchSide &record = side == 1 ? restoreTar : restoreUnzip;
            if (!ok) {
                ++record.failures;
                continue;
            }
            record.times.append(elapsed);
            if (side == 1) {
                // The path follows from the archive being made with -C storage over Bench.
                const QString disk = QDir(tarOut).filePath(QStringLiteral("Bench/disk.img"));
                tarAllocated = backupBenchAllocated(disk);
                if (!backupBenchSameContent(disk, sourceDisk))
                    ++mismatches;
            } else if (unzipExtracts) {
                // The check expects the package to hold the disk at vm/disk.img.
                const QString disk = QDir(unzipOut).filePath(QStringLiteral("vm/disk.img"));
                unzipAllocated = backupBenchAllocated(disk);
                if (!backupBenchSameContent(disk, sourceDisk))
                    ++mismatches;
            }
        }
        // Clears the extractions after the last side so they do not take space into the next
        // round.
        QDir(tarOut).removeRecursively();
        QDir(unzipOut).removeRecursively();
        std::printf("round %d done (load %s)\n", round + 1, qPrintable(backupBenchLoad()));
    }

    // Prints a line such as "  tar --sparse -c  812, 790, 805 ms (median 805 ms), 1 failed". The
    // temporary QString for the failure text lives until the printf call ends, so qPrintable's
    // pointer stays valid.
    const auto print = [](const char *label, const BackupBenchSide &side) {
        std::printf("  %-26s %s (median %.0f ms)%s\n", label, qPrintable(backupBenchTimes(side.times)),
                    backupBenchMedian(side.times),
                    side.failures ? qPrintable(QStringLiteral(", %1 failed").arg(side.failures)) : "");
    };
    std::printf("export\n");
    print("backup service", exportOurs);
    print("tar --sparse -c", exportTar);
    // With --without-zip, the zip and unzip lines show no times and median 0.
    print("zip -r -q -X -y", exportZip);
    std::printf("restore\n");
    print("backup service", restoreOurs);
    print("tar --sparse -x", restoreTar);
    print(unzipExtracts ? "unzip" : "unzip -t (no writes)", restoreUnzip);
    // An output that was never made prints size 0.
    std::printf("sizes: package %lld, tar %lld, zip %lld bytes\n", qlonglong(QFileInfo(package).size()),
                qlonglong(QFileInfo(tarball).size()), qlonglong(QFileInfo(zipped).size()));
    std::printf("restored disk allocated: service %lld, tar %lld, unzip %lld bytes (data %lld)\n",
                qlonglong(oursAllocated), qlonglong(tarAllocated), qlonglong(unzipAllocated), qlonglong(bench.data()));
    std::printf("restore's space on the volume: peak %lld bytes, beyond the restored VM %lld bytes\n",
                qlonglong(peakTotal), qlonglong(peakExtra));

    // Ratio of medians. A tar median below 1 ms, including 0 when every tar run failed, divides by
    // 1 instead of zero.
    const double exportRatio = backupBenchMedian(exportOurs.times) / std::max(1.0, backupBenchMedian(exportTar.times));
    const double restoreRatio = backupBenchMedian(restoreOurs.times) / std::max(1.0, backupBenchMedian(restoreTar.times));
    const bool exportMet = exportRatio <= 3.0;
    const bool restoreMet = restoreRatio <= 3.0;
    // A disk that was never restored (-1) misses this target.
    const bool allocationMet = oursAllocated >= 0 && oursAllocated <= bench.data() + backupBenchMiB;
    // peakExtra stays 0 when no service restore succeeded, which passes.
    const bool spaceMet = peakExtra <= QFileInfo(package).size();
    std::printf("export / tar: %.2f (target <= 3: %s)\n", exportRatio, exportMet ? "met" : "MISSED");
    std::printf("restore / tar: %.2f (target <= 3: %s)\n", restoreRatio, restoreMet ? "met" : "MISSED");
    std::printf("allocation <= data + 1 MiB: %s\n", allocationMet ? "met" : "MISSED");
    std::printf("extra space <= package size: %s\n", spaceMet ? "met" : "MISSED");
    std::printf("results differing from the source: %d\n", mismatches);

    QFile::remove(package);
    QFile::remove(tarball);
    QFile::remove(zipped);
    container.reset();
    QDir(storage).removeRecursively();
    // Missed targets do not count here: only mismatches and failures do.
    return mismatches == 0 && exportOurs.failures + exportTar.failures + exportZip.failures + restoreOurs.failures
                                      + restoreTar.failures + restoreUnzip.failures
                                  == 0;
}

} // namespace

// Runs the small case and then the large one in one work folder, then exits 1 if either returned
// false.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // rounds show as they end, also into a file
    QString which = QStringLiteral("both");
    int rounds = 3;
    bool withZip = true;
    QString work;
    const QStringList arguments = app.arguments().mid(1);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        // Any argument that is not a known option becomes the work folder, and the last one wins.
        // "--case" or "--rounds" given last with no value is taken as the folder.
        if (arguments[i] == QStringLiteral("--case") && i + 1 < arguments.size())
            which = arguments[++i];
        else if (arguments[i] == QStringLiteral("--without-zip"))
            withZip = false;
        else if (arguments[i] == QStringLiteral("--rounds") && i + 1 < arguments.size())
            rounds = std::max(1, arguments[++i].toInt());
        else
            work = arguments[i];
    }
    // The temporary folder and everything in it are removed when main returns.
    std::optional<QTemporaryDir> temporary;
    if (work.isEmpty()) {
        temporary.emplace(QStringLiteral("/var/tmp/halvane-bench-XXXXXX"));
        work = temporary->path();
    }
    std::printf("load at the start: %s; %d rounds\n", qPrintable(backupBenchLoad()), rounds);
    const BackupBenchCase small{"4 GiB / 50 MiB", 4 * backupBenchGiB, 50, backupBenchMiB};
    const BackupBenchCase large{"64 GiB / 1 GiB", 64 * backupBenchGiB, 64, 16 * backupBenchMiB};
    bool ok = true;
    // Any value other than "large" runs the small case, and any other than "small" runs the large
    // one, so an unknown value runs both. The case runs before `&& ok` is evaluated, so a failed
    // first case does not stop the second.
    if (which != QStringLiteral("large"))
        ok = backupBenchCase(small, work, rounds, withZip) && ok;
    if (which != QStringLiteral("small"))
        ok = backupBenchCase(large, work, rounds, withZip) && ok;
    std::printf("\nload at the end: %s\n", qPrintable(backupBenchLoad()));
    // Exit code 1 when either case found a mismatch or a failed call.
    return ok ? 0 : 1;
}
