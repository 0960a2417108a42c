/*
 * Removes the per-machine runtime folders, under "vz" in the user's runtime directory, that an
 * earlier session left behind. start() launches one coroutine per folder, and m_sweeps tracks each
 * one by a Completion until it ends; waitUntilSettled() awaits them in turn. A folder is kept
 * while its recorded owner still runs this program. It is also kept while its QMP socket has a
 * listener that is not an orphaned QEMU of the given library bundles. An orphan is asked to quit
 * over QMP and then signalled, and its folder is removed only once nothing listens.
 */
#include "engine/qemu/VZQEMURuntimeSweep.h"

#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "engine/qemu/QEMUEngine.h"
#include "engine/qemu/QMPConnection.h"
#include "engine/qemu/UnixSocketPeer.h"
#include "platform/virtualization/VZVirtualMachine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

// The QMP socket in each runtime folder; its path on a QEMU command line ties that process to the
// folder.
const QString vzSweepQMPSocketName = QStringLiteral("q.sock");
const QString vzSweepQEMUPrefix = QStringLiteral("qemu-system");
constexpr double vzSweepConnectTimeout = 2.0;
constexpr double vzSweepTerminateGrace = 5.0;

// QEMU's option parser reads a doubled comma as one comma inside a value; the command line
// writes paths that way.
bool vzSweepMentions(const QString &argument, const QString &path)
{
    // For the path "/run/a,b/q.sock" this also matches an argument holding "/run/a,,b/q.sock". A
    // path without commas escapes to itself, so the second search is skipped.
    if (argument.contains(path))
        return true;
    QString escaped = path;
    escaped.replace(u',', QStringLiteral(",,"));
    return escaped != path && argument.contains(escaped);
}

std::optional<qint64> vzSweepOwner(const QString &folder)
{
    try {
        bool ok = false;
        // Reads at most 64 bytes. A missing or unreadable file, a non-number or a pid below 1 all
        // count as no owner.
        const qint64 pid =
            files::read(QDir(folder).filePath(VZVirtualMachine::runtimeOwnerFileName), 64).trimmed().toLongLong(&ok);
        return ok && pid >= 1 ? std::optional<qint64>(pid) : std::nullopt;
    } catch (const FileError &) {
        return std::nullopt;
    }
}

bool vzSweepIsRealFolderOfUser(const QString &path)
{
    struct stat info {};
    // lstat does not follow links, so a link to a folder is not a directory here; the folder must
    // also belong to the effective user.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode)
           && info.st_uid == ::geteuid();
}

} // namespace

VZQEMURuntimeSweep &VZQEMURuntimeSweep::shared()
{
    static VZQEMURuntimeSweep *const instance = new VZQEMURuntimeSweep();
    return *instance;
}

VZQEMURuntimeSweep::VZQEMURuntimeSweep(Clock &clock, QObject *parent) : QObject(parent), m_clock(clock) {}

VZQEMURuntimeSweep::~VZQEMURuntimeSweep()
{
    // Sweeps still running when the object goes are settled with false, so their awaiters are
    // released; a sweep that finishes settles with true.
    for (const Completion<bool> &sweep : std::as_const(m_sweeps))
        sweep.resolve(false);
}

bool VZQEMURuntimeSweep::runsThisProgram(qint64 pid)
{
    if (pid < 1)
        return false;
    if (pid == ::getpid())
        return true;
    // Signal 0 only tests whether the process exists. ESRCH means it is gone; EPERM (another
    // user's live process) falls through to the exe comparison.
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return false;
    const QString own = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    // An unreadable link gives an empty target, which never equals this program's non-empty one.
    return !own.isEmpty() && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == own;
}

QStringList VZQEMURuntimeSweep::commandLine(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (pid < 1 || !file.open(QIODevice::ReadOnly))
        return {};
    // cmdline holds the arguments, each ended by a NUL byte. Dropping the last NUL keeps the split
    // from adding an empty argument: "qemu\0-S\0" gives ["qemu", "-S"].
    QByteArray data = file.read(1024 * 1024);
    if (data.endsWith('\0'))
        data.chop(1);
    QStringList arguments;
    for (const QByteArray &argument : data.split('\0'))
        arguments.append(QFile::decodeName(argument));
    return arguments;
}

void VZQEMURuntimeSweep::start(const QStringList &libraryBundles, const QString &base)
{
    QString root = base;
    // An empty base means "vz" in the runtime directory; with no runtime directory, nothing is
    // swept.
    if (root.isEmpty()) {
        const QString runtime = Directories::runtime();
        if (runtime.isEmpty())
            return;
        root = QDir(runtime).filePath(QStringLiteral("vz"));
    }
    // A folder given as a link, or one of another user, is nobody's to sweep.
    if (!vzSweepIsRealFolderOfUser(root))
        return;
    QStringList bundles;
    // Relative bundle paths are dropped and the rest are cleaned, so the "bundle/" match in
    // sweepFolder compares one form.
    for (const QString &bundle : libraryBundles) {
        if (QDir::isAbsolutePath(bundle))
            bundles.append(QDir::cleanPath(bundle));
    }
    const QFileInfoList entries = QDir(root).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                           QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString folder = entry.absoluteFilePath();
        // A folder an earlier start() is still sweeping is skipped, so repeated calls never sweep
        // it twice.
        if (m_sweeps.contains(folder) || !vzSweepIsRealFolderOfUser(folder))
            continue;
        const Completion<bool> done;
        // The folder is registered before its task begins, so waitUntilSettled() already counts it
        // as unsettled. The task is not kept: it runs on its own after yielding.
        m_sweeps.insert(folder, done);
        Task<void> sweeping = sweepFolder(QPointer<VZQEMURuntimeSweep>(this), folder, bundles, done);
        (void)sweeping;
    }
}

void VZQEMURuntimeSweep::removeFoldersOfThisProcess(const QString &base)
{
    QString root = base;
    if (root.isEmpty()) {
        const QString runtime = Directories::runtime();
        if (runtime.isEmpty())
            return;
        root = QDir(runtime).filePath(QStringLiteral("vz"));
    }
    if (!vzSweepIsRealFolderOfUser(root))
        return;
    const QFileInfoList entries = QDir(root).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QString folder = entry.absoluteFilePath();
        // Only folders whose owner file names this very process are removed here.
        if (!vzSweepIsRealFolderOfUser(folder) || vzSweepOwner(folder) != std::optional<qint64>(::getpid()))
            continue;
        // A listener, or a probe that cannot tell, keeps the folder; only a definite "no listener"
        // lets it go.
        if (UnixSocketPeer::probe(QDir(folder).filePath(vzSweepQMPSocketName)).kind
            != UnixSocketPeer::Probe::Kind::noListener)
            continue;
        QDir(folder).removeRecursively();
    }
}

Task<void> VZQEMURuntimeSweep::waitUntilSettled()
{
    QPointer<VZQEMURuntimeSweep> self(this);
    // Each pass awaits whichever sweep comes first in the hash. Finish removes a folder before
    // settling it, so the loop moves on until the hash is empty, or stops if the object is
    // destroyed meanwhile.
    while (self && !self->m_sweeps.isEmpty()) {
        const Completion<bool> sweep = *self->m_sweeps.cbegin();
        (void)co_await sweep;
    }
}

Task<void> VZQEMURuntimeSweep::sweepFolder(QPointer<VZQEMURuntimeSweep> self, QString folder, QStringList bundles,
                                           Completion<bool> done)
{
    // Settles and forgets the folder on every way out.
    struct Finish
    {
        QPointer<VZQEMURuntimeSweep> self;
        QString folder;
        Completion<bool> done;
        // Runs on every co_return, on an exception and on destruction of the coroutine frame, so
        // the folder never stays in m_sweeps and done always settles.
        ~Finish()
        {
            if (self)
                self->m_sweeps.remove(folder);
            done.resolve(true);
        }
    } finish{self, folder, done};

    // Runs once the caller has returned, as a task of its own.
    co_await yieldToEventLoop();
    if (!self)
        co_return;
    const QString name = QFileInfo(folder).fileName();
    // An owner that still runs this program means the folder belongs to a live session.
    if (const std::optional<qint64> owner = vzSweepOwner(folder); owner && runsThisProgram(*owner))
        co_return;

    const QString socket = QDir(folder).filePath(vzSweepQMPSocketName);
    const UnixSocketPeer::Probe probe = UnixSocketPeer::probe(socket);
    // Something may listen but cannot be tied to a process, so nothing is touched.
    if (probe.kind == UnixSocketPeer::Probe::Kind::undetermined) {
        self->m_logger.info(QStringLiteral("Something listens in runtime folder %1 but cannot be identified; "
                                           "leaving it")
                                .arg(name));
        co_return;
    }
    if (probe.kind == UnixSocketPeer::Probe::Kind::listening) {
        const qint64 pid = probe.pid;
        const std::optional<QString> program = UnixSocketPeer::processName(pid_t(pid));
        const QStringList arguments = commandLine(pid);
        const bool servesThisFolder = std::any_of(arguments.cbegin(), arguments.cend(), [&socket](const QString &argument) {
            return vzSweepMentions(argument, socket);
        });
        const std::optional<qint64> parent = QEMUEngine::parentProcessID(pid);
        // Any failed check leaves the process alone. Its name must start with "qemu-system", and
        // an argument must mention this folder's socket, so a reused pid belonging to another QEMU
        // is not taken. Its parent must also not be a running process of this program.
        if (!program || !program->startsWith(vzSweepQEMUPrefix) || !servesThisFolder
            || (parent && runsThisProgram(*parent))) {
            self->m_logger.info(QStringLiteral("The process in runtime folder %1 (pid %2) is not an orphan; leaving it")
                                    .arg(name)
                                    .arg(pid));
            co_return;
        }
        // An argument must contain a bundle path followed by "/", so the bundle "/a/B" does not
        // match files under "/a/Bx".
        const bool ofThisLibrary = std::any_of(arguments.cbegin(), arguments.cend(), [&bundles](const QString &argument) {
            return std::any_of(bundles.cbegin(), bundles.cend(), [&argument](const QString &bundle) {
                return vzSweepMentions(argument, bundle + u'/');
            });
        });
        if (!ofThisLibrary) {
            self->m_logger.info(QStringLiteral("The QEMU in runtime folder %1 (pid %2) runs a guest of another "
                                               "library; leaving it")
                                    .arg(name)
                                    .arg(pid));
            co_return;
        }
        self->m_logger.error(QStringLiteral("Cleaning up a QEMU left from an earlier session (pid %1, folder %2)")
                                 .arg(pid)
                                 .arg(name));
        Task<void> stopping = self->shutDown(socket, pid);
        co_await stopping;
        // The sweep object may have been destroyed while shutDown() ran.
        if (!self)
            co_return;
        // The socket is probed again, instead of trusting shutDown(), before any removal.
        if (UnixSocketPeer::probe(socket).kind != UnixSocketPeer::Probe::Kind::noListener) {
            self->m_logger.error(QStringLiteral("The QEMU in runtime folder %1 (pid %2) did not end; leaving it")
                                     .arg(name)
                                     .arg(pid));
            co_return;
        }
    }
    // Also reached straight from the first probe when nothing listens on the socket at all.
    if (!QDir(folder).removeRecursively())
        self->m_logger.error(QStringLiteral("Could not remove the stale runtime folder %1").arg(name));
    else
        self->m_logger.info(QStringLiteral("Removed the stale runtime folder %1").arg(name));
}

Task<void> VZQEMURuntimeSweep::shutDown(QString socket, qint64 pid)
{
    QPointer<VZQEMURuntimeSweep> self(this);
    Clock &clock = m_clock;
    auto connection = std::make_unique<QMPConnection>(clock);
    bool connected = false;
    // Cancellation is passed on; any other failure to connect skips the QMP step and goes straight
    // to the signal.
    try {
        co_await connection->connect(socket, vzSweepConnectTimeout);
        connected = true;
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
    }
    if (connected) {
        co_await QEMUEngine::shutDownStaleInstance(*connection, gracefulTimeout, QEMUEngine::staleQuitWait, clock);
        connection->close();
    }
    // The name and the user are checked again right before each signal.
    (void)co_await UnixSocketPeer::terminate(pid_t(pid), vzSweepQEMUPrefix, vzSweepTerminateGrace);
    (void)self;
}

} // namespace halvane
