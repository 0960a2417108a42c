#pragma once

#include "core/errors/Error.h"

#include <QByteArray>
#include <QList>

struct msghdr;

namespace halvane {

// Descriptor passing over connected Unix-domain stream sockets. Stateless; safe on any
// thread.
class UnixFDPassing final
{
public:
    // Domain of the errors sendAll throws; the code is the error number.
    static inline const QString PosixDomain = QStringLiteral("NSPOSIXErrorDomain");

    // Writes all of `data` to `socket`, attaching `descriptors` (which stay the caller's) as
    // one SCM_RIGHTS control message to the first bytes only; a partial write goes on with
    // the rest and no descriptors. Empty data writes nothing and passes nothing. Writes never
    // raise SIGPIPE. Blocks the calling thread until the kernel has taken every byte. Throws
    // PlatformError (PosixDomain) for any failure other than EINTR, including a would-block
    // on a non-blocking socket and a write of 0 bytes; bytes already written stay written.
    static void sendAll(int socket, const QByteArray &data, const QList<int> &descriptors);

    // The descriptors passed in a message that a receive call filled (its control buffer and
    // length are read), in order, each marked close-on-exec. The caller owns them. Never
    // fails: a malformed control buffer ends the walk. Receive with MSG_CMSG_CLOEXEC so no
    // descriptor is ever without the flag.
    static QList<int> receivedFDs(const msghdr &message);

    // Closes every descriptor of a received message that nobody takes over (negative entries
    // are skipped).
    static void closeAll(const QList<int> &descriptors);
};

} // namespace halvane
