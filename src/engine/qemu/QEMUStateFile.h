#pragma once

#include "core/async/Task.h"
#include "core/json/JsonValue.h"

#include <QString>

#include <utility>

namespace halvane {

class QMPConnection;

// Guest state moves between QEMU and a file through a descriptor we open and hand over:
// QEMU 7.2 has no file migration channel, and an "exec:" channel would run a shell command
// built from a path. The file holds guest memory, so it is created for this user alone and
// never through a symbolic link.
namespace QEMUStateFile {

// The name under which the descriptor is registered with QEMU ("getfd").
inline const QString descriptorName = QStringLiteral("halvane-state");

// A descriptor that closes itself.
class Descriptor final
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor();
    Descriptor(Descriptor &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int fd() const { return m_fd; }
    void close();

private:
    int m_fd;
};

// Creates `path` for writing (0600, no existing file, no symbolic link). Throws FileError.
Descriptor createForSaving(const QString &path);
// Opens `path` for reading without following a symbolic link. Throws FileError.
Descriptor openForLoading(const QString &path);

// Registers `descriptor` with QEMU under descriptorName ("getfd", the descriptor passed
// along); a duplicate travels, the caller's stays open. QMP errors reach the caller.
Task<void> handOver(QMPConnection &connection, int descriptor, double timeout);
// Drops the registered descriptor when QEMU did not take it ("closefd"); never throws.
Task<void> release(QMPConnection &connection, double timeout);

// The whole argument object of "migrate" and "migrate-incoming" for the registered
// descriptor: {"uri": "fd:halvane-state"}.
JsonObject migrationChannel();

} // namespace QEMUStateFile

} // namespace halvane
