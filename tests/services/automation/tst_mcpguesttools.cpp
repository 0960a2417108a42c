/*
 * Exercises the guest tools of the MCP request handler: shell commands, file transfers,
 * screenshots, background tasks, waiting for a VM, and keyboard and mouse input. Most slots use
 * GuestToolsFixture, where fakes replace the VM service, guest agent, SSH runner and input
 * service, and a manual clock moves only when a helper advances it. AgentRoadFixture instead wires
 * the real lifecycle service and guest agent service to a simulated engine, so suspend, resume and
 * an agent port that never answers behave as they do in use. Some slots use a real sshd set up
 * once in initTestCase, or a real emulator or X server, and skip when those programs are missing.
 */
#include "core/async/Clock.h"
#include "core/files/FileIO.h"
#include "core/json/JsonParser.h"
#include "core/settings/UserDefaults.h"
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "models/HalvaneVMConfig.h"
#include "models/VMRecord.h"
#include "services/automation/AgentActivityLog.h"
#include "services/automation/MCPRequestHandler.h"
#include "services/automation/MCPToolError.h"
#include "services/guest/GuestAgentService.h"
#include "services/guest/GuestChannelRouter.h"
#include "services/guest/GuestCommandService.h"
#include "services/guest/GuestHostKeyChangedError.h"
#include "services/guest/GuestInputService.h"
#include "services/guest/GuestTaskManager.h"
#include "services/lifecycle/VMRunSession.h"
#include "services/lifecycle/VMStartProgress.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "support/AutomationServiceFakes.h"
#include "support/UnavailableQEMUEngine.h"
#include "engine/qemu/vnc/HostFramebufferCapture.h"
#include "support/DiskTools.h"
#include "support/EngineDecorator.h"
#include "support/FakeGuestCommandRunner.h"
#include "support/GuestAgentPeers.h"
#include "support/QemuPeers.h"
#include "support/SSHDServer.h"
#include "support/TestSupport.h"
#include "support/VMServiceFixture.h"
#include "support/XServer.h"

#include <QDeadlineTimer>
#include <QThreadPool>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <deque>
#include <variant>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace halvane;

namespace {

// The result a fake agent or runner hands back for one command: an exit code, stdout as raw bytes
// and stderr as text.
GuestCommandResult guestToolsResult(qint32 exitCode, const QByteArray &stdout = {}, const QString &stderrText = {})
{
    GuestCommandResult result;
    result.exitCode = exitCode;
    result.stdout = stdout;
    result.stderrText = stderrText;
    return result;
}

// Plays nothing; notes each plan and reports a 1920 by 1080 screen.
class GuestToolsInputRecorder final : public GuestInputServicing
{
public:
    // Nothing reaches a screen. Each plan is kept, and the screen always reads 1920 by 1080, so
    // every successful input call reports that size.
    Task<GuestScreenSize> perform(QList<GuestInputAction> plan, std::shared_ptr<VMRecord>) override
    {
        plans.append(plan);
        co_return GuestScreenSize{1920, 1080};
    }
    // One list per perform call, in call order; a call the handler refuses adds none.
    QList<QList<GuestInputAction>> plans;
};

// Members are built in declaration order: dir before the defaults file inside it, agent and runner
// before the router that holds references to them, and clock before the task manager. The log has
// no path, so activity stays in memory.
struct GuestToolsFixture
{
    // `ssh` runs what goes over SSH; the fake runner when none is given.
    explicit GuestToolsFixture(GuestCommandServiceProtocol *ssh = nullptr)
        : defaults(dir.filePath(QStringLiteral("defaults.json"))),
          settings(defaults),
          container(PersistenceStore::makeModelContainer(dir.path())),
          log(std::nullopt),
          router(agent, ssh ? *ssh : static_cast<GuestCommandServiceProtocol &>(runner)),
          tasks(&clock)
    {
        // Built last, once every dependency it points at exists.
        handler = makeHandler();
    }

    // Router, task manager and input service are set after the aggregate, as named fields. A
    // handler made here shares the fixture's task manager, so its task ids survive a handler
    // reset. One built without it, as in followsBackgroundTasks, answers the same id as unknown.
    std::unique_ptr<MCPRequestHandler> makeHandler()
    {
        MCPRequestHandler::Dependencies dependencies{
            &vms, &snapshots, &container->mainContext(), [] { return std::optional<QString>(QStringLiteral("t")); },
            nullptr, &settings, &log, &clock, QStringLiteral("9.9")};
        dependencies.guestChannelRouter = &router;
        dependencies.taskManager = &tasks;
        dependencies.inputService = &input;
        return std::make_unique<MCPRequestHandler>(dependencies);
    }

    // Each VM gets a fresh id and an existing bundle folder, and is listed as running unless a
    // status is given. The forward to port 2222 gives every VM an SSH endpoint on the host until a
    // slot removes it.
    std::shared_ptr<VMRecord> addVM(const QString &name, VMOSType os = VMOSType::linux,
                                    VMStatus status = VMStatus::running)
    {
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = name;
        fields.osType = os;
        fields.status = status;
        // SSH is set up, so that a request the agent cannot take goes there.
        fields.sshUsername = QStringLiteral("tester");
        fields.vmPath = dir.filePath(name + QStringLiteral(".bundle"));
        QDir().mkpath(fields.vmPath);
        auto vm = std::make_shared<VMRecord>(fields);
        vms.list.append(vm);
        vms.forwardedPorts.insert(vm->id(), 2222);
        return vm;
    }

    // Runs the call to its end within ninety seconds of real time without moving the manual clock.
    // A call that sleeps on that clock would never end here, so such calls go through
    // callWhileTimePasses.
    JsonObject call(const QString &tool, const QJsonObject &arguments)
    {
        auto task = handler->callTool(tool, jsonObject(arguments));
        return test::runTask(task, std::chrono::seconds(90));
    }
    // Runs a call and moves the manual clock on by half a second whenever the call sleeps on
    // it; `seconds` tells how far it had moved when the call ended. Time moves only while no
    // work runs on the pool's threads: on a loaded machine a step the call takes there must
    // not look to it as if its deadline had passed meanwhile.
    JsonObject callWhileTimePasses(const QString &tool, const QJsonObject &arguments, qint64 *seconds = nullptr)
    {
        // The span starts here, so seconds counts only the clock moves made for this call.
        const QDateTime start = clock.now();
        auto task = handler->callTool(tool, jsonObject(arguments));
        QDeadlineTimer limit(std::chrono::seconds(120));
        // Pool work that never ends (none is expected) must not stop time for good.
        QDeadlineTimer poolPatience(std::chrono::seconds(10));
        while (!task.isDone() && !limit.hasExpired()) {
            test::drainEvents();
            if (task.isDone())
                break;
            // While pool threads are busy, the clock stands still: the loop waits up to 20 ms for
            // them and then checks the task again.
            if (QThreadPool::globalInstance()->activeThreadCount() > 0 && !poolPatience.hasExpired()) {
                QThreadPool::globalInstance()->waitForDone(20);
                continue;
            }
            // Whenever the pool is idle or its patience has run out, ten more seconds of patience
            // begin.
            poolPatience.setRemainingTime(std::chrono::seconds(10));
            // Half-second steps mean a one-second sleep ends after two steps, so the call never
            // sees the clock jump far past what it waited for.
            if (clock.pendingTimerCount() > 0)
                clock.advance(std::chrono::milliseconds(500));
            else
                QTest::qWait(20); // a guest command runs for real
        }
        // secsTo counts whole seconds, so 2.5 seconds of moves are reported as 2.
        if (seconds)
            *seconds = start.secsTo(clock.now());
        return test::runTask(task);
    }
    // Goes through JSON text to turn a Qt object into the handler's own JsonObject. The text of a
    // QJsonObject always parses as an object, so the result is dereferenced directly.
    static JsonObject jsonObject(const QJsonObject &object)
    {
        return *parseJson(QJsonDocument(object).toJson()).object();
    }
    // Only a result whose isError is the boolean true counts as failed.
    static bool failed(const JsonObject &result) { return result.at(QStringLiteral("isError")).toBool() == true; }
    // The first text content of a result, or empty text when there is none.
    static QString text(const JsonObject &result) { return MCPRequestHandler::firstText(result).value_or(QString()); }
    // Text that is not a JSON object yields an empty object, which then fails the comparisons that
    // follow.
    static QJsonObject object(const JsonObject &result)
    {
        return QJsonDocument::fromJson(text(result).toUtf8()).object();
    }

    QTemporaryDir dir;
    UserDefaults defaults;
    SettingsService settings;
    std::unique_ptr<ModelContainer> container;
    test::AutomationVMServiceFake vms;
    test::AutomationSnapshotServiceFake snapshots;
    // Moves only when advanced, which lets slots count exactly how many seconds a call waited.
    ManualClock clock;
    AgentActivityLog log;
    test::AutomationGuestAgentFake agent;
    test::FakeGuestCommandRunner runner;
    GuestChannelRouter router;
    GuestTaskManager tasks;
    GuestToolsInputRecorder input;
    std::unique_ptr<MCPRequestHandler> handler;
};

// Runs the action and returns the message of any MCPToolError it throws; other exceptions pass
// through. When nothing is thrown, the marker text keeps a failed comparison readable.
QString guestToolsError(const std::function<void()> &action)
{
    try {
        action();
    } catch (const MCPToolError &error) {
        return error.message();
    }
    return QStringLiteral("(no error)");
}

// The text a task poll prints, one line each: the exit code (empty while running), 1 or 0 for
// alive, then stdout and stderr in Base64. guestToolsPoll("2", false, {}) gives
// "rc=2\nalive=0\nout=\nerr=\n".
QByteArray guestToolsPoll(const QString &rc, bool alive, const QByteArray &out, const QByteArray &err = {})
{
    return "rc=" + rc.toUtf8() + "\nalive=" + (alive ? "1" : "0") + "\nout=" + out.toBase64() + "\nerr="
           + err.toBase64() + "\n";
}

// The x positions of pointer actions in plan order; key and pause actions are skipped.
QList<int> guestToolsPointerXs(const QList<GuestInputAction> &plan)
{
    QList<int> xs;
    for (const GuestInputAction &action : plan)
        if (action.kind == GuestInputAction::Kind::pointer)
            xs.append(action.x);
    return xs;
}

// An engine that runs no VM and shows the test's display as every VM's screen.
class GuestToolsDisplayEngine final : public test::EngineDecorator
{
public:
    // Delegates everything but the display handle to the shared unavailable engine, so no VM runs.
    GuestToolsDisplayEngine() : EngineDecorator(UnavailableQEMUEngine::shared()) {}
    std::optional<GuestDisplayHandle> handle;
    // Every VM id gets the same handle, and none until a slot sets one.
    std::optional<GuestDisplayHandle> displayHandle(const QUuid &) override { return handle; }
};

// qemu-system-aarch64 held before its first instruction (-S), its screen on a VNC socket.
class GuestToolsQemuDisplay final : public test::ChildPeer
{
public:
    // True when the emulator process started. The caller still waits for the VNC socket to listen
    // before capturing.
    bool start(const QString &socketPath)
    {
        return startProcess(test::qemuSystemProgram(),
                            {"-M", "virt", "-cpu", "max", "-accel", "tcg", "-smp", "1", "-m", "64", "-S",
                             "-nodefaults", "-serial", "none", "-monitor", "none", "-device", "virtio-gpu-pci",
                             "-display", "none", "-vnc", "unix:" + socketPath});
    }
};

// Takes one PNG from the VNC socket and wraps it in the optional that the fake service's capture
// hook returns.
Task<std::optional<QByteArray>> guestToolsCapture(QString socketPath)
{
    QByteArray png = co_await HostFramebufferCapture::capturePNG(GuestDisplayChannel::vnc(socketPath), 10);
    co_return png;
}

// Sixteen bytes used as a framebuffer. takesScreenshots shows that its first eight alone are
// refused as not a PNG, while all sixteen pass the check.
const QByteArray guestToolsPNG = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452");

// The emulator's end of a guest agent port that nothing in the guest has opened: every
// connection is taken, and what is written to it stays there unread, as QEMU leaves it while
// the guest's side of the serial port is closed.
class UnopenedAgentPort
{
public:
    // The listener is non-blocking, so accepting and reading later never stall the test. The path
    // is copied with room left for the closing NUL. isListening is true only when socket, bind and
    // listen all succeeded.
    explicit UnopenedAgentPort(const QString &path) : m_path(path)
    {
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(path);
        std::memcpy(address.sun_path, native.constData(), std::min(size_t(native.size()), sizeof(address.sun_path) - 1));
        m_listening = m_listener >= 0 && ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
                      && ::listen(m_listener, 16) == 0;
    }
    // Accepted connections stay open until here, so the handler never sees its connection closed.
    // Removing the socket file frees the path.
    ~UnopenedAgentPort()
    {
        for (const int fd : m_connections)
            ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
        QFile::remove(m_path);
    }

    bool isListening() const { return m_listening; }

    // The "op" of each request that reached the port, read only now.
    QStringList requestOperations()
    {
        // Takes every waiting connection. On the non-blocking listener, the loop ends as soon as
        // none is left.
        for (int fd; (fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
            m_connections.append(fd);
        QStringList operations;
        for (const int fd : std::as_const(m_connections)) {
            QByteArray bytes;
            char chunk[4096];
            // Reads whatever each connection has sent so far; a non-blocking read ends the loop
            // once nothing more is queued.
            for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
                bytes.append(chunk, got);
            // A request frame is a four-byte big-endian length followed by that many bytes of
            // JSON. Only the first frame on each connection is read, and a connection that sent
            // less than the length prefix is skipped.
            if (bytes.size() < 4)
                continue;
            const quint32 length = qFromBigEndian<quint32>(bytes.constData());
            const QJsonObject head = QJsonDocument::fromJson(bytes.mid(4, length)).object();
            operations.append(head.value(QStringLiteral("op")).toString());
        }
        // Gives one operation per connection that sent a frame, so counting the list counts
        // connections. A second call rereads the same connections, whose earlier bytes are already
        // consumed.
        return operations;
    }

private:
    QString m_path;
    int m_listener = -1;
    bool m_listening = false;
    QList<int> m_connections;
};

// The handler over the real lifecycle core and the real guest agent road to a simulated Linux
// VM with its agent port on; SSH goes to a fake runner that notes whatever reaches it.
struct AgentRoadFixture
{
    // The VM service, agent service and task manager all run on the simulated engine's clock, so
    // moving simulated time moves them together. SSH goes to the fake runner, and no input service
    // is given.
    explicit AgentRoadFixture(test::EngineParameter engine = test::EngineParameter::virtualization)
        : vms(test::VMServiceFixture::Options{true, true, nullptr, engine}),
          agent(&vms.engine, &vms.under->clock()), router(agent, ssh), log(std::nullopt), tasks(&vms.under->clock())
    {
        MCPRequestHandler::Dependencies dependencies{
            vms.service.get(), &snapshots, &vms.context(), [] { return std::optional<QString>(QStringLiteral("t")); },
            nullptr, &vms.settings, &log, &vms.under->clock(), QStringLiteral("9.9")};
        dependencies.guestChannelRouter = &router;
        dependencies.taskManager = &tasks;
        handler = std::make_unique<MCPRequestHandler>(dependencies);
    }

    std::shared_ptr<VMRecord> runningVM(const QString &name)
    {
        // The config enables the guest agent before the start, so the agent port exists in this
        // run.
        auto vm = vms.addVM(name, VMOSType::linux, [](HalvaneVMConfig &config) { config.linuxGuestAgent = true; });
        // drive runs the start to its end; settle then lets the work it set off finish.
        vms.under->drive(vms.service->startVM(vm));
        vms.under->settle();
        return vm;
    }

    // Where the guest side of the VM's agent port listens in its current run.
    QString agentSocket(const QUuid &id) const
    {
        // dynamic_cast to a reference throws std::bad_cast when the engine under test is not the
        // virtualization one, so only fixtures on that engine can ask.
        return dynamic_cast<test::VZEngineUnderTest &>(*vms.under).guestAgentSocket(id);
    }

    // Runs a tool call while simulated time moves on.
    JsonObject call(const QString &tool, const QJsonObject &arguments)
    {
        auto task = handler->callTool(tool, GuestToolsFixture::jsonObject(arguments));
        // Simulated time moves until the call is done.
        vms.under->driveUntil([&] { return task.isDone(); });
        return test::runTask(task);
    }

    // Runs a tool call while simulated time moves on by `budget` at most (ten times as fast as
    // real time, so that work on other threads keeps up), then only real time passes: a call
    // that needs more simulated time never ends. None then.
    std::optional<JsonObject> callWithin(const QString &tool, const QJsonObject &arguments, Milliseconds budget)
    {
        // Each round adds 100 ms of simulated time and waits 10 ms of real time. With a budget of
        // the presence timeout plus one second, a call that needs only the presence check ends
        // inside the budget.
        const QDateTime start = vms.under->clock().now();
        auto task = handler->callTool(tool, GuestToolsFixture::jsonObject(arguments));
        while (!task.isDone() && start.msecsTo(vms.under->clock().now()) < budget.count()) {
            vms.under->clock().advance(Milliseconds(100));
            QTest::qWait(10);
        }
        // After the budget only real time passes, and thirty seconds of it decide whether the call
        // ends at all.
        if (!QTest::qWaitFor([&] { return task.isDone(); }, 30000))
            return std::nullopt;
        return test::runTask(task);
    }

    // Moves simulated time on with real time until `condition` holds (a minute at most): a
    // real agent program answers in real time, and its deadlines must mean what they say.
    bool inRealTime(const std::function<bool()> &condition)
    {
        // Ten simulated milliseconds per ten real ones keep the two clocks close, so the agent's
        // real replies and the handler's simulated deadlines agree.
        QDeadlineTimer limit(std::chrono::seconds(60));
        while (!condition() && !limit.hasExpired()) {
            vms.under->clock().advance(Milliseconds(10));
            QTest::qWait(10);
        }
        return condition();
    }

    // Runs `command` once over the VM's agent, then suspends the VM, whose agent goes with it.
    // What went wrong, or nothing.
    QString answerOverTheAgentThenSuspend(const std::shared_ptr<VMRecord> &vm, const QJsonObject &command)
    {
        {
            // The agent object lives only in this block, so it is already destroyed when
            // suspend_vm is called.
            test::PythonGuestAgent guest(agentSocket(vm->id()), vms.under->folder() + QStringLiteral("/before"));
            if (!guest.isReady())
                return QStringLiteral("the agent did not start");
            // The first command must succeed and report the vsock channel; anything else is
            // returned as the failure.
            auto before = handler->callTool(QStringLiteral("exec_shell"), GuestToolsFixture::jsonObject(command));
            if (!inRealTime([&] { return before.isDone(); }))
                return QStringLiteral("the command before the suspend did not end");
            const JsonObject answered = test::runTask(before);
            if (GuestToolsFixture::failed(answered))
                return GuestToolsFixture::text(answered);
            const QString channel = GuestToolsFixture::object(answered).value(QStringLiteral("channel")).toString();
            if (channel != QLatin1String("vsock"))
                return QStringLiteral("the command before the suspend ran over ") + channel;
        }
        // A failed suspend returns its text; success returns empty text.
        const JsonObject suspended = call(QStringLiteral("suspend_vm"), {{QStringLiteral("vm"), vm->name()}});
        return GuestToolsFixture::failed(suspended) ? GuestToolsFixture::text(suspended) : QString();
    }

    // Brings the VM's agent back and waits for `command`, sent before, to run over it and
    // print "here". What went wrong, or nothing.
    QString agentComesBackAndRuns(const std::shared_ptr<VMRecord> &vm, Task<JsonObject> &command)
    {
        // agentSocket is asked again because the path belongs to the VM's current run, which the
        // resume began.
        test::PythonGuestAgent back(agentSocket(vm->id()), vms.under->folder() + QStringLiteral("/after"));
        if (!back.isReady())
            return QStringLiteral("the agent did not come back");
        if (!inRealTime([&] { return command.isDone(); }))
            return QStringLiteral("the command did not end once the agent was back");
        const JsonObject result = test::runTask(command);
        if (GuestToolsFixture::failed(result))
            return GuestToolsFixture::text(result);
        const QJsonObject answer = GuestToolsFixture::object(result);
        // The resumed command must have gone over vsock and printed "here" with its newline.
        if (answer.value(QStringLiteral("channel")).toString() != QLatin1String("vsock")
            || answer.value(QStringLiteral("stdout")).toString() != QLatin1String("here\n"))
            return QStringLiteral("unexpected answer: ") + QString::fromUtf8(QJsonDocument(answer).toJson());
        // Any SSH call at all means the command reached the guest by another road.
        return ssh.calls.isEmpty() ? QString() : QStringLiteral("the command went over SSH");
    }

    test::VMServiceFixture vms;
    test::AutomationSnapshotServiceFake snapshots;
    GuestAgentService agent;
    test::FakeGuestCommandRunner ssh;
    GuestChannelRouter router;
    AgentActivityLog log;
    GuestTaskManager tasks;
    std::unique_ptr<MCPRequestHandler> handler;
};

} // namespace

// m_sshd is a real SSH server for the whole case. m_key is the user key it accepts, and m_bin is
// the first folder on the guest's PATH. m_ssh runs real ssh against that server on the system
// clock.
class TestMCPGuestTools : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
    test::SSHDServer m_sshd;
    QString m_key;
    QString m_bin;
    std::unique_ptr<GuestCommandService> m_ssh;

    QString path(const QString &name) const { return m_folder.filePath(name); }

    // A VM whose SSH server is the test's sshd.
    std::shared_ptr<VMRecord> addSSHVM(GuestToolsFixture &f, const QString &name, VMOSType os)
    {
        auto vm = f.addVM(name, os);
        vm->setSshUsername(QStringLiteral("root"));
        vm->setSshPrivateKeyPath(m_key);
        f.vms.forwardedPorts.insert(vm->id(), m_sshd.port());
        return vm;
    }

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void readsArguments_data();
    void readsArguments();
    void composesCommands_data();
    void composesCommands();
    void describesTasks();
    void findsSSHEndpoints();
    void summarisesCalls();
    void runsCommands();
    void runsCommandsOverSSH();
    void transfersFiles_data();
    void transfersFiles();
    void downloadsFiles();
    void takesScreenshots();
    void capturesARealDisplay();
    void followsBackgroundTasks();
    void cancelsBackgroundTasks();
    void waitsForVMs_data();
    void waitsForVMs();
    void plansInput_data();
    void plansInput();
    void drivesAScreen();
    void guestWithoutAgentOrSSHRunsNothing_data();
    void guestWithoutAgentOrSSHRunsNothing();
    void guestWithoutAgentOnQEMURunsNothing();
    void commandWaitsForAnAgentComingBackFromSuspend();
    void guestToolsTellAVMThatDoesNotRun_data();
    void guestToolsTellAVMThatDoesNotRun();
    void commandSentDuringAResumeRunsAfterIt();
};

void TestMCPGuestTools::initTestCase()
{
    QVERIFY(m_folder.isValid());
    m_key = path(QStringLiteral("user_key"));
    // Makes two ed25519 keys without a passphrase, one for the user and one for the host; an empty
    // answer from runDiskTool is taken as success.
    for (const QString &key : {m_key, path(QStringLiteral("host"))})
        QVERIFY(test::runDiskTool(QStringLiteral("ssh-keygen"),
                                  {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                   QStringLiteral("-N"), QString(), QStringLiteral("-f"), key})
                    .isEmpty());
    // Authorizing the user key's public half lets m_ssh log in with m_key.
    QVERIFY(QFile::copy(m_key + QStringLiteral(".pub"), path(QStringLiteral("authorized_keys"))));
    // The guest's PATH holds one folder of the test's own, where a stand-in screenshot tool can
    // be put, and the system's programs without the capture tools the host may have installed
    // (ImageMagick's import is common), so "no tool" means none.
    m_bin = path(QStringLiteral("guest-bin"));
    QVERIFY(QDir().mkpath(m_bin));
    const QString systemBin = path(QStringLiteral("guest-system-bin"));
    QVERIFY(QDir().mkpath(systemBin));
    const QSet<QString> captureTools{QStringLiteral("grim"), QStringLiteral("scrot"), QStringLiteral("import")};
    for (const QString &folder : {QStringLiteral("/usr/bin"), QStringLiteral("/bin")}) {
        for (const QFileInfo &program : QDir(folder).entryInfoList(QDir::Files | QDir::System)) {
            const QString link = QDir(systemBin).filePath(program.fileName());
            // A name found in both folders keeps the first link made, and the capture tools never
            // get a link.
            if (!captureTools.contains(program.fileName()) && !QFileInfo::exists(link))
                QFile::link(program.absoluteFilePath(), link);
        }
    }
    const QString login = path(QStringLiteral("guest-login"));
    // The login script fixes PATH and runs the requested command under /bin/sh. The ForceCommand
    // line given to sshd below makes it run for every session.
    files::writeInPlace(login, "#!/bin/sh\nPATH=" + m_bin.toUtf8() + ":" + systemBin.toUtf8()
                                   + "\nexport PATH\nexec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n");
    // Owner-only read, write and execute, so sshd can run the script.
    QFile::setPermissions(login, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QVERIFY(m_sshd.start(m_folder.path(), path(QStringLiteral("host")), path(QStringLiteral("authorized_keys")),
                         "ForceCommand " + login.toUtf8() + "\n"));
    // Default program locations and the system clock: commands through this service run in real
    // time.
    m_ssh = std::make_unique<GuestCommandService>(GuestCommandService::Programs{}, &Clock::system());
}

void TestMCPGuestTools::cleanupTestCase()
{
    // The service goes before the server it talks to.
    m_ssh.reset();
    m_sshd.stop();
}

void TestMCPGuestTools::readsArguments_data()
{
    QTest::addColumn<QString>("reader");
    QTest::addColumn<QByteArray>("arguments");
    QTest::addColumn<QString>("expected");

    static const struct
    {
        const char *row;
        const char *reader;
        const char *arguments;
        const char *expected;
    } cases[] = {
        {"timeout 0", "timeout", R"({"timeout": 0})", "1"},
        {"timeout -5", "timeout", R"({"timeout": -5})", "1"},
        {"timeout 1000", "timeout", R"({"timeout": 1000})", "600"},
        {"timeout 30.5", "timeout", R"({"timeout": 30.5})", "30.5"},
        {"timeout as text", "timeout", R"({"timeout": "30"})", "120"},
        {"timeout absent", "timeout", R"({})", "120"},
        {"x 10.5", "x", R"({"x": 10.5})", "11"},
        {"x -0.5", "x", R"({"x": -0.5})", "-1"},
        {"x -3", "x", R"({"x": -3})", "-3"},
        {"x true", "x", R"({"x": true})", "x must be a number."},
        {"x null", "x", R"({"x": null})", "Missing required argument: x"},
        {"x absent", "x", R"({})", "Missing required argument: x"},
        {"task id", "task", R"({"task_id": "abc"})", "abc"},
        {"task id of a space", "task", R"({"task_id": " "})", " "},
        {"task id empty", "task", R"({"task_id": ""})", "Missing required argument: task_id"},
        {"task id number", "task", R"({"task_id": 5})", "Missing required argument: task_id"},
        {"linux path trimmed", "linux path", R"({"path": " \t/home/me/a.txt "})", "/home/me/a.txt"},
        {"windows path slashes", "windows path", R"({"path": "C:\\Users\\me\\a.txt"})", "C:/Users/me/a.txt"},
        {"path ending in slash", "linux path", R"({"path": "/tmp/"})", "path must name a file, not a directory."},
        {"path absent", "linux path", R"({})", "Missing required argument: path"},
        {"windows path with percent", "windows path", R"({"path": "C:/%TEMP%/a"})",
         "path cannot contain double quotes, percent signs or control characters on Windows guests (cmd.exe would "
         "interpret them)."},
    };
    // Each table row becomes one data row, named by its first field.
    for (const auto &c : cases)
        QTest::newRow(c.row) << QString::fromLatin1(c.reader) << QByteArray(c.arguments) << QString::fromUtf8(c.expected);
}

// Only the remote path reader needs a VM. Its OS follows the reader's first letter, so "windows
// path" gets a Windows VM.
void TestMCPGuestTools::readsArguments()
{
    QFETCH(QString, reader);
    QFETCH(QByteArray, arguments);
    QFETCH(QString, expected);
    GuestToolsFixture f;
    const JsonObject object = *parseJson(arguments).object();
    QString actual;
    const QString error = guestToolsError([&] {
        if (reader == QLatin1String("timeout"))
            actual = QString::number(MCPRequestHandler::transferTimeout(object));
        else if (reader == QLatin1String("x"))
            actual = QString::number(MCPRequestHandler::coordinate(object, QStringLiteral("x")));
        else if (reader == QLatin1String("task"))
            actual = MCPRequestHandler::taskID(object);
        else
            actual = f.handler->remotePath(
                object, *f.addVM(QStringLiteral("vm"), reader.startsWith(u'w') ? VMOSType::windows : VMOSType::linux));
    });
    // A reader's result is compared when it gave one, otherwise the error text; no row expects an
    // empty result.
    QCOMPARE(actual.isEmpty() ? error : actual, expected);
}

// A null env, an empty or non-text cwd and an empty env all leave the command as it is. On Linux
// the cwd is single-quoted with an embedded quote written as '\'' (it's becomes 'it'\''s'), and
// exports are sorted by name. On Windows each variable gets its own set "NAME=value", joined with
// &, sorted so "B" comes before "b". Values with percent signs are refused there.
void TestMCPGuestTools::composesCommands_data()
{
    QTest::addColumn<bool>("windows");
    QTest::addColumn<QByteArray>("arguments");
    QTest::addColumn<QString>("expected");

    QTest::newRow("no env or cwd") << false << QByteArray(R"({"env": null, "cwd": ""})") << QStringLiteral("run");
    QTest::newRow("cwd a number, env empty") << false << QByteArray(R"({"env": {}, "cwd": 5})") << QStringLiteral("run");
    QTest::newRow("env an array") << false << QByteArray(R"({"env": ["A"]})")
                                  << QStringLiteral("env must be an object of string values, for example {\"DEBUG\": \"1\"}.");
    QTest::newRow("env value a number") << false << QByteArray(R"({"env": {"A": 1}})")
                                        << QStringLiteral("env values must be strings; A is not.");
    QTest::newRow("env name with a dash") << false << QByteArray(R"({"env": {"A-B": "1"}})")
                                          << QStringLiteral("Environment variable names may only contain letters, "
                                                            "digits and underscores, and cannot start with a digit: A-B");
    QTest::newRow("linux quoting") << false << QByteArray(R"({"cwd": "/tmp/it's", "env": {"B": "2", "A": "x y"}})")
                                   << QStringLiteral("cd -- '/tmp/it'\\''s' || exit 1\nexport A='x y' B='2'\nrun");
    QTest::newRow("linux NUL in cwd") << false << QByteArray("{\"cwd\": \"/tmp/\\u0000\"}")
                                      << QStringLiteral("cwd cannot contain NUL characters.");
    QTest::newRow("windows set") << true << QByteArray(R"({"env": {"A": "1"}})") << QStringLiteral("set \"A=1\" & run");
    QTest::newRow("windows cwd and sorted sets")
        << true << QByteArray(R"({"cwd": "C:\\w", "env": {"b": "2", "B": "1"}})")
        << QStringLiteral("cd /d \"C:\\w\" || exit 1 & set \"B=1\" & set \"b=2\" & run");
    QTest::newRow("windows percent in value")
        << true << QByteArray(R"({"env": {"A": "%PATH%"}})")
        << QStringLiteral("The value of A cannot contain double quotes, percent signs or control characters on "
                          "Windows guests (cmd.exe would interpret them).");
}

void TestMCPGuestTools::composesCommands()
{
    QFETCH(bool, windows);
    QFETCH(QByteArray, arguments);
    QFETCH(QString, expected);
    GuestToolsFixture f;
    // The VM's OS picks the Linux or Windows form of the command.
    auto vm = f.addVM(QStringLiteral("vm"), windows ? VMOSType::windows : VMOSType::linux);
    QString actual;
    const QString error = guestToolsError(
        [&] { actual = f.handler->composedCommand(QStringLiteral("run"), *parseJson(arguments).object(), *vm); });
    QCOMPARE(actual.isEmpty() ? error : actual, expected);
}

// Sixty-one point nine seconds after the start is reported as 61, cut down to whole seconds. An
// exited task carries its exit code and no note, and a lost one a note and no exit code. Running
// and cancelled tasks carry neither.
void TestMCPGuestTools::describesTasks()
{
    GuestTaskManager::Entry entry;
    entry.id = QStringLiteral("0123456789ab");
    entry.vmName = QStringLiteral("Ubuntu");
    entry.startedAt = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
    const QDateTime now = entry.startedAt.addMSecs(61'900);

    entry.state = GuestTaskManager::State::exited(3);
    JsonObject exited = MCPRequestHandler::describe(entry, now);
    QCOMPARE(exited.at(QStringLiteral("status")).toString(), QStringLiteral("exited"));
    QCOMPARE(exited.at(QStringLiteral("exitCode")).toInt64(), 3);
    QCOMPARE(exited.at(QStringLiteral("runningSeconds")).toInt64(), 61);
    QCOMPARE(exited.at(QStringLiteral("vm")).toString(), QStringLiteral("Ubuntu"));
    QVERIFY(!exited.contains(QStringLiteral("note")));

    entry.state = GuestTaskManager::State::lost();
    JsonObject lost = MCPRequestHandler::describe(entry, now);
    QCOMPARE(lost.at(QStringLiteral("status")).toString(), QStringLiteral("lost"));
    QVERIFY(lost.contains(QStringLiteral("note")));
    QVERIFY(!lost.contains(QStringLiteral("exitCode")));

    for (const auto &state : {GuestTaskManager::State::running(), GuestTaskManager::State::cancelled()}) {
        entry.state = state;
        const JsonObject other = MCPRequestHandler::describe(entry, now);
        QVERIFY(!other.contains(QStringLiteral("note")));
        QVERIFY(!other.contains(QStringLiteral("exitCode")));
    }
}

// A forwarded port gives the host's address with that port. A bridged Linux VM with no forward
// gives the guest's own address and no port. A VM on the shared network with no forward, and a
// Windows VM with no forward, are refused with advice.
void TestMCPGuestTools::findsSSHEndpoints()
{
    GuestToolsFixture f;
    auto forwarded = f.addVM(QStringLiteral("Forwarded"), VMOSType::windows);
    auto windows = f.addVM(QStringLiteral("Windows"), VMOSType::windows);
    auto linux = f.addVM(QStringLiteral("Linux"));
    f.vms.forwardedPorts.remove(windows->id());
    f.vms.forwardedPorts.remove(linux->id());
    f.vms.displayInfo.insert(linux->id(), VMDisplayInfo{QStringLiteral("192.168.64.7"), std::nullopt, true, NetworkSummary::nat(), std::nullopt});
    // A bridged Linux guest is reached at its own address.
    HalvaneVMConfig bridged;
    bridged.os = VMOSType::linux;
    bridged.network = NetworkConfig{NetworkConfig::Mode::bridged, QStringLiteral("eth0")};
    // The bridged mode is read from the config file in the VM's bundle, not from the fake service.
    bridged.write(VMBundle(linux->vmPath()).filePath(VMBundle::configFileName));

    // Forwarded has the fixture's default port, so it is dialled on the host whatever its OS.
    QCOMPARE(test::runTask(f.handler->requireSSHEndpoint(forwarded)), (GuestSSHEndpoint{QStringLiteral("127.0.0.1"), 2222}));
    QCOMPARE(test::runTask(f.handler->requireSSHEndpoint(linux)), (GuestSSHEndpoint{QStringLiteral("192.168.64.7"), std::nullopt}));
    // One on QEMU's NAT network without a forward never dials its private address.
    auto natLinux = f.addVM(QStringLiteral("NAT Linux"));
    // Its address comes from displayInfo, but its network is marked as not visible from the host,
    // so the missing forward is fatal.
    f.vms.forwardedPorts.remove(natLinux->id());
    f.vms.displayInfo.insert(natLinux->id(), VMDisplayInfo{QStringLiteral("10.0.2.15"), std::nullopt, true,
                                                           NetworkSummary::sharedWithoutHostVisibleAddress(), std::nullopt});
    QCOMPARE(guestToolsError([&] { test::runTask(f.handler->requireSSHEndpoint(natLinux)); }),
             QStringLiteral("SSH cannot reach VM 'NAT Linux'. It is on the shared (NAT) network, whose guest addresses "
                            "this computer cannot reach, and no SSH forwarding port (127.0.0.1:47100 to 47199) was free "
                            "when it started. Free one and restart the VM, or switch it to bridged networking."));
    // The message holds thirteen spaces at each of its two joins, and gap reproduces them.
    const QString gap(13, u' ');
    QCOMPARE(guestToolsError([&] { test::runTask(f.handler->requireSSHEndpoint(windows)); }),
             QStringLiteral("SSH is not available for VM 'Windows'. Start the VM, then add") + gap
                 + QStringLiteral("OpenSSH Server inside Windows (Settings > System > Optional features),") + gap
                 + QStringLiteral("and run Configure-Halvane-SSH from the Halvane disc to install this VM's key."));

    // A provider outliving its handler says why instead of reaching into it.
    GuestSSHEndpointProvider provider = f.handler->sshEndpointProvider(linux);
    // The provider was taken before the reset and is called after it.
    f.handler.reset();
    QCOMPARE(guestToolsError([&] { test::runTask(provider()); }), QStringLiteral("Halvane is shutting down."));

    // Tool names are matched exactly.
    f.handler = f.makeHandler();
    // upload_File differs from a known tool only in case and is still unknown.
    QCOMPARE(f.text(f.call(QStringLiteral("upload_File"), {})), QStringLiteral("Unknown tool: upload_File"));
}

// send_keys keys are joined with spaces, and text is reported as a count of characters as a reader
// sees them (five here). Clicks give "x,y", a drag missing its other coordinates gives no summary,
// and a task tool gives its task id.
void TestMCPGuestTools::summarisesCalls()
{
    const auto summary = [](const QString &tool, const QByteArray &arguments) {
        return MCPRequestHandler::agentActivitySummary(tool, *parseJson(arguments).object());
    };
    QCOMPARE(summary(QStringLiteral("send_keys"), R"({"keys": ["ctrl+alt+delete", "enter"]})"),
             QStringLiteral("ctrl+alt+delete enter"));
    // A family emoji of seven code points, an accented letter of two and three plain letters.
    QCOMPARE(summary(QStringLiteral("send_keys"),
                     "{\"text\": \"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7" "e\xCC\x81" "abc\"}"),
             QStringLiteral("5 characters"));
    // Coordinates are joined with a comma and no space.
    QCOMPARE(summary(QStringLiteral("mouse_click"), R"({"x": 640, "y": 400})"), QStringLiteral("640,400"));
    QCOMPARE(summary(QStringLiteral("mouse_drag"), R"({"from_x": 1})"), QString());
    QCOMPARE(summary(QStringLiteral("cancel_task"), R"({"task_id": "abc"})"), QStringLiteral("abc"));
}

void TestMCPGuestTools::runsCommands()
{
    GuestToolsFixture f;
    auto linux = f.addVM(QStringLiteral("Linux"));
    const QJsonObject base{{QStringLiteral("vm"), QStringLiteral("Linux")}, {QStringLiteral("command"), QStringLiteral("ls")}};

    // The agent's time limit is the clamped timeout; a text timeout leaves the default.
    for (const auto &[timeout, expected] : {std::pair{QJsonValue(0), 1.0}, std::pair{QJsonValue(1000), 600.0},
                                           std::pair{QJsonValue(QStringLiteral("30")), 60.0}}) {
        // Each call takes the next queued answer in order.
        f.agent.answers.push_back(guestToolsResult(0, "ok"));
        QJsonObject arguments = base;
        arguments.insert(QStringLiteral("timeout"), timeout);
        const JsonObject result = f.call(QStringLiteral("exec_shell"), arguments);
        QVERIFY2(!f.failed(result), qPrintable(f.text(result)));
        // A text timeout leaves the agent limit at 60 seconds for exec_shell, unlike
        // transferTimeout's 120.
        QCOMPARE(f.agent.calls.last().timeoutSeconds, expected);
        // A command the fake agent answers reports the vsock channel.
        QCOMPARE(f.object(result).value(QStringLiteral("channel")).toString(), QStringLiteral("vsock"));
    }

    // Output of 100,000 characters whole, of 100,001 cut with the flag.
    f.agent.answers.push_back(guestToolsResult(1, QByteArray(100'000, 'a'), QStringLiteral("warn")));
    // A failing exit code still returns output. stderr comes back as text, and no timedOut key
    // appears when the command ended on its own.
    QJsonObject whole = f.object(f.call(QStringLiteral("exec_shell"), base));
    QCOMPARE(whole.value(QStringLiteral("stdout")).toString().size(), 100'000);
    QVERIFY(!whole.contains(QStringLiteral("stdoutTruncated")));
    QCOMPARE(whole.value(QStringLiteral("exitCode")).toInt(), 1);
    QCOMPARE(whole.value(QStringLiteral("stderr")).toString(), QStringLiteral("warn"));
    QVERIFY(!whole.contains(QStringLiteral("timedOut")));
    f.agent.answers.push_back(guestToolsResult(0, QByteArray(100'001, 'a')));
    QJsonObject cut = f.object(f.call(QStringLiteral("exec_shell"), base));
    QCOMPARE(cut.value(QStringLiteral("stdout")).toString().size(), 100'000);
    // 100,001 characters are cut to the first 100,000, and the flag appears only then.
    QCOMPARE(cut.value(QStringLiteral("stdoutTruncated")).toBool(), true);

    // Empty or missing command.
    for (const QJsonValue &command : {QJsonValue(QString()), QJsonValue(QJsonValue::Undefined)}) {
        QJsonObject arguments = base;
        if (command.isUndefined())
            arguments.remove(QStringLiteral("command"));
        else
            arguments.insert(QStringLiteral("command"), command);
        // An empty command gives the same error as a missing one.
        QCOMPARE(f.text(f.call(QStringLiteral("exec_shell"), arguments)),
                 QStringLiteral("Missing required argument: command"));
    }

    // A background start returns at once with the task, whatever the timeout.
    f.agent.answers.push_back(guestToolsResult(0, "pid=4321\n"));
    QJsonObject background = base;
    background.insert(QStringLiteral("background"), true);
    background.insert(QStringLiteral("timeout"), 600);
    const QJsonObject started = f.object(f.call(QStringLiteral("exec_shell"), background));
    QCOMPARE(started.value(QStringLiteral("status")).toString(), QStringLiteral("running"));
    // The guest PID comes from the "pid=" line of the start's output.
    QCOMPARE(started.value(QStringLiteral("guestPid")).toInt(), 4321);
    // Task ids are twelve characters long.
    QCOMPARE(started.value(QStringLiteral("taskId")).toString().size(), 12);
    // The start runs under the task manager's own limit, not the 600 seconds asked for.
    QCOMPARE(f.agent.calls.last().timeoutSeconds, GuestTaskManager::startTimeoutSeconds);
    Q_UNUSED(linux);
}

// A real sh behind sshd runs the commands here, so the quoting is proven by the output. The agent
// is asked before SSH every time. An agent that took a command but never replied ends the call
// without SSH; one that is unavailable hands the command to SSH, where it runs once.
void TestMCPGuestTools::runsCommandsOverSSH()
{
    GuestToolsFixture f(m_ssh.get());
    auto linux = addSSHVM(f, QStringLiteral("Linux"), VMOSType::linux);
    const QString marker = path(QStringLiteral("runs"));

    // Over SSH when the agent is not enabled; quoting and exports survive a real sh.
    const JsonObject quoted = f.call(
        QStringLiteral("exec_shell"),
        {{QStringLiteral("vm"), QStringLiteral("Linux")},
         {QStringLiteral("command"), QStringLiteral("pwd; echo \"$A|$B\"")},
         {QStringLiteral("cwd"), m_folder.path()},
         {QStringLiteral("env"), QJsonObject{{QStringLiteral("B"), QStringLiteral("it's")}, {QStringLiteral("A"), QStringLiteral("x  y")}}}});
    QVERIFY2(!f.failed(quoted), qPrintable(f.text(quoted)));
    // pwd prints the cwd, and the double space and the single quote survive the quoting.
    QCOMPARE(f.object(quoted).value(QStringLiteral("stdout")).toString(), m_folder.path() + QStringLiteral("\nx  y|it's\n"));
    QCOMPARE(f.object(quoted).value(QStringLiteral("channel")).toString(), QStringLiteral("ssh"));

    // An agent that took the command and never answered: it is not run again over SSH.
    f.agent.answers.push_back(std::make_exception_ptr(HalvaneError::guestAgentNoReply(QStringLiteral("gone"))));
    const JsonObject noReply = f.call(QStringLiteral("exec_shell"),
                                      {{QStringLiteral("vm"), QStringLiteral("Linux")},
                                       {QStringLiteral("command"), QString(QStringLiteral("echo run >> ") + marker)}});
    // The marker file is still missing, so the guest shell never ran the command.
    QVERIFY(f.failed(noReply));
    QVERIFY(!QFile::exists(marker));
    // The same command with the agent unavailable runs once, over SSH.
    f.agent.answers.push_back(std::make_exception_ptr(HalvaneError::guestAgentUnavailable(QStringLiteral("down"))));
    QVERIFY(!f.failed(f.call(QStringLiteral("exec_shell"), {{QStringLiteral("vm"), QStringLiteral("Linux")},
                                                           {QStringLiteral("command"), QString(QStringLiteral("echo run >> ") + marker)}})));
    // A single "run" line: the command ran exactly once.
    QCOMPARE(files::read(marker), QByteArray("run\n"));

    // A Windows guest whose forwarded port refuses: ssh's own 255 with the hint.
    auto windows = addSSHVM(f, QStringLiteral("Windows"), VMOSType::windows);
    f.vms.forwardedPorts.insert(windows->id(), 1); // nothing listens there
    const QJsonObject refused = f.object(f.call(QStringLiteral("exec_shell"), {{QStringLiteral("vm"), QStringLiteral("Windows")},
                                                                              {QStringLiteral("command"), QStringLiteral("dir")}}));
    // 255 is ssh's own exit status when it cannot connect, and the hint is added for Windows
    // guests.
    QCOMPARE(refused.value(QStringLiteral("exitCode")).toInt(), 255);
    QCOMPARE(refused.value(QStringLiteral("channel")).toString(), QStringLiteral("ssh"));
    QVERIFY2(refused.value(QStringLiteral("hint")).toString().startsWith(QLatin1String("Could not reach OpenSSH Server")),
             qPrintable(QJsonDocument(refused).toJson()));
    // The four agent calls are the quoted command, the two marker commands and dir.
    QVERIFY(f.agent.calls.size() == 4); // every command asked the agent first
    // A Windows command of two lines never leaves the host.
    QCOMPARE(f.text(f.call(QStringLiteral("exec_shell"), {{QStringLiteral("vm"), QStringLiteral("Windows")},
                                                          {QStringLiteral("command"), QStringLiteral("dir\ndir")}})),
             QStringLiteral("Windows commands run through cmd.exe and must be a single line. Join steps with & or &&, "
                            "or upload a .cmd or .ps1 script with upload_file and run that."));
    // The two-line command was refused before the agent was asked.
    QCOMPARE(f.agent.calls.size(), 4);

    // Waiting for a guest without the agent probes over SSH.
    const QJsonObject ready =
        f.object(f.callWhileTimePasses(QStringLiteral("wait_for_vm"), {{QStringLiteral("vm"), QStringLiteral("Linux")}}));
    // wait_for_vm sleeps between probes on the manual clock, so it needs callWhileTimePasses. Its
    // probe went over SSH because the agent answers nothing.
    QCOMPARE(ready.value(QStringLiteral("status")).toString(), QStringLiteral("ready"));
    QCOMPARE(ready.value(QStringLiteral("channel")).toString(), QStringLiteral("ssh"));
    Q_UNUSED(linux);
}

// Exactly one of content or content_base64 must be text, and a numeric content counts as neither.
// The VM is checked before the path and the path before the content, so an unknown VM or a
// directory path is reported even when the content is wrong too. Uploads may be up to 16,777,216
// bytes.
void TestMCPGuestTools::transfersFiles_data()
{
    QTest::addColumn<QByteArray>("arguments");
    QTest::addColumn<QString>("error");    // empty: uploaded
    QTest::addColumn<qint64>("sizeBytes");

    const QString both = QStringLiteral("Pass exactly one of content (text, written as UTF-8) or content_base64 (binary).");
    QTest::newRow("both") << QByteArray(R"({"vm": "Linux", "path": "/a", "content": "x", "content_base64": "eA=="})") << both << qint64(0);
    QTest::newRow("neither") << QByteArray(R"({"vm": "Linux", "path": "/a"})") << both << qint64(0);
    QTest::newRow("content a number") << QByteArray(R"({"vm": "Linux", "path": "/a", "content": 5})") << both << qint64(0);
    // An empty file is a valid upload of size 0.
    QTest::newRow("empty file") << QByteArray(R"({"vm": "Linux", "path": "/a", "content": ""})") << QString() << qint64(0);
    QTest::newRow("unknown VM first") << QByteArray(R"({"vm": "Nope", "path": "/", "content": 5})")
                                      << QStringLiteral("No VM named 'Nope'. Known VMs: Linux, Windows") << qint64(0);
    QTest::newRow("path before content") << QByteArray(R"({"vm": "Linux", "path": "/a/"})")
                                         << QStringLiteral("path must name a file, not a directory.") << qint64(0);
    // A single padding character where two are needed makes the Base64 invalid.
    QTest::newRow("bad base64") << QByteArray(R"({"vm": "Linux", "path": "/a", "content_base64": "eA="})")
                                << QStringLiteral("content_base64 is not valid base64.") << qint64(0);
    // 57 bytes encode to 76 Base64 characters, so 1140 bytes make twenty full lines of 76.
    const QByteArray block(57 * 20, '\x5a');
    QByteArray lines;
    const QByteArray encoded = block.toBase64();
    // Each line ends with \r\n escapes in the JSON, so the decoded string carries real CR LF
    // pairs, which the upload accepts.
    for (qsizetype at = 0; at < encoded.size(); at += 76)
        lines += encoded.mid(at, 76) + "\\r\\n";
    QTest::newRow("76-column base64") << "{\"vm\": \"Linux\", \"path\": \"/a\", \"content_base64\": \"" + lines + "\"}"
                                      << QString() << qint64(block.size());
    QTest::newRow("16777216 bytes") << "{\"vm\": \"Windows\", \"path\": \"C:/a\", \"content_base64\": \""
                                           + QByteArray(16'777'216, '\0').toBase64() + "\"}"
                                    << QString() << qint64(16'777'216);
    // Text content is counted in bytes, so one byte over the limit is refused.
    QTest::newRow("16777217 bytes") << "{\"vm\": \"Windows\", \"path\": \"C:/a\", \"content\": \"" + QByteArray(16'777'217, 'a') + "\"}"
                                    << QStringLiteral("The file is 16777217 bytes; upload_file takes at most 16777216 "
                                                      "bytes. For larger files use a shared folder, or download them "
                                                      "inside the guest with exec_shell.")
                                    << qint64(0);
}

// Eight answers let the Linux agent accept every piece a large upload is split into. A refused
// call must leave both the agent and the SSH runner untouched. A Windows upload goes as one SSH
// transfer to the forwarded endpoint.
void TestMCPGuestTools::transfersFiles()
{
    QFETCH(QByteArray, arguments);
    QFETCH(QString, error);
    QFETCH(qint64, sizeBytes);
    GuestToolsFixture f;
    auto linux = f.addVM(QStringLiteral("Linux"));
    f.addVM(QStringLiteral("Windows"), VMOSType::windows);
    // The Linux guest's agent writes every piece.
    for (int piece = 0; piece < 8; ++piece)
        f.agent.answers.push_back(guestToolsResult(0));
    auto task = f.handler->callTool(QStringLiteral("upload_file"), *parseJson(arguments).object());
    // Sixty seconds of real time cover encoding and checking the largest rows.
    const JsonObject result = test::runTask(task, std::chrono::seconds(60));
    if (!error.isEmpty()) {
        QCOMPARE(f.text(result), error);
        QVERIFY(f.agent.calls.isEmpty());
        QVERIFY(f.runner.transfers.isEmpty());
        return;
    }
    QVERIFY2(!f.failed(result), qPrintable(f.text(result)));
    const QJsonObject uploaded = f.object(result);
    QCOMPARE(uploaded.value(QStringLiteral("status")).toString(), QStringLiteral("uploaded"));
    // sizeBytes arrives as a JSON number, read as a double and then cut to an integer.
    QCOMPARE(qint64(uploaded.value(QStringLiteral("sizeBytes")).toDouble()), sizeBytes);
    const bool toWindows = uploaded.value(QStringLiteral("vm")).toString() == QLatin1String("Windows");
    QCOMPARE(uploaded.value(QStringLiteral("channel")).toString(), toWindows ? QStringLiteral("ssh") : QStringLiteral("vsock"));
    if (toWindows) {
        QCOMPARE(f.runner.transfers.size(), 1);
        QCOMPARE(f.runner.transfers[0].data.size(), sizeBytes);
        QCOMPARE(f.runner.transfers[0].endpoint, (GuestSSHEndpoint{QStringLiteral("127.0.0.1"), 2222}));
    }
    Q_UNUSED(linux);
}

// The fake runner exits 0 for every command and returns the binary bytes for every download.
// Windows downloads go over SSH with a 16,777,216-byte limit and the default 120-second timeout.
// Paths come back with forward slashes.
void TestMCPGuestTools::downloadsFiles()
{
    GuestToolsFixture f;
    f.addVM(QStringLiteral("Linux"));
    f.addVM(QStringLiteral("Windows"), VMOSType::windows);
    const QByteArray binary("\x89PNG\xff\xfe", 6);
    f.runner.fallback = qint32(0);
    f.runner.downloadData = binary;
    const QJsonObject fromWindows{{QStringLiteral("vm"), QStringLiteral("Windows")}, {QStringLiteral("path"), QStringLiteral("C:\\a.bin")}};

    QJsonObject asText = fromWindows;
    asText.insert(QStringLiteral("as_text"), true);
    // as_text refuses bytes that are not UTF-8 and suggests the Base64 form instead.
    QCOMPARE(f.text(f.call(QStringLiteral("download_file"), asText)),
             QStringLiteral("C:/a.bin is not UTF-8 text. Call download_file again without as_text to get it as base64."));
    const QJsonObject base64 = f.object(f.call(QStringLiteral("download_file"), fromWindows));
    QCOMPARE(base64, (QJsonObject{{QStringLiteral("vm"), QStringLiteral("Windows")}, {QStringLiteral("path"), QStringLiteral("C:/a.bin")},
                                  {QStringLiteral("sizeBytes"), 6}, {QStringLiteral("channel"), QStringLiteral("ssh")},
                                  {QStringLiteral("contentBase64"), QStringLiteral("iVBOR//+")}}));
    // The download limit equals the upload limit.
    QCOMPARE(f.runner.transfers.last().maximumBytes, 16'777'216);
    QCOMPARE(f.runner.transfers.last().timeoutSeconds, 120.0);

    // The Linux guest's agent prints the file as Base64; text comes back as text.
    f.agent.answers.push_back(guestToolsResult(0, QByteArray("h\u00e9llo\n").toBase64()));
    // The fake agent returns the Base64 text the guest would print. The handler decodes it and,
    // with as_text, answers with plain content only.
    const QJsonObject text = f.object(f.call(QStringLiteral("download_file"), {{QStringLiteral("vm"), QStringLiteral("Linux")},
                                                                            {QStringLiteral("path"), QStringLiteral("/etc/motd")},
                                                                            {QStringLiteral("as_text"), true},
                                                                            {QStringLiteral("timeout"), 5}}));
    QCOMPARE(text.value(QStringLiteral("content")).toString(), QStringLiteral("h\u00e9llo\n"));
    QCOMPARE(text.value(QStringLiteral("channel")).toString(), QStringLiteral("vsock"));
    QVERIFY(!text.contains(QStringLiteral("contentBase64")));
}

// Windows screenshots come from the fake service's framebuffer map, and a VM with no entry gets
// the not-running message. The Linux VM goes through the real sshd and the guest's capture script.
void TestMCPGuestTools::takesScreenshots()
{
    GuestToolsFixture f(m_ssh.get());
    auto windows = f.addVM(QStringLiteral("Windows"), VMOSType::windows);
    auto linux = addSSHVM(f, QStringLiteral("Linux"), VMOSType::linux);
    const QJsonObject onWindows{{QStringLiteral("vm"), QStringLiteral("Windows")}};

    QCOMPARE(f.text(f.call(QStringLiteral("screenshot"), onWindows)),
             QStringLiteral("VM 'Windows' is not running, so there is no display to capture. Start it first with start_vm."));
    f.vms.framebuffers.insert(windows->id(), guestToolsPNG.left(8));
    // The first eight bytes alone are refused.
    QCOMPARE(f.text(f.call(QStringLiteral("screenshot"), onWindows)),
             QStringLiteral("The VM display returned data that was not a PNG image."));
    f.vms.framebuffers.insert(windows->id(), guestToolsPNG);
    const JsonObject image = f.call(QStringLiteral("screenshot"), onWindows);
    QVERIFY(!f.failed(image));
    const JsonValue &content = image.at(QStringLiteral("content")).array()->front();
    QCOMPARE(content.find(QStringLiteral("type"))->toString(), QStringLiteral("image"));
    QCOMPARE(content.find(QStringLiteral("mimeType"))->toString(), QStringLiteral("image/png"));
    // The image content carries the framebuffer bytes unchanged, in Base64.
    QCOMPARE(content.find(QStringLiteral("data"))->toString(), QString::fromLatin1(guestToolsPNG.toBase64()));

    // Linux over SSH: without a capture tool the script's own words come back.
    const QJsonObject onLinux{{QStringLiteral("vm"), QStringLiteral("Linux")}};
    const QString noTool = f.text(f.call(QStringLiteral("screenshot"), onLinux));
    // The host's capture tools were left off the guest PATH, so the script finds none.
    QVERIFY2(noTool.contains(QLatin1String("No screenshot tool found in guest (tried grim, scrot, import). Install "
                                           "grim (Wayland) or scrot (X11) and retry.")),
             qPrintable(noTool));
    // A stand-in scrot writes a PNG where it is told to; its folder is gone afterwards.
    const QString scrot = QDir(m_bin).filePath(QStringLiteral("scrot"));
    const QString seen = path(QStringLiteral("scrot-target"));
    // The script records its second argument, the path it is told to write, and then writes fixed
    // bytes there.
    files::writeInPlace(scrot, "#!/bin/sh\necho \"$2\" > " + seen.toUtf8() + "\nprintf '\\211PNG\\r\\n\\032\\n\\0\\0\\0\\r' > \"$2\"\n");
    QFile::setPermissions(scrot, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const JsonObject shot = f.call(QStringLiteral("screenshot"), onLinux);
    // Removed at once, so no later call finds a capture tool.
    QFile::remove(scrot);
    QVERIFY2(!f.failed(shot), qPrintable(f.text(shot)));
    // The image data is the Base64 of the bytes the script wrote.
    QCOMPARE(shot.at(QStringLiteral("content")).array()->front().find(QStringLiteral("data"))->toString(),
             QStringLiteral("iVBORw0KGgoAAAAN"));
    const QString target = QString::fromUtf8(files::read(seen)).trimmed();
    QVERIFY(target.endsWith(QLatin1String("/screen.png")));
    // The folder that held screen.png is gone after the call.
    QVERIFY(!QFileInfo::exists(QFileInfo(target).path()));

    // The agent's own picture comes first, and a non-PNG names the channel.
    f.agent.screenshotData = QByteArray("GIF89a....");
    // The agent's picture is taken even though it is not a PNG. The failure names the vsock
    // channel the picture came from.
    QCOMPARE(f.text(f.call(QStringLiteral("screenshot"), onLinux)),
             QStringLiteral("Screenshot failed in guest 'Linux' over vsock. If the guest needs different capture "
                            "steps, run them with exec_shell and pipe PNG data to stdout."));
    Q_UNUSED(linux);
}

// A real emulator held before boot serves its display over VNC, and the fake service's capture
// hook reads it, so the capture and the PNG check run on real data.
void TestMCPGuestTools::capturesARealDisplay()
{
    if (test::qemuSystemProgram().isEmpty())
        QSKIP("qemu-system-aarch64 is not installed");
    QTemporaryDir folder;
    const QString socket = folder.filePath(QStringLiteral("v.sock"));
    GuestToolsQemuDisplay qemu;
    QVERIFY(qemu.start(socket));
    // Waits up to twenty seconds for the emulator's VNC socket to accept connections.
    QVERIFY(test::waitForListeningSocket(socket, 20'000));
    GuestToolsFixture f;
    f.addVM(QStringLiteral("Windows"), VMOSType::windows);
    // Replaces the framebuffer map for this VM with a capture from the socket.
    f.vms.captureHook = [socket](std::shared_ptr<VMRecord>) { return guestToolsCapture(socket); };
    const JsonObject image = f.call(QStringLiteral("screenshot"), {{QStringLiteral("vm"), QStringLiteral("Windows")}});
    QVERIFY2(!f.failed(image), qPrintable(f.text(image)));
    const QByteArray png = QByteArray::fromBase64(
        image.at(QStringLiteral("content")).array()->front().find(QStringLiteral("data"))->toString()->toLatin1());
    QVERIFY(MCPRequestHandler::looksLikePNG(png));
    // QEMU's placeholder screen while no guest driver has set a mode, as the IHDR chunk says.
    QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
    // PNG puts the IHDR chunk type at bytes 12 to 15, followed by the big-endian width at 16 and
    // height at 20.
    QCOMPARE(qFromBigEndian<quint32>(png.constData() + 16), 640u);
    QCOMPARE(qFromBigEndian<quint32>(png.constData() + 20), 480u);
}

// Each poll is one agent call, and the fixture's clock measures the wait. Without wait_seconds,
// one poll answers at once. wait_seconds is capped at 30 with a poll each second, so 100 gives 31
// polls over 30 seconds. New output or an exited task ends the wait early.
void TestMCPGuestTools::followsBackgroundTasks()
{
    GuestToolsFixture f;
    auto vm = f.addVM(QStringLiteral("Linux"));
    f.agent.answers.push_back(guestToolsResult(0, "pid=77\n"));
    // The background start uses up the "pid=77" answer.
    const QString id = f.object(f.call(QStringLiteral("exec_shell"), {{QStringLiteral("vm"), QStringLiteral("Linux")},
                                                                      {QStringLiteral("command"), QStringLiteral("make")},
                                                                      {QStringLiteral("background"), true}}))
                           .value(QStringLiteral("taskId")).toString();
    const QJsonObject read{{QStringLiteral("task_id"), id}};

    // Without wait_seconds: one read, at once.
    f.agent.answers.push_back(guestToolsResult(0, guestToolsPoll(QString(), true, {})));
    // -1 shows whether the helper wrote the span at all.
    qint64 waited = -1;
    QJsonObject quiet = f.object(f.callWhileTimePasses(QStringLiteral("get_task_output"), read, &waited));
    QCOMPARE(waited, 0);
    QCOMPARE(quiet.value(QStringLiteral("stdout")).toString(), QString());
    QCOMPARE(quiet.value(QStringLiteral("status")).toString(), QStringLiteral("running"));
    QVERIFY(!quiet.contains(QStringLiteral("more")));

    // wait_seconds 100 waits 30 seconds at most: one read a second.
    const qsizetype before = f.agent.calls.size();
    for (int i = 0; i < 40; ++i)
        f.agent.answers.push_back(guestToolsResult(0, guestToolsPoll(QString(), true, {})));
    QJsonObject longWait = read;
    longWait.insert(QStringLiteral("wait_seconds"), 100);
    f.callWhileTimePasses(QStringLiteral("get_task_output"), longWait, &waited);
    QCOMPARE(waited, 30);
    // Polls at seconds 0 through 30: thirty-one in all.
    QCOMPARE(f.agent.calls.size() - before, 31);
    // The nine answers left over would otherwise answer later polls.
    f.agent.answers.clear();

    // Output after three quiet seconds ends a ten-second wait.
    for (int i = 0; i < 3; ++i)
        f.agent.answers.push_back(guestToolsResult(0, guestToolsPoll(QString(), true, {})));
    // Polls at seconds 0, 1 and 2 see nothing. The fourth, at 3, brings 65,536 bytes, returned
    // whole with more set.
    f.agent.answers.push_back(guestToolsResult(0, guestToolsPoll(QString(), true, QByteArray(65'536, 'o'))));
    QJsonObject tenSeconds = read;
    tenSeconds.insert(QStringLiteral("wait_seconds"), 10);
    const QJsonObject late = f.object(f.callWhileTimePasses(QStringLiteral("get_task_output"), tenSeconds, &waited));
    QCOMPARE(waited, 3);
    QCOMPARE(late.value(QStringLiteral("stdout")).toString().size(), 65'536);
    QCOMPARE(late.value(QStringLiteral("more")).toBool(), true);

    // An exited task answers at once, even with a wait.
    f.agent.answers.push_back(guestToolsResult(0, guestToolsPoll(QStringLiteral("2"), false, {})));
    // After an exit the handler runs one more guest command to remove the task's folder.
    f.agent.answers.push_back(guestToolsResult(0)); // the folder's cleanup
    // A wait of ten seconds still ends at zero, because the first poll already shows the exit.
    const QJsonObject exited = f.object(f.callWhileTimePasses(QStringLiteral("get_task_output"), tenSeconds, &waited));
    QCOMPARE(waited, 0);
    QCOMPARE(exited.value(QStringLiteral("status")).toString(), QStringLiteral("exited"));
    QCOMPARE(exited.value(QStringLiteral("exitCode")).toInt(), 2);

    // Unknown ids, also those of a handler that came before this one.
    MCPRequestHandler::Dependencies restarted{&f.vms, &f.snapshots, &f.container->mainContext(),
                                              [] { return std::optional<QString>(); }, nullptr, &f.settings,
                                              nullptr, &f.clock, QStringLiteral("9.9")};
    // This handler has no task manager and no log, like one built after a restart.
    restarted.guestChannelRouter = &f.router;
    MCPRequestHandler afterRestart(restarted);
    auto unknown = afterRestart.callTool(QStringLiteral("get_task_output"), GuestToolsFixture::jsonObject(read));
    QCOMPARE(GuestToolsFixture::text(test::runTask(unknown)),
             QStringLiteral("No background task with id '") + id
                 + QStringLiteral("'. Task ids are only remembered while Halvane is running."));

    // The task's VM is gone.
    f.vms.list.removeAll(vm);
    // The entry names a VM that is no longer listed, so both tools stop before asking the guest.
    QCOMPARE(f.text(f.call(QStringLiteral("get_task_output"), read)),
             QStringLiteral("The VM this task ran in ('Linux') no longer exists."));
    QCOMPARE(f.text(f.call(QStringLiteral("cancel_task"), read)),
             QStringLiteral("The VM this task ran in ('Linux') no longer exists."));
}

// A failed kill on Linux is reported and leaves the task running; a successful one marks it
// cancelled. Cancelling a task that is already cancelled answers without touching the guest. On
// Windows the entry is stored directly, taskkill runs over SSH, and its non-zero exit still ends
// the task.
void TestMCPGuestTools::cancelsBackgroundTasks()
{
    GuestToolsFixture f;
    f.addVM(QStringLiteral("Linux"));
    f.addVM(QStringLiteral("Windows"), VMOSType::windows);
    // Linux: a failed stop is reported and the task keeps running.
    f.agent.answers.push_back(guestToolsResult(0, "pid=90\n"));
    const QString linuxID = f.object(f.call(QStringLiteral("exec_shell"), {{QStringLiteral("vm"), QStringLiteral("Linux")},
                                                                          {QStringLiteral("command"), QStringLiteral("sleep 100")},
                                                                          {QStringLiteral("background"), true}}))
                                .value(QStringLiteral("taskId")).toString();
    f.agent.answers.push_back(guestToolsResult(1, {}, QStringLiteral("kill: denied")));
    QCOMPARE(f.text(f.call(QStringLiteral("cancel_task"), {{QStringLiteral("task_id"), linuxID}})),
             QStringLiteral("Could not stop the task in the guest: kill: denied"));
    // The failed stop left the stored state at running.
    QCOMPARE(f.handler->taskManager().entry(linuxID).state, GuestTaskManager::State::running());
    // The kill runs with a 30-second limit.
    QCOMPARE(f.agent.calls.last().timeoutSeconds, 30.0);
    f.agent.answers.push_back(guestToolsResult(0));
    QJsonObject cancelled = f.object(f.call(QStringLiteral("cancel_task"), {{QStringLiteral("task_id"), linuxID}}));
    QCOMPARE(cancelled.value(QStringLiteral("status")).toString(), QStringLiteral("cancelled"));
    QCOMPARE(cancelled.value(QStringLiteral("note")).toString(),
             QStringLiteral("Output written before it stopped can still be read with get_task_output."));
    // A task that is over runs nothing more in the guest.
    const qsizetype calls = f.agent.calls.size();
    // The second cancel finds the state already cancelled.
    cancelled = f.object(f.call(QStringLiteral("cancel_task"), {{QStringLiteral("task_id"), linuxID}}));
    QCOMPARE(cancelled.value(QStringLiteral("status")).toString(), QStringLiteral("cancelled"));
    QCOMPARE(f.agent.calls.size(), calls);

    // Windows: taskkill's failure still ends the task; everything went over SSH.
    GuestTaskManager::Entry windowsTask;
    windowsTask.id = QStringLiteral("00000000000w");
    windowsTask.vmID = f.vms.list.last()->id();
    windowsTask.vmName = QStringLiteral("Windows");
    windowsTask.os = VMOSType::windows;
    windowsTask.guestPID = 640;
    windowsTask.startedAt = f.clock.now();
    f.handler->taskManager().storeEntry(windowsTask);
    // taskkill exits with 128.
    f.runner.answers.push_back(qint32(128));
    cancelled = f.object(f.call(QStringLiteral("cancel_task"), {{QStringLiteral("task_id"), windowsTask.id}}));
    QCOMPARE(cancelled.value(QStringLiteral("status")).toString(), QStringLiteral("cancelled"));
    // taskkill is told to end the whole tree, forcibly, by the stored PID.
    QCOMPARE(f.runner.calls.last().command, QStringLiteral("taskkill /T /F /PID 640"));
    QCOMPARE(f.handler->taskManager().entry(windowsTask.id).state, GuestTaskManager::State::cancelled());
}

void TestMCPGuestTools::waitsForVMs_data()
{
    QTest::addColumn<QByteArray>("arguments");
    QTest::addColumn<QList<int>>("statuses"); // VMStatus, one per poll; the last one stays
    QTest::addColumn<QList<int>>("probeExits");    // answers of the agent; -2: the agent is not there
    QTest::addColumn<bool>("identityReset");
    QTest::addColumn<QString>("expected");         // the error, or the success object as compact JSON
    QTest::addColumn<int>("seconds");              // how long the call took on the manual clock

    const QList<int> running{int(VMStatus::running)};
    // until is case-sensitive, so "Running" is refused before any wait.
    QTest::newRow("until Running") << QByteArray(R"({"until": "Running"})") << running << QList<int>() << false
                                   << QStringLiteral("until must be \"ready\" (commands can run in the guest) or \"running\".") << 0;
    // An until that is not text is treated as "ready".
    QTest::newRow("until a number means ready") << QByteArray(R"({"until": 5})") << running << QList<int>{0} << false
                                                << QStringLiteral(R"({"channel":"vsock","status":"ready","vm":"Linux","waitedSeconds":0})") << 0;
    QTest::newRow("already running") << QByteArray(R"({"until": "running"})") << running << QList<int>() << false
                                     << QStringLiteral(R"({"status":"running","vm":"Linux","waitedSeconds":0})") << 0;
    QTest::newRow("starting, then running") << QByteArray(R"({"until": "running"})")
                                            << QList<int>{int(VMStatus::starting), int(VMStatus::starting), int(VMStatus::running)}
                                            << QList<int>() << false
                                            << QStringLiteral(R"({"status":"running","vm":"Linux","waitedSeconds":4})") << 4;
    // A stopped VM fails at once, whatever the timeout.
    QTest::newRow("stopped") << QByteArray(R"({"timeout": 600})") << QList<int>{int(VMStatus::stopped)} << QList<int>()
                             << false << QStringLiteral("VM 'Linux' is stopped, so it will not become ready by waiting. Start it with start_vm first.") << 0;
    QTest::newRow("paused") << QByteArray(R"({})") << QList<int>{int(VMStatus::paused)} << QList<int>() << false
                            << QStringLiteral("VM 'Linux' is paused. Resume it in Halvane first.") << 0;
    // With the limit clamped to 600, the call stops at its last poll before it, with the clock at
    // 598; a 3-second limit likewise stops at 2.
    QTest::newRow("still starting at the deadline")
        << QByteArray(R"({"timeout": 1000})") << QList<int>{int(VMStatus::starting)} << QList<int>() << false
        << QStringLiteral("VM 'Linux' was not ready after 600 seconds. Last problem: the VM is still starting") << 598;
    // A timeout of 0 becomes 1, and the VM is judged before any probe runs.
    QTest::newRow("timeout 0 makes no probe")
        << QByteArray(R"({"timeout": 0})") << running << QList<int>() << false
        << QStringLiteral("VM 'Linux' was not ready after 1 seconds. Last problem: the VM has not started running yet") << 0;
    QTest::newRow("timeout 2.5")
        << QByteArray(R"({"timeout": 2.5})") << QList<int>{int(VMStatus::starting)} << QList<int>() << false
        << QStringLiteral("VM 'Linux' was not ready after 2 seconds. Last problem: the VM is still starting") << 2;
    QTest::newRow("marker with exit 1")
        << QByteArray(R"({"timeout": 3})") << running << QList<int>{1} << false
        << QStringLiteral("VM 'Linux' was not ready after 3 seconds. Last problem: the guest answered with exit code 1") << 2;
    QTest::newRow("ready on the second probe")
        << QByteArray(R"({})") << running << QList<int>{1, 0} << false
        << QStringLiteral(R"({"channel":"vsock","status":"ready","vm":"Linux","waitedSeconds":2})") << 2;
    // An SSH probe that exits 0 without the ready marker is still not ready.
    QTest::newRow("SSH probe without output")
        << QByteArray(R"({"timeout": 3})") << running << QList<int>{-2} << false
        << QStringLiteral("VM 'Linux' was not ready after 3 seconds. Last problem: the guest answered with exit code 0") << 2;
    // While the clone's identity reset runs, no probe is sent; polls at 0, 2 and 4 leave the clock
    // at 4.
    QTest::newRow("identity reset: no probe")
        << QByteArray(R"({"timeout": 5})") << running << QList<int>() << true
        << QStringLiteral("VM 'Linux' was not ready after 5 seconds. Last problem: Halvane is giving this cloned guest "
                          "its own machine ID and network address") << 4;
    // A changed host key ends the wait at once, with no retry.
    QTest::newRow("changed host key fails at once")
        << QByteArray(R"({"timeout": 600})") << running << QList<int>{-3} << false
        << QStringLiteral("The SSH host key of \"Linux\" is not the one Halvane saw") << 0;
}

// Statuses come from the fake service's sequence, and queued answers feed the agent probes. Any
// SSH probe beyond those answers exits 1 with no output.
void TestMCPGuestTools::waitsForVMs()
{
    QFETCH(QByteArray, arguments);
    QFETCH(QList<int>, statuses);
    QFETCH(QList<int>, probeExits);
    QFETCH(bool, identityReset);
    QFETCH(QString, expected);
    QFETCH(int, seconds);
    GuestToolsFixture f;
    QList<VMStatus> sequence;
    for (const int status : statuses)
        sequence.append(VMStatus(status));
    // The VM starts in the first listed status.
    auto vm = f.addVM(QStringLiteral("Linux"), VMOSType::linux, sequence.first());
    f.vms.statusSequence.insert(vm->id(), sequence);
    for (const int exit : probeExits) {
        // -2 queues an SSH answer and leaves the agent's queue empty.
        if (exit == -2) {
            f.runner.answers.push_back(qint32(0));
            continue; // the agent's queue stays empty: not enabled, so SSH
        }
        // -3 makes the agent's probe throw a changed-host-key error.
        if (exit == -3) {
            f.agent.answers.push_back(std::make_exception_ptr(
                GuestHostKeyChangedError(QStringLiteral("Linux"), QStringLiteral("/known_hosts"))));
            continue;
        }
        // Any other value answers the agent's probe with that exit code and the ready marker.
        f.agent.answers.push_back(guestToolsResult(exit, "halvane-ready\n"));
    }
    std::shared_ptr<VMRunSession> session;
    if (identityReset) {
        session = std::make_shared<VMRunSession>(vm->id());
        // The watcher sleeps an hour on the system clock, which the manual clock's advances never
        // reach, so the identity reset is still in progress throughout the call.
        session->startWatcher(VMRunSession::Role::guestIdentityReset, [](VMRunSession::Ticket) -> Task<void> {
            co_await Clock::system().sleep(std::chrono::hours(1));
        });
        f.vms.runSessions.insert(vm->id(), session);
    }
    // The fake runner answers an SSH probe with its status and no output.
    f.runner.fallback = qint32(1);

    QJsonObject call = QJsonDocument::fromJson(arguments).object();
    call.insert(QStringLiteral("vm"), QStringLiteral("Linux"));
    qint64 took = -1;
    const JsonObject result = f.callWhileTimePasses(QStringLiteral("wait_for_vm"), call, &took);
    // Errors are matched by containment, since they may continue with more detail. Successes are
    // compared as compact JSON, whose keys Qt writes sorted.
    if (f.failed(result))
        QVERIFY2(f.text(result).contains(expected), qPrintable(f.text(result)));
    else
        QCOMPARE(QString::fromUtf8(QJsonDocument(f.object(result)).toJson(QJsonDocument::Compact)), expected);
    QCOMPARE(took, qint64(seconds));
    // While the reset runs, the agent is never asked.
    if (identityReset)
        QVERIFY(f.agent.calls.isEmpty());
    // Closing the session after the checks ends its hour-long watcher.
    if (session)
        session->close();
}

// Action counts are the handler's plans: typing 4000 letters plans 16,000 actions, a single click
// six, a double click ten, a move two, a five-pixel drag 27 and three scroll steps 14. A Linux VM
// is refused before any argument is read. Text must be 1 to 4000 characters, and keys 1 to 50
// combinations.
void TestMCPGuestTools::plansInput_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QByteArray>("arguments");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("actions");   // of the plan, when it was sent
    QTest::addColumn<QList<int>>("xs"); // pointer positions, when given

    const QString exactlyOne = QStringLiteral("Pass exactly one of text (characters to type) or keys (key combinations to press).");
    const QString keysRule = QStringLiteral("keys must be a list of 1 to 50 key combinations, for example [\"ctrl+alt+delete\"] or [\"win+r\"].");
    const QString textRule = QStringLiteral("text must be 1 to 4000 characters.");
    // A JSON array of fifty-one "a" items, one over the keys limit.
    QByteArray fiftyOne = "[";
    for (int i = 0; i < 51; ++i)
        fiftyOne += i ? ", \"a\"" : "\"a\"";
    fiftyOne += "]";

    QTest::newRow("linux refused before arguments") << QStringLiteral("mouse_click") << QByteArray(R"({"vm": "Linux", "button": "Left"})")
        << QStringLiteral("Keyboard and mouse input is only available for Windows VMs; drive 'Linux' with "
                          "exec_shell instead.") << 0 << QList<int>();
    QTest::newRow("text of 4000") << QStringLiteral("send_keys") << "{\"text\": \"" + QByteArray(4000, 'a') + "\"}" << QString() << 16'000 << QList<int>();
    QTest::newRow("text of 4001") << QStringLiteral("send_keys") << "{\"text\": \"" + QByteArray(4001, 'a') + "\"}" << textRule << 0 << QList<int>();
    QTest::newRow("text empty") << QStringLiteral("send_keys") << QByteArray(R"({"text": ""})") << textRule << 0 << QList<int>();
    // Three thousand nine hundred and ninety-nine letters plus one emoji counted as a single
    // character make 4000. The length rule passes, and the keyboard rule refuses the emoji.
    QTest::newRow("emoji is one character, not typeable") << QStringLiteral("send_keys")
        << "{\"text\": \"" + QByteArray(3999, 'a') + "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\"}"
        << QStringLiteral("send_keys can only type characters found on a US keyboard") << 0 << QList<int>();
    QTest::newRow("text and keys") << QStringLiteral("send_keys") << QByteArray(R"({"text": "a", "keys": ["enter"]})") << exactlyOne << 0 << QList<int>();
    // A text that is not a string counts as absent, so neither field is given.
    QTest::newRow("neither, text a number") << QStringLiteral("send_keys") << QByteArray(R"({"text": 5})") << exactlyOne << 0 << QList<int>();
    QTest::newRow("keys empty") << QStringLiteral("send_keys") << QByteArray(R"({"keys": []})") << keysRule << 0 << QList<int>();
    QTest::newRow("keys 51") << QStringLiteral("send_keys") << "{\"keys\": " + fiftyOne + "}" << keysRule << 0 << QList<int>();
    QTest::newRow("keys a string") << QStringLiteral("send_keys") << QByteArray(R"({"keys": "win+r"})") << keysRule << 0 << QList<int>();
    QTest::newRow("keys unknown") << QStringLiteral("send_keys") << QByteArray(R"({"keys": ["enter", "hyper+a"]})")
        << QStringLiteral("Unknown modifier \"hyper\"") << 0 << QList<int>();
    // Twelve actions for the three-key combination and four for enter.
    QTest::newRow("keys two combinations") << QStringLiteral("send_keys") << QByteArray(R"({"keys": ["ctrl+alt+delete", "enter"]})")
        << QString() << 12 + 4 << QList<int>();
    QTest::newRow("left click by default") << QStringLiteral("mouse_click") << QByteArray(R"({"x": 5, "y": 6})") << QString() << 6 << QList<int>{5, 5, 5};
    // Button names are case-sensitive.
    QTest::newRow("button Left") << QStringLiteral("mouse_click") << QByteArray(R"({"button": "Left", "x": 5, "y": 6})")
        << QStringLiteral("button must be left, right or middle.") << 0 << QList<int>();
    // A count of 2.4 rounds to a double click.
    QTest::newRow("double click") << QStringLiteral("mouse_click") << QByteArray(R"({"count": 2.4, "x": 5, "y": 6})") << QString() << 10 << QList<int>{5, 5, 5, 5, 5};
    QTest::newRow("count true") << QStringLiteral("mouse_click") << QByteArray(R"({"count": true, "x": 5, "y": 6})")
        << QStringLiteral("count must be a number.") << 0 << QList<int>();
    QTest::newRow("count 4") << QStringLiteral("mouse_click") << QByteArray(R"({"count": 4, "x": 5, "y": 6})")
        << QStringLiteral("count must be 1, 2 or 3.") << 0 << QList<int>();
    QTest::newRow("click without y") << QStringLiteral("mouse_click") << QByteArray(R"({"x": 5})")
        << QStringLiteral("Missing required argument: y") << 0 << QList<int>();
    QTest::newRow("move") << QStringLiteral("mouse_move") << QByteArray(R"({"x": 7, "y": 8})") << QString() << 2 << QList<int>{7};
    // The drag makes three pointer actions at its start, then steps one pixel at a time with two
    // actions at each position.
    QTest::newRow("drag right") << QStringLiteral("mouse_drag") << QByteArray(R"({"from_x": 100, "from_y": 100, "to_x": 105, "to_y": 100})")
        << QString() << 27 << QList<int>{100, 100, 100, 101, 101, 102, 102, 103, 103, 104, 104, 105, 105};
    // Dragging the other way steps down by the same rule.
    QTest::newRow("drag left") << QStringLiteral("mouse_drag") << QByteArray(R"({"from_x": 105, "from_y": 100, "to_x": 100, "to_y": 100})")
        << QString() << 27 << QList<int>{105, 105, 105, 104, 104, 103, 103, 102, 102, 101, 101, 100, 100};
    QTest::newRow("scroll without direction") << QStringLiteral("scroll") << QByteArray(R"({"x": 1, "y": 1})")
        << QStringLiteral("direction must be up, down, left or right.") << 0 << QList<int>();
    QTest::newRow("scroll amount 0") << QStringLiteral("scroll") << QByteArray(R"({"direction": "up", "amount": 0, "x": 1, "y": 1})")
        << QStringLiteral("amount must be between 1 and 50.") << 0 << QList<int>();
    // Three scroll steps by default, with every pointer action at x 1.
    QTest::newRow("scroll three steps by default") << QStringLiteral("scroll") << QByteArray(R"({"direction": "down", "x": 1, "y": 1})")
        << QString() << 14 << QList<int>{1, 1, 1, 1, 1, 1, 1};
}

// Rows without a vm go to the Windows VM. A refusal must leave no plan, and a success sends
// exactly one.
void TestMCPGuestTools::plansInput()
{
    QFETCH(QString, tool);
    QFETCH(QByteArray, arguments);
    QFETCH(QString, error);
    QFETCH(int, actions);
    QFETCH(QList<int>, xs);
    GuestToolsFixture f;
    f.addVM(QStringLiteral("Linux"));
    f.addVM(QStringLiteral("Windows"), VMOSType::windows);
    QJsonObject call = QJsonDocument::fromJson(arguments).object();
    if (!call.contains(QStringLiteral("vm")))
        call.insert(QStringLiteral("vm"), QStringLiteral("Windows"));
    const JsonObject result = f.call(tool, call);
    if (!error.isEmpty()) {
        QVERIFY2(f.failed(result) && f.text(result).contains(error), qPrintable(f.text(result)));
        QVERIFY(f.input.plans.isEmpty());
        return;
    }
    QVERIFY2(!f.failed(result), qPrintable(f.text(result)));
    QCOMPARE(QString::fromUtf8(QJsonDocument(f.object(result)).toJson(QJsonDocument::Compact)),
             QStringLiteral(R"({"screen":{"height":1080,"width":1920},"status":"sent","vm":"Windows"})"));
    QCOMPARE(f.input.plans.size(), 1);
    const QList<GuestInputAction> &plan = f.input.plans.first();
    QCOMPARE(plan.size(), actions);
    if (!xs.isEmpty())
        QCOMPARE(guestToolsPointerXs(plan), xs);
    // Only the double-click row checks its pauses and its button masks, which alternate 0 and 1
    // twice.
    if (tool == QLatin1String("mouse_click") && actions == 10) {
        const QList<int> pauses{30, 40, 60, 40, 30};
        QList<int> seen;
        QList<int> masks;
        for (const GuestInputAction &action : plan) {
            if (action.kind == GuestInputAction::Kind::pause)
                seen.append(action.milliseconds);
            else
                masks.append(action.buttonMask);
        }
        QCOMPARE(seen, pauses);
        QCOMPARE(masks, (QList<int>{0, 1, 0, 1, 0}));
    }
    // Every plan leaves the buttons up.
    for (qsizetype at = plan.size() - 1; at >= 0; --at)
        if (plan[at].kind == GuestInputAction::Kind::pointer) {
            QCOMPARE(plan[at].buttonMask, quint8(0));
            break;
        }
}

// Xvnc serves a 320 by 240 screen on a Unix socket. The engine hands that socket to the real input
// service for any VM, and xdotool reads the pointer back. Coordinates run from 0 to one less than
// the width or height, so 319,239 is accepted and x 320 is refused.
void TestMCPGuestTools::drivesAScreen()
{
    // TigerVNC's X server stands in for the VM's QEMU display; xdotool reads its pointer back.
    for (const char *program : {"/usr/bin/Xvnc", "/usr/bin/xdotool", "/usr/bin/xdpyinfo"})
        if (!QFile::exists(QString::fromLatin1(program)))
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program))));
    test::XServer x;
    x.display = QStringLiteral(":%1").arg(test::XServer::freeDisplayNumber());
    // Only the Unix socket serves VNC: no TCP port, no authentication.
    x.start(QStringLiteral("/usr/bin/Xvnc"),
            {x.display, QStringLiteral("-rfbunixpath"), x.socketPath(), QStringLiteral("-rfbport"), QStringLiteral("-1"),
             QStringLiteral("-SecurityTypes"), QStringLiteral("None"), QStringLiteral("-geometry"),
             QStringLiteral("320x240"), QStringLiteral("-depth"), QStringLiteral("24"), QStringLiteral("-nolisten"),
             QStringLiteral("tcp")});
    QVERIFY(x.waitForDisplay());

    GuestToolsDisplayEngine engine;
    GuestDisplayHandle handle;
    handle.name = QStringLiteral("Windows");
    handle.os = VMOSType::windows;
    handle.source = GuestDisplaySource::vnc(x.socketPath());
    engine.handle = handle;
    // The real input service, driving whatever display the engine reports.
    GuestInputService service(engine, Logger(GuestInputService::LogCategory));
    GuestToolsFixture f;
    MCPRequestHandler::Dependencies dependencies{
        &f.vms, &f.snapshots, &f.container->mainContext(), [] { return std::optional<QString>(); }, nullptr,
        &f.settings, nullptr, &f.clock, QStringLiteral("9.9")};
    dependencies.guestChannelRouter = &f.router;
    dependencies.inputService = &service;
    MCPRequestHandler handler(dependencies);
    f.addVM(QStringLiteral("Windows"), VMOSType::windows);
    const auto call = [&](const QString &tool, const QJsonObject &arguments) {
        auto task = handler.callTool(tool, GuestToolsFixture::jsonObject(arguments));
        return test::runTask(task, std::chrono::seconds(60));
    };
    const auto pointer = [&] {
        // getmouselocation starts with "x:N y:N", so the first two space-separated fields are
        // kept.
        return QString::fromUtf8(x.run(QStringLiteral("/usr/bin/xdotool"), {QStringLiteral("getmouselocation")}))
            .section(u' ', 0, 1);
    };

    const JsonObject moved = call(QStringLiteral("mouse_move"), {{QStringLiteral("vm"), QStringLiteral("Windows")},
                                                                 {QStringLiteral("x"), 319}, {QStringLiteral("y"), 239}});
    QVERIFY2(!GuestToolsFixture::failed(moved), qPrintable(GuestToolsFixture::text(moved)));
    // The screen size in the answer comes from the real display, not a fixed value.
    QCOMPARE(GuestToolsFixture::object(moved).value(QStringLiteral("screen")).toObject(),
             (QJsonObject{{QStringLiteral("width"), 320}, {QStringLiteral("height"), 240}}));
    // The pointer may arrive after the call returns, so the check polls for up to five seconds.
    QVERIFY(QTest::qWaitFor([&] { return pointer() == QLatin1String("x:319 y:239"); }, 5000));

    // x equal to the width: refused, and the pointer stays where it was.
    const JsonObject refused = call(QStringLiteral("mouse_click"), {{QStringLiteral("vm"), QStringLiteral("Windows")},
                                                                    {QStringLiteral("x"), 320}, {QStringLiteral("y"), 10}});
    QCOMPARE(GuestToolsFixture::text(refused),
             QStringLiteral("(320, 10) is outside the guest screen, which is 320\u00d7240 pixels. Coordinates are "
                            "pixels of the image screenshot returns."));
    // The refused click sent nothing, so the pointer has not moved.
    QCOMPARE(pointer(), QStringLiteral("x:319 y:239"));
}

// Every tool that needs commands or files in the guest, with the arguments it requires.
void TestMCPGuestTools::guestWithoutAgentOrSSHRunsNothing_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("arguments");
    const QJsonObject vm{{QStringLiteral("vm"), QStringLiteral("Plain")}};
    const auto with = [&vm](std::initializer_list<std::pair<QString, QJsonValue>> more) {
        QJsonObject arguments = vm;
        for (const auto &[key, value] : more)
            arguments.insert(key, value);
        return arguments;
    };
    QTest::newRow("exec_shell") << QStringLiteral("exec_shell") << with({{"command", "touch /tmp/ran"}});
    QTest::newRow("exec_shell in the background")
        << QStringLiteral("exec_shell") << with({{"command", "touch /tmp/ran"}, {"background", true}});
    QTest::newRow("screenshot") << QStringLiteral("screenshot") << vm;
    QTest::newRow("upload_file") << QStringLiteral("upload_file") << with({{"path", "/tmp/a"}, {"content", "x"}});
    QTest::newRow("download_file") << QStringLiteral("download_file") << with({{"path", "/etc/hostname"}});
}

// A Linux guest whose agent was never installed and that has no SSH user: nothing can run,
// and the tool says so at once instead of waiting a minute and guessing it may have run.
void TestMCPGuestTools::guestWithoutAgentOrSSHRunsNothing()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, arguments);
    AgentRoadFixture f;
    auto vm = f.runningVM(QStringLiteral("Plain"));
    // Listens where the guest side of the agent would, accepting connections but reading nothing.
    UnopenedAgentPort port(f.agentSocket(vm->id()));
    QVERIFY(port.isListening());

    // Within the ping's few seconds, far from the command's minute.
    const std::optional<JsonObject> answered = f.callWithin(
        tool, arguments, Milliseconds(qint64(GuestAgentService::presenceTimeoutSeconds * 1000) + 1000));
    // The answer came within the budget.
    QVERIFY(answered);
    const JsonObject &result = *answered;
    QVERIFY(GuestToolsFixture::failed(result));
    QCOMPARE(GuestToolsFixture::text(result),
             QStringLiteral("Nothing ran in VM 'Plain': no Halvane guest agent answers in it, and SSH is not set up "
                            "for it. Install the Halvane guest agent from the VM's Overview tab in Halvane (it needs "
                            "no network or SSH), or set an SSH username there (and a private key if the guest "
                            "requires one). A VM that has only just started may not be running its agent yet: try "
                            "again once it has booted."));
    // One question whether anything listens, unanswered within seconds; the request itself
    // never went to the guest, and SSH was not tried.
    QCOMPARE(port.requestOperations(), QStringList{QStringLiteral("ping")});
    QVERIFY(f.ssh.calls.isEmpty());
    QVERIFY(f.ssh.transfers.isEmpty());
}

// The same on a real QEMU, whose guest never opens the agent's serial port: QEMU holds the
// connection and reads nothing from it.
void TestMCPGuestTools::guestWithoutAgentOnQEMURunsNothing()
{
    // Skipped when the emulator or its firmware is missing.
    if (!test::VZEngineOnQEMUUnderTest::available())
        QSKIP("qemu-system-aarch64 and its firmware are not installed");
    AgentRoadFixture f(test::EngineParameter::virtualizationOnQEMU);
    auto vm = f.runningVM(QStringLiteral("Plain"));
    const std::optional<JsonObject> answered = f.callWithin(
        QStringLiteral("exec_shell"), {{QStringLiteral("vm"), QStringLiteral("Plain")}, {QStringLiteral("command"), QStringLiteral("true")}},
        Milliseconds(qint64(GuestAgentService::presenceTimeoutSeconds * 1000) + 1000));
    QVERIFY(answered);
    QVERIFY(GuestToolsFixture::failed(*answered));
    QVERIFY2(GuestToolsFixture::text(*answered).startsWith(
                 QStringLiteral("Nothing ran in VM 'Plain': no Halvane guest agent answers in it")),
             qPrintable(GuestToolsFixture::text(*answered)));
    QVERIFY(f.ssh.calls.isEmpty());
    // Stops the emulator the run started.
    f.vms.under->drive(f.vms.service->stopVM(vm, true));
}

// The agent answered before the VM was suspended. Right after start_vm has resumed it, the
// agent is not back yet: exec_shell waits for it within its time limit and runs over it,
// instead of turning to SSH, which this VM does not have.
void TestMCPGuestTools::commandWaitsForAnAgentComingBackFromSuspend()
{
    QVERIFY2(QFile::exists(test::PythonGuestAgent::python), "python3 is needed to run the guest agent");
    AgentRoadFixture f;
    // The agent port is on, but the agent program runs only inside the helpers.
    auto vm = f.runningVM(QStringLiteral("Agent"));
    const QJsonObject echo{{QStringLiteral("vm"), QStringLiteral("Agent")}, {QStringLiteral("command"), QStringLiteral("echo here")}};
    const QString suspended = f.answerOverTheAgentThenSuspend(vm, echo);
    QVERIFY2(suspended.isEmpty(), qPrintable(suspended));
    // start_vm resumes the suspended VM. launchRestoredSavedState shows that the launch restored
    // the saved state rather than booting afresh.
    const JsonObject started = f.call(QStringLiteral("start_vm"), {{QStringLiteral("vm"), QStringLiteral("Agent")}});
    QVERIFY2(!GuestToolsFixture::failed(started), qPrintable(GuestToolsFixture::text(started)));
    QCOMPARE(f.vms.engine.launchRestoredSavedState(vm->id()), std::optional<bool>(true));

    // The agent is not back yet: five seconds pass while the call waits for it.
    const QDateTime asked = f.vms.under->clock().now();
    // Started without waiting, so the clock can be moved while it waits.
    auto after = f.handler->callTool(QStringLiteral("exec_shell"), GuestToolsFixture::jsonObject(echo));
    QVERIFY(f.vms.under->driveUntil([&] { return after.isDone() || asked.msecsTo(f.vms.under->clock().now()) >= 5000; }));
    QVERIFY(!after.isDone());
    QVERIFY(f.ssh.calls.isEmpty());
    // Then it is back, and the command runs over it.
    const QString ran = f.agentComesBackAndRuns(vm, after);
    QVERIFY2(ran.isEmpty(), qPrintable(ran));
}

// Each tool gets a stopped row and a suspended row. Beyond those, only exec_shell is checked
// paused and only wait_for_vm suspended. The task tools take no vm: their VM is found through the
// stored task, whose VM is the one named Guest.
void TestMCPGuestTools::guestToolsTellAVMThatDoesNotRun_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("arguments");
    QTest::addColumn<QString>("state"); // "stopped", "suspended" or "paused"
    QTest::addColumn<QString>("expected");
    const QString task = QStringLiteral("0123456789ab");
    const struct
    {
        const char *name;
        const char *tool;
        QJsonObject arguments;
        const char *clause;
    } roads[] = {
        {"exec_shell", "exec_shell", {{"command", "touch /tmp/ran"}}, "so no command can run in it"},
        {"exec_shell in the background", "exec_shell", {{"command", "touch /tmp/ran"}, {"background", true}},
         "so no command can run in it"},
        {"screenshot", "screenshot", {}, "so there is no display to capture"},
        {"upload_file", "upload_file", {{"path", "/tmp/a"}, {"content", "x"}}, "so no file can be copied into it"},
        {"download_file", "download_file", {{"path", "/etc/hostname"}}, "so no file can be copied out of it"},
        {"get_task_output", "get_task_output", {{"task_id", task}}, "so its task's output cannot be read"},
        {"cancel_task", "cancel_task", {{"task_id", task}}, "so its task cannot be stopped"},
    };
    for (const auto &road : roads) {
        QJsonObject arguments = road.arguments;
        if (!arguments.contains(QStringLiteral("task_id")))
            arguments.insert(QStringLiteral("vm"), QStringLiteral("Guest"));
        const QString clause = QString::fromLatin1(road.clause);
        // Stopped rows point to start_vm to start the VM; suspended rows point to start_vm to
        // resume it where it left off.
        QTest::addRow("%s, stopped", road.name)
            << QString::fromLatin1(road.tool) << arguments << QStringLiteral("stopped")
            << QStringLiteral("VM 'Guest' is not running, ") + clause + QStringLiteral(". Start it first with start_vm.");
        QTest::addRow("%s, suspended", road.name)
            << QString::fromLatin1(road.tool) << arguments << QStringLiteral("suspended")
            << QStringLiteral("VM 'Guest' is suspended, ") + clause
                   + QStringLiteral(". Resume it first with start_vm, which brings it back where it left off.");
    }
    QTest::newRow("exec_shell, paused")
        << QStringLiteral("exec_shell") << QJsonObject{{"vm", "Guest"}, {"command", "true"}} << QStringLiteral("paused")
        << QStringLiteral("VM 'Guest' is paused, so no command can run in it. Resume it in Halvane first.");
    QTest::newRow("wait_for_vm, suspended")
        << QStringLiteral("wait_for_vm") << QJsonObject{{"vm", "Guest"}} << QStringLiteral("suspended")
        << QStringLiteral("VM 'Guest' is suspended, so it will not become ready by waiting. Resume it with start_vm "
                          "first.");
}

// A VM whose agent is installed and answered, but that is stopped, suspended or paused: the
// tools say so, and what brings it back, at once; nothing goes to the guest or to SSH, and no
// advice to install an agent that is there.
void TestMCPGuestTools::guestToolsTellAVMThatDoesNotRun()
{
    // A stopped VM is added and never started. The others start and are then suspended or paused
    // through the service.
    QFETCH(QString, tool);
    QFETCH(QJsonObject, arguments);
    QFETCH(QString, state);
    QFETCH(QString, expected);
    AgentRoadFixture f;
    std::shared_ptr<VMRecord> vm;
    if (state == QLatin1String("stopped")) {
        vm = f.vms.addVM(QStringLiteral("Guest"), VMOSType::linux,
                         [](HalvaneVMConfig &config) { config.linuxGuestAgent = true; });
    } else {
        vm = f.runningVM(QStringLiteral("Guest"));
        if (state == QLatin1String("suspended"))
            f.vms.under->drive(f.vms.service->suspendVM(vm));
        else
            f.vms.under->drive(f.vms.service->pauseVM(vm));
    }
    // A background task the VM ran before, still running as far as the table knows.
    GuestTaskManager::Entry entry;
    entry.id = QStringLiteral("0123456789ab");
    entry.vmID = vm->id();
    entry.vmName = vm->name();
    entry.guestPID = 42;
    entry.command = QStringLiteral("sleep 600");
    entry.startedAt = f.vms.under->clock().now();
    // The entry is stored as still running, so the task tools get as far as the VM's state check.
    f.tasks.storeEntry(entry);

    const JsonObject result = f.call(tool, arguments);
    QVERIFY(GuestToolsFixture::failed(result));
    QCOMPARE(GuestToolsFixture::text(result), expected);
    QVERIFY(f.ssh.calls.isEmpty());
    QVERIFY(f.ssh.transfers.isEmpty());
    // The refusal did not change the stored entry.
    QVERIFY(f.tasks.entry(entry.id) == entry); // the refusal left the task as it was
    // A paused VM is stopped, so the fixture does not leave a live run behind.
    if (state == QLatin1String("paused"))
        f.vms.under->drive(f.vms.service->stopVM(vm, true));
}

// exec_shell sent while start_vm is still resuming the VM (taking its automatic snapshot, then
// restoring the state) waits for the resume instead of answering at once that nothing answers,
// then runs over the agent that answered before the suspend, as soon as it is back.
void TestMCPGuestTools::commandSentDuringAResumeRunsAfterIt()
{
    QVERIFY2(QFile::exists(test::PythonGuestAgent::python), "python3 is needed to run the guest agent");
    AgentRoadFixture f;
    auto vm = f.runningVM(QStringLiteral("Agent"));
    const QJsonObject echo{{QStringLiteral("vm"), QStringLiteral("Agent")}, {QStringLiteral("command"), QStringLiteral("echo here")}};
    const QString suspended = f.answerOverTheAgentThenSuspend(vm, echo);
    QVERIFY2(suspended.isEmpty(), qPrintable(suspended));

    // The launch waits, as it does while its discs are made, until the tools have been asked.
    f.vms.engine.launchHold.emplace();
    // With the launch held, start_vm cannot end yet, while isStarting already reports the start.
    auto starting = f.handler->callTool(QStringLiteral("start_vm"),
                                        GuestToolsFixture::jsonObject({{QStringLiteral("vm"), QStringLiteral("Agent")}}));
    QVERIFY(f.vms.under->driveUntil([&] { return VMStartProgress::shared().isStarting(vm->id()); }));
    QVERIFY(!starting.isDone());
    // Sent while the start is still in progress.
    auto command = f.handler->callTool(QStringLiteral("exec_shell"), GuestToolsFixture::jsonObject(echo));
    // Once the start has recorded its status, a refresh leaves it: the engine does not know the
    // VM before its launch, and would have it stopped.
    QVERIFY(f.vms.under->driveUntil([&] { return vm->status() == VMStatus::starting; }));
    // refreshVMState ends at once and leaves the status at starting.
    auto refreshing = f.vms.service->refreshVMState(vm);
    QVERIFY(refreshing.isDone());
    QCOMPARE(vm->status(), VMStatus::starting);
    auto ready = f.handler->callTool(QStringLiteral("wait_for_vm"),
                                     GuestToolsFixture::jsonObject({{QStringLiteral("vm"), QStringLiteral("Agent")},
                                                                    {QStringLiteral("until"), QStringLiteral("running")}}));
    // Ten seconds on, both still wait for the start, neither having judged the VM stopped.
    const QDateTime held = f.vms.under->clock().now();
    // Ten simulated seconds pass while the launch is held.
    QVERIFY(f.vms.under->driveUntil([&] {
        return command.isDone() || ready.isDone() || held.msecsTo(f.vms.under->clock().now()) >= 10000;
    }));
    QVERIFY(!command.isDone() && !ready.isDone());
    // Resolving the hold lets the launch go on, and resetting it leaves later launches unheld.
    f.vms.engine.launchHold->resolve({});
    f.vms.engine.launchHold.reset();
    QVERIFY(f.vms.under->driveUntil([&] { return starting.isDone(); }));
    const JsonObject started = test::runTask(starting);
    QVERIFY2(!GuestToolsFixture::failed(started), qPrintable(GuestToolsFixture::text(started)));
    QCOMPARE(f.vms.engine.launchRestoredSavedState(vm->id()), std::optional<bool>(true));
    // wait_for_vm saw a VM that was starting, not a stopped one.
    QVERIFY(f.vms.under->driveUntil([&] { return ready.isDone(); }));
    QCOMPARE(GuestToolsFixture::object(test::runTask(ready)).value(QStringLiteral("status")).toString(),
             QStringLiteral("running"));

    // The resume is done, the agent not back yet: the command waits for it.
    const QDateTime resumed = f.vms.under->clock().now();
    // Five more seconds pass with the VM running and the agent not back yet.
    QVERIFY(f.vms.under->driveUntil(
        [&] { return command.isDone() || resumed.msecsTo(f.vms.under->clock().now()) >= 5000; }));
    QVERIFY(!command.isDone());
    const QString ran = f.agentComesBackAndRuns(vm, command);
    QVERIFY2(ran.isEmpty(), qPrintable(ran));
}

HALVANE_TEST_MAIN(TestMCPGuestTools)
#include "tst_mcpguesttools.moc"
