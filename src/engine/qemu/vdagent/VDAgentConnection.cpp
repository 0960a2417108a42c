/*
 * Serves the host end of a guest agent socket on two serial worker threads: the read thread
 * watches the socket, decodes and dispatches messages, and runs every close, while the write
 * thread writes encoded messages in the order they were sent. A shared Core holds the state; each
 * block posted to a thread holds a weak pointer to it, so it does nothing once the Core is gone.
 * connect() retries the socket path, and openSocket hands the descriptor to the read thread, which
 * starts watching it. Every end of the channel (peer close, read error, decode error, write error,
 * queue overflow, close(), destructor) goes through finish() on the read thread, which calls
 * onDisconnect once.
 */
#include "engine/qemu/vdagent/VDAgentConnection.h"

#include "core/logging/Logger.h"

#include <QDateTime>

#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvane {

namespace {

// A serial queue on its own thread that can also watch one descriptor for input, the way a
// dispatch read source targets a serial queue: read events and posted blocks never overlap.
class WorkThread final
{
public:
    // The eventfd is the thread's wake-up line: post, sync and stop write 1 to it so the poll in
    // run() returns. It is non-blocking so that draining it never stalls. The thread starts at
    // once.
    explicit WorkThread(const char *name) : m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        m_thread = std::thread([this, name] {
            pthread_setname_np(pthread_self(), name);
            run();
        });
    }

    ~WorkThread() { stop(); }

    // After join or detach the stored id is the empty id, so this is false from then on.
    bool isCurrent() const { return std::this_thread::get_id() == m_thread.get_id(); }

    // Once stop() has begun, a posted block is dropped and never runs.
    void post(std::function<void()> block)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            m_blocks.push_back(std::move(block));
        }
        const quint64 one = 1;
        (void)!::write(m_wakeFd, &one, sizeof one);
    }

    // Runs `block` on the thread and waits for it; inline when called on the thread itself.
    // Returns false when the thread no longer takes work.
    bool sync(const std::function<void()> &block)
    {
        if (isCurrent()) {
            block();
            return true;
        }
        // The queued block captures these locals by reference; the caller waits until done is set,
        // so they are still alive when the block uses them.
        std::mutex doneMutex;
        std::condition_variable doneSignal;
        bool done = false;
        bool accepted = false;
        {
            std::lock_guard lock(m_mutex);
            accepted = !m_stopping;
            if (accepted) {
                m_blocks.push_back([&] {
                    block();
                    std::lock_guard doneLock(doneMutex);
                    done = true;
                    doneSignal.notify_one();
                });
            }
        }
        // The thread is stopping, so the block was not queued and never runs; openSocket then sees
        // accepted still false.
        if (!accepted)
            return false;
        const quint64 one = 1;
        (void)!::write(m_wakeFd, &one, sizeof one);
        std::unique_lock doneLock(doneMutex);
        doneSignal.wait(doneLock, [&] { return done; });
        return true;
    }

    // On the thread only. `onReadable` runs for each input event until cancelWatch().
    void watch(int fd, std::function<void()> onReadable)
    {
        m_watchFd = fd;
        m_onReadable = std::move(onReadable);
    }

    void cancelWatch()
    {
        m_watchFd = -1;
        m_onReadable = nullptr;
    }

    // Runs what was posted so far, then ends the thread. From the thread itself (a callback
    // that destroys its owner) the thread is let go instead of joined.
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            // A second stop() after a join or detach returns here. The wake write below still goes
            // out on the first call, so a run() blocked in poll sees m_stopping.
            if (m_stopping && !m_thread.joinable())
                return;
            m_stopping = true;
        }
        const quint64 one = 1;
        (void)!::write(m_wakeFd, &one, sizeof one);
        if (!m_thread.joinable())
            return;
        // A thread cannot join itself, so it is detached instead, and m_detached tells run() to
        // close the wake descriptor when it finishes.
        if (isCurrent()) {
            m_detached = true;
            m_thread.detach();
            return;
        }
        m_thread.join();
        ::close(m_wakeFd);
        m_wakeFd = -1;
    }

private:
    // Each turn takes every queued block under the lock and runs them outside it, so a block may
    // post more work. The loop polls only after a turn that found no blocks, and it exits only
    // when the queue is empty and stop() was called, so all work posted before stop() runs.
    void run()
    {
        for (;;) {
            std::deque<std::function<void()>> blocks;
            bool stopping = false;
            {
                std::lock_guard lock(m_mutex);
                blocks.swap(m_blocks);
                stopping = m_stopping;
            }
            for (std::function<void()> &block : blocks)
                block();
            if (!blocks.empty())
                continue;
            // m_stopping is read in the same locked swap as the blocks, so a block queued before
            // stop() set the flag was part of this or an earlier swap.
            if (stopping)
                break;
            pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {m_watchFd, POLLIN, 0}};
            // Infinite timeout; the watched descriptor is polled only while a watch is set. An
            // interrupted poll returns -1 and the loop simply goes round again.
            const int count = ::poll(fds, m_watchFd >= 0 ? 2 : 1, -1);
            if (count < 0)
                continue;
            // Reading the eventfd resets its counter, however many writes built it up; otherwise
            // every later poll would return at once.
            if (fds[0].revents) {
                quint64 value = 0;
                (void)!::read(m_wakeFd, &value, sizeof value);
            }
            // The read handler runs on this thread between batches of blocks, never at the same
            // time as one.
            if (m_watchFd >= 0 && fds[1].revents && m_onReadable) {
                // A copy: the handler may cancel the watch, which drops the stored one.
                const std::function<void()> handler = m_onReadable;
                handler();
            }
        }
        // Once the thread is detached, no other thread will close the wake descriptor, so the
        // thread closes it as it ends.
        if (m_detached)
            ::close(m_wakeFd);
    }

    int m_wakeFd;
    std::thread m_thread;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_blocks;
    bool m_stopping = false;
    bool m_detached = false;
    // Thread-only.
    int m_watchFd = -1;
    std::function<void()> m_onReadable;
};

// Lowercase digits without a prefix: 255 gives "ff", and the caller supplies the "0x".
QString hex(quint32 value)
{
    return QString::number(value, 16);
}

} // namespace

// Shared through a shared_ptr so that thread blocks can hold weak pointers and the destructor can
// keep a strong copy while the threads stop.
struct VDAgentConnection::Core : std::enable_shared_from_this<Core>
{
    Logger logger{QStringLiteral("VDAgentConnection")};

    // Guards the callbacks, so the destructor can take them away from a running thread.
    std::mutex callbackMutex;
    ReadyCallback onReady;
    MessageCallback onMessage;
    DisconnectCallback onDisconnect;

    // stateLock guards these four.
    std::mutex stateLock;
    bool isClosed = false;
    bool closeRequested = false;
    int fileDescriptor = -1;
    qint64 queuedBytes = 0;

    // Read thread only.
    VDAgentStreamDecoder decoder;
    quint32 guestCapabilities = 0;
    bool readSourceActive = false;
    int readSourceFd = -1;

    // Declared last: destroyed (and joined) first, while the fields above still exist.
    WorkThread writeQueue{"vdagent.write"};
    WorkThread queue{"vdagent"};

    // The callback is copied under callbackMutex and called outside it. A callback can therefore
    // set callbacks or destroy the connection without blocking on the mutex its own call holds.
    template<typename Callback, typename... Args>
    void call(Callback Core::*member, Args &&...args)
    {
        Callback callback;
        {
            std::lock_guard lock(callbackMutex);
            callback = this->*member;
        }
        if (callback)
            callback(std::forward<Args>(args)...);
    }

    // -1: no connection. Throws connectionClosed when the channel was closed meanwhile.
    int openSocket(const QByteArray &path)
    {
        // The socket is blocking, so connect() and later send() calls wait on the peer.
        // Close-on-exec keeps it out of child processes.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_un address;
        std::memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        // Paths of more than 103 bytes are refused. After the memset, copying at most 103 bytes
        // always leaves a terminating zero in sun_path.
        if (path.size() > 103) {
            ::close(fd);
            return -1;
        }
        std::strncpy(address.sun_path, path.constData(), 103);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        bool accepted = false;
        // The descriptor is installed on the read thread, so it cannot interleave with finish().
        // Under stateLock, a close() or destructor that came first wins, and only otherwise is the
        // descriptor published and watched.
        queue.sync([&] {
            std::unique_lock lock(stateLock);
            if (closeRequested || isClosed)
                return;
            fileDescriptor = fd;
            lock.unlock();
            startReadLoop(fd);
            accepted = true;
        });
        // The descriptor was never published, so this call is its only owner and closes it.
        if (!accepted) {
            ::close(fd);
            throw VDAgentConnectionError::connectionClosed();
        }
        return fd;
    }

    // Runs on the read thread, inside openSocket's sync. The watch holds only a weak pointer, so
    // an event after the Core is gone does nothing.
    void startReadLoop(int fd)
    {
        readSourceActive = true;
        readSourceFd = fd;
        std::weak_ptr<Core> weak = weak_from_this();
        queue.watch(fd, [weak] {
            if (const std::shared_ptr<Core> core = weak.lock())
                core->drainSocket();
        });
    }

    // The cancel handler of the read source: the writer may still hold the descriptor, so it
    // is closed only once the writer has finished what it runs.
    void cancelReadSource()
    {
        // Only the first call after startReadLoop does anything, so repeated finish() paths never
        // close the descriptor twice.
        if (!readSourceActive)
            return;
        readSourceActive = false;
        queue.cancelWatch();
        const int fd = std::exchange(readSourceFd, -1);
        // The writer copies fileDescriptor under the lock and then sends outside it, so it may
        // still be inside send() on this descriptor. The posted block first waits for the writer's
        // current block to end, then closes the descriptor.
        queue.post([this, fd] {
            writeQueue.sync([] {});
            ::close(fd);
        });
    }

    // Called on each readable event and reads at most readSize bytes (16384). poll reports the
    // socket again while bytes remain, so a larger burst is read over several events.
    void drainSocket()
    {
        {
            std::lock_guard lock(stateLock);
            if (isClosed || fileDescriptor < 0)
                return;
        }
        QByteArray bytes(readSize, Qt::Uninitialized);
        // MSG_DONTWAIT keeps a spurious wake-up from blocking the read thread, which would also
        // hold up every posted block.
        const ssize_t count = ::recv(readSourceFd, bytes.data(), size_t(bytes.size()), MSG_DONTWAIT);
        // Zero bytes means the peer closed its end in order, so onDisconnect receives a null
        // error.
        if (count == 0) {
            finish(nullptr);
            return;
        }
        if (count < 0) {
            // Transient errors leave the watch in place and wait for the next readable event.
            if (errno == EAGAIN || errno == EINTR || errno == EWOULDBLOCK)
                return;
            finish(std::make_exception_ptr(VDAgentConnectionError::connectionClosed()));
            return;
        }
        // The decoder keeps a partial message across reads; the loop takes every complete message
        // now buffered.
        bytes.truncate(count);
        decoder.append(bytes);
        for (;;) {
            std::optional<VDAgentIncomingMessage> message;
            try {
                message = decoder.next();
            } catch (const VDAgentDecodeError &error) {
                logger.error(QStringLiteral("Guest agent stream parse failed: %1").arg(error.description()));
                finish(std::make_exception_ptr(error));
                return;
            }
            if (!message)
                return;
            dispatch(*message);
            {
                std::lock_guard lock(stateLock);
                if (isClosed)
                    return;
            }
        }
    }

    // Capability announcements are kept here and never reach onMessage. Messages the decoder marks
    // as ignored are only logged.
    void dispatch(const VDAgentIncomingMessage &message)
    {
        switch (message.kind) {
        case VDAgentIncomingMessage::Kind::ignored:
            logger.debug(QStringLiteral("Ignoring guest message %1").arg(toString(message.ignoredType)));
            return;
        case VDAgentIncomingMessage::Kind::capabilities: {
            // onReady fires whenever the previous word was 0, the state after construction and
            // after finish(). For example, a first announcement of 0x5 fires onReady(0x5), and a
            // later 0x7 only updates the stored word.
            const quint32 previous = std::exchange(guestCapabilities, message.bits);
            // The guest asked for the host's word, so the host answers with its own capabilities.
            if (message.request) {
                send(VDAgentMessageType::announceCapabilities,
                     VDAgentProtocol::capabilitiesPayload(false, VDAgentProtocol::hostCapabilities()),
                     {});
            }
            if (previous != 0)
                return;
            logger.info(QStringLiteral("Guest agent ready, caps=0x%1").arg(hex(message.bits)));
            call(&Core::onReady, message.bits);
            return;
        }
        default:
            call(&Core::onMessage, message);
            return;
        }
    }

    // queuedBytes counts payload bytes handed to the writer but not yet written. The check comes
    // before the add, so a single send can overshoot: with limit − 1 bytes queued, a 1 MB payload
    // is still accepted and the next send is refused.
    void send(VDAgentMessageType type, QByteArray payload, std::function<void()> completion)
    {
        const qint64 length = payload.size();
        {
            std::unique_lock lock(stateLock);
            // Over the limit, the channel is ended on the read thread, and the completion is still
            // posted to the writer so that it runs once as for any other send.
            if (queuedBytes >= writeQueueLimit) {
                lock.unlock();
                logger.error(QStringLiteral("Guest agent write queue over the limit (%1 bytes); "
                                            "the guest is not reading; closing the channel")
                                 .arg(writeQueueLimit));
                std::weak_ptr<Core> weak = weak_from_this();
                queue.post([weak] {
                    if (const std::shared_ptr<Core> core = weak.lock())
                        core->finish(std::make_exception_ptr(VDAgentConnectionError::connectionClosed()));
                });
                writeQueue.post([completion = std::move(completion)] {
                    if (completion)
                        completion();
                });
                return;
            }
            queuedBytes += length;
        }
        std::weak_ptr<Core> weak = weak_from_this();
        // Encoding happens on the writer thread. If the Core cannot be locked, nothing is written,
        // but the completion still runs.
        writeQueue.post([weak, type, payload = std::move(payload), length,
                         completion = std::move(completion)] {
            if (const std::shared_ptr<Core> core = weak.lock()) {
                core->write(VDAgentProtocol::encode(type, payload));
                std::lock_guard lock(core->stateLock);
                // The bytes are subtracted after write() returns, also when it gave up, so the
                // count always falls back.
                core->queuedBytes -= length;
            }
            if (completion)
                completion();
        });
    }

    // Re-reads fileDescriptor on every round, so a finish() in between (descriptor set to -1)
    // stops the loop. The shutdown in finish() also makes a send blocked on a guest that does not
    // read return with an error.
    void write(const QByteArray &bytes)
    {
        qsizetype offset = 0;
        while (offset < bytes.size()) {
            int fd = -1;
            {
                std::lock_guard lock(stateLock);
                if (isClosed || fileDescriptor < 0)
                    return;
                fd = fileDescriptor;
            }
            const ssize_t count = ::send(fd, bytes.constData() + offset,
                                         size_t(bytes.size() - offset), MSG_NOSIGNAL);
            if (count > 0) {
                offset += count;
                continue;
            }
            const int error = errno;
            // Transient errors retry after 1 ms. A zero return with no matching errno falls
            // through to the failure path.
            if (count < 0 && (error == EAGAIN || error == EINTR || error == EWOULDBLOCK)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            {
                // A failure that comes after a close has begun is expected and is not logged.
                std::lock_guard lock(stateLock);
                if (isClosed)
                    return;
            }
            const QString message = QStringLiteral("Writing to the guest agent channel failed (errno %1)").arg(error);
            // The emulator has gone away with its end of the channel: the run is over.
            if (error == EPIPE || error == ECONNRESET)
                logger.info(message);
            else
                logger.error(message);
            // Part of a chunk may be on the wire already: the guest can no longer find the
            // next chunk header, so the channel cannot go on.
            std::weak_ptr<Core> weak = weak_from_this();
            // finish() touches read-thread-only fields, so it is posted to the read thread rather
            // than called here.
            queue.post([weak] {
                if (const std::shared_ptr<Core> core = weak.lock())
                    core->finish(std::make_exception_ptr(VDAgentConnectionError::connectionClosed()));
            });
            return;
        }
    }

    // Only connectionClosed counts as the peer ending the channel and is logged as info; decode
    // errors and any other error are logged as errors.
    static bool endedByPeer(const std::exception_ptr &error)
    {
        try {
            std::rethrow_exception(error);
        } catch (const VDAgentConnectionError &closed) {
            return closed.kind() == VDAgentConnectionError::Kind::connectionClosed;
        } catch (...) {
            return false;
        }
    }

    // isClosed makes the first caller win, so later calls return and onDisconnect runs at most
    // once. shutdown, not close, wakes any blocked writer while the descriptor number stays valid;
    // the close happens in cancelReadSource. Clearing guestCapabilities makes guestSupports false
    // afterwards and lets the next announcement fire onReady again.
    void finish(std::exception_ptr error)
    {
        int fd = -1;
        {
            std::lock_guard lock(stateLock);
            if (isClosed)
                return;
            isClosed = true;
            fd = std::exchange(fileDescriptor, -1);
        }
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
        cancelReadSource();
        guestCapabilities = 0;
        if (error) {
            // The emulator closing its end is how every run ends (a stop, a suspend); the
            // VM's end itself is logged with its reason.
            const QString message =
                QStringLiteral("Guest agent connection ended: %1").arg(ErrorInfo::from(error).description);
            if (endedByPeer(error))
                logger.info(message);
            else
                logger.error(message);
        }
        call(&Core::onDisconnect, error);
    }
};

// make_shared gives the Core the shared ownership that weak_from_this needs. Both worker threads
// start here, as the Core's members.
VDAgentConnection::VDAgentConnection(Clock &clock) : m_core(std::make_shared<Core>()), m_clock(clock)
{
}

// Callbacks are cleared first so that none starts after this point. closeRequested makes a
// connect() in progress stop at its next check or in openSocket.
VDAgentConnection::~VDAgentConnection()
{
    {
        std::lock_guard lock(m_core->callbackMutex);
        m_core->onReady = nullptr;
        m_core->onMessage = nullptr;
        m_core->onDisconnect = nullptr;
    }
    const std::shared_ptr<Core> core = m_core;
    {
        std::lock_guard lock(core->stateLock);
        core->closeRequested = true;
    }
    // Ends the channel without callbacks; shutting the socket down also frees a writer
    // stalled on a guest that does not read.
    const bool onQueue = core->queue.isCurrent();
    const bool onWriter = core->writeQueue.isCurrent();
    if (onQueue)
        core->finish(nullptr);
    else if (onWriter)
        core->queue.post([core] { core->finish(nullptr); });
    else
        core->queue.sync([core] { core->finish(nullptr); });
    // The detached thread's copy of the Core keeps it alive until both worker threads have
    // stopped.
    if (onQueue || onWriter) {
        // Destroyed from one of its own callbacks: that thread cannot join itself, so another
        // one ends both once the callback has returned, and lets the core go last.
        std::thread([core] {
            core->queue.stop();
            core->writeQueue.stop();
        }).detach();
        return;
    }
    // stop() first runs what was already posted, including the descriptor close queued by
    // cancelReadSource.
    core->queue.stop();
    core->writeQueue.stop();
}

void VDAgentConnection::setOnReady(ReadyCallback callback)
{
    std::lock_guard lock(m_core->callbackMutex);
    m_core->onReady = std::move(callback);
}

void VDAgentConnection::setOnMessage(MessageCallback callback)
{
    std::lock_guard lock(m_core->callbackMutex);
    m_core->onMessage = std::move(callback);
}

void VDAgentConnection::setOnDisconnect(DisconnectCallback callback)
{
    std::lock_guard lock(m_core->callbackMutex);
    m_core->onDisconnect = std::move(callback);
}

// Each attempt first checks for cancellation and for close(), so neither waits out the full
// timeout.
Task<void> VDAgentConnection::connect(QString socketPath, double timeoutSeconds)
{
    const std::shared_ptr<Core> core = m_core;
    Clock &clock = m_clock;

    const QByteArray path = socketPath.toUtf8();
    if (path.size() >= socketPathLimit)
        throw VDAgentConnectionError::socketPathTooLong(socketPath, socketPathLimit);

    // Negative timeouts clamp to 0; the deadline is then now, and the first check throws
    // socketUnavailable without trying. 1.5 seconds gives a deadline 1500 ms ahead, which allows
    // about eight attempts.
    const double milliseconds = std::clamp(timeoutSeconds * 1000.0, 0.0, 1e12);
    const QDateTime deadline = clock.now().addMSecs(qint64(std::ceil(milliseconds)));
    for (;;) {
        if (!(clock.now() < deadline))
            throw VDAgentConnectionError::socketUnavailable(socketPath);
        co_await checkCancellation();
        bool closeRequested = false;
        {
            std::lock_guard lock(core->stateLock);
            closeRequested = core->closeRequested;
        }
        if (closeRequested)
            throw VDAgentConnectionError::connectionClosed();
        // openSocket may throw connectionClosed if close() came while connect() was in flight.
        const int fd = core->openSocket(path);
        if (fd >= 0)
            break;
        // Attempts are spaced 200 ms apart on the injected clock.
        co_await clock.sleep(Milliseconds(200));
    }
    // Sent after the read loop has started, so the guest's reply is read.
    core->send(VDAgentMessageType::announceCapabilities,
               VDAgentProtocol::capabilitiesPayload(true, VDAgentProtocol::hostCapabilities()), {});
    core->logger.info(QStringLiteral("Guest agent channel connected: %1").arg(socketPath));
}

void VDAgentConnection::send(VDAgentMessageType type, QByteArray payload,
                             std::function<void()> completion)
{
    m_core->send(type, std::move(payload), std::move(completion));
}

void VDAgentConnection::send(VDAgentMessageType type, QByteArray payload)
{
    m_core->send(type, std::move(payload), {});
}

// guestCapabilities belongs to the read thread, so the value is read there through sync. If that
// thread has stopped, bits stays 0 and the answer is false. With a capability bit index of 3 and
// bits 0b1000, the result is true.
bool VDAgentConnection::guestSupports(VDAgentCapability capability) const
{
    quint32 bits = 0;
    const std::shared_ptr<Core> core = m_core;
    core->queue.sync([&] { bits = core->guestCapabilities; });
    return (bits >> capabilityBit(capability)) & 1u;
}

void VDAgentConnection::close(double flushTimeout)
{
    // exchange marks the close as requested, so only the first close() waits for a flush.
    bool wasRequested = false;
    {
        std::lock_guard lock(m_core->stateLock);
        wasRequested = std::exchange(m_core->closeRequested, true);
    }
    if (!wasRequested && flushTimeout > 0) {
        auto flushed = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        auto done = std::make_shared<bool>(false);
        // The marker block is queued behind every earlier write, and the writer runs blocks in
        // order, so when it runs all of them are done. On a timeout it may run after close() has
        // returned, which is why its state is held by shared pointers.
        m_core->writeQueue.post([flushed, done] {
            std::lock_guard lock(flushed->first);
            *done = true;
            flushed->second.notify_all();
        });
        std::unique_lock lock(flushed->first);
        flushed->second.wait_for(lock, std::chrono::duration<double>(flushTimeout),
                                 [&] { return *done; });
    }
    const std::shared_ptr<Core> core = m_core;
    // The second sync queues behind the descriptor close that cancelReadSource posted, so close()
    // returns only after the socket is closed.
    core->queue.sync([core] { core->finish(nullptr); });
    core->queue.sync([] {});
}

} // namespace halvane
