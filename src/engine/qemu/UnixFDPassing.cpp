/*
 * Moves file descriptors across a connected Unix-domain stream socket. sendAll packs the
 * descriptors into one SCM_RIGHTS control message that rides on the first sendmsg, then loops
 * until every data byte is out. receivedFDs walks the control buffer of a message a receive call
 * filled and returns the descriptors with close-on-exec set, and closeAll releases those nobody
 * keeps. Send failures become PlatformErrors through posixError.
 */
#include "engine/qemu/UnixFDPassing.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvane {

namespace {

// sendAll passes 0 when sendmsg wrote nothing, so that case ends up as EPIPE as well.
PlatformError posixError(int errorNumber)
{
    // An error number the system does not know is reported as a broken pipe.
    if (errorNumber <= 0 || errorNumber >= 4096)
        errorNumber = EPIPE;
    return PlatformError(UnixFDPassing::PosixDomain, errorNumber,
                         QString::fromLocal8Bit(std::strerror(errorNumber)));
}

} // namespace

void UnixFDPassing::sendAll(int socket, const QByteArray &data, const QList<int> &descriptors)
{
    std::vector<char> control;
    if (!descriptors.isEmpty()) {
        // On 64-bit Linux, where the header is 16 bytes, two descriptors give an 8-byte payload
        // with CMSG_LEN and CMSG_SPACE both 24; one descriptor gives CMSG_LEN 20 in a 24-byte
        // buffer.
        const size_t payload = sizeof(int) * size_t(descriptors.size());
        control.assign(CMSG_SPACE(payload), 0);
        cmsghdr header{};
        header.cmsg_len = CMSG_LEN(payload);
        header.cmsg_level = SOL_SOCKET;
        header.cmsg_type = SCM_RIGHTS;
        std::memcpy(control.data(), &header, sizeof header);
        // The descriptors start at CMSG_LEN(0), the aligned end of the header.
        std::memcpy(control.data() + CMSG_LEN(0), descriptors.constData(), payload);
    }
    if (data.isEmpty())
        return;

    qsizetype written = 0;
    while (written < data.size()) {
        iovec part{const_cast<char *>(data.constData()) + written, size_t(data.size() - written)};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // Only an attempt that has not yet moved a byte carries the control message. A retry after
        // EINTR still carries it, and a continuation after a partial write never sends the
        // descriptors twice.
        if (written == 0 && !control.empty()) {
            message.msg_control = control.data();
            message.msg_controllen = control.size();
        }
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        // A zero return is treated as a failure rather than retried, so the loop cannot spin.
        if (sent <= 0)
            throw posixError(sent < 0 ? errno : 0);
        written += sent;
    }
}

QList<int> UnixFDPassing::receivedFDs(const msghdr &message)
{
    QList<int> descriptors;
    if (!message.msg_control || message.msg_controllen == 0)
        return descriptors;
    const auto *control = static_cast<const unsigned char *>(message.msg_control);
    const size_t length = message.msg_controllen;
    size_t offset = 0;
    while (offset + sizeof(cmsghdr) <= length) {
        cmsghdr header;
        std::memcpy(&header, control + offset, sizeof header);
        // A length below the header size would make a step too small to advance, so the walk stops
        // here instead of looping.
        if (header.cmsg_len < sizeof(cmsghdr))
            break;
        // A message that claims more than the buffer holds gives only what is there.
        const size_t available = std::min<size_t>(header.cmsg_len, length - offset);
        if (header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_RIGHTS
            && available >= CMSG_LEN(sizeof(int))) {
            // Example on 64-bit Linux: available 24 gives (24 - 16) / 4 = 2 descriptors; a
            // truncated length is rounded down to whole ints.
            const size_t count = (available - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int descriptor;
                std::memcpy(&descriptor, control + offset + CMSG_LEN(0) + i * sizeof(int),
                            sizeof descriptor);
                const int flags = ::fcntl(descriptor, F_GETFD);
                // A descriptor whose flags fcntl cannot read is still returned, without the flag.
                if (flags >= 0)
                    ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
                descriptors.append(descriptor);
            }
        }
        const size_t step = CMSG_ALIGN(size_t(header.cmsg_len));
        // Messages are padded to alignment; a padded step past the buffer's end means no further
        // message fits.
        if (step > length - offset)
            break;
        offset += step;
    }
    return descriptors;
}

void UnixFDPassing::closeAll(const QList<int> &descriptors)
{
    for (int descriptor : descriptors) {
        if (descriptor >= 0)
            ::close(descriptor);
    }
}

} // namespace halvane
