// 64 concurrent MCP SDK clients call "list_vms" (empty library) on Halvane's automation server
// and "greet" on the SDK's own example server (examples/server/jsonResponseStreamableHttp.js, port
// 3000) in the same run, and prints the p50/p99 latency of completed calls for both, with the
// calls turned away by the admission limits counted beside. Target: Halvane's p50 and p99 at
// most 0.5x the example server's.
//
// Needs the pinned SDK in tests/mcp-client (npm ci there) and Debian's node.
//   build/bench/bench_mcp_tools_call [clients] [calls per client]

#include "../tests/support/AutomationServiceFakes.h"
#include "core/async/Clock.h"
#include "core/settings/UserDefaults.h"
#include "services/automation/MCPRequestHandler.h"
#include "services/automation/MCPServerService.h"
#include "services/storage/SettingsService.h"
#include "support/InMemoryKeychain.h"
#include "services/storage/keychain/KeychainHelper.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

using namespace halvane;

namespace {

const QString benchClientFolder = QStringLiteral(HALVANE_BENCH_SOURCE_DIR "/../tests/mcp-client");

// Runs a node program to its end while this thread's event loop keeps serving.
QByteArray benchRunNode(const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess node;
    node.setProcessEnvironment(environment);
    node.setWorkingDirectory(benchClientFolder);
    node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    node.start(QStringLiteral("/usr/bin/node"), arguments);
    while (node.state() != QProcess::NotRunning)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return node.readAllStandardOutput();
}

QJsonObject benchLoad(const QString &url, const QString &token, const QString &tool, const QByteArray &arguments,
                      int clients, int calls)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HALVANE_MCP_URL"), url);
    environment.insert(QStringLiteral("HALVANE_MCP_TOKEN"), token);
    environment.insert(QStringLiteral("LOAD_TOOL"), tool);
    environment.insert(QStringLiteral("LOAD_ARGUMENTS"), QString::fromUtf8(arguments));
    environment.insert(QStringLiteral("LOAD_CLIENTS"), QString::number(clients));
    environment.insert(QStringLiteral("LOAD_CALLS"), QString::number(calls));
    return QJsonDocument::fromJson(benchRunNode({QStringLiteral("load.mjs")}, environment)).object();
}

void benchPrint(const char *name, const QJsonObject &result)
{
    std::printf("%-28s completed %5d  turned away %4d  failed %4d  p50 %8.2f ms  p99 %8.2f ms\n", name,
                result.value(QStringLiteral("completed")).toInt(), result.value(QStringLiteral("turnedAway")).toInt(),
                result.value(QStringLiteral("failed")).toInt(), result.value(QStringLiteral("p50")).toDouble(),
                result.value(QStringLiteral("p99")).toDouble());
    const QJsonObject failures = result.value(QStringLiteral("failures")).toObject();
    for (auto it = failures.begin(); it != failures.end(); ++it)
        std::printf("    %5d x %s\n", it.value().toInt(), qPrintable(it.key()));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const int clients = argc > 1 ? QByteArray(argv[1]).toInt() : 64;
    const int calls = argc > 2 ? QByteArray(argv[2]).toInt() : 20;

    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
    SettingsService settings(defaults);
    InMemoryKeychain items;
    KeychainHelper keychain(items);
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    settings.setMCPServerPort(port);
    settings.setMCPServerEnabled(true);
    test::AutomationVMServiceFake vms;
    test::AutomationSnapshotServiceFake snapshots;
    MCPServerService server(settings, keychain, Clock::system());
    MCPRequestHandler handler(MCPRequestHandler::Dependencies{
        &vms, &snapshots, nullptr, [&server] { return std::optional<QString>(server.endpointToken()); }, nullptr,
        &settings, nullptr, nullptr, QStringLiteral("bench")});
    server.attach(&handler);
    QElapsedTimer wait;
    wait.start();
    while (!server.isRunning() && wait.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!server.isRunning()) {
        std::fprintf(stderr, "the automation server did not start: %s\n", qPrintable(server.lastErrorMessageText()));
        return 1;
    }

    QProcess example;
    example.setWorkingDirectory(benchClientFolder);
    example.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    example.start(QStringLiteral("/usr/bin/node"),
                  {QStringLiteral("node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/jsonResponseStreamableHttp.js")});
    wait.restart();
    bool listening = false;
    while (!listening && wait.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        listening = example.readAllStandardOutput().contains("listening");
    }
    if (!listening) {
        std::fprintf(stderr, "the SDK example server did not start (is port 3000 free?)\n");
        example.kill();
        example.waitForFinished();
        return 1;
    }

    std::printf("%d clients x %d calls\n", clients, calls);
    const QJsonObject ours = benchLoad(QStringLiteral("http://127.0.0.1:%1/mcp").arg(port), server.endpointToken(),
                                       QStringLiteral("list_vms"), "{}", clients, calls);
    const QJsonObject theirs = benchLoad(QStringLiteral("http://127.0.0.1:3000/mcp"), QString(), QStringLiteral("greet"),
                                         R"({"name":"bench"})", clients, calls);
    example.kill();
    example.waitForFinished();

    benchPrint("Halvane list_vms", ours);
    benchPrint("SDK example greet", theirs);
    const double theirP50 = theirs.value(QStringLiteral("p50")).toDouble();
    const double theirP99 = theirs.value(QStringLiteral("p99")).toDouble();
    if (theirP50 > 0 && theirP99 > 0)
        std::printf("ratio p50 %.2f  p99 %.2f  (target <= 0.5)\n", ours.value(QStringLiteral("p50")).toDouble() / theirP50,
                    ours.value(QStringLiteral("p99")).toDouble() / theirP99);
    return 0;
}
