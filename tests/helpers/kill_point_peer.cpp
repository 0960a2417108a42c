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
//     ARGUMENT is the snapshot's id (restore, delete) or the new size in GiB (grow), "-"
//     otherwise. KILL "before:N" dies right before the Nth change of a file's name (rename,
//     link, unlink, rmdir of something that is there), "after:N" right after it, "-" never;
//     the number of changes goes to the standard output.
//   kill_point_peer recover STORE VM_ID
//     what the next launch does for the VM: BundleRecovery, the sweep of stale temporaries and
//     the record rebuild.
//
// Exit status 0 when the work ends, 3 when it throws (the error on the standard error).
#include "core/async/Clock.h"
#include "engine/VMBundle.h"
#include "engine/layers/DiskLayerTool.h"
#include "engine/layers/LayeredDiskConversion.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "models/VMConfiguration.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMRecordStore.h"
#include "services/provisioning/VMConfigurationUpdater.h"
#include "services/snapshots/BundleRecovery.h"
#include "services/snapshots/SnapshotNotifications.h"
#include "services/snapshots/SnapshotRecordRebuilder.h"
#include "services/snapshots/VMSnapshotService.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The changes of names counted so far, and where to die. Counting is on only while the
// operation runs; its file work runs on pool threads too.
std::atomic<bool> counting{false};
std::atomic<int> changes{0};
int killBefore = 0;
int killAfter = 0;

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
    const int number = ++changes;
    if (number == killBefore)
        std::raise(SIGKILL);
    const int result = call();
    if (number == killAfter && result == 0)
        std::raise(SIGKILL);
    return result;
}

} // namespace

// Every call in this program, Qt's and SQLite's included, reaches these before the C library's.
extern "C" {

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

std::shared_ptr<VMSnapshot> snapshotNamed(ModelContext &context, const QString &id)
{
    const std::shared_ptr<VMSnapshot> snapshot = context.snapshot(QUuid::fromString(id));
    if (!snapshot)
        throw std::runtime_error("no such snapshot");
    return snapshot;
}

void runOperation(ModelContext &context, const std::shared_ptr<VMRecord> &vm, const QString &operation,
                  const QString &argument)
{
    const QString imageTool = QEMUImageChainTool::locate().value().imageTool();
    VMOperationGate gate;
    SnapshotNotifications notifier;
    VMSnapshotService service(nullptr, std::make_shared<QEMUImageChainTool>(imageTool),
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

} // namespace

int main(int argc, char *argv[])
{
    // Started a hundred times by one test: the plain event loop starts faster than GLib's.
    qputenv("QT_NO_GLIB", "1");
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
            return 0;
        }
        if (arguments.size() != 7 || arguments.at(1) != QLatin1String("operation"))
            return 2;
        const QString kill = arguments.at(6);
        if (kill.startsWith(QLatin1String("before:")))
            killBefore = kill.mid(7).toInt();
        else if (kill.startsWith(QLatin1String("after:")))
            killAfter = kill.mid(6).toInt();
        counting = true;
        runOperation(context, vm, arguments.at(4), arguments.at(5));
        counting = false;
        std::printf("%d\n", changes.load());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 3;
    }
    return 0;
}
