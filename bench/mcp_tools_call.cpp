// Tool calls on the automation server as the application runs it, against the MCP SDK's own
// server in the same run.
//
// Halvane's side: the real MCPServerService, MCPRequestHandler and VMService over a library of
// real VM bundles on disk (10, then 100 VMs) with its store, activity log and snapshot service,
// and the library sidebar (its view model and row widgets) alive in a window on the offscreen
// platform. Every call refreshes the inventory, as the tools do in the application.
// The peer: tests/mcp-client/sdk-server.mjs, the SDK's McpServer behind
// StreamableHTTPServerTransport in stateless JSON-response mode, offering "list_vms" and
// "get_vm_status" with the very texts Halvane answers for this library.
//
// Both sides are driven by the same SDK clients (tests/mcp-client/load.mjs), which check every
// answer against the expected text. Per library: 3 rounds of N = 1, 16 and 64 clients sharing
// 2,000 calls that alternate the two tools, the two sides interleaved (the order swaps from run
// to run). Reported: p50 and p99 of served calls, p50 and p99 of all calls (a refused call
// counts as never answered: "-" when the percentile falls on one), calls served per second,
// calls refused (503 or closed unanswered) and connects refused, and the longest lateness of a
// 10 ms timer on this process's GUI thread during the run (the window's longest stall).
// The clients run in several node processes (half the machine's processors; LOAD_PROCESSES
// overrides), the same for both sides. What bounded each run is printed with it: the busiest
// client process's event loop (busy share of the run), and the server's CPU time per served call
// and its busiest thread's busy share (read from /proc alike for both servers).
// Targets: p50 and p99 at most 1.0x the SDK's at N = 1 and 16, calls/s at least 1.0x at N = 16,
// GUI stall at most 50 ms.
//
// Needs the pinned SDK that scripts/test.sh installs (see tests/support/MCPSdkClient.h) and
// Debian's node.
//   build/bench/bench_mcp_tools_call [rounds] [calls] [library sizes, comma-separated]

#include "core/settings/UserDefaults.h"
#include "engine/VZEngine.h"
#include "models/HalvaneVMConfig.h"
#include "models/VMRecord.h"
#include "services/automation/AgentActivityLog.h"
#include "services/automation/MCPRequestHandler.h"
#include "services/automation/MCPServerService.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "services/lifecycle/VMService.h"
#include "services/provisioning/GuestProvisioningStore.h"
#include "services/snapshots/VMSnapshotService.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "support/InMemoryKeychain.h"
#include "support/MCPSdkClient.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "views/designsystem/HvAppearance.h"
#include "views/vmmanagement/VMSidebarView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace halvane;

namespace {

const QString benchClientFolder = test::mcpSdkClientFolder();

// The longest lateness of a 10 ms timer on the GUI thread since the last reset.
class BenchStallMeter final : public QObject
{
public:
    BenchStallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const double late = double(m_clock.nsecsElapsed()) / 1e6 - 10.0;
            m_worst = std::max(m_worst, late);
            m_clock.restart();
        });
        m_clock.start();
        m_timer.start();
    }
    void reset()
    {
        m_worst = 0;
        m_clock.restart();
    }
    double worst() const { return m_worst; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    double m_worst = 0;
};

// Runs a node program to its end while this thread's event loop keeps serving.
QByteArray benchRunNode(const QString &script, const QProcessEnvironment &environment)
{
    QProcess node;
    node.setProcessEnvironment(environment);
    node.setWorkingDirectory(benchClientFolder);
    node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QEventLoop loop;
    QObject::connect(&node, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&node, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    node.start(QStringLiteral("/usr/bin/node"), test::mcpSdkNodeArguments(script));
    loop.exec();
    node.waitForFinished();
    return node.readAllStandardOutput();
}

void benchWait(Task<void> &task)
{
    while (!task.isDone())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    task.result();
}

template<typename T>
T benchWait(Task<T> &task)
{
    while (!task.isDone())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return task.result();
}

quint16 benchFreePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// One library of `count` stopped VMs, and the application's automation server over it.
class BenchLibrary
{
public:
    explicit BenchLibrary(int count)
    {
        const QString storage = m_root.filePath(QStringLiteral("VMs"));
        QDir().mkpath(storage);
        for (int i = 0; i < count; ++i) {
            const QString bundle = storage + QStringLiteral("/VM %1").arg(i + 1, 3, 10, QLatin1Char('0'));
            QDir().mkpath(bundle);
            HalvaneVMConfig config;
            config.os = i % 3 == 2 ? VMOSType::windows : VMOSType::linux;
            config.cpuCount = 2 + i % 7;
            config.memoryBytes = quint64(2048 + 512 * (i % 5)) * 1024 * 1024;
            config.diskSizeBytes = quint64(64) * 1024 * 1024 * 1024;
            config.macAddress = QStringLiteral("52:54:00:00:%1:%2")
                                    .arg(i / 256, 2, 16, QLatin1Char('0'))
                                    .arg(i % 256, 2, 16, QLatin1Char('0'));
            config.display = VMDisplayConfig{1920, 1080, 80};
            config.write(bundle + QStringLiteral("/config.json"));
            QFile disk(bundle + QStringLiteral("/disk.img"));
            disk.open(QIODevice::WriteOnly);
            disk.resize(qint64(config.diskSizeBytes));
            QFile variables(bundle + QStringLiteral("/efi_vars.fd"));
            variables.open(QIODevice::WriteOnly);
            variables.resize(64 * 1024);
        }

        // A user's library is older than the two seconds in which the refresh does not rely on
        // what it learnt of a bundle's files.
        QThread::msleep(2100);

        m_defaults = std::make_unique<UserDefaults>(m_root.filePath(QStringLiteral("defaults.json")));
        m_settings = std::make_unique<SettingsService>(*m_defaults);
        m_settings->setStoragePath(storage);
        m_settings->setMCPServerPort(benchFreePort());
        m_settings->setMCPServerEnabled(true);
        m_container = ModelContainer::open(m_root.filePath(QStringLiteral("Halvane.store")));
        ModelContext &context = m_container->mainContext();

        VMService::Dependencies services;
        services.settingsService = m_settings.get();
        services.modelContext = &context;
        m_vmService = std::make_unique<VMService>(std::move(services));
        m_snapshots = VMSnapshotService::createForApplication();
        m_sandbox = std::make_unique<EphemeralSandboxService>(*m_vmService);
        m_activity = std::make_unique<AgentActivityLog>(m_root.filePath(QStringLiteral("activity.jsonl")));
        m_keychain = std::make_unique<KeychainHelper>(m_items);
        m_server = std::make_shared<MCPServerService>(*m_settings, *m_keychain, Clock::system());

        MCPRequestHandler::Dependencies d;
        d.vmService = m_vmService.get();
        d.snapshotService = m_snapshots.get();
        d.modelContext = &context;
        std::weak_ptr<MCPServerService> server = m_server;
        d.tokenProvider = [server]() -> std::optional<QString> {
            if (std::shared_ptr<MCPServerService> alive = server.lock())
                return alive->endpointToken();
            return std::nullopt;
        };
        d.sandboxService = m_sandbox.get();
        d.settingsService = m_settings.get();
        d.activityLog = m_activity.get();
        d.serverVersion = QStringLiteral("bench");
        m_handler = std::make_unique<MCPRequestHandler>(std::move(d));

        // The library as the window shows it: the sidebar with one row per VM.
        VMSidebarView::Dependencies sidebar;
        sidebar.settingsService = m_settings.get();
        sidebar.userDefaults = m_defaults.get();
        sidebar.modelContext = &context;
        VMService *vmService = m_vmService.get();
        sidebar.vmService = [vmService]() -> VMServiceProtocol * { return vmService; };
        m_window = std::make_unique<QWidget>();
        m_window->resize(900, 700);
        auto *layout = new QHBoxLayout(m_window.get());
        m_sidebar = new VMSidebarView(std::move(sidebar), m_window.get());
        m_sidebar->setFixedWidth(280);
        layout->addWidget(m_sidebar);
        layout->addStretch(1);
        m_window->show();

        Task<void> first = m_vmService->refreshVMList();
        benchWait(first);
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (m_vmService->vms().size() != count)
            qFatal("expected %d VMs in the library, found %lld", count, qint64(m_vmService->vms().size()));
        // The VM an assistant would poll is the one selected in the window.
        m_vmName = m_vmService->vms().constFirst()->name();
        m_sidebar->setSelectedVM(m_vmService->vms().constFirst());

        m_server->attach(m_handler.get());
        QElapsedTimer wait;
        wait.start();
        while (!m_server->isRunning() && wait.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!m_server->isRunning())
            qFatal("the automation server did not start: %s", qPrintable(m_server->lastErrorMessageText()));

        // The texts both servers answer with.
        m_listText = toolText(QStringLiteral("list_vms"), {});
        m_statusText = toolText(QStringLiteral("get_vm_status"), {{QStringLiteral("vm"), m_vmName}});
        writeText(QStringLiteral("list.txt"), m_listText);
        writeText(QStringLiteral("status.txt"), m_statusText);
    }

    ~BenchLibrary()
    {
        m_server->stop();
        m_activity->waitForWrites();
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/mcp").arg(m_settings->mcpServerPort()); }
    QString token() const { return m_server->endpointToken(); }
    const QString &vmName() const { return m_vmName; }
    QString listFile() const { return m_root.filePath(QStringLiteral("list.txt")); }
    QString statusFile() const { return m_root.filePath(QStringLiteral("status.txt")); }
    qsizetype listBytes() const { return m_listText.toUtf8().size(); }
    qsizetype statusBytes() const { return m_statusText.toUtf8().size(); }

    // The median time of one tool call handed to the handler directly, in microseconds: the
    // server's own work for the call (refresh, tool, result), without the connection.
    double directCallMicros(const QString &name, const JsonObject &arguments, int calls)
    {
        std::vector<double> times;
        times.reserve(size_t(calls));
        for (int i = 0; i < calls; ++i) {
            QElapsedTimer timer;
            timer.start();
            Task<JsonObject> call = m_handler->callTool(name, arguments);
            benchWait(call);
            times.push_back(double(timer.nsecsElapsed()) / 1000.0);
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }

private:
    QString toolText(const QString &name, JsonObject arguments)
    {
        Task<JsonObject> call = m_handler->callTool(name, std::move(arguments));
        const JsonObject result = benchWait(call);
        const std::optional<QString> text = MCPRequestHandler::firstText(result);
        const auto isError = result.find(QStringLiteral("isError"));
        if (!text || (isError != result.end() && isError->second.toBool() == true))
            qFatal("%s failed: %s", qPrintable(name), qPrintable(text.value_or(QString())));
        return *text;
    }

    void writeText(const QString &name, const QString &text) const
    {
        QFile file(m_root.filePath(name));
        file.open(QIODevice::WriteOnly);
        file.write(text.toUtf8());
    }

    QTemporaryDir m_root;
    InMemoryKeychain m_items;
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<SettingsService> m_settings;
    std::unique_ptr<ModelContainer> m_container;
    std::unique_ptr<VMService> m_vmService;
    std::unique_ptr<VMSnapshotService> m_snapshots;
    std::unique_ptr<EphemeralSandboxService> m_sandbox;
    std::unique_ptr<AgentActivityLog> m_activity;
    std::unique_ptr<KeychainHelper> m_keychain;
    std::shared_ptr<MCPServerService> m_server;
    std::unique_ptr<MCPRequestHandler> m_handler;
    std::unique_ptr<QWidget> m_window;
    VMSidebarView *m_sidebar = nullptr;
    QString m_vmName;
    QString m_listText;
    QString m_statusText;
};

// The SDK's server, answering with the library's texts.
class BenchPeer
{
public:
    explicit BenchPeer(const BenchLibrary &library)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SDK_SERVER_PORT"), QStringLiteral("0"));
        environment.insert(QStringLiteral("SDK_LIST_TEXT_FILE"), library.listFile());
        environment.insert(QStringLiteral("SDK_STATUS_TEXT_FILE"), library.statusFile());
        m_process.setProcessEnvironment(environment);
        m_process.setWorkingDirectory(benchClientFolder);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("/usr/bin/node"), test::mcpSdkNodeArguments(QStringLiteral("sdk-server.mjs")));
        QElapsedTimer wait;
        wait.start();
        QByteArray output;
        while (wait.elapsed() < 15000 && m_process.state() != QProcess::NotRunning) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            output += m_process.readAllStandardOutput();
            const qsizetype at = output.indexOf("listening ");
            if (at >= 0 && output.indexOf('\n', at) > at) {
                m_port = output.mid(at + 10, output.indexOf('\n', at) - at - 10).trimmed().toInt();
                break;
            }
        }
        if (m_port == 0)
            qFatal("the SDK server did not start");
    }

    ~BenchPeer()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/mcp").arg(m_port); }
    qint64 processId() const { return m_process.processId(); }

private:
    QProcess m_process;
    int m_port = 0;
};

struct BenchRun
{
    int served = 0;
    int refused = 0;
    int refusedConnects = 0;
    int failed = 0;
    int mismatched = 0;
    double p50 = 0;
    double p99 = 0;
    double p50All = -1; // -1: the percentile falls on a call that was not served
    double p99All = -1;
    double callsPerSecond = 0;
    double stallMs = 0;
    double busiestClient = 0;      // share of the run the busiest client process's loop was busy
    double serverCpuMsPerCall = 0; // the server process's CPU time per served call
    double busiestServerThread = 0;
    QString failures;
};

BenchRun benchLoad(const QString &url, const QString &token, qint64 serverPid, const BenchLibrary &library,
                   int clients, int calls, BenchStallMeter &stall)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LOAD_SERVER_PID"), QString::number(serverPid));
    environment.insert(QStringLiteral("HALVANE_MCP_URL"), url);
    environment.insert(QStringLiteral("HALVANE_MCP_TOKEN"), token);
    environment.insert(QStringLiteral("LOAD_CLIENTS"), QString::number(clients));
    environment.insert(QStringLiteral("LOAD_CALLS"), QString::number(calls));
    environment.insert(QStringLiteral("LOAD_VM"), library.vmName());
    environment.insert(QStringLiteral("LOAD_LIST_TEXT_FILE"), library.listFile());
    environment.insert(QStringLiteral("LOAD_STATUS_TEXT_FILE"), library.statusFile());
    stall.reset();
    const QJsonObject result = QJsonDocument::fromJson(benchRunNode(QStringLiteral("load.mjs"), environment)).object();
    BenchRun run;
    run.stallMs = stall.worst();
    if (result.isEmpty())
        qFatal("the load driver printed no result");
    run.served = result.value(QStringLiteral("served")).toInt();
    run.refused = result.value(QStringLiteral("refused")).toInt();
    run.refusedConnects = result.value(QStringLiteral("refusedConnects")).toInt();
    run.failed = result.value(QStringLiteral("failed")).toInt();
    run.mismatched = result.value(QStringLiteral("mismatched")).toInt();
    run.p50 = result.value(QStringLiteral("p50")).toDouble();
    run.p99 = result.value(QStringLiteral("p99")).toDouble();
    run.p50All = result.value(QStringLiteral("p50All")).isNull() ? -1 : result.value(QStringLiteral("p50All")).toDouble();
    run.p99All = result.value(QStringLiteral("p99All")).isNull() ? -1 : result.value(QStringLiteral("p99All")).toDouble();
    run.callsPerSecond = result.value(QStringLiteral("callsPerSecond")).toDouble();
    run.busiestClient = result.value(QStringLiteral("busiestClient")).toDouble();
    run.serverCpuMsPerCall = result.value(QStringLiteral("serverCpuMsPerCall")).toDouble();
    run.busiestServerThread = result.value(QStringLiteral("busiestServerThread")).toDouble();
    const QJsonObject failures = result.value(QStringLiteral("failures")).toObject();
    for (auto it = failures.begin(); it != failures.end(); ++it)
        run.failures += QStringLiteral("      %1 x %2\n").arg(it.value().toInt()).arg(it.key());
    return run;
}

QString benchPercentile(double value)
{
    return value < 0 ? QStringLiteral("-") : QString::number(value, 'f', 2);
}

void benchPrintRun(const char *side, int round, const BenchRun &run)
{
    std::printf("  round %d %-8s p50 %7.2f  p99 %7.2f  all p50 %7s  all p99 %7s  %7.1f calls/s  served %4d  "
                "refused %4d  connects refused %4d  failed %d  mismatched %d  GUI stall %6.1f ms  "
                "busiest client %3.0f %%  server %.2f CPU ms/call, busiest thread %3.0f %%\n",
                round + 1, side, run.p50, run.p99, qPrintable(benchPercentile(run.p50All)),
                qPrintable(benchPercentile(run.p99All)), run.callsPerSecond, run.served, run.refused,
                run.refusedConnects, run.failed, run.mismatched, run.stallMs, 100 * run.busiestClient,
                run.serverCpuMsPerCall, 100 * run.busiestServerThread);
    if (!run.failures.isEmpty())
        std::printf("%s", qPrintable(run.failures));
    std::fflush(stdout);
}

template<typename Get>
double benchMedian(const std::vector<BenchRun> &runs, Get get)
{
    std::vector<double> values;
    for (const BenchRun &run : runs)
        values.push_back(get(run));
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Medians over the rounds; true when the targets for this N hold.
bool benchSummarize(int clients, const std::vector<BenchRun> &ours, const std::vector<BenchRun> &theirs)
{
    const auto p50 = [](const BenchRun &r) { return r.p50; };
    const auto p99 = [](const BenchRun &r) { return r.p99; };
    const auto rate = [](const BenchRun &r) { return r.callsPerSecond; };
    const auto stall = [](const BenchRun &r) { return r.stallMs; };
    const auto refused = [](const BenchRun &r) { return double(r.refused); };
    const auto served = [](const BenchRun &r) { return double(r.served); };
    const auto client = [](const BenchRun &r) { return 100 * r.busiestClient; };
    const auto cpu = [](const BenchRun &r) { return r.serverCpuMsPerCall; };
    const auto thread = [](const BenchRun &r) { return 100 * r.busiestServerThread; };
    const double p50Ratio = benchMedian(ours, p50) / benchMedian(theirs, p50);
    const double p99Ratio = benchMedian(ours, p99) / benchMedian(theirs, p99);
    const double rateRatio = benchMedian(ours, rate) / benchMedian(theirs, rate);
    double worstStall = 0;
    for (const BenchRun &run : ours)
        worstStall = std::max(worstStall, run.stallMs);
    std::printf("  N=%-2d median  Halvane p50 %.2f p99 %.2f ms %.1f calls/s (served %.0f, refused %.0f)  |  "
                "SDK p50 %.2f p99 %.2f ms %.1f calls/s (served %.0f, refused %.0f)\n",
                clients, benchMedian(ours, p50), benchMedian(ours, p99), benchMedian(ours, rate),
                benchMedian(ours, served), benchMedian(ours, refused), benchMedian(theirs, p50),
                benchMedian(theirs, p99), benchMedian(theirs, rate), benchMedian(theirs, served),
                benchMedian(theirs, refused));
    std::printf("        ratio p50 %.2f  p99 %.2f  calls/s %.2f   GUI stall median %.1f ms, worst %.1f ms "
                "(SDK runs: %.1f ms)\n",
                p50Ratio, p99Ratio, rateRatio, benchMedian(ours, stall), worstStall, benchMedian(theirs, stall));
    std::printf("        bounds: busiest client loop Halvane %.0f %% / SDK %.0f %%;  server CPU per call Halvane "
                "%.2f ms / SDK %.2f ms;  busiest server thread Halvane %.0f %% / SDK %.0f %%\n",
                benchMedian(ours, client), benchMedian(theirs, client), benchMedian(ours, cpu),
                benchMedian(theirs, cpu), benchMedian(ours, thread), benchMedian(theirs, thread));
    bool met = worstStall <= 50.0;
    if (clients <= 16)
        met = met && p50Ratio <= 1.0 && p99Ratio <= 1.0;
    if (clients == 16)
        met = met && rateRatio >= 1.0;
    for (const BenchRun &run : ours)
        met = met && run.failed == 0 && run.mismatched == 0;
    return met;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The application's own informational lines (one per refresh) stay out of the figures' way.
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "com.halvane.*.info=false");
    QApplication application(argc, argv);
    HvAppearance::shared().install();
    VZEngine::installAsRouterEngine(GuestProvisioningStore::shared());

    const int rounds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 3;
    const int calls = argc > 2 ? std::max(2, QByteArray(argv[2]).toInt()) : 2000;
    QList<int> sizes{10, 100};
    if (argc > 3) {
        sizes.clear();
        for (const QByteArray &size : QByteArray(argv[3]).split(','))
            sizes.append(std::max(1, size.toInt()));
    }
    const int clientCounts[] = {1, 16, 64};

    BenchStallMeter stall;
    bool allMet = true;
    for (const int size : sizes) {
        BenchLibrary library(size);
        BenchPeer peer(library);
        std::printf("%d VMs: list_vms %lld bytes, get_vm_status %lld bytes of text; %d calls per run\n", size,
                    qint64(library.listBytes()), qint64(library.statusBytes()), calls);
        const double listMicros = library.directCallMicros(QStringLiteral("list_vms"), {}, 200);
        const double statusMicros =
            library.directCallMicros(QStringLiteral("get_vm_status"), {{QStringLiteral("vm"), library.vmName()}}, 200);
        std::printf("  the handler's own work per call (no connection, median of 200): list_vms %.0f us, "
                    "get_vm_status %.0f us\n",
                    listMicros, statusMicros);
        // Warm both sides up (node's JIT, the page cache, the first connections).
        const qint64 ourPid = QCoreApplication::applicationPid();
        benchLoad(library.url(), library.token(), ourPid, library, 4, 200, stall);
        benchLoad(peer.url(), QString(), peer.processId(), library, 4, 200, stall);

        std::vector<BenchRun> ours[3];
        std::vector<BenchRun> theirs[3];
        int order = 0;
        for (int round = 0; round < rounds; ++round) {
            for (int c = 0; c < 3; ++c) {
                const bool oursFirst = order++ % 2 == 0;
                for (int side = 0; side < 2; ++side) {
                    const bool isOurs = (side == 0) == oursFirst;
                    const BenchRun run = isOurs
                                             ? benchLoad(library.url(), library.token(), ourPid, library,
                                                         clientCounts[c], calls, stall)
                                             : benchLoad(peer.url(), QString(), peer.processId(), library,
                                                         clientCounts[c], calls, stall);
                    std::printf("N=%-2d", clientCounts[c]);
                    benchPrintRun(isOurs ? "Halvane" : "SDK", round, run);
                    (isOurs ? ours : theirs)[c].push_back(run);
                }
            }
        }
        std::printf("%d VMs, medians of %d rounds:\n", size, rounds);
        for (int c = 0; c < 3; ++c)
            allMet = benchSummarize(clientCounts[c], ours[c], theirs[c]) && allMet;
        std::fflush(stdout);
    }
    std::printf("targets %s\n", allMet ? "met" : "NOT met");
    return 0;
}
