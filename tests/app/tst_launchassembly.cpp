/*
 * Tests the launch sequence of the application state against a simulated engine's VM service:
 * orphan sweep, automation server, battery guard, sandbox service and reaper, and starting VMs
 * marked to start at launch. The fixture passes in a counting sweep, a manual reaper clock and,
 * optionally, the server factory, and each test drives the returned completions or tasks to the
 * end by hand. The tests cover the following: every trigger shares one run, a released state does
 * nothing, failures do not block later steps, only stopped marked VMs start, the server and its
 * handler token are wired, the snapshot service depends on the host tools, and the reaper runs its
 * timed passes.
 */
#include "core/async/Clock.h"
#include "core/host/HostSystem.h"
#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "models/VMRecord.h"
#include "services/app/AppState.h"
#include "services/automation/AgentActivityLog.h"
#include "services/automation/MCPRequestHandler.h"
#include "services/automation/MCPServerService.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "services/power/BatteryGuardNotifier.h"
#include "services/power/HostPower.h"
#include "services/snapshots/VMSnapshotService.h"
#include "services/storage/SettingsService.h"
#include "support/InMemoryKeychain.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "support/RecordingAppDialogs.h"
#include "support/TestSupport.h"
#include "support/VMServiceFixture.h"

#include <QFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace halvane;

namespace {

// Wraps a completion in a task so the fixture's drive loop can run it to the end.
Task<void> launchAssemblyAwait(AppState::LaunchCompletion completion)
{
    co_await completion;
}

// Binding to port 0 has the system choose a free port. The probe closes when it leaves scope,
// which leaves the port free for the server under test.
quint16 launchAssemblyFreePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// An application state over the simulated engine's VM service, with a sweep that counts, a
// reaper clock of its own and, when asked, the automation server.
struct LaunchAssemblyFixture
{
    // The lambdas capture this, so the fixture must stay where it is built until the state has
    // been made and used. Leaving out the server factory is the "no server" case.
    explicit LaunchAssemblyFixture(bool withServer = true)
    {
        AppState::Dependencies d;
        d.settingsService = &services.settings;
        d.userDefaults = &services.defaults;
        d.dialogs = &dialogs;
        d.batteryGuardNotifier = std::make_unique<LoggingBatteryGuardNotifier>();
        d.powerProbe = std::make_shared<SystemHostPowerProbe>(QStringLiteral("/nonexistent"));
        // The deleter does nothing, so the state shares the service the VM service fixture owns
        // and does not destroy it.
        d.makeVMService = [this](ModelContext &) {
            return std::shared_ptr<VMService>(services.service.get(), [](VMService *) {});
        };
        // Counts calls before throwing, so a failing sweep still shows as run once.
        d.sweepOrphanedInstances = [this](ModelContainer &) {
            ++sweeps;
            if (failSweep)
                throw std::runtime_error("sweep failed");
        };
        d.clock = &reaperClock;
        d.activityLog = &activity;
        d.engine = &services.engine;
        d.makeSnapshotService = [this]() -> std::unique_ptr<VMSnapshotServiceProtocol> {
            return std::make_unique<VMSnapshotService>(&services.engine, nullptr, nullptr, &services.gate);
        };
        if (withServer) {
            d.makeMCPServerService = [this](SettingsService &settings) {
                return std::make_shared<MCPServerService>(settings, keychain, reaperClock);
            };
        }
        dependencies = std::move(d);
    }

    AppState &makeState()
    {
        // Moves the dependencies out, so makeState is meant to be called once per fixture; the
        // state is held here so tests can destroy it early.
        state = std::make_unique<AppState>(std::move(dependencies));
        return *state;
    }

    void drive(AppState::LaunchCompletion completion) { services.under->drive(launchAssemblyAwait(completion)); }

    std::shared_ptr<VMRecord> markedVM(const QString &name)
    {
        auto vm = services.addVM(name);
        vm->setStartsWithHalvane(true);
        return vm;
    }

    test::VMServiceFixture services;
    test::RecordingAppDialogs dialogs;
    InMemoryKeychain items;
    KeychainHelper keychain{items};
    AgentActivityLog activity{std::nullopt};
    // A manual clock: reaper time moves only when a test calls advance.
    ManualClock reaperClock{QDateTime(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC)};
    int sweeps = 0;
    bool failSweep = false;
    AppState::Dependencies dependencies;
    std::unique_ptr<AppState> state;
};

// Returns ephemeral info created one hour before the given expiry.
EphemeralInfo launchAssemblyExpiry(const QDateTime &expiresAt)
{
    EphemeralInfo info;
    info.createdAt = expiresAt.addSecs(-3600);
    info.expiresAt = expiresAt;
    return info;
}

} // namespace

class TestLaunchAssembly : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Whichever trigger comes first, the other gets the same run, and each step runs once; a
    // window opened after the end gets the finished run at once.
    void triggersShareOneRun()
    {
        LaunchAssemblyFixture f;
        auto vm = f.markedVM(QStringLiteral("Marked"));
        AppState &state = f.makeState();
        LogCapture log;

        // The first call stands in for the launch delegate; its completion is discarded, yet the
        // run it starts must still finish.
        state.runLaunchAssemblyIfNeeded(*f.services.container); // the delegate: result ignored
        QCOMPARE(f.sweeps, 0); // a task of its own, not inside the trigger
        // The window's call returns the same run, still pending until driven.
        AppState::LaunchCompletion window = state.runLaunchAssemblyIfNeeded(*f.services.container);
        QVERIFY(!window.isSettled());
        f.drive(window);

        QCOMPARE(f.sweeps, 1);
        QVERIFY(state.isMCPServerConfigured());
        QVERIFY(state.isBatteryGuardConfigured());
        QVERIFY(state.sandboxService());
        QVERIFY(state.sandboxReaperTask());
        QCOMPARE(f.services.engine.launches, 1);
        QCOMPARE(vm->status(), VMStatus::running);
        QCOMPARE(log.messages(AppState::LaunchVMsLogCategory),
                 QStringList{QStringLiteral("Started Marked because it is set to start with Halvane")});

        // After the end, a new call gets a settled completion and nothing runs again, so sweeps
        // and launches stay at 1.
        AppState::LaunchCompletion reopened = state.runLaunchAssemblyIfNeeded(*f.services.container);
        QVERIFY(reopened.isSettled());
        f.services.under->settle();
        QCOMPARE(f.sweeps, 1);
        QCOMPARE(f.services.engine.launches, 1);
    }

    void releasedStateDoesNothing()
    {
        LaunchAssemblyFixture f;
        f.markedVM(QStringLiteral("Marked"));
        AppState &state = f.makeState();
        AppState::LaunchCompletion completion = state.runLaunchAssemblyIfNeeded(*f.services.container);
        // The state is destroyed before its completion is driven, and the run is expected to do no
        // work.
        f.state.reset();
        f.drive(completion);
        QCOMPARE(f.sweeps, 0);
        QCOMPARE(f.services.engine.launches, 0);
    }

    // A failing sweep and a VM that cannot start stop nothing after them.
    void failuresDoNotStopLaterSteps()
    {
        LaunchAssemblyFixture f;
        f.failSweep = true;
        f.markedVM(QStringLiteral("Alpha"));
        f.markedVM(QStringLiteral("Bravo"));
        f.markedVM(QStringLiteral("Charlie"));
        // Started in the service's order; the one in the middle is held by another operation,
        // so the power controller refuses its start.
        const VMServiceProtocol::VMList order = f.services.service->vms();
        QCOMPARE(order.size(), 3);
        const std::shared_ptr<VMRecord> first = order[0], second = order[1], third = order[2];
        // Holding the gate for the middle VM makes its start fail while the first and third go
        // through.
        f.services.gate.begin(second->id(), second->name());
        AppState &state = f.makeState();
        LogCapture log;

        f.drive(state.runLaunchAssemblyIfNeeded(*f.services.container));

        QCOMPARE(f.sweeps, 1);
        QVERIFY(state.isMCPServerConfigured());
        QVERIFY(state.isBatteryGuardConfigured());
        QVERIFY(state.sandboxReaperTask());
        QCOMPARE(first->status(), VMStatus::running);
        QCOMPARE(second->status(), VMStatus::stopped);
        QCOMPARE(third->status(), VMStatus::running);
        const QList<LogEntry> entries = log.entries();
        QList<LogEntry> lines;
        for (const LogEntry &entry : entries) {
            if (entry.category == AppState::LaunchVMsLogCategory)
                lines.append(entry);
        }
        QStringList messages;
        for (const LogEntry &entry : lines)
            messages.append(entry.message);
        QCOMPARE(messages.size(), 3);
        QCOMPARE(messages[0], QStringLiteral("Started %1 because it is set to start with Halvane").arg(first->name()));
        const QString refused = QStringLiteral("Could not start %1 at launch: ").arg(second->name());
        QVERIFY2(messages[1].startsWith(refused), qPrintable(messages[1]));
        // The refusal line must carry a reason after the fixed prefix.
        QVERIFY(messages[1].size() > refused.size());
        QCOMPARE(messages[2], QStringLiteral("Started %1 because it is set to start with Halvane").arg(third->name()));
        QCOMPARE(lines[0].level, LogLevel::Info);
        QCOMPARE(lines[1].level, LogLevel::Error);
        QCOMPARE(lines[2].level, LogLevel::Info);
        // Releases the gate so no held operation is left at the end of the test.
        f.services.gate.release(second->id());
    }

    // Only the first row starts: the flag must be true, the status stopped, and the VM not a
    // sandbox clone. An absent flag counts as off.
    void onlyStoppedMarkedVMsStart_data()
    {
        QTest::addColumn<std::optional<bool>>("flag");
        QTest::addColumn<VMStatus>("status");
        QTest::addColumn<bool>("sandbox");
        QTest::addColumn<bool>("started");
        QTest::newRow("marked, stopped") << std::optional<bool>(true) << VMStatus::stopped << false << true;
        QTest::newRow("flag absent") << std::optional<bool>() << VMStatus::stopped << false << false;
        QTest::newRow("flag off") << std::optional<bool>(false) << VMStatus::stopped << false << false;
        QTest::newRow("paused") << std::optional<bool>(true) << VMStatus::paused << false << false;
        QTest::newRow("running") << std::optional<bool>(true) << VMStatus::running << false << false;
        QTest::newRow("starting") << std::optional<bool>(true) << VMStatus::starting << false << false;
        QTest::newRow("error") << std::optional<bool>(true) << VMStatus::error << false << false;
        QTest::newRow("sandbox clone") << std::optional<bool>(true) << VMStatus::stopped << true << false;
    }

    void onlyStoppedMarkedVMsStart()
    {
        QFETCH(std::optional<bool>, flag);
        QFETCH(VMStatus, status);
        QFETCH(bool, sandbox);
        QFETCH(bool, started);
        LaunchAssemblyFixture f(false);
        auto vm = f.services.addVM(QStringLiteral("Candidate"));
        vm->setStartsWithHalvane(flag);
        vm->setStatus(status);
        // The list refresh takes the engine's word over the record's.
        if (status != VMStatus::stopped)
            f.services.engine.reportedStatus.insert(vm->id(), status);
        if (sandbox)
            vm->setEphemeral(launchAssemblyExpiry(f.reaperClock.now().addDays(1)));
        AppState &state = f.makeState();
        LogCapture log;

        f.services.under->drive(state.startVMsMarkedForLaunch(*f.services.container));

        QCOMPARE(f.services.engine.launches, started ? 1 : 0);
        QCOMPARE(log.messages(AppState::LaunchVMsLogCategory).size(), started ? 1 : 0);
    }

    // A second call while the first still starts VMs returns at once and starts nothing.
    void secondCallIsNoOp()
    {
        LaunchAssemblyFixture f(false);
        f.markedVM(QStringLiteral("One"));
        f.markedVM(QStringLiteral("Two"));
        AppState &state = f.makeState();

        // The flag is set as soon as the first call is made, before any of its work is driven.
        Task<void> first = state.startVMsMarkedForLaunch(*f.services.container);
        QVERIFY(state.didStartLaunchVMs());
        // The second call finishes at once, while the first is still pending.
        Task<void> second = state.startVMsMarkedForLaunch(*f.services.container);
        QVERIFY(second.isDone());
        QVERIFY(!first.isDone());
        f.services.under->drive(first);
        QCOMPARE(f.services.engine.launches, 2);
    }

    // The storage folder cannot be listed: the refresh fails quietly and the stored VMs
    // still start.
    void unreadableStorageStillStartsStoredVMs()
    {
        LaunchAssemblyFixture f(false);
        auto vm = f.markedVM(QStringLiteral("Stored"));
        // A plain file sits where a folder is expected, so the storage path below it cannot be
        // listed.
        const QString blocker = f.services.under->folder() + QStringLiteral("/not-a-folder");
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        f.services.settings.setStoragePath(blocker + QStringLiteral("/VMs"));
        AppState &state = f.makeState();

        f.services.under->drive(state.startVMsMarkedForLaunch(*f.services.container));

        QCOMPARE(f.services.engine.launches, 1);
        QCOMPARE(vm->status(), VMStatus::running);
    }

    void serverWiring_data()
    {
        QTest::addColumn<std::optional<bool>>("enabled");
        QTest::newRow("enabled") << std::optional<bool>(true);
        QTest::newRow("disabled") << std::optional<bool>(false);
        // An absent setting is expected to behave like disabled (value_or(false) below).
        QTest::newRow("absent") << std::optional<bool>();
    }

    // The handler and the sandbox service exist in every run; only an enabled server listens,
    // and it answers an MCP client through the installed handler.
    void serverWiring()
    {
        QFETCH(std::optional<bool>, enabled);
        LaunchAssemblyFixture f;
        const quint16 port = launchAssemblyFreePort();
        f.services.settings.setMCPServerPort(port);
        if (enabled)
            f.services.settings.setMCPServerEnabled(*enabled);
        AppState &state = f.makeState();

        state.configureMCPServer(*f.services.container);
        // The second call must not rebuild the handler or the services, nor start a second
        // listener on the port.
        state.configureMCPServer(*f.services.container); // a second call changes nothing

        QVERIFY(state.mcpRequestHandler());
        QVERIFY(state.sandboxService());
        QVERIFY(state.mcpSnapshotService());
        // The handler is expected to use the context of the container passed to
        // configureMCPServer.
        QCOMPARE(state.mcpModelContext(), &f.services.context());
        MCPServerService &server = *state.mcpServerService();
        if (enabled.value_or(false)) {
            QVERIFY(QTest::qWaitFor([&] { return server.isRunning(); }, 5000));
            const QByteArray body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
                                    R"("protocolVersion":"2025-03-26","capabilities":{},)"
                                    R"("clientInfo":{"name":"launch-test","version":"1"}}})";
            QTcpSocket socket;
            QByteArray received;
            QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
            socket.connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(socket.waitForConnected(5000));
            // The endpoint token goes in the request path; the Accept header lists both JSON and
            // event streams.
            socket.write("POST /mcp/" + server.endpointToken().toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:"
                         + QByteArray::number(port)
                         + "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                           "Content-Length: "
                         + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            // Waits for the initialize result's server info before checking the status line, since
            // the reply may arrive in several reads.
            QVERIFY(QTest::qWaitFor([&] { return received.contains("\"serverInfo\""); }, 5000));
            QVERIFY2(received.startsWith("HTTP/1.1 200"), received.constData());
        } else {
            QVERIFY(!server.isRunning());
            QTcpSocket refused;
            refused.connectToHost(QHostAddress::LocalHost, port);
            // With the server off, nothing should accept connections on the chosen port.
            QVERIFY(!refused.waitForConnected(2000));
        }
    }

    // The handler's token comes from the server it was built with: its own token opens the
    // door, another does not; with no server there is no token, so nothing is let in.
    void handlerTokenFollowsTheServer_data()
    {
        QTest::addColumn<bool>("withServer");
        QTest::newRow("server") << true;
        QTest::newRow("no server") << false;
    }

    void handlerTokenFollowsTheServer()
    {
        QFETCH(bool, withServer);
        LaunchAssemblyFixture f(withServer);
        AppState &state = f.makeState();
        state.configureMCPServer(*f.services.container);
        MCPRequestHandler *handler = state.mcpRequestHandler();
        QVERIFY(handler);

        // Builds a ping request with the bearer header only; the path carries no token, so
        // authorization comes from the header alone.
        auto statusFor = [&](const QString &bearer) {
            HTTPRequest request;
            request.method = QStringLiteral("POST");
            request.path = QStringLiteral("/mcp");
            request.headers[QStringLiteral("authorization")] = QStringLiteral("Bearer ") + bearer;
            request.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
            return f.services.under->drive(handler->handle(std::move(request))).status;
        };
        QCOMPARE(statusFor(QStringLiteral("not-the-token")), 401);
        // An empty bearer is rejected even when there is no server token to compare against.
        QCOMPARE(statusFor(QString()), 401);
        if (withServer) {
            const QString token = state.mcpServerService()->endpointToken();
            QVERIFY(!token.isEmpty());
            QCOMPARE(statusFor(token), 200);
        }
    }

    // The application's snapshot service takes qcow2 chains only from a qemu-img beside the
    // emulator, and layered disks only from such a qemu-img that answers.
    void applicationSnapshotServiceFollowsTheHost_data()
    {
        QTest::addColumn<bool>("emulator");
        // Row meanings: "answers" links the real qemu-img, "silent" writes a file that cannot run,
        // and "" writes none.
        QTest::addColumn<QString>("imageTool"); // "": none; "answers": the real qemu-img; "silent": a dud
        QTest::addColumn<bool>("chains");
        QTest::addColumn<bool>("layers");
        QTest::newRow("working qemu-img beside the emulator") << true << "answers" << true << true;
        QTest::newRow("qemu-img beside the emulator that cannot run") << true << "silent" << true << false;
        QTest::newRow("no qemu-img beside the emulator") << true << "" << false << false;
        QTest::newRow("no emulator") << false << "answers" << false << false;
    }

    void applicationSnapshotServiceFollowsTheHost()
    {
        QFETCH(bool, emulator);
        QFETCH(QString, imageTool);
        QFETCH(bool, chains);
        QFETCH(bool, layers);
        const QString realImageTool = QStandardPaths::findExecutable(QStringLiteral("qemu-img"));
        if (imageTool == u"answers" && realImageTool.isEmpty())
            QSKIP("qemu-img is not installed");
        QTemporaryDir tools;
        QVERIFY(tools.isValid());
        // Writes a one-line script header; the file is not marked executable, which is what makes
        // the "silent" tool fail to run.
        auto touch = [&](const QString &name) {
            QFile file(tools.filePath(name));
            return file.open(QIODevice::WriteOnly) && file.write("#!/bin/sh\n") > 0;
        };
        if (emulator)
            QVERIFY(touch(QStringLiteral("qemu-system-aarch64")));
        if (imageTool == u"answers")
            QVERIFY(QFile::link(realImageTool, tools.filePath(QStringLiteral("qemu-img"))));
        else if (imageTool == u"silent")
            QVERIFY(touch(QStringLiteral("qemu-img")));
        // The scope guard puts back the earlier value of the emulator variable, or unsets it, when
        // the test ends, including on an early failure.
        const bool hadEmulatorVariable = qEnvironmentVariableIsSet("HALVANE_QEMU_BIN");
        const QByteArray emulatorVariable = qgetenv("HALVANE_QEMU_BIN");
        const auto restore = qScopeGuard([&] {
            if (hadEmulatorVariable)
                qputenv("HALVANE_QEMU_BIN", emulatorVariable);
            else
                qunsetenv("HALVANE_QEMU_BIN");
        });
        // The variable points at the temporary folder even when no emulator file was written,
        // which is the "no emulator" row.
        qputenv("HALVANE_QEMU_BIN", QFile::encodeName(tools.filePath(QStringLiteral("qemu-system-aarch64"))));
        LaunchAssemblyFixture f(false);
        // Clearing the fixture's factory makes the state build its snapshot service from the host
        // tools.
        f.dependencies.makeSnapshotService = {}; // the application's own factory
        AppState &state = f.makeState();
        state.configureMCPServer(*f.services.container);

        auto *service = dynamic_cast<VMSnapshotService *>(state.mcpSnapshotService());
        QVERIFY(service);
        QCOMPARE(service->engine(), &f.services.engine);
        // Chains need only a qemu-img beside the emulator; the layered store's tool and flattener
        // also need that qemu-img to run.
        QCOMPARE(service->chainStore().has_value(), chains);
        QCOMPARE(bool(service->layeredStore().tool()), layers);
        QCOMPARE(bool(service->layeredStore().flattener()), layers);
    }

    void reaperWaitsForSetUpAndStartsOnce()
    {
        LaunchAssemblyFixture f;
        AppState &state = f.makeState();
        // Before configuration there is no sandbox service, so the first start makes no task.
        state.startSandboxReaper();
        QVERIFY(!state.sandboxReaperTask());
        state.configureMCPServer(*f.services.container);
        state.startSandboxReaper();
        const Task<void> *reaper = state.sandboxReaperTask();
        QVERIFY(reaper);
        // A repeat start keeps the existing task, shown by the same pointer.
        state.startSandboxReaper();
        QCOMPARE(state.sandboxReaperTask(), reaper);
        state.cancelSandboxReaper();
        f.services.under->settle();
        QVERIFY(reaper->isDone());
    }

    // A sandbox that expires just after a pass goes at the next pass, 1800 s later; a
    // reaper cancelled in its sleep makes no further pass.
    void reaperPasses()
    {
        LaunchAssemblyFixture f;
        auto early = f.services.addVM(QStringLiteral("Early"));
        early->setEphemeral(launchAssemblyExpiry(f.reaperClock.now().addSecs(1)));
        auto later = f.services.addVM(QStringLiteral("Later"));
        // Later expires 1805 s after start, which is 5 s after the second pass.
        later->setEphemeral(launchAssemblyExpiry(f.reaperClock.now().addSecs(1800 + 5)));
        AppState &state = f.makeState();
        state.configureMCPServer(*f.services.container);
        state.startSandboxReaper();
        f.services.under->settle();
        QCOMPARE(f.services.service->vms().size(), 2); // the first pass finds nothing expired

        // At 1799 s the reaper is still asleep, so both VMs remain.
        f.reaperClock.advance(std::chrono::seconds(1799));
        f.services.under->settle();
        QCOMPARE(f.services.service->vms().size(), 2);
        f.reaperClock.advance(std::chrono::seconds(1));
        // The second pass is due at 1800 s and removes Early, which expired at 1 s.
        QVERIFY(f.services.under->driveUntil([&] { return f.services.service->vms().size() == 1; }));
        QCOMPARE(f.services.service->vms().first()->name(), QStringLiteral("Later"));

        // "Later" expires 5 s after this pass; cancelled during the sleep, it stays.
        f.services.under->settle();
        state.cancelSandboxReaper();
        f.services.under->settle();
        QVERIFY(state.sandboxReaperTask()->isDone());
        // An hour after cancelling, no pass has run, so Later stays even though it has expired.
        f.reaperClock.advance(std::chrono::seconds(3600));
        f.services.under->settle();
        QCOMPARE(f.services.service->vms().size(), 1);
    }
};

HALVANE_TEST_MAIN(TestLaunchAssembly)
#include "tst_launchassembly.moc"
