// Exports a VM whose "disk.img" is a 4 GiB sparse file holding 50 MiB of data, once with the
// backup service and once as `zip -r -q -X -y` of the same bundle folder, in the same run, and
// prints both times and their ratio (export / zip; at most 1.0 is the goal: the export must
// not copy disk data into its staging folder). Each side runs twice, alternating, and its best
// time counts. Then the package is restored, and the restored disk's allocated size is printed
// to show it came back sparse.
//
//   bench_backup_export [work folder]     (default: a temporary folder under /var/tmp)

#include "core/settings/UserDefaults.h"
#include "engine/VMBundle.h"
#include "models/HalvaneVMConfig.h"
#include "models/VMRecord.h"
#include "services/backup/VMBackupService.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/ModelContext.h"
#include "services/storage/SettingsService.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;

namespace {

constexpr qint64 backupBenchMiB = 1024 * 1024;
constexpr qint64 backupBenchDiskSize = 4096 * backupBenchMiB;
constexpr int backupBenchDataMiB = 50;

template<typename T>
T backupBenchWait(Task<T> &task)
{
    while (!task.isDone())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return task.result();
}

bool backupBenchZip(const QString &folder, const QString &archive)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("/usr/bin/zip"), {QStringLiteral("-r"), QStringLiteral("-q"), QStringLiteral("-X"),
                                                   QStringLiteral("-y"), archive, QStringLiteral("Bench")});
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool backupBenchWriteDisk(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    QRandomGenerator random(53);
    QByteArray block(backupBenchMiB, '\0');
    bool ok = ::ftruncate(fd, backupBenchDiskSize) == 0;
    for (int i = 0; ok && i < backupBenchDataMiB; ++i) {
        // Half random, half repetitive: data that DEFLATE shrinks somewhat, as a system disk's.
        for (qsizetype j = 0; j < block.size(); j += 4)
            *reinterpret_cast<quint32 *>(block.data() + j) = (j / 4) % 2 ? random.generate() : quint32(j);
        const qint64 offset = qint64(i) * (backupBenchDiskSize / backupBenchDataMiB);
        ok = ::pwrite(fd, block.constData(), size_t(block.size()), offset) == ssize_t(block.size());
    }
    ::close(fd);
    return ok;
}

qint64 backupBenchAllocated(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_blocks) * 512 : -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::optional<QTemporaryDir> temporary;
    QString work;
    if (argc > 1) {
        work = QString::fromLocal8Bit(argv[1]);
    } else {
        temporary.emplace(QStringLiteral("/var/tmp/halvane-bench-XXXXXX"));
        work = temporary->path();
    }
    const QString storage = QDir(work).filePath(QStringLiteral("VMs"));
    const QString bundlePath = QDir(storage).filePath(QStringLiteral("Bench"));
    QDir().mkpath(bundlePath);
    HalvaneVMConfig config;
    config.cpuCount = 2;
    config.memoryBytes = 2048 * backupBenchMiB;
    config.diskSizeBytes = backupBenchDiskSize;
    config.macAddress = QStringLiteral("02:00:00:00:00:53");
    config.display = {1024, 768, 80};
    config.write(VMBundle(bundlePath).filePath(VMBundle::configFileName));
    if (!backupBenchWriteDisk(VMBundle(bundlePath).filePath(VMBundle::rawDiskFileName))) {
        std::fprintf(stderr, "could not write the disk image\n");
        return 1;
    }

    UserDefaults defaults(QDir(work).filePath(QStringLiteral("defaults.json")));
    SettingsService settings(defaults);
    settings.setStoragePath(storage);
    std::unique_ptr<ModelContainer> container = ModelContainer::open(QDir(work).filePath(QStringLiteral("b.store")));
    VMOperationGate gate;
    VMBackupService service(settings, QStringLiteral("bench"), QStringLiteral("bench"), {}, {}, &gate);
    auto vm = std::make_shared<VMRecord>(QUuid::createUuid(), QStringLiteral("Bench"), VMOSType::linux, std::nullopt,
                                         BackendMode::native, bundlePath, backupBenchDiskSize, 2048, 2,
                                         VMStatus::stopped, std::nullopt, QList<SharedFolder>{}, std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt);

    const QString reference = QDir(work).filePath(QStringLiteral("reference.zip"));
    const QString package = QDir(work).filePath(QStringLiteral("Bench.halvanebackup"));
    qint64 bestZip = -1;
    qint64 bestExport = -1;
    for (int round = 0; round < 2; ++round) {
        QFile::remove(reference);
        QElapsedTimer timer;
        timer.start();
        if (!backupBenchZip(storage, reference)) {
            std::fprintf(stderr, "zip failed\n");
            return 1;
        }
        const qint64 zipTime = timer.elapsed();
        bestZip = bestZip < 0 ? zipTime : std::min(bestZip, zipTime);

        timer.restart();
        Task<QString> exporting = service.exportBackup(vm, package);
        try {
            (void)backupBenchWait(exporting);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "export failed: %s\n", error.what());
            return 1;
        }
        const qint64 exportTime = timer.elapsed();
        bestExport = bestExport < 0 ? exportTime : std::min(bestExport, exportTime);
        std::printf("round %d: zip %lld ms, export %lld ms\n", round + 1, qlonglong(zipTime), qlonglong(exportTime));
    }
    std::printf("zip -r -q -X -y: %lld ms (%lld bytes)\n", qlonglong(bestZip), qlonglong(QFile(reference).size()));
    std::printf("backup export:   %lld ms (%lld bytes)\n", qlonglong(bestExport), qlonglong(QFile(package).size()));
    std::printf("ratio export / zip: %.3f\n", double(bestExport) / double(bestZip));

    QElapsedTimer timer;
    timer.start();
    Task<std::shared_ptr<VMRecord>> restoring =
        service.restoreBackupTracked(package, QStringLiteral("Bench Restored"), &container->mainContext());
    std::shared_ptr<VMRecord> restored;
    try {
        restored = backupBenchWait(restoring);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "restore failed: %s\n", error.what());
        return 1;
    }
    const QString disk = VMBundle(restored->vmPath()).filePath(VMBundle::rawDiskFileName);
    std::printf("restore: %lld ms; disk.img %lld bytes, %lld allocated (%d MiB of data)\n", qlonglong(timer.elapsed()),
                qlonglong(QFileInfo(disk).size()), qlonglong(backupBenchAllocated(disk)), backupBenchDataMiB);
    return 0;
}
