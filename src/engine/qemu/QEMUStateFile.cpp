/*
 * Opens guest-state files through raw descriptors that refuse symbolic links and close on exec,
 * and holds them in the self-closing Descriptor. handOver registers a descriptor with QEMU under
 * descriptorName, migrationChannel then refers to it as "fd:<name>" in a migrate command, and
 * release unregisters it afterwards.
 */
#include "engine/qemu/QEMUStateFile.h"

#include "core/files/FileIO.h"
#include "engine/qemu/QMPConnection.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace halvane::QEMUStateFile {

Descriptor::~Descriptor()
{
    close();
}

// Closing our own descriptor first and leaving -1 in `other` means each descriptor is closed
// exactly once; the self-check keeps `a = std::move(a)` from closing a live descriptor.
Descriptor &Descriptor::operator=(Descriptor &&other) noexcept
{
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void Descriptor::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Reset so that a later close() or the destructor never closes a number the system may already
    // have reused.
    m_fd = -1;
}

namespace {

Descriptor openStateFile(const QString &path, int flags, mode_t mode, FileError::Kind fallback)
{
    int fd;
    // Retried when a signal interrupts the call.
    do {
        fd = ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // With O_NOFOLLOW, a link as the last component fails with ELOOP, which is reported as its
        // own kind rather than a generic read or write failure.
        if (errno == ELOOP)
            throw FileError(FileError::Kind::SymbolicLink, path);
        throw FileError::fromErrno(errno, path, fallback);
    }
    return Descriptor(fd);
}

} // namespace

Descriptor createForSaving(const QString &path)
{
    // O_EXCL makes the open fail when anything, even a dangling link, already has that name, so an
    // existing file is never overwritten; the umask can only narrow 0600.
    return openStateFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600, FileError::Kind::WriteFailed);
}

Descriptor openForLoading(const QString &path)
{
    return openStateFile(path, O_RDONLY, 0, FileError::Kind::ReadFailed);
}

Task<void> handOver(QMPConnection &connection, int descriptor, double timeout)
{
    Task<QMPObject> registering = connection.execute(
        QStringLiteral("getfd"), JsonObject{{QStringLiteral("fdname"), JsonValue(descriptorName)}},
        descriptor, timeout);
    (void)co_await registering;
}

Task<void> release(QMPConnection &connection, double timeout)
{
    // Cancellation is rethrown so that the caller's cancel still ends it; any other failure is
    // swallowed.
    try {
        Task<QMPObject> closing = connection.execute(
            QStringLiteral("closefd"),
            JsonObject{{QStringLiteral("fdname"), JsonValue(descriptorName)}}, std::nullopt, timeout);
        (void)co_await closing;
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &) {
        // Nothing was registered, or QEMU has gone; either way nothing is held.
    }
}

JsonObject migrationChannel()
{
    return {{QStringLiteral("uri"), JsonValue(QStringLiteral("fd:") + descriptorName)}};
}

} // namespace halvane::QEMUStateFile
