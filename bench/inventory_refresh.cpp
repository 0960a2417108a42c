// Time of a full inventory refresh of a storage folder holding N VM bundles, each already
// matched by its record (the everyday refresh: the sidebar, the automation server and URL
// commands all ask for one), for N = 1,000 and 2,000. Prints milliseconds per bundle and the
// ratio of the two sizes. Usage: bench_inventory_refresh [rounds] (default 7; the median
// round of each size counts). The bundles are a few seconds old when the timing starts. The
// library store and the bundles live in a temporary folder on the same disk as the system's
// temporary directory.

#include "core/async/Task.h"
#include "core/settings/UserDefaults.h"
#include "engine/VMBundle.h"
#include "engine/VMBundleScanMemo.h"
#include "support/UnavailableQEMUEngine.h"
#include "models/HalvaneVMConfig.h"
#include "services/lifecycle/VMInventoryReconciler.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMRecordStore.h"
#include "services/lifecycle/VMRunSessionTable.h"
#include "services/lifecycle/VMStatusRecorder.h"
#include "services/storage/LongOperationRegistry.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace halvane;

namespace {

void wait(Task<void> &task)
{
    while (!task.isDone())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    task.result();
}

// The median of `rounds` timed refreshes of a folder with `count` recorded bundles, in ms.
double measure(int count, int rounds)
{
    QTemporaryDir root;
    const QString storage = root.path() + QStringLiteral("/VMs");
    QDir().mkpath(storage);
    for (int i = 0; i < count; ++i) {
        const QString bundle = storage + QStringLiteral("/VM %1").arg(i, 5, 10, QLatin1Char('0'));
        QDir().mkpath(bundle);
        HalvaneVMConfig config;
        config.cpuCount = 2 + i % 7;
        config.memoryBytes = quint64(2048 + 512 * (i % 5)) * 1024 * 1024;
        config.diskSizeBytes = quint64(64) * 1024 * 1024 * 1024;
        config.macAddress = QStringLiteral("52:54:00:00:%1:%2").arg(i / 256, 2, 16, QLatin1Char('0')).arg(i % 256, 2, 16, QLatin1Char('0'));
        config.display = VMDisplayConfig{1920, 1080, 80};
        config.write(bundle + QStringLiteral("/config.json"));
        QFile disk(bundle + QStringLiteral("/disk.img"));
        disk.open(QIODevice::WriteOnly);
        disk.resize(config.diskSizeBytes);
    }

    UserDefaults defaults(root.path() + QStringLiteral("/defaults.json"));
    SettingsService settings(defaults);
    settings.setStoragePath(storage);
    const std::unique_ptr<ModelContainer> container = ModelContainer::open(root.path() + QStringLiteral("/Halvane.store"));
    VMRecordStore store(&container->mainContext());
    VMEngineProtocol &engine = UnavailableQEMUEngine::shared();
    VMStatusRecorder recorder(&engine);
    VMRunSessionTable sessions;
    VMOperationGate gate;
    LongOperationRegistry registry;
    // The scanner the application's VM service uses.
    const auto memo = std::make_shared<VMBundleScanMemo>();
    const auto scanner = [memo](const QString &path) { return VMBundle::scanBundles(path, *memo); };
    VMInventoryReconciler reconciler(engine, store, recorder, settings, sessions, scanner,
                                     [] { return std::optional<QEMURuntimeResources>(); }, Logger(QStringLiteral("VMService")),
                                     Clock::system(), &gate, &registry);

    // The first refresh makes the records; the timed ones match them. A library is not
    // timed in the seconds after its bundles were written: the refresh relies on what it
    // learnt of a bundle only once the bundle's times have settled.
    Task<void> first = reconciler.refreshVMList();
    wait(first);
    QThread::msleep(2500);
    Task<void> settled = reconciler.refreshVMList();
    wait(settled);
    if (container->mainContext().vmRecords().size() != count) {
        std::fprintf(stderr, "expected %d records, found %lld\n", count,
                     qint64(container->mainContext().vmRecords().size()));
        std::exit(1);
    }

    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        Task<void> refresh = reconciler.refreshVMList();
        wait(refresh);
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_LOGGING_RULES", "com.halvane.*.info=false");
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 7;

    const double small = measure(1000, rounds);
    const double large = measure(2000, rounds);
    std::printf("1000 bundles: %.1f ms per refresh, %.3f ms per bundle\n", small, small / 1000);
    std::printf("2000 bundles: %.1f ms per refresh, %.3f ms per bundle\n", large, large / 2000);
    std::printf("growth 2000/1000: %.2fx (target at most 2.2x; target under 1 ms per bundle)\n", large / small);
    return 0;
}
