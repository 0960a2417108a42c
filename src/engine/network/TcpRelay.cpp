#include "engine/network/TcpRelay.h"

#include "engine/network/RelayThreadPool.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvane {

namespace {

// Rounds one direction may run before the other handlers of its thread get a turn.
constexpr int roundsPerTurn = 16;

constexpr unsigned sourceTag = 0;
constexpr unsigned targetTag = 1;

void closeRelayDescriptor(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void disableNagle(int fd)
{
    // The endpoints decide how to batch; the relay must not hold small writes back.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

// What the two directions and the owner share. The sockets stay open until both directions
// have let go of them, so a descriptor number is never reused while a thread may still use it.
struct TcpRelay::Pair
{
    int inbound = -1;
    int outbound = -1;
    std::atomic<bool> closing{false};
    std::weak_ptr<Direction> up;   // set before any thread sees the pair
    std::weak_ptr<Direction> down; // set before any thread sees the pair

    std::mutex mutex;
    std::condition_variable ended;
    int live = 2;                     // directions still holding the sockets
    bool finished = false;            // both sockets are closed
    std::function<void()> onFinished; // runs under `mutex`, on the thread that closed them

    // A direction let go of the sockets; the last one closes them.
    void release()
    {
        std::lock_guard lock(mutex);
        if (--live > 0)
            return;
        closeRelayDescriptor(inbound);
        closeRelayDescriptor(outbound);
        finished = true;
        if (onFinished)
            onFinished();
        ended.notify_all();
    }

    // The pair's close action, from any thread: both directions let go as soon as their
    // threads get to it.
    void closeAll();
};

class TcpRelay::Direction final : public RelayLoop::Handler,
                                  public std::enable_shared_from_this<TcpRelay::Direction>
{
public:
    Direction(std::shared_ptr<Pair> pair, int from, int to)
        : m_pair(std::move(pair)), m_from(from), m_to(to)
    {
    }
    ~Direction() override
    {
        closeRelayDescriptor(m_pipeRead);
        closeRelayDescriptor(m_pipeWrite);
    }

    RelayLoop *loop = nullptr;

    // On the owner's thread, before the direction is posted to its loop.
    bool makePipe()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        m_pipeRead = ends[0];
        m_pipeWrite = ends[1];
        // As large as the relay wants when the system allows (the per-user pipe budget may
        // refuse); the kernel's default otherwise.
        const int granted = ::fcntl(m_pipeWrite, F_SETPIPE_SZ, int(TcpRelay::pipeCapacity));
        const int current = granted > 0 ? granted : ::fcntl(m_pipeWrite, F_GETPIPE_SZ);
        m_capacity = current > 0 ? current : 4096;
        return true;
    }

    // The rest run on the loop's thread.

    // The inbound to outbound direction first waits for the outbound connection, then begins
    // `next`, the other direction.
    void beginConnecting(std::shared_ptr<Direction> next)
    {
        if (m_released)
            return;
        m_next = std::move(next);
        if (!enter())
            return;
        m_connecting = true;
        m_watchingTarget = loop->watch(m_to, EPOLLOUT, this, targetTag);
        if (!m_watchingTarget)
            fail();
    }

    // The outbound to inbound direction starts once the connection is made.
    void begin()
    {
        if (!enter())
            return;
        if (!watchBoth())
            return;
        pump();
    }

    void handle(std::uint32_t events, unsigned tag) override
    {
        if (m_released)
            return;
        if (m_connecting) {
            finishConnecting(events);
            return;
        }
        // The target reset its connection: nothing this direction sends can arrive. (A
        // source's error shows in the next read.)
        if (tag == targetTag && (events & EPOLLERR)) {
            fail();
            return;
        }
        pump();
    }

    // Lets go of the sockets; at most once.
    void release()
    {
        if (m_released)
            return;
        m_released = true;
        if (m_watchingSource)
            loop->unwatch(m_from, this);
        if (m_watchingTarget)
            loop->unwatch(m_to, this);
        closeRelayDescriptor(m_pipeRead);
        closeRelayDescriptor(m_pipeWrite);
        if (const std::shared_ptr<Direction> next = std::exchange(m_next, nullptr))
            next->loop->post([next] { next->release(); }); // never begun: it lets go too
        const std::shared_ptr<Pair> pair = m_pair;
        if (m_adopted)
            loop->forget(this); // kept alive until the loop's current events are done
        --loop->load;
        pair->release();
    }

private:
    bool enter()
    {
        if (m_released)
            return false;
        if (m_pair->closing.load()) {
            release();
            return false;
        }
        loop->adopt(shared_from_this());
        m_adopted = true;
        return true;
    }

    bool watchBoth()
    {
        m_watchingSource = loop->watch(m_from, EPOLLIN, this, sourceTag);
        if (!m_watchingTarget)
            m_watchingTarget = loop->watch(m_to, EPOLLOUT, this, targetTag);
        if (m_watchingSource && m_watchingTarget)
            return true;
        fail();
        return false;
    }

    void finishConnecting(std::uint32_t events)
    {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(m_to, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0 || (events & (EPOLLERR | EPOLLHUP))) {
            // Refused, unreachable or timed out: the client learns it by its connection
            // closing.
            fail();
            return;
        }
        if (!(events & EPOLLOUT))
            return;
        m_connecting = false;
        disableNagle(m_from);
        disableNagle(m_to);
        if (!watchBoth())
            return;
        const std::shared_ptr<Direction> next = std::exchange(m_next, nullptr);
        next->loop->post([next] { next->begin(); });
        pump();
    }

    // Edge-triggered: runs until neither reading nor writing can go on, so that the next
    // readiness of either socket brings a new event. Reading goes on while the pipe has room
    // and writing drains it meanwhile, so both sockets of the direction stay busy; a full
    // pipe stops reading, which passes back-pressure to the sender.
    void pump()
    {
        for (int round = 0; round < roundsPerTurn; ++round) {
            bool progressed = false;
            if (!m_sourceEnded && m_buffered < m_capacity) {
                const ssize_t got = ::splice(m_from, nullptr, m_pipeWrite, nullptr,
                                             size_t(m_capacity - m_buffered),
                                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (got > 0) {
                    m_buffered += got;
                    progressed = true;
                } else if (got == 0) {
                    m_sourceEnded = true;
                    progressed = true;
                } else if (errno == EINTR) {
                    progressed = true;
                } else if (errno != EAGAIN) {
                    // EAGAIN: nothing to read, or the pipe's page slots are all taken (data
                    // in small segments fills them below the byte capacity); either way a
                    // readable source or a write brings the next round.
                    fail();
                    return;
                }
            }
            if (m_buffered > 0) {
                const ssize_t sent = ::splice(m_pipeRead, nullptr, m_to, nullptr, size_t(m_buffered),
                                              SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (sent > 0) {
                    m_buffered -= sent;
                    progressed = true;
                } else if (sent < 0 && errno == EINTR) {
                    progressed = true;
                } else if (sent == 0 || errno != EAGAIN) {
                    fail();
                    return;
                }
            }
            if (m_sourceEnded && m_buffered == 0) {
                // The source's end of stream, passed on as a half-close of the target.
                ::shutdown(m_to, SHUT_WR);
                release();
                return;
            }
            if (!progressed)
                return;
        }
        // Still going: the other handlers of this thread get their turn first.
        loop->resumeLater(this);
    }

    void fail()
    {
        m_pair->closeAll();
        release();
    }

    std::shared_ptr<Pair> m_pair;
    std::shared_ptr<Direction> m_next; // held until the connection is made
    int m_from;
    int m_to;
    int m_pipeRead = -1;
    int m_pipeWrite = -1;
    qint64 m_capacity = 0;
    qint64 m_buffered = 0;
    bool m_connecting = false;
    bool m_sourceEnded = false;
    bool m_adopted = false;
    bool m_watchingSource = false;
    bool m_watchingTarget = false;
    bool m_released = false;
};

void TcpRelay::Pair::closeAll()
{
    if (closing.exchange(true))
        return;
    for (const std::weak_ptr<Direction> &weak : {up, down}) {
        if (const std::shared_ptr<Direction> direction = weak.lock())
            direction->loop->post([direction] { direction->release(); });
    }
}

TcpRelay::TcpRelay(int inbound, int outbound, QObject *parent)
    : QObject(parent), m_pair(std::make_shared<Pair>())
{
    m_pair->inbound = inbound;
    m_pair->outbound = outbound;
}

TcpRelay::~TcpRelay()
{
    closeAndWait();
}

void TcpRelay::start(RelayThreadPool &pool)
{
    if (m_started)
        return;
    m_started = true;
    const auto up = std::make_shared<Direction>(m_pair, m_pair->inbound, m_pair->outbound);
    const auto down = std::make_shared<Direction>(m_pair, m_pair->outbound, m_pair->inbound);
    if (!up->makePipe() || !down->makePipe()) {
        {
            std::lock_guard lock(m_pair->mutex);
            closeRelayDescriptor(m_pair->inbound);
            closeRelayDescriptor(m_pair->outbound);
            m_pair->finished = true;
        }
        QMetaObject::invokeMethod(this, &TcpRelay::emitFinished, Qt::QueuedConnection);
        return;
    }
    m_pair->up = up;
    m_pair->down = down;
    // Called under the pair's mutex, which the destructor takes before the object goes.
    m_pair->onFinished = [this] {
        QMetaObject::invokeMethod(this, &TcpRelay::emitFinished, Qt::QueuedConnection);
    };
    up->loop = pool.pick();
    down->loop = pool.pick(up->loop);
    up->loop->post([up, down] { up->beginConnecting(down); });
}

void TcpRelay::closeAndWait()
{
    if (!m_started) {
        std::lock_guard lock(m_pair->mutex);
        closeRelayDescriptor(m_pair->inbound);
        closeRelayDescriptor(m_pair->outbound);
        m_pair->finished = true;
        return;
    }
    m_pair->closeAll();
    std::unique_lock lock(m_pair->mutex);
    m_pair->ended.wait(lock, [this] { return m_pair->finished; });
    m_pair->onFinished = nullptr;
}

void TcpRelay::close()
{
    closeAndWait();
    emitFinished();
}

void TcpRelay::emitFinished()
{
    if (m_finishedEmitted)
        return;
    m_finishedEmitted = true;
    Q_EMIT finished();
}

} // namespace halvane
