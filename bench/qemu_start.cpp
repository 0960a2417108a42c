// Start-up time of a supervised QEMU run against the same programs started by hand.
//
// Usage: bench_qemu_start [rounds]   (default 10)
//
// Each round starts, in alternating order: (a) QEMUProcessSupervisor::start() with a tiny
// aarch64 guest under TCG and no TPM, timed until it returns (QEMU launched, QMP negotiated);
// (b) the same QEMU argument list started directly with QProcess, woken by inotify the moment
// QMP's socket appears (no polling interval), timed until "qmp_capabilities" is answered.
// Prints the median of each and their ratio. Needs qemu-system-aarch64 and swtpm
// (HALVANE_QEMU_BIN and HALVANE_QEMU_SWTPM override their paths).
//
// Then the same for a warm QEMUEngine::launch() of a Windows VM (its firmware variables, host
// profile and emulator digest already made by a first launch) against that launch's own swtpm
// and QEMU argument lists, read from /proc, started by hand until QMP answers: both sides start
// swtpm and wait for its socket before QEMU, the hand side woken by inotify. The firmware is a
// tiny guest padded to the 64 MiB of a flash device; qemu-img must lie beside the emulator or
// in /usr/bin.

#include "core/async/Task.h"
#include "core/settings/UserDefaults.h"
#include "engine/qemu/QEMUEngine.h"
#include "engine/qemu/QEMUGuestDiscs.h"
#include "engine/qemu/QEMURuntimeDirectory.h"
#include "engine/qemu/WindowsGraphicsGuestMarker.h"
#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"
#include "engine/qemu/vdagent/GuestToolsRegistry.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace halvane;

namespace {

QString program(const char *variable, const QString &fallback)
{
    const QString override = qEnvironmentVariable(variable);
    return override.isEmpty() ? fallback : override;
}

QStringList qemuArguments(const QString &folder)
{
    const QString image = QDir(folder).filePath(QStringLiteral("guest.bin"));
    QFile file(image);
    if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray::fromHex("00000014")); // b . (spins)
    return {QStringLiteral("-M"), QStringLiteral("virt"), QStringLiteral("-accel"), QStringLiteral("tcg"),
            QStringLiteral("-cpu"), QStringLiteral("max"), QStringLiteral("-m"), QStringLiteral("256M"),
            QStringLiteral("-nodefaults"), QStringLiteral("-display"), QStringLiteral("none"),
            QStringLiteral("-device"), QStringLiteral("loader,file=%1,addr=0x40200000,cpu-num=0").arg(image),
            QStringLiteral("-qmp"),
            QStringLiteral("unix:%1,server=on,wait=off").arg(QDir(folder).filePath(QStringLiteral("q.sock")))};
}

// Spins the event loop until `task` is done; its elapsed time in milliseconds, or -1.
double awaitTask(Task<void> &task)
{
    while (!task.isDone())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    try {
        task.result();
        return 0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "start failed: %s\n", error.what());
        return -1;
    }
}

double supervised(const QString &folder, const QString &qemu)
{
    QEMUProcessSupervisor supervisor(QUuid::createUuid(), HalvaneVMConfig(), VMBundle(folder), 10);
    QEMURuntimePaths paths;
    paths.executable = qemu;
    paths.qmpSocket = QDir(folder).filePath(QStringLiteral("q.sock"));
    const QStringList arguments = qemuArguments(folder);
    QElapsedTimer timer;
    timer.start();
    Task<void> starting = supervisor.start(arguments, paths);
    if (awaitTask(starting) < 0)
        return -1;
    const double elapsed = timer.nsecsElapsed() / 1e6;
    Task<void> stopping = supervisor.stop(true, 0);
    awaitTask(stopping);
    return elapsed;
}

// Waits for `path` to appear without a polling interval: inotify wakes the wait when anything
// is created in its folder. False after `timeoutMs`.
bool waitForFile(const QString &path, qint64 timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0)
        return false;
    ::inotify_add_watch(fd, QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                        IN_CREATE | IN_MOVED_TO);
    bool found = false;
    while (!(found = QFileInfo::exists(path)) && timer.elapsed() < timeoutMs) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, int(std::max<qint64>(0, timeoutMs - timer.elapsed()))) > 0) {
            char events[4096];
            while (::read(fd, events, sizeof events) > 0) {
            }
        }
    }
    ::close(fd);
    return found;
}

// Connects to the Unix socket at `path` as soon as it accepts: waits for the file, then retries
// at once while QEMU is between bind() and listen(). -1 after `timeoutMs`.
int connectWhenListening(const QString &path, qint64 timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    if (!waitForFile(path, timeoutMs))
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    while (timer.elapsed() < timeoutMs) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            return fd;
        ::close(fd);
        ::sched_yield();
    }
    return -1;
}

QByteArray readLine(int fd)
{
    QByteArray line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line.append(c);
    return line;
}

double byHand(const QString &folder, const QString &qemu)
{
    const QStringList arguments = qemuArguments(folder);
    const QString qmpSocket = QDir(folder).filePath(QStringLiteral("q.sock"));
    QElapsedTimer timer;
    timer.start();
    QProcess emulator;
    emulator.setStandardOutputFile(QProcess::nullDevice());
    emulator.start(qemu, arguments);
    if (!emulator.waitForStarted())
        return -1;
    const int fd = connectWhenListening(qmpSocket, 10000);
    if (fd < 0)
        return -1;
    readLine(fd); // greeting
    const QByteArray command = "{\"execute\":\"qmp_capabilities\",\"id\":\"h-1\"}\n";
    if (::write(fd, command.constData(), size_t(command.size())) != command.size())
        return -1;
    const QByteArray reply = readLine(fd);
    const double elapsed = timer.nsecsElapsed() / 1e6;
    ::close(fd);
    emulator.kill();
    emulator.waitForFinished();
    return reply.contains("\"return\"") ? elapsed : -1;
}

double median(std::vector<double> values);

// The argument list of a running process, without the program.
QStringList commandLineOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList arguments;
    for (const QByteArray &piece : file.readAll().split('\0'))
        arguments << QString::fromLocal8Bit(piece);
    if (!arguments.isEmpty())
        arguments.removeLast(); // after the final NUL
    if (!arguments.isEmpty())
        arguments.removeFirst();
    return arguments;
}

struct EngineRun
{
    double milliseconds = -1;
    QStringList qemuArguments;
    QStringList swtpmArguments;
};

void spinUntil(const std::function<bool()> &done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
}

EngineRun engineLaunch(QEMUEngine &engine, const QUuid &id, const VMBundle &bundle)
{
    EngineRun run;
    QElapsedTimer timer;
    timer.start();
    Task<void> launching = engine.launch(id, bundle, {});
    if (awaitTask(launching) < 0)
        return run;
    run.milliseconds = timer.nsecsElapsed() / 1e6;
    if (QEMUProcessSupervisor *supervisor = engine.supervisor(id)) {
        run.qemuArguments = commandLineOf(supervisor->processID());
        run.swtpmArguments = commandLineOf(supervisor->swtpmProcessID());
    }
    Task<void> stopping = engine.stop(id, true);
    awaitTask(stopping);
    spinUntil([&] { return !engine.status(id); });
    return run;
}

// The launch's own programs with its own arguments, in a runtime directory prepared as the
// launch prepares it (not timed).
double engineByHand(const QUuid &id, const VMBundle &bundle, const QString &qemu, const QString &swtpm,
                    const EngineRun &reference)
{
    const QString runtime = QEMURuntimeDirectory::make(id);
    QEMURuntimeDirectory::linkSystemDisk(runtime, bundle);
    QEMURuntimeDirectory::writeGraphicsMarker(runtime, false, [](bool on) {
        return QString::fromLatin1(WindowsGraphicsGuestMarker::contents(on));
    });
    const QString qmpSocket = QDir(runtime).filePath(QEMURuntimeDirectory::QMPSocketName);
    const QString tpmSocket = QDir(runtime).filePath(QEMURuntimeDirectory::TPMSocketName);
    QElapsedTimer timer;
    timer.start();
    QProcess tpm;
    tpm.setWorkingDirectory(bundle.directoryPath());
    tpm.start(swtpm, reference.swtpmArguments);
    if (!tpm.waitForStarted() || !waitForFile(tpmSocket))
        return -1;
    QProcess emulator;
    emulator.setStandardOutputFile(QProcess::nullDevice());
    emulator.start(qemu, reference.qemuArguments);
    if (!emulator.waitForStarted())
        return -1;
    const int fd = connectWhenListening(qmpSocket, 20000);
    if (fd < 0)
        return -1;
    readLine(fd); // greeting
    const QByteArray command = "{\"execute\":\"qmp_capabilities\",\"id\":\"h-1\"}\n";
    if (::write(fd, command.constData(), size_t(command.size())) != command.size())
        return -1;
    const QByteArray reply = readLine(fd);
    const double elapsed = timer.nsecsElapsed() / 1e6;
    ::close(fd);
    emulator.kill();
    emulator.waitForFinished();
    tpm.terminate();
    tpm.waitForFinished();
    QDir(runtime).removeRecursively();
    return reply.contains("\"return\"") ? elapsed : -1;
}

bool writeSized(const QString &path, const QByteArray &data, qint64 size)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size()
           && file.resize(size);
}

int compareEngine(int rounds, const QString &qemu, const QString &swtpm)
{
    QTemporaryDir dir;
    const QString runRoot = dir.filePath(QStringLiteral("run"));
    QDir().mkpath(runRoot);
    QFile::setPermissions(runRoot, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runRoot));

    // Polls the power-button bit, then powers off through PSCI.
    QByteArray firmware;
    for (const quint32 word : {0xD2A12102u, 0xB9400041u, 0x360FFFE1u, 0xD2800100u, 0xF2B08000u, 0xD4000002u,
                               0x14000000u}) {
        for (int shift = 0; shift < 32; shift += 8)
            firmware.append(char((word >> shift) & 0xff));
    }
    QEMURuntimeResources resources;
    resources.executable = qemu;
    resources.imageTool = QEMURuntimeResources::imageToolBeside(qemu);
    if (!QFileInfo::exists(resources.imageTool))
        resources.imageTool = QStringLiteral("/usr/bin/qemu-img");
    resources.firmwareCode = dir.filePath(QStringLiteral("flash.fd"));
    resources.nvramTemplate = dir.filePath(QStringLiteral("vars.fd"));
    resources.swtpm = swtpm;
    if (!writeSized(resources.firmwareCode, firmware, 64 << 20) || !writeSized(resources.nvramTemplate, {}, 64 << 20))
        return 1;

    const QString bundlePath = dir.filePath(QStringLiteral("Bench VM"));
    QDir().mkpath(bundlePath);
    QProcess create;
    create.start(resources.imageTool, {QStringLiteral("create"), QStringLiteral("-f"), QStringLiteral("qcow2"),
                                       bundlePath + QStringLiteral("/disk.qcow2"), QStringLiteral("64M")});
    if (!create.waitForFinished() || create.exitCode() != 0)
        return 1;
    HalvaneVMConfig config;
    config.os = VMOSType::windows;
    config.cpuCount = 1;
    config.memoryBytes = 256ull << 20;
    config.macAddress = QStringLiteral("52:54:00:12:34:56");
    config.display = VMDisplayConfig{1024, 768, 96};
    config.windowsPlatform = WindowsPlatformIdentity{QStringLiteral("virt-7.2"), true, true};
    config.write(bundlePath + QStringLiteral("/config.json"));
    const VMBundle bundle(bundlePath);

    UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
    GuestToolsRegistry guestTools;
    QEMUEngine::Environment environment;
    environment.defaults = &defaults;
    environment.guestTools = &guestTools;
    QEMUEngine engine([resources] { return std::optional<QEMURuntimeResources>(resources); }, {27, 0, 0},
                      GraphicsSandboxGroup::Requirement::notNeeded(), environment);
    const QUuid id = QUuid::createUuid();

    // The first launch makes what later launches find: the variable store and the caches.
    const EngineRun first = engineLaunch(engine, id, bundle);
    if (first.milliseconds < 0 || first.qemuArguments.isEmpty() || first.swtpmArguments.isEmpty()) {
        std::fprintf(stderr, "the first engine launch failed\n");
        return 1;
    }
    std::vector<double> engineTimes;
    std::vector<double> byHandTimes;
    int engineFailures = 0;
    int byHandFailures = 0;
    for (int round = 0; round < rounds; ++round) {
        EngineRun run;
        double h;
        if (round % 2 == 0) {
            run = engineLaunch(engine, id, bundle);
            h = engineByHand(id, bundle, qemu, swtpm, first);
        } else {
            h = engineByHand(id, bundle, qemu, swtpm, first);
            run = engineLaunch(engine, id, bundle);
        }
        engineFailures += run.milliseconds < 0 ? 1 : 0;
        byHandFailures += h < 0 ? 1 : 0;
        std::printf("round %2d: engine launch %7.1f ms, by hand %7.1f ms\n", round, run.milliseconds, h);
        if (run.milliseconds >= 0)
            engineTimes.push_back(run.milliseconds);
        if (h >= 0)
            byHandTimes.push_back(h);
    }
    const double me = median(engineTimes);
    const double mh = median(byHandTimes);
    std::printf("swtpm on both sides, median of %d: engine launch %.1f ms (%d failed), by hand %.1f ms "
                "(%d failed); ratio engine / by hand, launch to QMP answered %.3f (target <= 1.2)\n",
                rounds, me, engineFailures, mh, byHandFailures, mh > 0 ? me / mh : 0.0);
    return engineFailures + byHandFailures > 0 ? 1 : 0;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(3, atoi(argv[1])) : 10;
    const QString qemu = program("HALVANE_QEMU_BIN", QStringLiteral("/usr/bin/qemu-system-aarch64"));
    const QString swtpm = program("HALVANE_QEMU_SWTPM", QStringLiteral("/usr/bin/swtpm"));
    if (!QFileInfo(qemu).isExecutable() || !QFileInfo(swtpm).isExecutable()) {
        std::fprintf(stderr, "needs %s and %s\n", qPrintable(qemu), qPrintable(swtpm));
        return 2;
    }
    QTemporaryDir dir;
    std::vector<double> supervisedTimes;
    std::vector<double> byHandTimes;
    int supervisedFailures = 0;
    int byHandFailures = 0;
    for (int round = 0; round < rounds; ++round) {
        const QString a = dir.filePath(QStringLiteral("s%1").arg(round));
        const QString b = dir.filePath(QStringLiteral("h%1").arg(round));
        QDir().mkpath(a);
        QDir().mkpath(b);
        double s;
        double h;
        if (round % 2 == 0) {
            s = supervised(a, qemu);
            h = byHand(b, qemu);
        } else {
            h = byHand(b, qemu);
            s = supervised(a, qemu);
        }
        supervisedFailures += s < 0 ? 1 : 0;
        byHandFailures += h < 0 ? 1 : 0;
        std::printf("round %2d: supervisor %7.1f ms, by hand %7.1f ms\n", round, s, h);
        if (s >= 0)
            supervisedTimes.push_back(s);
        if (h >= 0)
            byHandTimes.push_back(h);
    }
    const double ms = median(supervisedTimes);
    const double mh = median(byHandTimes);
    std::printf("no TPM, median of %d: supervisor %.1f ms (%d failed), by hand %.1f ms (%d failed); "
                "ratio supervisor / by hand, spawn to QMP answered %.3f (target <= 1.2)\n",
                rounds, ms, supervisedFailures, mh, byHandFailures, mh > 0 ? ms / mh : 0.0);
    const int engine = compareEngine(rounds, qemu, swtpm);
    return supervisedFailures + byHandFailures > 0 ? 1 : engine;
}
