/*
 * Answers who listens on a Unix socket, and ends a process only while it still matches an expected
 * name and this user. probe connects without blocking and reads the peer's credentials through
 * SO_PEERCRED, while processName and processUserIDs read /proc. terminateBlocking pins the process
 * with a ProcessHandle before checking it with matches, then escalates from SIGTERM to SIGKILL
 * while polling. terminate runs that same sequence on a background thread.
 */
#include "engine/qemu/UnixSocketPeer.h"

#include "core/async/Future.h"

#include <QFile>

#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvane {

namespace {

// Through the system calls: Debian 12's C library declares its wrappers without C linkage.
int openProcessDescriptor(pid_t pid)
{
    // Gives -1 where the kernel has no pidfd_open; ProcessHandle then falls back to the bare id.
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

int signalProcessDescriptor(int fd, int signal)
{
    return int(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

// A handle on one process that stays with it even if its id is reused: a pidfd where the
// kernel offers one, else the bare id.
class ProcessHandle
{
public:
    explicit ProcessHandle(pid_t pid) : m_pid(pid), m_fd(openProcessDescriptor(pid)) {}
    ~ProcessHandle()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;

    void signal(int number) const
    {
        if (m_fd >= 0)
            signalProcessDescriptor(m_fd, number);
        else
            ::kill(m_pid, number);
    }

    // Exited (a zombie counts as gone). Without a pidfd only ESRCH tells: EPERM means a
    // process we may not signal is there.
    bool hasExited() const
    {
        if (m_fd >= 0) {
            pollfd entry{m_fd, POLLIN, 0};
            // A pidfd becomes readable once its process has exited.
            return ::poll(&entry, 1, 0) > 0;
        }
        return ::kill(m_pid, 0) != 0 && errno == ESRCH;
    }

    // Pauses up to `duration`, ending early when the process exits.
    void wait(std::chrono::milliseconds duration) const
    {
        if (m_fd >= 0) {
            pollfd entry{m_fd, POLLIN, 0};
            ::poll(&entry, 1, int(duration.count()));
            return;
        }
        std::this_thread::sleep_for(duration);
    }

private:
    pid_t m_pid;
    int m_fd;
};

// Both the real and the effective user id must equal this process's effective id; a name or ids
// that cannot be read count as no match.
bool matches(pid_t pid, const QString &prefix)
{
    const std::optional<QString> name = UnixSocketPeer::processName(pid);
    if (!name || !name->startsWith(prefix))
        return false;
    const auto ids = UnixSocketPeer::processUserIDs(pid);
    const uid_t self = ::geteuid();
    return ids && ids->first == self && ids->second == self;
}

} // namespace

UnixSocketPeer::Probe UnixSocketPeer::probe(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat info;
    // Only a missing path short-cuts to noListener; any other lstat failure falls through to the
    // connect attempt.
    if (::lstat(encoded.constData(), &info) != 0 && errno == ENOENT)
        return Probe::noListener();
    // sun_path holds 108 bytes on Linux; at most 103 leaves room for the terminator that the
    // zeroed address supplies.
    if (encoded.size() > maximumPathLength)
        return Probe::undetermined();

    // Non-blocking: a listener that does not accept (stopped, or its queue is full) must not
    // hold the caller.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Probe::undetermined();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    Probe answer = Probe::undetermined();
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // A non-blocking connect to a listener whose queue is full fails with EAGAIN, which stays
        // undetermined.
        if (errno == ECONNREFUSED || errno == ENOENT)
            answer = Probe::noListener();
    } else {
        ucred credentials{};
        socklen_t length = sizeof credentials;
        // A pid of 0, a short answer, or another user's uid all leave the answer undetermined.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0
            && length == sizeof credentials && credentials.pid >= 1
            && credentials.uid == ::geteuid())
            answer = Probe::listening(credentials.pid);
    }
    ::close(fd);
    return answer;
}

std::optional<QString> UnixSocketPeer::processName(pid_t pid)
{
    if (pid < 1)
        return std::nullopt;
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray name = comm.read(256);
    if (name.endsWith('\n'))
        name.chop(1);
    if (const qsizetype zero = name.indexOf('\0'); zero >= 0)
        name.truncate(zero);
    if (name.isEmpty())
        return std::nullopt;
    return QString::fromUtf8(name);
}

std::optional<std::pair<uid_t, uid_t>> UnixSocketPeer::processUserIDs(pid_t pid)
{
    if (pid < 1)
        return std::nullopt;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (!line.startsWith("Uid:"))
            continue;
        // Example: "Uid:\t1000\t1000\t1000\t1000" simplifies to "1000 1000 1000 1000"; the first
        // two fields are the real and effective ids.
        const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
        if (fields.size() < 2)
            return std::nullopt;
        bool realOk = false, effectiveOk = false;
        const uint real = fields.at(0).toUInt(&realOk);
        const uint effective = fields.at(1).toUInt(&effectiveOk);
        if (!realOk || !effectiveOk)
            return std::nullopt;
        return std::make_pair(uid_t(real), uid_t(effective));
    }
    return std::nullopt;
}

bool UnixSocketPeer::terminateBlocking(pid_t pid, const QString &namePrefix, double grace)
{
    using namespace std::chrono;
    // 0 and negative ids name process groups or everything: never signal them.
    if (pid < 1)
        return false;
    // The handle is opened before the name check. With a pidfd, the process that was checked and
    // the one signalled are then the same, even if the id is reused in between.
    const ProcessHandle process(pid);
    if (!matches(pid, namePrefix))
        return false;

    process.signal(SIGTERM);
    // Monotonic, so a wall-clock jump neither cuts the grace short nor stretches it.
    const double graceMs = std::isfinite(grace) ? std::clamp(grace * 1000.0, 0.0, 86400000.0) : 0.0;
    const auto deadline = steady_clock::now() + milliseconds(qint64(graceMs));
    while (steady_clock::now() < deadline) {
        if (process.hasExited())
            return true;
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        // Each wait lasts between 1 and 100 ms. With a pidfd it ends early at exit; without one it
        // sleeps the full slice.
        process.wait(std::clamp(left, milliseconds(1), milliseconds(100)));
    }

    // Checked again because the process may have gone and its id been reused during the grace
    // period; in that case no SIGKILL is sent.
    if (matches(pid, namePrefix))
        process.signal(SIGKILL);
    if (process.hasExited())
        return true;

    // Twenty pauses of 100 ms make the roughly 2 s forced phase; exit is checked after each of the
    // first 19.
    for (int pause = 1; pause <= 20; ++pause) {
        process.wait(milliseconds(100));
        if (pause < 20 && process.hasExited())
            return true;
    }
    return false;
}

Task<bool> UnixSocketPeer::terminate(pid_t pid, QString namePrefix, double grace)
{
    QFuture<bool> work = runInBackground(
        [pid, namePrefix, grace] { return terminateBlocking(pid, namePrefix, grace); });
    const bool gone = co_await work;
    co_return gone;
}

QString toString(UnixSocketPeer::Probe::Kind kind)
{
    switch (kind) {
    case UnixSocketPeer::Probe::Kind::listening:
        return QStringLiteral("listening");
    case UnixSocketPeer::Probe::Kind::noListener:
        return QStringLiteral("noListener");
    case UnixSocketPeer::Probe::Kind::undetermined:
        return QStringLiteral("undetermined");
    }
    // Reached only for a value outside the enumeration, which gives an empty string.
    return {};
}

} // namespace halvane
