#include "core/files/FileIO.h"
#include "core/logging/Logger.h"
#include "engine/VMBundle.h"
#include "engine/VMEngineProtocol.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/guest/GuestAgentServiceProtocol.h"
#include "services/guest/GuestCommandService.h"
#include "services/guest/GuestIdentityReset.h"
#include "services/guest/GuestKeyStore.h"
#include "services/lifecycle/VMInstallationWatchers.h"
#include "services/lifecycle/VMRecordStore.h"
#include "services/provisioning/LinuxCloudSetupStoring.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"
#include "support/SSHDServer.h"
#include "support/DiskTools.h"
#include "support/FakeGuestCommandRunner.h"
#include "support/TestSupport.h"
#include "support/VZEngineTestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

using namespace halvane;
using Role = VMRunSession::Role;

namespace {

// Bytes per MiB, used for the 40 MiB disk image and the record's disk size.
constexpr qint64 InstallationWatchersMiB = 1024 * 1024;

// An engine that knows VMs only by the statuses a test gives them.
class StatusEngine final : public VMEngineProtocol
{
public:
    // The engine status per VM ID. An ID missing here has no status at all, and tests change
    // entries to steer the watchers.
    QHash<QUuid, VMStatus> statuses;

    Task<void> launch(QUuid, VMBundle, VMAttachments) override { co_return; }
    Task<void> stop(QUuid, bool) override { co_return; }
    Task<void> requestShutdown(QUuid) override { co_return; }
    Task<void> pause(QUuid) override { co_return; }
    Task<void> resume(QUuid) override { co_return; }
    Task<void> saveState(QUuid, QString) override { co_return; }
    bool canSaveStateNow(VMOSType) override { return true; }
    bool isRunningWithCloudInitSeed(const QUuid &) override { return false; }
    bool isRunningWithInstallerImage(const QUuid &) override { return false; }
    std::optional<VMStatus> status(const QUuid &id) override
    {
        return statuses.contains(id) ? std::optional(statuses.value(id)) : std::nullopt;
    }
    std::optional<AsyncStream<VMStatus>> statusUpdates(const QUuid &) override { return std::nullopt; }
    std::optional<VMStopReason> stopReason(const QUuid &) override { return std::nullopt; }
    std::optional<QString> macAddress(const QUuid &) override { return std::nullopt; }
    Task<std::unique_ptr<GuestAgentChannel>> connectToGuestAgent(QUuid) override
    {
        throw HalvaneError::guestAgentUnavailable(QStringLiteral("no agent"));
        co_return nullptr;
    }
    std::optional<QString> agentReportedAddress(const QUuid &) override { return std::nullopt; }
    Task<void> refreshAgentReportedAddress(QUuid) override { co_return; }
    std::optional<GuestDisplayHandle> displayHandle(const QUuid &) override { return std::nullopt; }
    QList<QUuid> runningVMIDs() override { return {}; }
    bool hasRunningVMs() override { return false; }
    Task<void> shutdownAll(double) override { co_return; }
};

// A guest agent whose pings fail until `answers` is set, and whose commands succeed.
class InstallationWatchersScriptedAgent final : public GuestAgentServiceProtocol
{
public:
    bool answers = false;
    QStringList pinged;                           // VM names
    QList<std::pair<QString, QString>> commands; // VM name, first line
    // Every exec reports this exit code. Its stdout always carries
    // GuestIdentityReset::successSentinel, so the tests vary success through this code alone.
    qint32 execExitCode = 0;

    Task<GuestAgentInfo> ping(std::shared_ptr<VMRecord> vm) override
    {
        // A ping is recorded before it can fail, so pinged counts attempts, not answers.
        pinged << vm->name();
        if (!answers)
            throw HalvaneError::guestAgentUnavailable(QStringLiteral("not yet"));
        co_return GuestAgentInfo{1, QStringLiteral("linux"), QString(), std::nullopt, std::nullopt};
    }
    Task<GuestCommandResult> exec(QString command, std::shared_ptr<VMRecord> vm, std::optional<QString>,
                                  double) override
    {
        // Keeps only the first line of the command, which is enough to tell the reset script from
        // the address refresh.
        commands.append({vm->name(), command.section(u'\n', 0, 0)});
        GuestCommandResult result;
        result.exitCode = execExitCode;
        result.stdout = GuestIdentityReset::successSentinel.toUtf8();
        co_return result;
    }
    Task<QByteArray> screenshot(std::shared_ptr<VMRecord>, std::optional<QString>) override
    {
        co_return QByteArray();
    }
};

// Records which VM IDs had their cloud setup discarded. save does nothing, and load never finds a
// pending setup.
class RecordingCloudStore final : public LinuxCloudSetupStoring
{
public:
    QList<QUuid> discarded;
    void save(const LinuxCloudSetupDraft &, const QUuid &, const VMBundle &) override {}
    std::optional<PendingLinuxCloudSetup> load(const QUuid &, const VMBundle &) override { return std::nullopt; }
    void discard(const QUuid &vmID, const VMBundle &) override { discarded << vmID; }
};

// A raw disk with a GPT, an EFI system partition and, when `installed`, "EFI/debian" on it.
QString makeDisk(const QString &path, bool installed)
{
    // Returns an empty string on success, or the text of the first problem, so callers compare the
    // result with QString(). Each later step runs only while problem is still empty.
    QFile image(path);
    if (!image.open(QIODevice::WriteOnly | QIODevice::Truncate) || !image.resize(40 * InstallationWatchersMiB))
        return QStringLiteral("cannot create ") + path;
    image.close();
    // Creates one GPT partition starting at sector 2048 and 73728 sectors long; at 512 bytes a
    // sector that is 36 MiB.
    QString problem = test::runDiskTool(QStringLiteral("sfdisk"), {QStringLiteral("-q"), path},
                                        "label: gpt\nunit: sectors\nstart=2048, size=73728, type=U\n");
    if (problem.isEmpty())
        problem = test::runDiskTool(QStringLiteral("mkfs.fat"),
                                    {QStringLiteral("-F"), QStringLiteral("32"), QStringLiteral("-S"),
                                     QStringLiteral("512"), QStringLiteral("-s"), QStringLiteral("1"),
                                     QStringLiteral("--offset"), QStringLiteral("2048"), path,
                                     QStringLiteral("36864")});
    // mtools addresses the partition by byte offset: 2048 × 512 = 1048576.
    const QString volume = path + QStringLiteral("@@1048576");
    if (problem.isEmpty() && installed)
        problem = test::runDiskTool(QStringLiteral("mmd"), {QStringLiteral("-i"), volume, QStringLiteral("::EFI")});
    if (problem.isEmpty() && installed)
        problem = test::runDiskTool(QStringLiteral("mmd"),
                                    {QStringLiteral("-i"), volume, QStringLiteral("::EFI/debian")});
    return problem;
}

// Body of the Windows-finished callback; it appends the finished VM to the list the test checks.
Task<void> noteFinished(QList<std::shared_ptr<VMRecord>> *finished, std::shared_ptr<VMRecord> vm)
{
    finished->append(std::move(vm));
    co_return;
}

// The poll intervals the tests expect: 20 s for Windows setup and Linux installation, 10 s for
// cloud setup, and 3 s for the rest, used here by the identity reset watcher.
Milliseconds intervalOf(Role role)
{
    switch (role) {
    case Role::windowsSetup:
    case Role::linuxInstallation:
        return std::chrono::seconds(20);
    case Role::cloudSetup:
        return std::chrono::seconds(10);
    default:
        return std::chrono::seconds(3);
    }
}

} // namespace

class TestInstallationWatchers : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
    // Fake time for the watchers. Tests move it, and read pendingTimerCount to see whether a
    // watcher is sleeping.
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<ModelContainer> m_container;
    std::unique_ptr<VMRecordStore> m_store;
    std::unique_ptr<StatusEngine> m_engine;
    // Shared with the watchers; its calls list counts Windows setup probes.
    std::shared_ptr<test::FakeGuestCommandRunner> m_commands;
    std::unique_ptr<RecordingCloudStore> m_cloud;
    std::shared_ptr<InstallationWatchersScriptedAgent> m_agent;
    std::unique_ptr<VMInstallationWatchers> m_watchers;
    QList<std::shared_ptr<VMRecord>> m_finishedWindows;
    // One counter for both the store file names in init and the VM names in addVM, so no number
    // repeats within a run.
    int m_count = 0;

    // One real sshd on 127.0.0.1 for the whole run, playing a Windows guest's OpenSSH Server:
    // every command goes to a small stand-in for cmd.exe.
    test::SSHDServer m_sshd;
    // The port sshd listens on, given to the Windows VM in windowsSetupOverRealSSH.
    int m_sshPort = 0;
    QString m_guestRoot;

    QString path(const QString &name) const { return m_folder.filePath(name); }

    bool startSSHD()
    {
        // The fake guest's C: drive lives under m_guestRoot, so C:\ProgramData\Halvane maps to
        // m_guestRoot/C/ProgramData/Halvane.
        m_guestRoot = path(QStringLiteral("windows"));
        QDir().mkpath(m_guestRoot + QStringLiteral("/C/ProgramData/Halvane"));
        const QString cmd = path(QStringLiteral("cmd"));
        files::writeInPlace(cmd, ("#!/bin/sh\n"
                                  "root='" + m_guestRoot + "'\n"
                                  "printf '%s\\n' \"$SSH_ORIGINAL_COMMAND\" >> \"$root/commands\"\n"
                                  "case \"$SSH_ORIGINAL_COMMAND\" in\n"
                                  "chcp) printf 'Active code page: 65001\\r\\n'; exit 0 ;;\n"
                                  "'if exist \"C:\\ProgramData\\Halvane\\setup-complete.txt\" (echo HALVANE_SETUP_DONE)')\n"
                                  "  [ -f \"$root/C/ProgramData/Halvane/setup-complete.txt\" ] && printf 'HALVANE_SETUP_DONE\\r\\n'\n"
                                  "  exit $(cat \"$root/status\" 2>/dev/null || echo 0) ;;\n"
                                  "esac\n"
                                  "echo 'is not recognized as an internal or external command' >&2\nexit 9009\n").toUtf8());
        // Made owner-executable so sshd can run it as the forced command.
        QFile::setPermissions(cmd, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Creates a host key without a passphrase; if ssh-keygen fails, startSSHD fails.
        if (!test::runDiskTool(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"),
                                                              QStringLiteral("ed25519"), QStringLiteral("-N"), QString(),
                                                              QStringLiteral("-f"), path(QStringLiteral("host"))})
                 .isEmpty())
            return false;
        // Starts empty; windowsSetupOverRealSSH appends each test VM's public key.
        files::writeInPlace(path(QStringLiteral("authorized_keys")), {});
        const bool started = m_sshd.start(m_folder.path(), path(QStringLiteral("host")),
                                          path(QStringLiteral("authorized_keys")),
                                          "ForceCommand " + cmd.toUtf8() + "\n");
        m_sshPort = m_sshd.port();
        return started;
    }

    QStringList guestCommands() const
    {
        QFile file(m_guestRoot + QStringLiteral("/commands"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    // Creates a bundle and a record named vmN, saves the record and sets the engine's status to
    // engineStatus. The record itself always says running. sshPort, when given, turns on Windows
    // SSH on that port.
    std::shared_ptr<VMRecord> addVM(VMOSType os, VMStatus engineStatus, bool guestAgent = false,
                                    std::optional<int> sshPort = std::nullopt)
    {
        const QString name = QStringLiteral("vm%1").arg(++m_count);
        HalvaneVMConfig config = test::engineLinuxConfig();
        config.os = os;
        config.linuxGuestAgent = guestAgent;
        if (sshPort)
            config.windowsSSH = WindowsSSHConfig{true, *sshPort};
        test::makeEngineBundle(path(name), config);
        auto record = std::make_shared<VMRecord>(QUuid::createUuid(), name, os, std::nullopt, BackendMode::native,
                                                 path(name), 40 * InstallationWatchersMiB, 2048, 2, VMStatus::running, std::nullopt,
                                                 QList<SharedFolder>{}, std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt);
        record->setSshUsername(QStringLiteral("root"));
        m_container->mainContext().insert(record);
        m_container->mainContext().save();
        m_engine->statuses.insert(record->id(), engineStatus);
        return record;
    }

    // Starts the watcher for the role, then drains events so its first step has run before the
    // test looks. Roles not listed start nothing.
    void startWatcher(Role role, const std::shared_ptr<VMRecord> &vm, const std::shared_ptr<VMRunSession> &session)
    {
        switch (role) {
        case Role::windowsSetup:
            m_watchers->watchWindowsSetupCompletion(vm, session);
            break;
        case Role::cloudSetup:
            m_watchers->watchCloudSetupCompletion(vm, session);
            break;
        case Role::linuxInstallation:
            m_watchers->watchLinuxInstallation(vm, session);
            break;
        case Role::guestIdentityReset:
            m_watchers->watchGuestIdentityReset(vm, session);
            break;
        default:
            break;
        }
        test::drainEvents();
    }

    // Advances the clock and waits until the watcher sleeps again or has ended.
    void advance(Milliseconds duration, const std::shared_ptr<VMRunSession> &session, Role role)
    {
        m_clock->advance(duration);
        QVERIFY(QTest::qWaitFor([&] {
            test::drainEvents();
            // The wait allows up to 20 s of real time, since a probe may finish asynchronously
            // before the watcher sleeps again.
            return m_clock->pendingTimerCount() > 0 || !session->hasWatcher(role);
        }, 20'000));
        test::drainEvents();
    }

    // How often the watcher of `role` probed its guest so far.
    int probes(Role role) const
    {
        switch (role) {
        case Role::windowsSetup:
            return int(m_commands->calls.size());
        case Role::cloudSetup:
            return int(m_agent->pinged.size());
        default:
            return -1;
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        // sshd is started once, and every test in the run shares it.
        QVERIFY(startSSHD());
    }

    void cleanupTestCase() { m_sshd.stop(); }

    // Each test gets fresh fakes and its own store file, numbered by the same counter as the VMs
    // added afterwards.
    void init()
    {
        m_clock = std::make_unique<ManualClock>();
        m_container = ModelContainer::open(path(QStringLiteral("store-%1.store").arg(++m_count)));
        m_store = std::make_unique<VMRecordStore>(&m_container->mainContext());
        m_engine = std::make_unique<StatusEngine>();
        m_commands = std::make_shared<test::FakeGuestCommandRunner>();
        m_cloud = std::make_unique<RecordingCloudStore>();
        m_agent = std::make_shared<InstallationWatchersScriptedAgent>();
        m_watchers = std::make_unique<VMInstallationWatchers>(*m_engine, *m_store, m_commands, *m_cloud, m_agent,
                                                              Logger(QStringLiteral("VMService")), *m_clock);
        m_finishedWindows.clear();
        m_watchers->setOnWindowsSetupFinished(
            [this](std::shared_ptr<VMRecord> vm) { return noteFinished(&m_finishedWindows, std::move(vm)); });
    }

    void cleanup()
    {
        // The watchers are destroyed first, and their remaining work is drained, before the store
        // and container they were constructed over go away.
        m_watchers.reset();
        test::drainEvents();
        m_store.reset();
        m_container.reset();
    }

    // --- Polling --------------------------------------------------------------------------------

    void firstProbeOneIntervalAfterStart_data()
    {
        QTest::addColumn<Role>("role");
        QTest::newRow("windows setup") << Role::windowsSetup;
        QTest::newRow("cloud setup") << Role::cloudSetup;
    }

    // Both watchers wait a full interval before the first probe. There is no probe at interval − 1
    // ms, one at the interval, and a second one interval later, with the watcher still running.
    void firstProbeOneIntervalAfterStart()
    {
        QFETCH(Role, role);
        auto vm = addVM(role == Role::windowsSetup ? VMOSType::windows : VMOSType::linux, VMStatus::running, true,
                        47123);
        auto session = std::make_shared<VMRunSession>(vm->id());
        startWatcher(role, vm, session);
        QCOMPARE(probes(role), 0);
        advance(intervalOf(role) - Milliseconds(1), session, role);
        QCOMPARE(probes(role), 0);
        advance(Milliseconds(1), session, role);
        QCOMPARE(probes(role), 1);
        advance(intervalOf(role), session, role);
        QCOMPARE(probes(role), 2);
        QVERIFY(session->hasWatcher(role));
        if (role == Role::windowsSetup) {
            const auto &call = m_commands->calls[0];
            // The Windows probe goes to the local forwarded port with no explicit user name and a
            // 20 s timeout, and runs the fixed cmd.exe check for the completion file.
            QCOMPARE(call.endpoint, (GuestSSHEndpoint{QStringLiteral("127.0.0.1"), 47123}));
            QCOMPARE(call.username, std::nullopt);
            QCOMPARE(call.timeoutSeconds, 20.0);
            QCOMPARE(call.command, QStringLiteral("if exist \"C:\\ProgramData\\Halvane\\setup-complete.txt\" (echo "
                                                  "HALVANE_SETUP_DONE)"));
        }
        session->close();
    }

    // Builds one row per role and engine status. The Windows and cloud watchers go on while
    // starting or running, and the Linux installation watcher while running or paused; all stop on
    // stopped or error.
    void statusTolerance_data()
    {
        QTest::addColumn<Role>("role");
        QTest::addColumn<VMStatus>("status");
        QTest::addColumn<bool>("continues");
        static const struct
        {
            Role role;
            const char *name;
            bool starting, running, paused, stopped, error;
        } cases[] = {
            {Role::windowsSetup, "windows", true, true, false, false, false},
            {Role::cloudSetup, "cloud", true, true, false, false, false},
            {Role::linuxInstallation, "linux install", false, true, true, false, false},
        };
        for (const auto &c : cases) {
            const std::pair<VMStatus, bool> rows[] = {{VMStatus::starting, c.starting}, {VMStatus::running, c.running},
                                                      {VMStatus::paused, c.paused},     {VMStatus::stopped, c.stopped},
                                                      {VMStatus::error, c.error}};
            for (const auto &[status, continues] : rows)
                QTest::addRow("%s, %s", c.name, qPrintable(rawValue(status))) << c.role << status << continues;
        }
    }

    void statusTolerance()
    {
        QFETCH(Role, role);
        QFETCH(VMStatus, status);
        QFETCH(bool, continues);
        auto vm = addVM(role == Role::windowsSetup ? VMOSType::windows : VMOSType::linux, status, true, 47123);
        // A disk without EFI/debian, so the Linux watcher never finds a system and only the status
        // can end it.
        QCOMPARE(makeDisk(VMBundle(vm->vmPath()).filePath(VMBundle::rawDiskFileName), false), QString());
        auto session = std::make_shared<VMRunSession>(vm->id());
        startWatcher(role, vm, session);
        m_clock->advance(intervalOf(role));
        // A watcher that goes on sleeps again; one that stops leaves no timer behind.
        (void)QTest::qWaitFor([&] {
            test::drainEvents();
            return m_clock->pendingTimerCount() > 0 || !session->hasWatcher(role);
        }, continues ? 20'000 : 1'000);
        test::drainEvents();
        // One pending timer means the watcher sleeps again; none means it ended.
        QCOMPARE(m_clock->pendingTimerCount(), continues ? 1 : 0);
        // The Linux installation watcher alone removes its entry when the status ends it.
        if (role == Role::linuxInstallation)
            QCOMPARE(session->hasWatcher(role), continues);
        else
            QCOMPARE(probes(role), continues ? 1 : 0);
        session->close();
    }

    // Without a forwarded SSH port, the Windows watcher keeps waiting across three 20 s intervals
    // but never runs a command.
    void windowsWithoutForwardedPortRunsNothing()
    {
        auto vm = addVM(VMOSType::windows, VMStatus::starting);
        auto session = std::make_shared<VMRunSession>(vm->id());
        startWatcher(Role::windowsSetup, vm, session);
        for (int i = 0; i < 3; ++i)
            advance(std::chrono::seconds(20), session, Role::windowsSetup);
        QVERIFY(session->hasWatcher(Role::windowsSetup));
        QVERIFY(m_commands->calls.isEmpty());
        session->close();
    }

    // The unattended Windows setup against a real sshd: the completion file, exit statuses.
    void windowsSetupOverRealSSH_data()
    {
        QTest::addColumn<bool>("fileWritten");
        QTest::addColumn<int>("exitStatus");
        QTest::addColumn<bool>("finished");
        QTest::newRow("not yet") << false << 0 << false;
        QTest::newRow("finished") << true << 0 << true;
        QTest::newRow("done text with exit 1") << true << 1 << false;
    }

    void windowsSetupOverRealSSH()
    {
        QFETCH(bool, fileWritten);
        QFETCH(int, exitStatus);
        QFETCH(bool, finished);
        ManualClock sshClock;
        // Rebuilt over a real GuestCommandService so the check travels through ssh to the sshd.
        // That service has its own clock, separate from the watchers' clock, and the new watchers
        // need the finished callback set again.
        m_watchers = std::make_unique<VMInstallationWatchers>(
            *m_engine, *m_store, std::make_shared<GuestCommandService>(GuestCommandService::Programs{}, &sshClock),
            *m_cloud, m_agent, Logger(QStringLiteral("VMService")), *m_clock);
        m_watchers->setOnWindowsSetupFinished(
            [this](std::shared_ptr<VMRecord> vm) { return noteFinished(&m_finishedWindows, std::move(vm)); });
        auto vm = addVM(VMOSType::windows, VMStatus::running, false, m_sshPort);
        // Windows guests log in with their own key.
        const auto pair = test::runTask(GuestKeyStore::keyPair(vm->id()));
        QFile keys(path(QStringLiteral("authorized_keys")));
        QVERIFY(keys.open(QIODevice::Append));
        keys.write(pair.publicKey.toUtf8() + '\n');
        keys.close();
        const QString done = m_guestRoot + QStringLiteral("/C/ProgramData/Halvane/setup-complete.txt");
        // The sshd and its files are shared across rows, so the completion file and command log
        // from earlier rows are cleared first.
        QFile::remove(done);
        QFile::remove(m_guestRoot + QStringLiteral("/commands"));
        if (fileWritten)
            files::writeInPlace(done, "done");
        files::writeInPlace(m_guestRoot + QStringLiteral("/status"), QByteArray::number(exitStatus));

        auto session = std::make_shared<VMRunSession>(vm->id());
        LogCapture log;
        startWatcher(Role::windowsSetup, vm, session);
        advance(std::chrono::seconds(20) - Milliseconds(1), session, Role::windowsSetup);
        // Nothing reaches the guest before the 20 s interval has passed.
        QVERIFY(guestCommands().isEmpty());
        advance(Milliseconds(1), session, Role::windowsSetup);
        // Real SSH takes real time, so this waits until the callback ran or at least two commands
        // reached the guest.
        QVERIFY(QTest::qWaitFor([&] { return !m_finishedWindows.isEmpty() || guestCommands().size() >= 2; }, 20'000));
        test::drainEvents();
        QVERIFY(guestCommands().contains(VMInstallationWatchers::WindowsSetupCommand));
        // A finished setup ends the watcher, calls the callback once and logs the completion line;
        // in the other rows the watcher keeps polling.
        QCOMPARE(session->hasWatcher(Role::windowsSetup), !finished);
        QCOMPARE(m_finishedWindows.size(), finished ? 1 : 0);
        QCOMPARE(log.contains(QStringLiteral("Unattended Windows setup finished in %1; completing the install")
                                  .arg(vm->name()),
                              QStringLiteral("VMService")),
                 finished);
        session->close();
    }

    // The first ping fails and nothing is discarded. Once the agent answers, the next ping 10 s
    // later discards the stored cloud setup for this VM, ends the watcher and logs.
    void cloudSetupFinishesOnTheFirstAnswer()
    {
        auto vm = addVM(VMOSType::linux, VMStatus::running, true);
        auto session = std::make_shared<VMRunSession>(vm->id());
        LogCapture log;
        startWatcher(Role::cloudSetup, vm, session);
        advance(std::chrono::seconds(10), session, Role::cloudSetup);
        QVERIFY(m_cloud->discarded.isEmpty());
        m_agent->answers = true;
        advance(std::chrono::seconds(10), session, Role::cloudSetup);
        QCOMPARE(m_cloud->discarded, QList<QUuid>{vm->id()});
        QVERIFY(!session->hasWatcher(Role::cloudSetup));
        QVERIFY(log.contains(QStringLiteral("First-time setup finished in %1; the setup disk will not be attached again")
                                 .arg(vm->name()),
                             QStringLiteral("VMService")));
        session->close();
    }

    // Starting a watcher for a role that already runs on the session replaces the old one.
    void newWatcherOfTheSameRoleCancelsTheOld()
    {
        auto vm = addVM(VMOSType::linux, VMStatus::running, true);
        auto session = std::make_shared<VMRunSession>(vm->id());
        startWatcher(Role::cloudSetup, vm, session);
        advance(std::chrono::seconds(5), session, Role::cloudSetup);
        startWatcher(Role::cloudSetup, vm, session);
        // The first one would have probed now; only the second probes, 10 s after its start.
        advance(std::chrono::seconds(5), session, Role::cloudSetup);
        QCOMPARE(m_agent->pinged.size(), 0);
        advance(std::chrono::seconds(5), session, Role::cloudSetup);
        QCOMPARE(m_agent->pinged.size(), 1);
        // Only the replacement's timer is left.
        QCOMPARE(m_clock->pendingTimerCount(), 1);
        session->close();
    }

    // --- Linux installation ---------------------------------------------------------------------

    void linuxInstallationFound_data()
    {
        // pendingInstaller says whether the record had an installer path. deleted removes the
        // record before the installed system is found. written says whether the path is cleared
        // and the log line appears.
        QTest::addColumn<bool>("pendingInstaller");
        QTest::addColumn<bool>("deleted");
        QTest::addColumn<bool>("written");
        QTest::newRow("installer pending") << true << false << true;
        QTest::newRow("no installer pending") << false << false << false;
        QTest::newRow("record deleted") << true << true << false;
    }

    void linuxInstallationFound()
    {
        QFETCH(bool, pendingInstaller);
        QFETCH(bool, deleted);
        QFETCH(bool, written);
        // Paused is a status the Linux installation watcher keeps polling through.
        auto vm = addVM(VMOSType::linux, VMStatus::paused);
        const QString installer = path(QStringLiteral("installer.iso"));
        files::writeInPlace(installer, "iso");
        if (pendingInstaller)
            vm->setPendingInstallerImagePath(installer);
        m_container->mainContext().save();
        const QString disk = VMBundle(vm->vmPath()).filePath(VMBundle::rawDiskFileName);
        QCOMPARE(makeDisk(disk, false), QString());
        auto session = std::make_shared<VMRunSession>(vm->id());
        LogCapture log;
        startWatcher(Role::linuxInstallation, vm, session);
        advance(std::chrono::seconds(20), session, Role::linuxInstallation);
        QVERIFY(session->hasWatcher(Role::linuxInstallation)); // paused: still polling
        // Adds EFI/debian, which the next probe takes as an installed system and ends on.
        QCOMPARE(makeDisk(disk, true), QString());
        if (deleted) {
            m_container->mainContext().remove(vm);
            m_container->mainContext().save();
        }
        // The clock moves directly instead of through advance, because the watcher ends instead of
        // sleeping again.
        m_clock->advance(std::chrono::seconds(20));
        QVERIFY(QTest::qWaitFor([&] { return !session->hasWatcher(Role::linuxInstallation); }, 20'000));
        // The path is cleared only when one was pending and the record still exists. hasChanges
        // being false shows that any change was saved.
        QCOMPARE(vm->pendingInstallerImagePath().has_value(), pendingInstaller && !written);
        QVERIFY(!m_container->mainContext().hasChanges());
        QCOMPARE(log.contains(QStringLiteral("Found an installed system on %1 while it runs; the installer image will "
                                             "not be attached again")
                                  .arg(vm->name()),
                              QStringLiteral("VMService")),
                 written);
        if (written) {
            // Saved: a fresh context over the same store reads the change.
            ModelContainer::open(path(QStringLiteral("store-%1.store").arg(m_count - 1)));
        }
        session->close();
    }

    // --- Identity reset -------------------------------------------------------------------------

    void identityResetAsksTheOtherGuests_data()
    {
        // exitCode is what every exec reports. refreshed says whether the neighbour is then asked
        // to refresh and the pending mark cleared.
        QTest::addColumn<qint32>("exitCode");
        QTest::addColumn<bool>("refreshed");
        QTest::newRow("reset succeeds") << qint32(0) << true;
        QTest::newRow("reset fails") << qint32(12) << false;
    }

    void identityResetAsksTheOtherGuests()
    {
        QFETCH(qint32, exitCode);
        QFETCH(bool, refreshed);
        // Only neighbour qualifies as another running Linux guest with an agent: the others lack
        // the agent, are paused, run Windows or have an unreadable config. The copy itself is left
        // out of the list.
        auto copy = addVM(VMOSType::linux, VMStatus::running, true);
        GuestIdentityReset::markPending(VMBundle(copy->vmPath()), VMOSType::linux);
        auto neighbour = addVM(VMOSType::linux, VMStatus::running, true);
        addVM(VMOSType::linux, VMStatus::running, false);   // no agent
        addVM(VMOSType::linux, VMStatus::paused, true);     // not running
        addVM(VMOSType::windows, VMStatus::running, true);  // not Linux
        auto unreadable = addVM(VMOSType::linux, VMStatus::running, true);
        files::writeInPlace(VMBundle(unreadable->vmPath()).filePath(VMBundle::configFileName), "{");
        QCOMPARE(m_watchers->runningLinuxGuestsWithAgent(copy->id()),
                 QList<std::shared_ptr<VMRecord>>{neighbour});

        m_agent->answers = true;
        m_agent->execExitCode = exitCode;
        auto session = std::make_shared<VMRunSession>(copy->id());
        startWatcher(Role::guestIdentityReset, copy, session);
        QVERIFY(QTest::qWaitFor([&] { return !session->hasWatcher(Role::guestIdentityReset); }, 10'000));
        QStringList asked;
        for (const auto &[name, firstLine] : m_agent->commands)
            asked << name + u':' + firstLine;
        // The copy runs the reset script first, whose first line is "set -u". Only after a
        // successful reset does the neighbour get the gateway refresh loop.
        QStringList expected{copy->name() + QStringLiteral(":set -u")};
        if (refreshed)
            expected << neighbour->name() + QStringLiteral(":for gw in $(ip -4 route show default 2>/dev/null | awk "
                                                           "'{print $3}'); do");
        QCOMPARE(asked, expected);
        // A failed reset leaves the pending mark in place.
        QCOMPARE(GuestIdentityReset::pendingToken(VMBundle(copy->vmPath())).has_value(), !refreshed);
        session->close();
    }

    void identityResetStopsWithTheVM()
    {
        auto copy = addVM(VMOSType::linux, VMStatus::starting, true);
        GuestIdentityReset::markPending(VMBundle(copy->vmPath()), VMOSType::linux);
        auto session = std::make_shared<VMRunSession>(copy->id());
        startWatcher(Role::guestIdentityReset, copy, session);
        // One ping at the start plus one for each of three 3 s steps gives 4.
        for (int i = 0; i < 3; ++i)
            advance(std::chrono::seconds(3), session, Role::guestIdentityReset);
        QCOMPARE(m_agent->pinged.size(), 4); // at once, then every 3 s
        m_engine->statuses.insert(copy->id(), VMStatus::stopped);
        // Once the engine reports stopped, the next wake ends the watcher without pinging. It runs
        // no command and leaves the pending mark.
        advance(std::chrono::seconds(3), session, Role::guestIdentityReset);
        QVERIFY(!session->hasWatcher(Role::guestIdentityReset));
        QCOMPARE(m_agent->pinged.size(), 4);
        QVERIFY(m_agent->commands.isEmpty());
        QVERIFY(GuestIdentityReset::pendingToken(VMBundle(copy->vmPath())));
    }
};

HALVANE_TEST_MAIN(TestInstallationWatchers)
#include "tst_installationwatchers.moc"
