// Runs one change of a VM bundle the way the application does and dies, as a killed process
// does (SIGKILL, nothing cleaned up), at a chosen point of it:
//
//   kill_point_peer convert BUNDLE QEMU_IMG STEP COUNT
//     converts an earlier format's layered disk (LayeredDiskConversion); STEP is a step's
//     number and COUNT how many times it is passed before the kill (1: at its first pass);
//     STEP -1 never kills.
//   kill_point_peer operation STORE VM_ID OPERATION ARGUMENT KILL
//     runs a snapshot service operation (take, restore, delete, compact) or a configuration
//     change (grow) on the VM's record in the library STORE, with the host's qemu-img.
//     ARGUMENT is the snapshot's id (restore, delete) or the new size in GiB (grow); for a
//     take of a running Windows VM, the qemu-io command its guest runs on the new overlay once
//     the disk is switched, or "die" (SwitchingEngine); "-" otherwise. KILL "before:N" dies right
//     before the Nth change of a file's name (rename, link, unlink, rmdir of something that
//     is there), "after:N" right after it, "-" never; the number of changes goes to the
//     standard output. With the prefix "tools:" (as in "tools:before:N", "tools:-") every start
//     of qemu-img to change an image counts as a change too, which "before:N" kills before
//     the tool runs.
//   kill_point_peer export STORE VM_ID DESTINATION KILL
//     exports a backup of the VM (VMBackupService) to DESTINATION. KILL as for an operation, or
//     "write:N": right before the Nth write into the package. Not killed, it prints the number
//     of changes and the number of writes into the package.
//   kill_point_peer suspend KILL
//     starts a Linux VM on simulated machines (the Virtualization-framework engine) through the
//     power controller, in a library store and bundle of its own under the temporary folder,
//     prints the bundle's path, the store's path and the VM's id (a line each), and suspends it
//     through the power controller. KILL as for an operation; not killed, it prints the number
//     of changes the suspend made.
//   kill_point_peer recover STORE VM_ID
//     what the next launch does for the VM: BundleRecovery (a saved state left without its
//     fingerprint included), the sweep of stale temporaries and the record rebuild, and the
//     recovery of interrupted backup exports.
//
// Exit status 0 when the work ends, 3 when it throws (the error on the standard error).
#include "core/async/Clock.h"
#include "core/settings/UserDefaults.h"
#include "engine/VMBundle.h"
#include "engine/VMEngineProtocol.h"
#include "engine/layers/DiskLayerTool.h"
#include "engine/layers/LayeredDiskConversion.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "models/VMConfiguration.h"
#include "services/backup/BackupExportRecovery.h"
#include "services/backup/VMBackupService.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMRecordStore.h"
#include "services/provisioning/VMConfigurationUpdater.h"
#include "services/snapshots/BundleRecovery.h"
#include "services/snapshots/SnapshotNotifications.h"
#include "services/snapshots/SnapshotRecordRebuilder.h"
#include "services/snapshots/VMSnapshotService.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "support/PowerControllerFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The changes of names counted so far, and where to die. Counting is on only while the
// operation runs; its file work runs on pool threads too. The count lies in memory shared
// with the children the program forks, which count the disk tool's runs.
std::atomic<bool> counting{false};
std::atomic<int> *changes = nullptr;
int killBefore = 0;
int killAfter = 0;
bool countTools = false;
// Writes into a backup package being made: "/.halvane-export-??????/" and its name.
QByteArray packageName;
std::atomic<int> packageWrites{0};
int killAtWrite = 0;

using Exec = int (*)(const char *, char *const[], char *const[]);
using ExecWithoutEnvironment = int (*)(const char *, char *const[]);
// Looked up before any fork: a child must not enter the dynamic linker.
Exec realExecve = nullptr;
ExecWithoutEnvironment realExecv = nullptr;

bool isThere(int folder, const char *path)
{
    struct stat info {};
    return path && ::fstatat(folder, path, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

template<typename Function>
Function next(const char *name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// Runs one change: counts it when it changes anything, dies where asked.
template<typename Call>
int change(bool changesSomething, Call call)
{
    if (!counting.load() || !changesSomething)
        return call();
    const int number = ++*changes;
    if (number == killBefore)
        std::raise(SIGKILL);
    const int result = call();
    if (number == killAfter && result == 0)
        std::raise(SIGKILL);
    return result;
}

// Whether a child is about to run qemu-img to change an image.
bool changesImage(const char *path, char *const arguments[])
{
    static const char *const changing[] = {"create", "commit", "rebase", "resize", "convert", "amend"};
    const char *slash = std::strrchr(path, '/');
    if (std::strcmp(slash ? slash + 1 : path, "qemu-img") != 0 || !arguments[0] || !arguments[1])
        return false;
    for (const char *name : changing) {
        if (std::strcmp(arguments[1], name) == 0)
            return true;
    }
    return false;
}

// In the child, between fork and exec: only calls that are safe there. The application dies
// first, then the child, so the tool never runs.
void countToolRun(const char *path, char *const arguments[])
{
    if (!countTools || !counting.load() || !changesImage(path, arguments))
        return;
    if (++*changes == killBefore) {
        ::kill(::getppid(), SIGKILL);
        ::_exit(127);
    }
}

// Whether `fd` is open on the package an export is writing.
bool writesPackage(int fd)
{
    if (packageName.isEmpty() || !counting.load())
        return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return false;
    const QByteArray path(target, length);
    const QByteArray tail = '/' + packageName;
    const qsizetype folderEnd = path.size() - tail.size();
    const QByteArray prefix("/.halvane-export-");
    const qsizetype folderStart = folderEnd - 6 - prefix.size();
    return path.endsWith(tail) && folderStart >= 0 && path.mid(folderStart, prefix.size()) == prefix;
}

} // namespace

// Every call in this program, Qt's and SQLite's included, reaches these before the C library's.
extern "C" {

int execve(const char *path, char *const arguments[], char *const environment[]) noexcept
{
    countToolRun(path, arguments);
    return realExecve(path, arguments, environment);
}

int execv(const char *path, char *const arguments[]) noexcept
{
    countToolRun(path, arguments);
    return realExecv(path, arguments);
}

ssize_t write(int fd, const void *data, size_t size)
{
    static const auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    if (writesPackage(fd) && ++packageWrites == killAtWrite)
        std::raise(SIGKILL);
    return real(fd, data, size);
}

int rename(const char *from, const char *to) noexcept
{
    static const auto real = next<int (*)(const char *, const char *)>("rename");
    return change(isThere(AT_FDCWD, from), [&] { return real(from, to); });
}

int renameat(int fromFolder, const char *from, int toFolder, const char *to) noexcept
{
    static const auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
    return change(isThere(fromFolder, from), [&] { return real(fromFolder, from, toFolder, to); });
}

int renameat2(int fromFolder, const char *from, int toFolder, const char *to, unsigned flags) noexcept
{
    static const auto real = next<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
    return change(isThere(fromFolder, from), [&] { return real(fromFolder, from, toFolder, to, flags); });
}

int link(const char *from, const char *to) noexcept
{
    static const auto real = next<int (*)(const char *, const char *)>("link");
    return change(true, [&] { return real(from, to); });
}

int linkat(int fromFolder, const char *from, int toFolder, const char *to, int flags) noexcept
{
    static const auto real = next<int (*)(int, const char *, int, const char *, int)>("linkat");
    return change(true, [&] { return real(fromFolder, from, toFolder, to, flags); });
}

int unlink(const char *path) noexcept
{
    static const auto real = next<int (*)(const char *)>("unlink");
    return change(isThere(AT_FDCWD, path), [&] { return real(path); });
}

int unlinkat(int folder, const char *path, int flags) noexcept
{
    static const auto real = next<int (*)(int, const char *, int)>("unlinkat");
    return change(isThere(folder, path), [&] { return real(folder, path, flags); });
}

int rmdir(const char *path) noexcept
{
    static const auto real = next<int (*)(const char *)>("rmdir");
    return change(isThere(AT_FDCWD, path), [&] { return real(path); });
}

} // extern "C"

namespace {

using namespace halvane;

template<typename T>
T runToEnd(Task<T> task)
{
    // The task's steps resume through the event queue; the loop looks at it now and then
    // rather than spinning.
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (task.isDone())
            loop.quit();
    });
    look.start(5);
    if (!task.isDone())
        loop.exec();
    return task.result();
}

// The QEMU engine of a running Windows guest, as far as the files of a live snapshot go (a
// Windows guest cannot boot here): the switch onto the new overlay writes into the moved
// image's header the backing path it has from its new folder, as QEMU's change-backing-file
// does; then the guest writes into the overlay (`guestWrite`, a qemu-io command) and the file
// "switched" beside the library store says so. With `guestWrite` "die" the application is
// killed as the switch begins (an emulator of the test's own holds the disk then). Pause and
// resume change no file.
class SwitchingEngine final : public VMEngineProtocol
{
public:
    SwitchingEngine(QString imageTool, QString guestWrite, QString flag)
        : m_imageTool(std::move(imageTool)), m_guestWrite(std::move(guestWrite)), m_flag(std::move(flag))
    {
    }

    Task<void> attachSystemDiskOverlay(QUuid, QString overlayPath, QString movedPreviousLayerTo,
                                       std::optional<ParentRewrite> parentRewrite) override
    {
        if (m_guestWrite == QLatin1String("die"))
            std::raise(SIGKILL);
        if (parentRewrite)
            run(m_imageTool, {QStringLiteral("rebase"), QStringLiteral("-q"), QStringLiteral("-u"), QStringLiteral("-f"),
                              QStringLiteral("qcow2"), QStringLiteral("-b"), parentRewrite->newBacking,
                              QStringLiteral("-F"), QStringLiteral("qcow2"), movedPreviousLayerTo});
        run(QStringLiteral("/usr/bin/qemu-io"),
            {QStringLiteral("-f"), QStringLiteral("qcow2"), QStringLiteral("-c"), m_guestWrite, overlayPath});
        QFile flag(m_flag);
        if (!flag.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write the flag");
        co_return;
    }
    Task<void> launch(QUuid, VMBundle, VMAttachments) override { co_return; }
    Task<void> stop(QUuid, bool) override { co_return; }
    Task<void> requestShutdown(QUuid) override { co_return; }
    Task<void> pause(QUuid) override { co_return; }
    Task<void> resume(QUuid) override { co_return; }
    Task<void> saveState(QUuid, QString) override { co_return; }
    bool canSaveStateNow(VMOSType) override { return false; }
    bool isRunningWithCloudInitSeed(const QUuid &) override { return false; }
    bool isRunningWithInstallerImage(const QUuid &) override { return false; }
    std::optional<VMStatus> status(const QUuid &) override { return VMStatus::running; }
    std::optional<AsyncStream<VMStatus>> statusUpdates(const QUuid &) override { return std::nullopt; }
    std::optional<VMStopReason> stopReason(const QUuid &) override { return std::nullopt; }
    std::optional<QString> macAddress(const QUuid &) override { return std::nullopt; }
    Task<std::unique_ptr<GuestAgentChannel>> connectToGuestAgent(QUuid) override
    {
        throw std::runtime_error("no guest agent");
        co_return nullptr;
    }
    std::optional<QString> agentReportedAddress(const QUuid &) override { return std::nullopt; }
    Task<void> refreshAgentReportedAddress(QUuid) override { co_return; }
    std::optional<GuestDisplayHandle> displayHandle(const QUuid &) override { return std::nullopt; }
    QList<QUuid> runningVMIDs() override { return {}; }
    bool hasRunningVMs() override { return false; }
    Task<void> shutdownAll(double) override { co_return; }

private:
    static void run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.start(program, arguments);
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            throw std::runtime_error(qPrintable(program + QStringLiteral(" failed: ")
                                                + QString::fromUtf8(process.readAllStandardError())));
    }

    QString m_imageTool;
    QString m_guestWrite;
    QString m_flag;
};

std::shared_ptr<VMSnapshot> snapshotNamed(ModelContext &context, const QString &id)
{
    const std::shared_ptr<VMSnapshot> snapshot = context.snapshot(QUuid::fromString(id));
    if (!snapshot)
        throw std::runtime_error("no such snapshot");
    return snapshot;
}

void runOperation(ModelContext &context, const std::shared_ptr<VMRecord> &vm, const QString &operation,
                  const QString &argument, const QString &storePath)
{
    const QString imageTool = QEMUImageChainTool::locate().value().imageTool();
    VMOperationGate gate;
    SnapshotNotifications notifier;
    std::optional<SwitchingEngine> engine;
    if (vm->status() == VMStatus::running)
        engine.emplace(imageTool, argument, QFileInfo(storePath).dir().filePath(QStringLiteral("switched")));
    VMSnapshotService service(engine ? &*engine : nullptr, std::make_shared<QEMUImageChainTool>(imageTool),
                              std::make_shared<QCOW2LayerTool>(QEMUImageChainTool(imageTool)), &gate, &notifier);
    if (operation == QLatin1String("take")) {
        (void)runToEnd(service.takeSnapshot(vm, QStringLiteral("Killed"), false, VMSnapshotKind::manual, &context));
    } else if (operation == QLatin1String("restore")) {
        runToEnd(service.restoreSnapshot(snapshotNamed(context, argument), vm, &context));
        context.save();
    } else if (operation == QLatin1String("delete")) {
        runToEnd(service.deleteSnapshot(snapshotNamed(context, argument), vm, &context));
    } else if (operation == QLatin1String("compact")) {
        runToEnd(service.compactSnapshots(vm, {}));
    } else if (operation == QLatin1String("grow")) {
        VMRecordStore store(&context);
        VMConfigurationUpdater updater(
            store,
            [imageTool] {
                QEMURuntimeResources resources;
                resources.imageTool = imageTool;
                return std::optional<QEMURuntimeResources>(resources);
            },
            Clock::system(), &gate);
        VMConfiguration edit;
        edit.diskSizeGB = argument.toLongLong();
        runToEnd(updater.updateVMConfiguration(vm, edit));
    } else {
        throw std::runtime_error("unknown operation");
    }
}

void runSuspend()
{
    test::PowerControllerFixture f(test::EngineParameter::virtualization);
    const std::shared_ptr<VMRecord> vm = f.addVM(QStringLiteral("Debian"));
    f.under->drive(f.power->startVM(vm));
    std::printf("%s\n%s\n%s\n", qPrintable(vm->vmPath()), qPrintable(f.container->storePath()),
                qPrintable(vm->id().toString(QUuid::WithoutBraces)));
    std::fflush(stdout);
    counting = true;
    f.under->drive(f.power->suspendVM(vm));
    counting = false;
}

void runExport(const std::shared_ptr<VMRecord> &vm, const QString &destination, const QString &storePath)
{
    UserDefaults defaults(QFileInfo(storePath).dir().filePath(QStringLiteral("peer-defaults.json")));
    SettingsService settings(defaults);
    VMOperationGate gate;
    VMBackupService service(settings, QStringLiteral("QEMU"), QStringLiteral("1.0"), {}, {}, &gate);
    (void)runToEnd(service.exportBackup(vm, destination));
}

} // namespace

int main(int argc, char *argv[])
{
    // Started a hundred times by one test: the plain event loop starts faster than GLib's.
    qputenv("QT_NO_GLIB", "1");
    realExecve = next<Exec>("execve");
    realExecv = next<ExecWithoutEnvironment>("execv");
    void *shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        return 2;
    changes = new (shared) std::atomic<int>(0);
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    try {
        if (arguments.size() == 6 && arguments.at(1) == QLatin1String("convert")) {
            const halvane::QEMUImageChainTool tool(arguments.at(3));
            const int killStep = arguments.at(4).toInt();
            int remaining = arguments.at(5).toInt();
            (void)LayeredDiskConversion::convertIfNeeded(arguments.at(2), tool, {},
                                                         [&](LayeredDiskConversion::Step step) {
                                                             if (int(step) == killStep && --remaining == 0)
                                                                 std::raise(SIGKILL);
                                                         });
            return 0;
        }
        if (arguments.size() == 3 && arguments.at(1) == QLatin1String("suspend")) {
            const QString kill = arguments.at(2);
            if (kill.startsWith(QLatin1String("before:")))
                killBefore = kill.mid(7).toInt();
            else if (kill.startsWith(QLatin1String("after:")))
                killAfter = kill.mid(6).toInt();
            runSuspend();
            std::printf("%d\n", changes->load());
            return 0;
        }
        if (arguments.size() < 4)
            return 2;
        const std::unique_ptr<ModelContainer> container = ModelContainer::open(arguments.at(2));
        ModelContext &context = container->mainContext();
        const std::shared_ptr<VMRecord> vm = context.vmRecord(QUuid::fromString(arguments.at(3)));
        if (!vm)
            return 2;
        if (arguments.size() == 4 && arguments.at(1) == QLatin1String("recover")) {
            (void)BundleRecovery::recoverEarlierWork(vm->vmPath());
            (void)VMBundle::sweepStaleTemporaries(vm->vmPath());
            (void)SnapshotRecordRebuilder::rebuild(vm->id(), vm->osType(), VMBundle(vm->vmPath()), context, nullptr);
            BackupExportRecovery::recoverInterruptedExports();
            return 0;
        }
        const bool exporting = arguments.size() == 6 && arguments.at(1) == QLatin1String("export");
        if (!exporting && (arguments.size() != 7 || arguments.at(1) != QLatin1String("operation")))
            return 2;
        QString kill = arguments.last();
        if (kill.startsWith(QLatin1String("write:")))
            killAtWrite = kill.mid(6).toInt();
        if (kill.startsWith(QLatin1String("tools:"))) {
            countTools = true;
            kill = kill.mid(6);
        }
        if (kill.startsWith(QLatin1String("before:")))
            killBefore = kill.mid(7).toInt();
        else if (kill.startsWith(QLatin1String("after:")))
            killAfter = kill.mid(6).toInt();
        if (exporting) {
            packageName = QFile::encodeName(QFileInfo(arguments.at(4)).fileName());
            counting = true;
            runExport(vm, arguments.at(4), arguments.at(2));
            counting = false;
            std::printf("%d %d\n", changes->load(), packageWrites.load());
            return 0;
        }
        counting = true;
        runOperation(context, vm, arguments.at(4), arguments.at(5), arguments.at(2));
        counting = false;
        std::printf("%d\n", changes->load());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 3;
    }
    return 0;
}
