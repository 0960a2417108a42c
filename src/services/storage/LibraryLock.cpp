/*
 * Takes an exclusive, non-blocking flock on the lock file in the store folder and keeps the
 * descriptor open until the destructor closes it, which releases the lock. A process that gets the
 * lock writes its process id into the file. A refused start reads that id back so refusalMessage
 * can name the other process. When the folder, the file or the lock call fails, the outcome stays
 * unavailable and the error text says why.
 */
#include "services/storage/LibraryLock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

QString libraryLockReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Reads at most 31 bytes from offset 0 without moving the file position, so the last byte of the
// buffer stays zero. "1234\n" gives 1234, while empty, unparsable, zero or negative content gives
// nothing.
std::optional<qint64> libraryLockReadHolder(int fd)
{
    char buffer[32] = {};
    const ssize_t count = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (count <= 0)
        return std::nullopt;
    bool ok = false;
    const qint64 pid = QByteArray(buffer, count).trimmed().toLongLong(&ok);
    return ok && pid > 0 ? std::optional<qint64>(pid) : std::nullopt;
}

} // namespace

LibraryLock::LibraryLock(const QString &storeFolder)
    : m_path(QDir(storeFolder).filePath(FileName))
{
    if (!QDir().mkpath(storeFolder)) {
        m_error = QStringLiteral("Could not create the folder %1").arg(storeFolder);
        return;
    }
    const QByteArray native = QFile::encodeName(m_path);
    // O_NONBLOCK keeps open from blocking on a FIFO put in the file's place, and fstat below then
    // rejects it. The mode 0600 applies only when the file is created.
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        m_error = QStringLiteral("Could not open %1: %2").arg(m_path, libraryLockReason(errno));
        return;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        m_error = QStringLiteral("%1 is not a regular file").arg(m_path);
        ::close(fd);
        return;
    }
    // A signal interrupting flock makes it retry. EWOULDBLOCK means another open file holds the
    // lock, so the holder id is read before closing. Any other error leaves the outcome
    // unavailable.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        const int error = errno;
        if (error == EWOULDBLOCK) {
            m_outcome = Outcome::heldElsewhere;
            m_holder = libraryLockReadHolder(fd);
        } else {
            m_error = QStringLiteral("Could not lock %1: %2").arg(m_path, libraryLockReason(error));
        }
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_outcome = Outcome::acquired;
    // Who holds it, for the message of a start that is refused. Not needed for the lock.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    // Truncating first stops a shorter id from leaving the tail of a longer one behind: "42\n"
    // written over "12345\n" would read back as "42\n45\n", which no longer parses. A failed write
    // is ignored.
    if (::ftruncate(fd, 0) == 0)
        (void)::pwrite(fd, pid.constData(), size_t(pid.size()), 0);
}

LibraryLock::~LibraryLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString LibraryLock::refusalMessage(const LibraryLock &lock)
{
    const QString folder = QFileInfo(lock.path()).absolutePath();
    const QString holder = lock.holderProcessID()
        ? QCoreApplication::translate("LibraryLock", "Another Halvane (process %1)").arg(*lock.holderProcessID())
        : QCoreApplication::translate("LibraryLock", "Another Halvane");
    return QCoreApplication::translate("LibraryLock",
                                       "%1 is using the library in %2, and this start cannot reach it to hand "
                                       "over (it runs in another session, or with another XDG_RUNTIME_DIR). "
                                       "Quit that Halvane first, or start Halvane from the same session.")
        .arg(holder, folder);
}

} // namespace halvane
