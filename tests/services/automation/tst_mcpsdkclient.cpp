/*
 * Runs an external Node client built on the MCP SDK against the application's MCP server and
 * request handler, then checks what the client reports and what changed inside the application.
 * Two fixtures each pick a free local port, write it and the enabled flags into settings, and
 * attach a handler to the server: SdkServerFixture puts the handler over fake services, while
 * SdkLibraryFixture wires the real VM, snapshot, sandbox and guest services over the simulated
 * engine. Both launch client.mjs with the endpoint URL, the token and a JSON list of calls in its
 * environment, keep this thread busy until the process exits, and parse its standard output as one
 * JSON report. sdkNames, sdkResults and sdkValue pick the tool list, the per-call results and a
 * result's JSON payload out of that report. Each test builds its own fixture and waits for the
 * server to run before it starts the client.
 */
#include "core/async/Clock.h"
#include "engine/layers/DiskLayerTool.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "core/settings/UserDefaults.h"
#include "models/VMRecord.h"
#include "platform/virtualization/VZSimulation.h"
#include "services/automation/AgentActivityLog.h"
#include "services/automation/MCPRequestHandler.h"
#include "services/automation/MCPServerService.h"
#include "services/guest/GuestAgentService.h"
#include "services/guest/GuestChannelRouter.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "services/lifecycle/VMPowerController.h"
#include "services/lifecycle/VMPowerProgress.h"
#include "services/lifecycle/VMService.h"
#include "services/provisioning/FileManagerDirectoryDisposer.h"
#include "services/snapshots/VMSnapshotService.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "support/InMemoryKeychain.h"
#include "support/MCPSdkClient.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "support/AutomationServiceFakes.h"
#include "support/FakeGuestCommandRunner.h"
#include "support/SnapshotServiceFixture.h"
#include "support/VMServiceFixture.h"
#include "support/TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>

using namespace halvane;

namespace {

// Folder holding client.mjs and its installed SDK; initTestCase fails the whole run when the SDK
// is not installed there.
const QString sdkClientFolder = test::mcpSdkClientFolder();

// Satisfies the sandbox dependency of SdkServerFixture; keep and extend do nothing, and
// createSandbox and reap throw, so a test that reaches them fails at once rather than passing
// silently.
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
    // Members are built in declaration order, not in the order of this list: dir comes first, so
    // its path is valid for defaults and container, and the handler comes last, after server,
    // router, log and sandbox exist. The token lambda reads server.endpointToken() each time it
    // runs, so it always sees the current token. Where the library fixture passes the simulated
    // clock, this one passes nullptr.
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
              nullptr, QStringLiteral("5.0.1"), &router})
    {
        // Listening on port 0 lets the system choose a free port; closing the probe releases it so
        // the server can bind the same number once it reads it from settings.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        // The server takes its port and its enabled state from settings; it starts running some
        // time later, which is why every test waits for isRunning with QTRY_VERIFY.
        settings.setMCPServerPort(port);
        settings.setMCPServerEnabled(true);
        server.attach(&handler);
    }

    // Runs the SDK client to its end while this thread keeps serving.
    QJsonObject runClient(const QString &token, const QJsonArray &calls = {})
    {
        // Each call is a two-element array of tool name and argument object; the whole list
        // travels to the client as compact JSON in HALVANE_MCP_CALLS.
        QProcess node;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HALVANE_MCP_URL"), QStringLiteral("http://127.0.0.1:%1/mcp").arg(port));
        environment.insert(QStringLiteral("HALVANE_MCP_TOKEN"), token);
        environment.insert(QStringLiteral("HALVANE_MCP_CALLS"), QString::fromUtf8(QJsonDocument(calls).toJson(QJsonDocument::Compact)));
        node.setProcessEnvironment(environment);
        node.setWorkingDirectory(sdkClientFolder);
        node.start(QStringLiteral("/usr/bin/node"), test::mcpSdkNodeArguments(QStringLiteral("client.mjs")));
        // qWaitFor keeps processing events while it waits, which is what lets the server on this
        // same thread answer the client's HTTP requests; a blocking wait here would leave them
        // unanswered. After 60 seconds the client is killed and reaped, and the report carries an
        // "error" key that the tests check.
        if (!QTest::qWaitFor([&] { return node.state() == QProcess::NotRunning; }, 60000)) {
            node.kill();
            node.waitForFinished();
            return {{QStringLiteral("error"), QStringLiteral("the client did not finish")}};
        }
        // Output that is not one JSON object parses to an empty report; stdout and stderr are then
        // printed so the failing comparisons that follow can be traced.
        const QByteArray out = node.readAllStandardOutput();
        const QJsonObject report = QJsonDocument::fromJson(out).object();
        if (report.isEmpty())
            qWarning().noquote() << "client output:" << out << node.readAllStandardError();
        return report;
    }

    // Declared first because the initializers of defaults and container use its path.
    QTemporaryDir dir;
    UserDefaults defaults;
    SettingsService settings;
    InMemoryKeychain items;
    KeychainHelper keychain;
    // Holds the model context the handler receives as its main context.
    std::unique_ptr<ModelContainer> container;
    test::AutomationVMServiceFake vms;
    test::AutomationSnapshotServiceFake snapshots;
    SdkSandboxFake sandbox;
    test::AutomationGuestAgentFake agent;
    test::FakeGuestCommandRunner runner;
    // Initialised in place from agent and runner, both declared above it, and itself declared
    // before handler, which keeps a pointer to it.
    GuestChannelRouter router{agent, runner};
    AgentActivityLog log;
    MCPServerService server;
    MCPRequestHandler handler;
    // Filled in by the constructor from the probe.
    quint16 port = 0;
};

// Returns the names under "tools" in the order the server listed them; a report without that key
// gives an empty list.
QStringList sdkNames(const QJsonObject &report)
{
    QStringList names;
    for (const QJsonValue &name : report.value(QStringLiteral("tools")).toArray())
        names.append(name.toString());
    return names;
}


// The application's handler over the real services: the VM service on the simulated machine,
// the snapshot service with real qcow2 chains (qemu-img) and layered disks, the sandbox
// service, the guest agent road to the simulated guests (SSH to a fake runner), and deletions
// into the freedesktop Trash under the test's own data folder.
struct SdkLibraryFixture
{
    // vms is declared first because almost every other initializer reaches into it: the snapshot
    // service takes its engine, gate and clock, with a real qemu-img chain tool and a layer tool
    // built over a second one. handler is declared last and is built by dependencies(), which
    // reads vms, snapshots, sandboxes, log, server and router, all already constructed by then.
    SdkLibraryFixture()
        : vms({}, std::make_shared<FileManagerDirectoryDisposer>()),
          snapshots(&vms.engine, std::make_shared<QEMUImageChainTool>(test::snapshotImageTool()),
                    std::make_shared<QCOW2LayerTool>(QEMUImageChainTool(test::snapshotImageTool())), &vms.gate, nullptr, vms.under->clock()),
          sandboxes(*vms.service, vms.under->clock()),
          keychain(items),
          log(std::nullopt),
          server(vms.settings, keychain, Clock::system()),
          agent(&vms.engine, &vms.under->clock()),
          router(agent, ssh),
          handler(dependencies())
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        vms.settings.setMCPServerPort(port);
        vms.settings.setMCPServerEnabled(true);
        // Unlike the server fixture, this one lists the destructive tools from the start, since
        // toolsChangeARealLibrary calls delete_snapshot and delete_vm.
        vms.settings.setMCPDestructiveToolsEnabled(true);
        server.attach(&handler);
    }

    // A stopped Windows VM whose system disk is a standalone qcow2 image.
    std::shared_ptr<VMRecord> addWindowsVM(const QString &name)
    {
        // 64ull << 20 is 67108864 bytes, 64 MiB, the same size as the 64M qcow2 image
        // toolsChangeARealLibrary creates for this disk with qemu-img.
        return vms.addVM(name, VMOSType::windows, [](HalvaneVMConfig &config) {
            config.os = VMOSType::windows;
            config.linuxPlatform.reset();
            config.diskSizeBytes = 64ull << 20;
        });
    }

    // Runs the SDK client to its end while simulated time moves on and this thread serves.
    QJsonObject run(const QJsonArray &calls)
    {
        // Differs from runClient in three ways: the token always comes from the server, the limit
        // is 120 seconds, and instead of qWaitFor the loop calls step() on the simulated engine
        // each pass, with a 1 ms sleep between passes.
        QProcess node;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HALVANE_MCP_URL"), QStringLiteral("http://127.0.0.1:%1/mcp").arg(port));
        environment.insert(QStringLiteral("HALVANE_MCP_TOKEN"), server.endpointToken());
        environment.insert(QStringLiteral("HALVANE_MCP_CALLS"), QString::fromUtf8(QJsonDocument(calls).toJson(QJsonDocument::Compact)));
        node.setProcessEnvironment(environment);
        node.setWorkingDirectory(sdkClientFolder);
        node.start(QStringLiteral("/usr/bin/node"), test::mcpSdkNodeArguments(QStringLiteral("client.mjs")));
        // Measured in real time, independent of the simulated clock that step() moves.
        QDeadlineTimer limit(120000);
        while (node.state() != QProcess::NotRunning && !limit.hasExpired()) {
            vms.under->step();
            QThread::msleep(1);
        }
        if (node.state() != QProcess::NotRunning) {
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

    // The aggregate is filled by position, so the order must follow
    // MCPRequestHandler::Dependencies; the guest channel router is then set by its field name
    // after construction.
    MCPRequestHandler::Dependencies dependencies()
    {
        MCPRequestHandler::Dependencies made{
            vms.service.get(), &snapshots, &vms.context(),
            [this] { return std::optional<QString>(server.endpointToken()); }, &sandboxes, &vms.settings, &log,
            &vms.under->clock(), QStringLiteral("5.0.1")};
        made.guestChannelRouter = &router;
        return made;
    }

    // First member: the initializers of snapshots, sandboxes, server, agent and handler all use
    // it.
    test::VMServiceFixture vms;
    VMSnapshotService snapshots;
    EphemeralSandboxService sandboxes;
    InMemoryKeychain items;
    KeychainHelper keychain;
    AgentActivityLog log;
    MCPServerService server;
    // Reaches the simulated guests through the engine and the simulated clock;
    // guestToolsTellAStoppedOrSuspendedVM checks through ssh that no command reached the fake
    // runner.
    GuestAgentService agent;
    test::FakeGuestCommandRunner ssh;
    GuestChannelRouter router;
    MCPRequestHandler handler;
    quint16 port = 0;
};

// One entry per call, in call order; each carries the tool name, isError and text, and image
// results also carry type and mimeType.
QJsonArray sdkResults(const QJsonObject &report)
{
    return report.value(QStringLiteral("results")).toArray();
}

// The JSON value a call wrote as its text.
QJsonValue sdkValue(const QJsonArray &results, int index)
{
    const QJsonDocument document =
        QJsonDocument::fromJson(results[index].toObject().value(QStringLiteral("text")).toString().toUtf8());
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

} // namespace

// Each slot builds its own fixture, so no server, port, token or log is shared between tests.
class TestMCPSdkClient final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void clientDrivesTheServer();
    void destructiveToolsListed();
    void wrongTokenIsRefused();
    void toolsChangeARealLibrary();
    void powerToolsTellAForcedStop_data();
    void powerToolsTellAForcedStop();
    void guestToolsTellAStoppedOrSuspendedVM();
    void powerToolsTellAStopCalledOff();
    void startTellsWhatBecameOfTheSavedState_data();
    void startTellsWhatBecameOfTheSavedState();
};

void TestMCPSdkClient::initTestCase()
{
    // scripts/test.sh installs the pinned SDK (tests/mcp-client/package-lock.json) with npm ci.
    if (!test::mcpSdkInstalled(sdkClientFolder))
        QFAIL(qPrintable(QStringLiteral("The MCP SDK is not installed in %1: run scripts/test.sh.")
                             .arg(test::mcpSdkInstallFolder())));
    // The same hard-coded node path is the one runClient and run start.
    QVERIFY(QFileInfo::exists(QStringLiteral("/usr/bin/node")));
}

void TestMCPSdkClient::clientDrivesTheServer()
{
    // The fake VM service returns whatever is in its list, so the record is appended directly;
    // displayInfo gives get_vm_ip its address.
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
    f.vms.displayInfo.insert(vm->id(), VMDisplayInfo{QStringLiteral("10.0.2.15"), std::nullopt, true, NetworkSummary::nat(), std::nullopt});

    // "dev box" differs from the stored name only in case and still resolves to "Dev Box", as the
    // get_vm_ip answer shows; "nope" matches nothing.
    const QJsonArray calls{
        QJsonArray{QStringLiteral("list_vms"), QJsonObject()},
        QJsonArray{QStringLiteral("get_vm_ip"), QJsonObject{{QStringLiteral("vm"), QStringLiteral("dev box")}}},
        QJsonArray{QStringLiteral("get_vm_status"), QJsonObject{{QStringLiteral("vm"), QStringLiteral("nope")}}},
        QJsonArray{QStringLiteral("screenshot"), QJsonObject{{QStringLiteral("vm"), QStringLiteral("Dev Box")}}},
    };
    // The SDK checks the image content of a screenshot against its own schema.
    f.agent.screenshotData = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452");
    const QJsonObject report = f.runClient(f.server.endpointToken(), calls);
    QVERIFY2(!report.contains(QStringLiteral("error")), qPrintable(report.value(QStringLiteral("error")).toString()));
    // The version is the string handed to the handler in its dependencies.
    QCOMPARE(report.value(QStringLiteral("serverVersion")).toObject(),
             QJsonObject({{QStringLiteral("name"), QStringLiteral("Halvane")}, {QStringLiteral("version"), QStringLiteral("5.0.1")}}));
    // Pinned counts: the instructions length and the 22 tool names change whenever the handler's
    // instructions text or tool list changes.
    QCOMPARE(report.value(QStringLiteral("instructionsLength")).toInt(), 2229);
    QCOMPARE(sdkNames(report).size(), 22);
    QCOMPARE(sdkNames(report).first(), QStringLiteral("list_vms"));
    QCOMPARE(sdkNames(report).last(), QStringLiteral("reset_ssh_host_key"));

    const QJsonArray results = report.value(QStringLiteral("results")).toArray();
    QCOMPARE(results.size(), 4);
    // The list_vms text is a JSON array holding one row per VM.
    const QJsonArray rows = QJsonDocument::fromJson(results[0].toObject().value(QStringLiteral("text")).toString().toUtf8()).array();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Dev Box"));
    QCOMPARE(QJsonDocument::fromJson(results[1].toObject().value(QStringLiteral("text")).toString().toUtf8()).object(),
             QJsonObject({{QStringLiteral("vm"), QStringLiteral("Dev Box")}, {QStringLiteral("ipAddress"), QStringLiteral("10.0.2.15")}}));
    QVERIFY(results[2].toObject().value(QStringLiteral("isError")).toBool());
    // The refusal names every known VM, here only the one that was added.
    QCOMPARE(results[2].toObject().value(QStringLiteral("text")).toString(),
             QStringLiteral("No VM named 'nope'. Known VMs: Dev Box"));
    // An image result reports its type and MIME type and carries no text.
    QCOMPARE(results[3].toObject(), (QJsonObject{{QStringLiteral("name"), QStringLiteral("screenshot")},
                                                 {QStringLiteral("isError"), false},
                                                 {QStringLiteral("type"), QStringLiteral("image")},
                                                 {QStringLiteral("mimeType"), QStringLiteral("image/png")},
                                                 {QStringLiteral("text"), QJsonValue::Null}}));

    // Every call is in the activity log, the failed one as failed.
    QCOMPARE(f.log.entries().size(), 4);
    QVERIFY(f.log.entries()[0].succeeded);
    // The log keeps the VM argument exactly as the client wrote it, not the name it resolved to.
    QCOMPARE(f.log.entries()[1].vm, std::optional<QString>(QStringLiteral("dev box")));
    QVERIFY(!f.log.entries()[2].succeeded);
    // Waits until the server has closed every connection the client opened before the fixture is
    // torn down.
    QTRY_COMPARE(f.server.openConnectionCount(), 0);
}

void TestMCPSdkClient::destructiveToolsListed()
{
    SdkServerFixture f;
    QTRY_VERIFY(f.server.isRunning());
    // Switched on after the server already runs; the tools list reflects the setting at the time
    // of the request: 27 names against 22, with delete_snapshot last.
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
    // After regeneration the old token no longer matches the server's, so the client is refused
    // before any tool runs.
    f.server.regenerateToken();
    const QJsonObject report = f.runClient(old);
    QVERIFY(report.contains(QStringLiteral("error")));
    // The SDK reports the HTTP status as the error's code.
    QCOMPARE(report.value(QStringLiteral("code")).toInt(), 401);
    // A refused request reaches no tool, so nothing is logged.
    QVERIFY(f.log.entries().isEmpty());
}

void TestMCPSdkClient::toolsChangeARealLibrary()
{
    // Deleted sandboxes land in this folder's Trash, not the user's.
    QTemporaryDir dataHome;
    const QByteArray previousDataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    // Restores XDG_DATA_HOME even when a QVERIFY returns early; an earlier value that was empty is
    // unset rather than restored.
    const auto restoreDataHome = qScopeGuard([&] {
        if (previousDataHome.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", previousDataHome);
    });

    SdkLibraryFixture f;
    QTRY_VERIFY(f.server.isRunning());
    const auto lin = f.vms.addVM(QStringLiteral("Lin"));
    const auto win = f.addWindowsVM(QStringLiteral("Win"));
    // The Windows bundle gets a real 64M qcow2 image from qemu-img, a variables file and no raw
    // disk, so snapshots of it go through the qcow2 chain.
    const QString winDisk = VMBundle(win->vmPath()).filePath(VMBundle::qcow2DiskFileName);
    QVERIFY(test::runImageTool({QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("qcow2"),
                                winDisk, QStringLiteral("64M")}));
    test::writeBytes(VMBundle(win->vmPath()).filePath(VMBundle::windowsVariablesFileName), "vars");
    QFile::remove(VMBundle(win->vmPath()).filePath(VMBundle::rawDiskFileName)); // a Windows bundle has its qcow2 only
    // Set one second early because the time parsed back from the snapshot name is accurate only to
    // the second; a start within the current second still compares as later than this.
    const QDateTime before = f.vms.under->clock().now().addSecs(-1);
    // With the host locked, the suspend below has two reasons to be refused; the check on its text
    // shows which one wins.
    f.vms.under->setHostLocked(true);
    // The engine cannot save this run (as for a guest with a virtiofs share): that reason
    // comes before the locked session's.
    f.vms.engine.saveStateBlockers.insert(lin->id(), QStringLiteral("a shared folder is attached"));

    const QJsonObject lin_{{QStringLiteral("vm"), QStringLiteral("Lin")}};
    // Ten calls run in order; the failing suspend is removed from results further down, so from
    // then on results[2] is stop_vm, results[6] restore_snapshot, results[7] delete_snapshot and
    // results[8] clone_vm.
    QJsonObject report = f.run({
        QJsonArray{QStringLiteral("start_vm"), lin_},
        QJsonArray{QStringLiteral("list_snapshots"), lin_},
        QJsonArray{QStringLiteral("suspend_vm"), lin_},
        QJsonArray{QStringLiteral("stop_vm"), lin_},
        QJsonArray{QStringLiteral("take_snapshot"), QJsonObject{{"vm", "Lin"}, {"name", "clean"}}},
        QJsonArray{QStringLiteral("take_snapshot"), QJsonObject{{"vm", "Win"}, {"name", "one"}}},
        QJsonArray{QStringLiteral("take_snapshot"), QJsonObject{{"vm", "Win"}, {"name", "two"}}},
        QJsonArray{QStringLiteral("restore_snapshot"), QJsonObject{{"vm", "Win"}, {"snapshot", "one"}}},
        QJsonArray{QStringLiteral("delete_snapshot"), QJsonObject{{"vm", "Win"}, {"snapshot", "two"}}},
        QJsonArray{QStringLiteral("clone_vm"), QJsonObject{{"vm", "Lin"}, {"ttlMinutes", 60}}},
    });
    QVERIFY2(!report.contains(QStringLiteral("error")), qPrintable(report.value(QStringLiteral("error")).toString()));
    QJsonArray results = sdkResults(report);
    QCOMPARE(results.size(), 10);
    // The suspend is refused with the engine's reason, before anything is paused.
    QVERIFY(results[2].toObject().value(QStringLiteral("isError")).toBool());
    QCOMPARE(results[2].toObject().value(QStringLiteral("text")).toString(),
             QStringLiteral("Could not suspend Lin: a shared folder is attached. Shut it down instead."));
    // Every later result moves down one place.
    results.removeAt(2);
    for (const QJsonValue &result : results)
        QVERIFY2(!result.toObject().value(QStringLiteral("isError")).toBool(),
                 qPrintable(result.toObject().value(QStringLiteral("name")).toString() + QStringLiteral(": ")
                            + result.toObject().value(QStringLiteral("text")).toString()));

    // The start left a rollback point on the layered disk, named after the moment of the call.
    const QJsonObject started = sdkValue(results, 0).toObject();
    QCOMPARE(started.value(QStringLiteral("status")).toString(), QStringLiteral("started"));
    QCOMPARE(started.value(QStringLiteral("vm")).toString(), QStringLiteral("Lin"));
    const QString prefix = QStringLiteral("created: Before agent start ");
    QVERIFY(started.value(QStringLiteral("autoSnapshot")).toString().startsWith(prefix));
    // mid(9) strips the nine characters of "created: ", leaving "Before agent start " and the
    // timestamp; prefix.size() - 9 is 28 - 9 = 19, the length of "Before agent start ", so the
    // second mid keeps the ISO timestamp alone.
    const QString autoName = started.value(QStringLiteral("autoSnapshot")).toString().mid(9);
    const QDateTime autoTime = QDateTime::fromString(autoName.mid(prefix.size() - 9), Qt::ISODate);
    // An ISO string parses as UTC only when it carries a UTC marker, so this also checks how the
    // name writes its time.
    QVERIFY2(autoTime.isValid() && autoTime.timeSpec() == Qt::UTC && autoTime >= before
                 && autoTime <= f.vms.under->clock().now(),
             qPrintable(autoName));
    // list_snapshots ran right after the start, so it shows only the automatic snapshot; "clean"
    // was taken later.
    const QJsonArray listed = sdkValue(results, 1).toArray();
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed[0].toObject().value(QStringLiteral("name")).toString(), autoName);
    QCOMPARE(sdkValue(results, 2).toObject(), QJsonObject({{"status", "stopped"}, {"vm", "Lin"}, {"forced", false}}));
    QCOMPARE(lin->status(), VMStatus::stopped);
    const QList<std::shared_ptr<VMSnapshot>> linSnapshots = f.snapshots.listSnapshots(*lin, f.vms.context());
    // Two layered snapshots exist for Lin: the automatic one and "clean"; the check expects the
    // automatic one last in listSnapshots' order.
    QCOMPARE(linSnapshots.size(), 2);
    for (const auto &snapshot : linSnapshots)
        QCOMPARE(snapshot->storageRaw(), std::optional<QString>(QStringLiteral("layered")));
    QCOMPARE(linSnapshots.last()->kindRaw(), std::optional<QString>(QStringLiteral("automatic")));

    // The Windows disk is a qcow2 chain that qemu-img reads back whole.
    QCOMPARE(sdkValue(results, 6).toObject(), QJsonObject({{"status", "restored"}, {"vm", "Win"}, {"snapshot", "one"}}));
    QCOMPARE(sdkValue(results, 7).toObject(), QJsonObject({{"status", "deleted"}, {"vm", "Win"}, {"snapshot", "two"}}));
    QStringList winNames;
    for (const auto &snapshot : f.snapshots.listSnapshots(*win, f.vms.context()))
        winNames.append(snapshot->name());
    // One and two were taken, one restored and two deleted, so only one remains.
    QCOMPARE(winNames, QStringList{QStringLiteral("one")});
    // After the restore the disk still has a backing file, and qemu-img checks the whole chain.
    QVERIFY(!test::qcow2BackingOf(winDisk).isEmpty());
    QVERIFY(test::qcow2Checks(winDisk));

    // The sandbox is a clone marked to expire, and delete_vm sends it to the Trash.
    const QJsonObject clone = sdkValue(results, 8).toObject();
    QCOMPARE(clone.value(QStringLiteral("clonedFrom")).toString(), QStringLiteral("Lin"));
    const QString sandboxName = clone.value(QStringLiteral("vm")).toString();
    std::shared_ptr<VMRecord> sandbox;
    for (const auto &vm : f.vms.service->vms())
        if (vm->name() == sandboxName)
            sandbox = vm;
    QVERIFY(sandbox && sandbox->isEphemeral());
    // The id is reported without braces and in upper case.
    QCOMPARE(clone.value(QStringLiteral("id")).toString(), sandbox->id().toString(QUuid::WithoutBraces).toUpper());
    QCOMPARE(clone.value(QStringLiteral("expiresAt")).toString(), MCPRequestHandler::isoDate(sandbox->ephemeral()->expiresAt));
    QCOMPARE(sandbox->ephemeral()->createdAt.secsTo(sandbox->ephemeral()->expiresAt), 3600);
    // Only the folder name is kept because the bundle's path stops existing once it is moved to
    // the Trash.
    const QString sandboxFolder = QFileInfo(sandbox->vmPath()).fileName();
    QVERIFY(QFileInfo::exists(sandbox->vmPath()));

    // A second client run; the first delete, of Lin, must fail and leave its bundle in place,
    // while the sandbox's folder moves under the temporary data home's Trash/files.
    report = f.run({QJsonArray{QStringLiteral("delete_vm"), lin_},
                    QJsonArray{QStringLiteral("delete_vm"), QJsonObject{{"vm", sandboxName}}}});
    results = sdkResults(report);
    QCOMPARE(results.size(), 2);
    QVERIFY(results[0].toObject().value(QStringLiteral("isError")).toBool());
    QCOMPARE(sdkValue(results, 1).toObject(), QJsonObject({{"status", "deleted"}, {"vm", sandboxName}, {"movedToTrash", true}}));
    QVERIFY(!QFileInfo::exists(sandbox->vmPath()));
    QVERIFY(QFileInfo::exists(lin->vmPath()));
    QVERIFY2(QFileInfo::exists(dataHome.filePath(QStringLiteral("Trash/files/")) + sandboxFolder),
             qPrintable(QDir(dataHome.filePath(QStringLiteral("Trash/files"))).entryList().join(u',')));
    QTRY_COMPARE(f.server.openConnectionCount(), 0);
}

void TestMCPSdkClient::powerToolsTellAForcedStop_data()
{
    // Selects whether the simulated guest ignores a graceful stop request.
    QTest::addColumn<bool>("guestIgnoresShutdown");
    QTest::newRow("guest shuts down when asked") << false;
    QTest::newRow("guest ignores the power button") << true;
}

// A graceful stop the engine had to turn into a forced one says so, whichever tool stopped the
// VM: also restart_vm, whose VM already runs again when it answers.
void TestMCPSdkClient::powerToolsTellAForcedStop()
{
    QFETCH(bool, guestIgnoresShutdown);
    SdkLibraryFixture f;
    QTRY_VERIFY(f.server.isRunning());
    // The override exists only in the ignoring row and stays for the rest of the test's scope.
    std::optional<VZSimulation::Override> ignoring;
    if (guestIgnoresShutdown) {
        // Every machine made from now on, the restart's too.
        VZSimulation::Settings settings = VZSimulation::current();
        settings.guestHonoursStopRequests = false;
        ignoring.emplace(settings);
    }
    // Adds Lin and starts it, so restart_vm and stop_vm have a running VM.
    const auto vm = f.vms.runningVM(QStringLiteral("Lin"));
    // Created before the calls so the engine's messages during them are captured.
    LogCapture capture;

    const QJsonObject lin{{QStringLiteral("vm"), QStringLiteral("Lin")}};
    const QJsonObject report = f.run({QJsonArray{QStringLiteral("restart_vm"), lin},
                                      QJsonArray{QStringLiteral("stop_vm"), lin}});
    QVERIFY2(!report.contains(QStringLiteral("error")), qPrintable(report.value(QStringLiteral("error")).toString()));
    const QJsonArray results = sdkResults(report);
    QCOMPARE(results.size(), 2);
    // forced equals the row's flag for both answers; restart_vm already reports "restarted" even
    // when its stop had to be forced.
    QCOMPARE(sdkValue(results, 0).toObject(),
             QJsonObject({{"status", "restarted"}, {"vm", "Lin"}, {"forced", guestIgnoresShutdown}}));
    QCOMPARE(sdkValue(results, 1).toObject(),
             QJsonObject({{"status", "stopped"}, {"vm", "Lin"}, {"forced", guestIgnoresShutdown}}));
    QCOMPARE(vm->status(), VMStatus::stopped);
    // The engine's own account agrees: it forced both stops, or neither.
    const QStringList forcing = capture.messages(QStringLiteral("VMInstanceController"))
                                    .filter(QStringLiteral("ignored graceful stop; forcing."));
    // Two forced stops, the restart's and stop_vm's, when the guest ignores them; none otherwise.
    QCOMPARE(forcing.size(), guestIgnoresShutdown ? 2 : 0);
    QTRY_COMPARE(f.server.openConnectionCount(), 0);
}

// What a client reads from the guest tools about a Linux VM with the guest agent turned on that
// does not run: stopped, and then suspended, never advice to install the agent.
void TestMCPSdkClient::guestToolsTellAStoppedOrSuspendedVM()
{
    SdkLibraryFixture f;
    QTRY_VERIFY(f.server.isRunning());
    // Lin is added stopped with the Linux guest agent turned on.
    f.vms.addVM(QStringLiteral("Lin"), VMOSType::linux, [](HalvaneVMConfig &config) { config.linuxGuestAgent = true; });
    const QJsonObject command{{QStringLiteral("vm"), QStringLiteral("Lin")}, {QStringLiteral("command"), QStringLiteral("uname")}};
    const QJsonObject lin{{QStringLiteral("vm"), QStringLiteral("Lin")}};
    const QJsonObject report = f.run({
        QJsonArray{QStringLiteral("exec_shell"), command},
        QJsonArray{QStringLiteral("start_vm"), lin},
        QJsonArray{QStringLiteral("suspend_vm"), lin},
        QJsonArray{QStringLiteral("exec_shell"), command},
        QJsonArray{QStringLiteral("screenshot"), lin},
        QJsonArray{QStringLiteral("get_vm_status"), lin},
    });
    QVERIFY2(!report.contains(QStringLiteral("error")), qPrintable(report.value(QStringLiteral("error")).toString()));
    const QJsonArray results = sdkResults(report);
    QCOMPARE(results.size(), 6);
    // Returns the error text of a failed call, or "(no error)", so a comparison failure shows what
    // the call answered.
    const auto failure = [&](int index) {
        const QJsonObject result = results[index].toObject();
        return result.value(QStringLiteral("isError")).toBool() ? result.value(QStringLiteral("text")).toString()
                                                                 : QStringLiteral("(no error)");
    };
    // exec_shell while stopped: no command could run.
    QCOMPARE(failure(0), QStringLiteral("VM 'Lin' is not running, so no command can run in it. Start it first with "
                                        "start_vm."));
    QCOMPARE(failure(3), QStringLiteral("VM 'Lin' is suspended, so no command can run in it. Resume it first with "
                                        "start_vm, which brings it back where it left off."));
    QCOMPARE(failure(4), QStringLiteral("VM 'Lin' is suspended, so there is no display to capture. Resume it first "
                                        "with start_vm, which brings it back where it left off."));
    for (const int index : {1, 2, 5})
        QVERIFY2(!results[index].toObject().value(QStringLiteral("isError")).toBool(), qPrintable(failure(index)));
    // The suspend succeeded, so get_vm_status reports the VM as suspended.
    QCOMPARE(sdkValue(results, 5).toObject().value(QStringLiteral("suspended")).toBool(), true);
    // The refusals come before any command reaches the SSH runner.
    QVERIFY(f.ssh.calls.isEmpty());
    QTRY_COMPARE(f.server.openConnectionCount(), 0);
}

// Cancelling the quit calls off the power-off of every graceful stop of the VMs it stopped, an
// automation client's among them: its stop_vm and restart_vm must not answer "stopped" or
// "restarted" for a guest that is still on its way down.
void TestMCPSdkClient::powerToolsTellAStopCalledOff()
{
    SdkLibraryFixture f;
    QTRY_VERIFY(f.server.isRunning());
    // The guest ignores every stop request for the whole test, so each graceful stop waits its
    // grace period and then turns into a forced one unless it is withdrawn.
    VZSimulation::Settings settings = VZSimulation::current();
    settings.guestHonoursStopRequests = false;
    const VZSimulation::Override ignoring(settings);
    const auto vm = f.vms.runningVM(QStringLiteral("Lin"));
    // What the quit's Cancel does, once each stop's grace has begun (queued: the engine's wait
    // begins right after the windows are told).
    VMPowerProgress &progress = f.vms.service->power().progress();
    // Queued, so the withdrawal runs after the code that emitted changed has returned and the
    // engine's wait has begun; it acts only for Lin, and only once a forced stop is scheduled.
    QObject::connect(
        &progress, &VMPowerProgress::changed, &progress,
        [&](const QUuid &id) {
            if (id == vm->id() && progress.gracefulStopForcedAt(id)) {
                f.vms.service->withdrawForcedStop(id);
            }
        },
        Qt::QueuedConnection);
    LogCapture capture;

    const QJsonObject lin{{QStringLiteral("vm"), QStringLiteral("Lin")}};
    const QJsonObject report = f.run({QJsonArray{QStringLiteral("stop_vm"), lin},
                                      QJsonArray{QStringLiteral("restart_vm"), lin},
                                      QJsonArray{QStringLiteral("get_vm_status"), lin}});
    QVERIFY2(!report.contains(QStringLiteral("error")), qPrintable(report.value(QStringLiteral("error")).toString()));
    const QJsonArray results = sdkResults(report);
    QCOMPARE(results.size(), 3);
    const auto failure = [&](int index) {
        const QJsonObject result = results[index].toObject();
        return result.value(QStringLiteral("isError")).toBool() ? result.value(QStringLiteral("text")).toString()
                                                                 : QStringLiteral("(no error)");
    };
    // stop_vm fails with advice to check the status or force the stop, rather than answering
    // "stopped".
    QCOMPARE(failure(0), QStringLiteral("VM 'Lin' was asked to shut down and is still shutting down by itself: "
                                        "quitting Halvane was cancelled while it waited, so it is not powered off. "
                                        "Check it with get_vm_status, or call stop_vm with force=true to power it "
                                        "off now."));
    // Compared with contains, since restart_vm's error carries more text around this sentence.
    QVERIFY2(failure(1).contains(QStringLiteral("\u201cLin\u201d is still shutting down by itself: quitting Halvane "
                                                "was cancelled while it waited, so it was neither powered off nor "
                                                "started again.")),
             qPrintable(failure(1)));
    // Nothing powered the guest off, so it is still running.
    QCOMPARE(sdkValue(results, 2).toObject().value(QStringLiteral("status")).toString(), QStringLiteral("running"));
    QCOMPARE(vm->status(), VMStatus::running);
    // No forced stop happened: each one was withdrawn before the engine forced it.
    QVERIFY(capture.messages(QStringLiteral("VMInstanceController"))
                .filter(QStringLiteral("ignored graceful stop; forcing."))
                .isEmpty());
    QTRY_COMPARE(f.server.openConnectionCount(), 0);
}

void TestMCPSdkClient::startTellsWhatBecameOfTheSavedState_data()
{
    QTest::addColumn<QString>("change"); // what happens to the suspended VM before start_vm
    QTest::addColumn<QString>("notice"); // the answer's notice; empty for none
    QTest::addColumn<QString>("refusal"); // the error's text; empty when it starts
    // Each row names a change, the notice start_vm should add, and a refusal text; in the refusal
    // row the start fails and no notice is expected.
    QTest::newRow("nothing: it resumes") << "none" << "" << "";
    QTest::newRow("configuration changed")
        << "config"
        << QStringLiteral("\u201cLin\u201d started afresh: its saved state was made with a different configuration, "
                          "so it could not be resumed.")
        << "";
    QTest::newRow("fingerprint missing")
        << "hash"
        << QStringLiteral("\u201cLin\u201d started afresh: its saved state was not saved completely, so it could "
                          "not be resumed.")
        << "";
    QTest::newRow("state proves unusable")
        << "restore"
        << QStringLiteral("\u201cLin\u201d started afresh: its saved state could not be restored (The saved state is "
                          "unusable (injected)), so it could not be resumed.")
        << "";
    QTest::newRow("USB disk attached since: refused, state kept")
        << "devices" << ""
        << QStringLiteral("\"Lin.halvane\" was suspended with different shared folders or attached disks, so it "
                          "cannot resume where it left off. Undo the changes to shared folders and attached disks to "
                          "resume the VM. To start it fresh instead, press Start on the VM's page and choose to "
                          "discard the suspended state. Discarding loses anything unsaved inside the VM.");
}

// What start_vm answers for a suspended VM: nothing more when it resumed; a notice when its
// saved state could not be used and it started afresh (logged as well); the refusal's words
// when its devices differ.
void TestMCPSdkClient::startTellsWhatBecameOfTheSavedState()
{
    QFETCH(QString, change);
    QFETCH(QString, notice);
    QFETCH(QString, refusal);
    SdkLibraryFixture f;
    QTRY_VERIFY(f.server.isRunning());
    // With automatic snapshots off, a successful answer carries "autoSnapshot": "disabled" and
    // nothing else to compare.
    f.vms.settings.setMCPAutoSnapshotEnabled(false);
    const auto vm = f.vms.runningVM(QStringLiteral("Lin"));
    // drive runs the suspend to completion on the simulated engine, leaving a saved state behind.
    f.vms.under->drive(f.vms.service->suspendVM(vm));
    QVERIFY(vm->hasSuspendedState());
    const VMBundle bundle(vm->vmPath());
    // Each change spoils resuming in a different way: a different CPU count in the config, a
    // missing saved-state hash file, a fault injected into the restore, or a 4096-byte USB disk
    // attached since the suspend; "none" changes nothing.
    if (change == u"config") {
        HalvaneVMConfig config = bundle.readConfig();
        config.cpuCount = 1;
        config.write(bundle.filePath(VMBundle::configFileName));
    } else if (change == u"hash") {
        QVERIFY(QFile::remove(bundle.filePath(VMBundle::savedStateHashFileName)));
    } else if (change == u"restore") {
        f.vms.under->injectFault(vm->id(), test::EngineUnderTest::Fault::restore);
    } else if (change == u"devices") {
        const QString stick = test::makeFile(f.vms.under->folder() + QStringLiteral("/stick.img"), 4096);
        vm->setUsbStorageDevices(QStringList{stick});
    }
    LogCapture capture;

    QJsonArray calls; // one call: a braced list of one array would be that array itself
    calls.append(QJsonArray{QStringLiteral("start_vm"), QJsonObject{{"vm", "Lin"}}});
    const QJsonObject report = f.run(calls);
    QVERIFY2(!report.contains(QStringLiteral("error")), qPrintable(report.value(QStringLiteral("error")).toString()));
    const QJsonArray results = sdkResults(report);
    QCOMPARE(results.size(), 1);
    // A refused start leaves the VM stopped and keeps its saved state.
    if (!refusal.isEmpty()) {
        QVERIFY(results[0].toObject().value(QStringLiteral("isError")).toBool());
        QCOMPARE(results[0].toObject().value(QStringLiteral("text")).toString(), refusal);
        QCOMPARE(vm->status(), VMStatus::stopped);
        QVERIFY(vm->hasSuspendedState());
        return;
    }
    // Started either way; the notice key is present only for the rows that started afresh.
    QJsonObject expected{{"status", "started"}, {"vm", "Lin"}, {"autoSnapshot", "disabled"}};
    if (!notice.isEmpty())
        expected.insert(QStringLiteral("notice"), notice);
    QCOMPARE(sdkValue(results, 0).toObject(), expected);
    QCOMPARE(vm->status(), VMStatus::running);
    QVERIFY(!vm->hasSuspendedState());
    // Looks for a Notice-level log entry whose message equals the notice, and expects one exactly
    // when the row has a notice.
    bool logged = false;
    for (const LogEntry &entry : capture.entries())
        logged = logged || (entry.level == LogLevel::Notice && entry.message == notice);
    QCOMPARE(logged, !notice.isEmpty());
    // The VM is stopped through the service and driven to completion before the connection count
    // is checked and the fixture goes.
    f.vms.under->drive(f.vms.service->stopVM(vm, true));
    QTRY_COMPARE(f.server.openConnectionCount(), 0);
}

HALVANE_TEST_MAIN(TestMCPSdkClient)
#include "tst_mcpsdkclient.moc"
