/*
 * Decides, once per process, whether Linux guests' shared folders take the virtiofs road or the 9p
 * road, and starts the virtiofs daemon. road() probes on its first call by checking that the
 * daemon and unshare are executable and by making a throwaway user and mount namespace. It caches
 * the answer and its reason in one mutex-guarded process-wide state, which markDaemonFailed later
 * turns to 9p and an Override shadows while it lives. startDaemon runs virtiofsd through unshare
 * and a shell script that bind-mounts each folder into the served tree before exec'ing the daemon.
 */
#include "engine/qemu/VZQEMUSharedFolders.h"

#include "core/logging/Logger.h"
#include "core/process/ProcessReaper.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <map>
#include <mutex>


namespace halvane::VZQEMUSharedFolders {

namespace {

// Every read and write of these fields holds the mutex. probed stays empty until the first road()
// or markDaemonFailed, and reason belongs to it. While override holds a value, road() returns it
// and ignores probed.
struct RoadState
{
    std::mutex mutex;
    std::optional<Road> probed;
    QString reason;
    std::optional<Road> override;
};

RoadState &roadState()
{
    static RoadState state;
    return state;
}

// Inside the namespaces: bind each folder onto its place in the tree (read-only ones
// remounted read-only), then give the daemon a writable folder for its lock files when the
// system's is not one (for an unprivileged user it is not), and run it. Paths come as
// arguments, never as part of the script's text.
const QString daemonScript = QStringLiteral(
    "set -e\n"
    "root=$1; socket=$2; daemon=$3; shift 3\n"
    "while [ $# -ge 3 ]; do\n"
    "  mount --bind \"$2\" \"$root/$1\"\n"
    "  if [ \"$3\" = ro ]; then mount -o remount,bind,ro \"$root/$1\"; fi\n"
    "  shift 3\n"
    "done\n"
    "mkdir -p /var/run/virtiofsd 2>/dev/null || true\n"
    "if [ ! -w /var/run/virtiofsd ]; then\n"
    "  mount -t tmpfs -o mode=0755 tmpfs /var\n"
    "  mkdir -p /var/run/virtiofsd\n"
    "fi\n"
    "exec \"$daemon\" --socket-path=\"$socket\" -o source=\"$root\" -o cache=auto -o announce_submounts "
    "-o log_level=warn\n");

// Checks run from cheapest to dearest, and the first failure returns 9p with `reason` filled; the
// virtiofs answer leaves `reason` as it was.
Road probeRoad(QString &reason)
{
    const QString daemon = daemonProgram();
    const QFileInfo daemonInfo(daemon);
    if (!daemonInfo.isFile() || !daemonInfo.isExecutable()) {
        reason = QStringLiteral("%1 is not installed").arg(daemon);
        return Road::ninePFallback;
    }
    if (!QFileInfo(unshareProgram).isExecutable()) {
        reason = QStringLiteral("%1 is not installed").arg(unshareProgram);
        return Road::ninePFallback;
    }
    // Makes the same kind of namespace startDaemon needs and runs /bin/true in it. Any crash, a
    // nonzero exit, or no end within 5 seconds counts as refused. The channels are merged so that
    // unshare's own message ends up in the reason.
    QProcess probe;
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(unshareProgram, {QStringLiteral("--user"), QStringLiteral("--map-root-user"), QStringLiteral("--mount"),
                                 QStringLiteral("--"), QStringLiteral("/bin/true")});
    if (!probe.waitForFinished(5000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        // Ends a probe that hung and waits for it before its output is read, so the QProcess is
        // not destroyed while its child still runs.
        probe.kill();
        probe.waitForFinished(1000);
        reason = QStringLiteral("this host does not let programs make a user and mount namespace (%1)")
                     .arg(QString::fromLocal8Bit(probe.readAll()).trimmed());
        return Road::ninePFallback;
    }
    return Road::virtiofs;
}

} // namespace

QString daemonProgram(const QProcessEnvironment &environment)
{
    // A variable that is set but empty counts as unset.
    const QString configured = environment.value(QStringLiteral("HALVANE_VIRTIOFSD"));
    return configured.isEmpty() ? defaultDaemon : configured;
}

Road road()
{
    RoadState &state = roadState();
    std::lock_guard lock(state.mutex);
    // The override is checked before the probe, so no probe runs while a test's Override lives.
    if (state.override)
        return *state.override;
    if (!state.probed) {
        state.probed = probeRoad(state.reason);
        // The road is logged only here, once per probe, not on every call.
        static const Logger logger(QStringLiteral("VZQEMUSharedFolders"));
        if (*state.probed == Road::virtiofs)
            logger.info(QStringLiteral("Shared folders of Linux guests use virtiofs"));
        else
            logger.info(QStringLiteral("Shared folders of Linux guests use 9p: %1").arg(state.reason));
    }
    return *state.probed;
}

QString fallbackReason()
{
    RoadState &state = roadState();
    std::lock_guard lock(state.mutex);
    // An empty optional never equals ninePFallback, so before any probe this answers empty. An
    // active Override does not change the answer.
    return state.probed == Road::ninePFallback ? state.reason : QString();
}

void markDaemonFailed(const QString &reason)
{
    RoadState &state = roadState();
    std::lock_guard lock(state.mutex);
    // Filling probed also stops any later probe: road() keeps answering 9p for the rest of the
    // process unless an Override is active.
    state.probed = Road::ninePFallback;
    state.reason = reason;
}

Override::Override(Road road)
{
    RoadState &state = roadState();
    std::lock_guard lock(state.mutex);
    // Each Override remembers what it replaced, so nested ones restore correctly when destroyed in
    // reverse order.
    m_previous = std::exchange(state.override, road);
}

Override::~Override()
{
    RoadState &state = roadState();
    std::lock_guard lock(state.mutex);
    state.override = m_previous;
}

QList<std::pair<QString, QString>> ninePTags(const QString &tag, const QStringList &names)
{
    // The order of the configuration's map of folders, which the command line walks.
    std::map<QString, int> ordered;
    for (const QString &name : names)
        ordered.emplace(name, 0);
    QList<std::pair<QString, QString>> tags;
    int position = 0;
    for (const auto &entry : ordered)
        tags.append({ordered.size() > 1 ? tag + QString::number(position++) : tag, entry.first});
    return tags;
}

std::unique_ptr<QProcess> startDaemon(const QString &root, const QString &socket, const QList<Folder> &folders,
                                      const QProcessEnvironment &environment)
{
    // The process comes back even when it fails to start, and the caller checks its state.
    auto process = std::make_unique<QProcess>();
    QDir().mkpath(root);
    // sh -c takes "halvane-virtiofs" as $0, then root, socket and daemon as $1 to $3. Each folder
    // then adds a name, absolute path and ro/rw triple, which the script's loop consumes three at
    // a time.
    QStringList arguments{QStringLiteral("--user"),       QStringLiteral("--map-root-user"),
                          QStringLiteral("--mount"),      QStringLiteral("--propagation"),
                          QStringLiteral("private"),      QStringLiteral("--"),
                          QStringLiteral("/bin/sh"),      QStringLiteral("-c"),
                          daemonScript,                   QStringLiteral("halvane-virtiofs"),
                          root,                           socket,
                          daemonProgram(environment)};
    for (const Folder &folder : folders) {
        // The bind mount in the script needs its mount point to exist already.
        QDir(root).mkpath(folder.name);
        arguments << folder.name << QFileInfo(folder.path).absoluteFilePath()
                  << (folder.readOnly ? QStringLiteral("ro") : QStringLiteral("rw"));
    }
    process->setProgram(unshareProgram);
    process->setArguments(arguments);
    process->setProcessEnvironment(environment);
    // Its error output stays readable for the failure's reason; nothing else is printed.
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // Standard output is discarded, and only the error channel is opened for reading.
    process->setStandardOutputFile(QProcess::nullDevice());
    startInOwnProcessGroup(*process, QIODevice::ReadOnly);
    return process;
}

} // namespace halvane::VZQEMUSharedFolders
