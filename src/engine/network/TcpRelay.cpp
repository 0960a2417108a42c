#include "engine/network/TcpRelay.h"

#include <QSocketNotifier>

#include <cerrno>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvane {

namespace {

// Rounds one direction may run before it lets the event loop serve the others.
constexpr int roundsPerTurn = 16;

void closeDescriptor(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Room of the pipe, made as large as the relay wants when the system allows (the per-user
// pipe budget may refuse); the kernel's default otherwise.
qint64 enlargePipe(int writeEnd)
{
    const int granted = ::fcntl(writeEnd, F_SETPIPE_SZ, int(TcpRelay::pipeCapacity));
    if (granted > 0)
        return granted;
    const int current = ::fcntl(writeEnd, F_GETPIPE_SZ);
    return current > 0 ? current : 4096;
}

bool makePipe(int &readEnd, int &writeEnd)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    readEnd = ends[0];
    writeEnd = ends[1];
    return true;
}

// Whether the socket has received bytes not yet read.
bool hasPendingInput(int fd)
{
    int pending = 0;
    return ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

void disableNagle(int fd)
{
    // The endpoints decide how to batch; the relay must not hold small writes back.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

TcpRelay::TcpRelay(int inbound, int outbound, QObject *parent)
    : QObject(parent), m_inbound(inbound), m_outbound(outbound)
{
    m_up.from = inbound;
    m_up.to = outbound;
    m_down.from = outbound;
    m_down.to = inbound;
}

TcpRelay::~TcpRelay()
{
    const bool wasClosed = m_closed;
    m_closed = true;
    if (!wasClosed) {
        // Destroyed without close(): tear down quietly.
        for (Direction *d : {&m_up, &m_down}) {
            delete d->readable;
            delete d->writable;
            d->readable = d->writable = nullptr;
            closeDescriptor(d->pipeRead);
            closeDescriptor(d->pipeWrite);
        }
        closeDescriptor(m_inbound);
        closeDescriptor(m_outbound);
    }
}

void TcpRelay::start()
{
    if (m_closed)
        return;
    if (!makePipe(m_up.pipeRead, m_up.pipeWrite) || !makePipe(m_down.pipeRead, m_down.pipeWrite)) {
        close();
        return;
    }
    m_up.capacity = enlargePipe(m_up.pipeWrite);
    m_down.capacity = enlargePipe(m_down.pipeWrite);
    // One read notifier per socket for the direction it feeds, one write notifier for the
    // direction it drains; the outbound write notifier first reports the connect's end.
    m_up.readable = new QSocketNotifier(m_inbound, QSocketNotifier::Read, this);
    m_down.writable = new QSocketNotifier(m_inbound, QSocketNotifier::Write, this);
    m_down.readable = new QSocketNotifier(m_outbound, QSocketNotifier::Read, this);
    m_up.writable = new QSocketNotifier(m_outbound, QSocketNotifier::Write, this);
    for (QSocketNotifier *notifier : {m_up.readable, m_down.writable, m_down.readable})
        notifier->setEnabled(false);

    connect(m_up.readable, &QSocketNotifier::activated, this, [this] { pump(m_up); });
    connect(m_down.readable, &QSocketNotifier::activated, this, [this] { pump(m_down); });
    connect(m_down.writable, &QSocketNotifier::activated, this, [this] { pump(m_down); });
    connect(m_up.writable, &QSocketNotifier::activated, this, [this] {
        if (m_connected)
            pump(m_up);
        else
            finishConnecting();
    });
}

void TcpRelay::finishConnecting()
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_outbound, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error == EINPROGRESS || error == EALREADY)
        return;
    if (error != 0) {
        // Refused, unreachable or timed out: the client learns it by its connection closing.
        close();
        return;
    }
    m_connected = true;
    m_up.writable->setEnabled(false);
    disableNagle(m_inbound);
    disableNagle(m_outbound);
    pump(m_up);
    if (!m_closed)
        pump(m_down);
}

void TcpRelay::pump(Direction &d)
{
    if (m_closed || d.done)
        return;
    for (int turn = 0; turn < roundsPerTurn; ++turn) {
        // Read while the pipe has room and write while it holds bytes, so that both sockets
        // stay busy; the pipe's room is the bound on what is in flight.
        bool progressed = false;
        if (!d.sourceEnded && !d.pipeFull && d.buffered < d.capacity) {
            const ssize_t got = ::splice(d.from, nullptr, d.pipeWrite, nullptr,
                                         size_t(d.capacity - d.buffered),
                                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (got > 0) {
                d.buffered += got;
                progressed = true;
            } else if (got == 0) {
                d.sourceEnded = true;
                progressed = true;
            } else if (errno == EINTR) {
                continue;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                close();
                return;
            } else if (d.buffered > 0 && hasPendingInput(d.from)) {
                // The pipe counts its room in page slots, not bytes: data in small segments
                // can fill every slot below the byte capacity. Reading waits for a write.
                d.pipeFull = true;
            }
        }
        if (d.buffered > 0) {
            const ssize_t sent = ::splice(d.pipeRead, nullptr, d.to, nullptr, size_t(d.buffered),
                                          SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (sent > 0) {
                d.buffered -= sent;
                d.pipeFull = false;
                progressed = true;
            } else if (sent < 0 && errno == EINTR) {
                continue;
            } else if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                close();
                return;
            }
        }
        if (d.sourceEnded && d.buffered == 0) {
            endDirection(d);
            return;
        }
        if (!progressed)
            break;
    }
    // Reading goes on while the pipe has room and writing drains it meanwhile, so the two
    // sockets of a direction work at the same time; a full pipe stops reading, which passes
    // back-pressure to the sender.
    d.writable->setEnabled(d.buffered > 0);
    d.readable->setEnabled(!d.sourceEnded && !d.pipeFull && d.buffered < d.capacity);
}

void TcpRelay::endDirection(Direction &d)
{
    d.readable->setEnabled(false);
    d.writable->setEnabled(false);
    d.done = true;
    ::shutdown(d.to, SHUT_WR);
    if (m_up.done && m_down.done)
        close();
}

void TcpRelay::close()
{
    if (m_closed)
        return;
    m_closed = true;
    for (Direction *d : {&m_up, &m_down}) {
        // Notifiers stop watching before their descriptors go away; they are deleted with
        // the relay, since close() may run inside one of their own handlers.
        if (d->readable)
            d->readable->setEnabled(false);
        if (d->writable)
            d->writable->setEnabled(false);
        closeDescriptor(d->pipeRead);
        closeDescriptor(d->pipeWrite);
    }
    closeDescriptor(m_inbound);
    closeDescriptor(m_outbound);
    Q_EMIT finished();
}

} // namespace halvane
