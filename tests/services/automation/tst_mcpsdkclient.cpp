#include "core/async/Clock.h"
#include "core/settings/UserDefaults.h"
#include "models/VMRecord.h"
#include "services/automation/AgentActivityLog.h"
#include "services/automation/MCPRequestHandler.h"
#include "services/automation/MCPServerService.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "services/storage/keychain/InMemoryKeychain.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "support/AutomationServiceFakes.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

namespace {

const QString sdkClientFolder = QStringLiteral(HALVANE_TEST_DATA_DIR "/../mcp-client");

class SdkSandboxFake final : public EphemeralSandboxServicing
{
public:
    Task<std::shared_ptr<VMRecord>> createSandbox(std::shared_ptr<VMRecord>, double, bool, ModelContext *) override
    {
        throw std::logic_error("unused");
    }
    void keep(VMRecord &, ModelContext *) override {}
    void extend(VMRecord &, double, const QDateTime &, ModelContext *) override {}
    Task<QStringList> reap(QDateTime, ModelContext *) override { throw std::logic_error("unused"); }
};

// The application's server and handler over fake VM and snapshot tables, on a free port.
struct SdkServerFixture
{
    SdkServerFixture()
        : defaults(dir.filePath(QStringLiteral("defaults.json"))),
          settings(defaults),
          keychain(items),
          container(PersistenceStore::makeModelContainer(dir.path())),
          log(std::nullopt),
          server(settings, keychain, Clock::system()),
          handler(MCPRequestHandler::Dependencies{
              &vms, &snapshots, &container->mainContext(),
              [this] { return std::optional<QString>(server.endpointToken()); }, &sandbox, &settings, &log,
              nullptr, QStringLiteral("5.0.1")})
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        settings.setMCPServerPort(port);
        settings.setMCPServerEnabled(true);
        server.attach(&handler);
    }

    // Runs the SDK client to its end while this thread keeps serving.
    QJsonObject runClient(const QString &token, const QJsonArray &calls = {})
    {
        QProcess node;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HALVANE_MCP_URL"), QStringLiteral("http://127.0.0.1:%1/mcp").arg(port));
        environment.insert(QStringLiteral("HALVANE_MCP_TOKEN"), token);
        environment.insert(QStringLiteral("HALVANE_MCP_CALLS"), QString::fromUtf8(QJsonDocument(calls).toJson(QJsonDocument::Compact)));
        node.setProcessEnvironment(environment);
        node.setWorkingDirectory(sdkClientFolder);
        node.start(QStringLiteral("/usr/bin/node"), {QStringLiteral("client.mjs")});
        if (!QTest::qWaitFor([&] { return node.state() == QProcess::NotRunning; }, 60000)) {
            node.kill();
            node.waitForFinished();
            return {{QStringLiteral("error"), QStringLiteral("the client did not finish")}};
        }
        const QByteArray out = node.readAllStandardOutput();
        const QJsonObject report = QJsonDocument::fromJson(out).object();
        if (report.isEmpty())
            qWarning().noquote() << "client output:" << out << node.readAllStandardError();
        return report;
    }

    QTemporaryDir dir;
    UserDefaults defaults;
    SettingsService settings;
    InMemoryKeychain items;
    KeychainHelper keychain;
    std::unique_ptr<ModelContainer> container;
    test::AutomationVMServiceFake vms;
    test::AutomationSnapshotServiceFake snapshots;
    SdkSandboxFake sandbox;
    AgentActivityLog log;
    MCPServerService server;
    MCPRequestHandler handler;
    quint16 port = 0;
};

QStringList sdkNames(const QJsonObject &report)
{
    QStringList names;
    for (const QJsonValue &name : report.value(QStringLiteral("tools")).toArray())
        names.append(name.toString());
    return names;
}

} // namespace

class TestMCPSdkClient final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void clientDrivesTheServer();
    void destructiveToolsListed();
    void wrongTokenIsRefused();
};

void TestMCPSdkClient::initTestCase()
{
    // scripts/test.sh installs the pinned SDK (tests/mcp-client/package-lock.json) with npm ci.
    if (!QFileInfo::exists(sdkClientFolder + QStringLiteral("/node_modules/@modelcontextprotocol/sdk/package.json")))
        QFAIL("The MCP SDK is not installed: run npm ci in tests/mcp-client (scripts/test.sh does).");
    QVERIFY(QFileInfo::exists(QStringLiteral("/usr/bin/node")));
}

void TestMCPSdkClient::clientDrivesTheServer()
{
    SdkServerFixture f;
    QTRY_VERIFY(f.server.isRunning());
    VMRecord::Fields fields;
    fields.id = QUuid::createUuid();
    fields.name = QStringLiteral("Dev Box");
    fields.status = VMStatus::running;
    fields.cpuCount = 4;
    fields.memoryMB = 8192;
    fields.vmPath = f.dir.filePath(QStringLiteral("dev.bundle"));
    const auto vm = std::make_shared<VMRecord>(fields);
    f.vms.list.append(vm);
    f.vms.displayInfo.insert(vm->id(), VMDisplayInfo{QStringLiteral("10.0.2.15"), std::nullopt, true, NetworkSummary::nat()});

    const QJsonArray calls{
        QJsonArray{QStringLiteral("list_vms"), QJsonObject()},
        QJsonArray{QStringLiteral("get_vm_ip"), QJsonObject{{QStringLiteral("vm"), QStringLiteral("dev box")}}},
        QJsonArray{QStringLiteral("get_vm_status"), QJsonObject{{QStringLiteral("vm"), QStringLiteral("nope")}}},
    };
    const QJsonObject report = f.runClient(f.server.endpointToken(), calls);
    QVERIFY2(!report.contains(QStringLiteral("error")), qPrintable(report.value(QStringLiteral("error")).toString()));
    QCOMPARE(report.value(QStringLiteral("serverVersion")).toObject(),
             QJsonObject({{QStringLiteral("name"), QStringLiteral("Halvane")}, {QStringLiteral("version"), QStringLiteral("5.0.1")}}));
    QCOMPARE(report.value(QStringLiteral("instructionsLength")).toInt(), 2043);
    QCOMPARE(sdkNames(report).size(), 22);
    QCOMPARE(sdkNames(report).first(), QStringLiteral("list_vms"));
    QCOMPARE(sdkNames(report).last(), QStringLiteral("reset_ssh_host_key"));

    const QJsonArray results = report.value(QStringLiteral("results")).toArray();
    QCOMPARE(results.size(), 3);
    const QJsonArray rows = QJsonDocument::fromJson(results[0].toObject().value(QStringLiteral("text")).toString().toUtf8()).array();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Dev Box"));
    QCOMPARE(QJsonDocument::fromJson(results[1].toObject().value(QStringLiteral("text")).toString().toUtf8()).object(),
             QJsonObject({{QStringLiteral("vm"), QStringLiteral("Dev Box")}, {QStringLiteral("ipAddress"), QStringLiteral("10.0.2.15")}}));
    QVERIFY(results[2].toObject().value(QStringLiteral("isError")).toBool());
    QCOMPARE(results[2].toObject().value(QStringLiteral("text")).toString(),
             QStringLiteral("No VM named 'nope'. Known VMs: Dev Box"));

    // Every call is in the activity log, the failed one as failed.
    QCOMPARE(f.log.entries().size(), 3);
    QVERIFY(f.log.entries()[0].succeeded);
    QCOMPARE(f.log.entries()[1].vm, std::optional<QString>(QStringLiteral("dev box")));
    QVERIFY(!f.log.entries()[2].succeeded);
    QTRY_COMPARE(f.server.openConnectionCount(), 0);
}

void TestMCPSdkClient::destructiveToolsListed()
{
    SdkServerFixture f;
    QTRY_VERIFY(f.server.isRunning());
    f.settings.setMCPDestructiveToolsEnabled(true);
    const QJsonObject report = f.runClient(f.server.endpointToken());
    QVERIFY2(!report.contains(QStringLiteral("error")), qPrintable(report.value(QStringLiteral("error")).toString()));
    QCOMPARE(sdkNames(report).size(), 27);
    QCOMPARE(sdkNames(report).last(), QStringLiteral("delete_snapshot"));
}

void TestMCPSdkClient::wrongTokenIsRefused()
{
    SdkServerFixture f;
    QTRY_VERIFY(f.server.isRunning());
    const QString old = f.server.endpointToken();
    f.server.regenerateToken();
    const QJsonObject report = f.runClient(old);
    QVERIFY(report.contains(QStringLiteral("error")));
    // The SDK reports the HTTP status as the error's code.
    QCOMPARE(report.value(QStringLiteral("code")).toInt(), 401);
    QVERIFY(f.log.entries().isEmpty());
}

HALVANE_TEST_MAIN(TestMCPSdkClient)
#include "tst_mcpsdkclient.moc"
