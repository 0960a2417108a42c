/*
 * Implements the QMP client around one shared State that holds the socket, its read notifier, the
 * writer, the line buffer, the commands waiting by id and the event handlers. connectOn retries
 * opening the socket until a deadline, adopts the descriptor into State and negotiates with
 * "qmp_capabilities" through executeOn. executeOn calls send, which encodes the command, registers
 * it as pending with a timer and queues the line on the writer. Incoming bytes go from the
 * notifier through drainSocket into the line buffer, and dispatch decodes each line to settle the
 * matching command or deliver an event. Timers, the notifier and the writer's failure callback
 * hold only weak references to State.
 */
#include "engine/qemu/QMPConnection.h"

#include "core/async/Shielded.h"
#include "core/async/Signal.h"
#include "core/logging/Logger.h"
#include "engine/qemu/QMPCodec.h"
#include "engine/qemu/QMPLineBuffer.h"
#include "engine/qemu/QMPPendingCommand.h"
#include "engine/qemu/QMPSocketWriter.h"

#include <QFile>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvane {

namespace {

Milliseconds toMilliseconds(double seconds)
{
    // The negated comparison also catches NaN, so zero, negative and NaN all give 0 ms; for
    // example 0.0001 s gives ceil(0.1) = 1 ms.
    if (!(seconds > 0))
        return Milliseconds(0);
    // Rounded up, so a positive time limit never becomes none; capped at a year.
    return Milliseconds(qint64(std::ceil(std::min(seconds, 31536000.0) * 1000.0)));
}

// A connected socket in blocking mode, or -1. The attempt itself never blocks: a listener
// whose queue is full (a stopped QEMU) counts as a failed attempt.
int openQmpSocket(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    // At most 103 bytes are copied into sun_path, so the value-initialized address still ends the
    // path with a zero byte.
    if (encoded.size() > QMPConnection::maximumSocketPathLength)
        return -1;
    // Non-blocking so that connect returns at once instead of waiting on a full listen queue;
    // close-on-exec keeps the socket out of child processes.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    // Any failed connect, including a refusal to wait on a full queue, closes the descriptor so
    // nothing leaks across retries.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Writes block on the writer thread; reads ask for no waiting themselves.
    const int flags = ::fcntl(fd, F_GETFL);
    // If blocking mode cannot be restored, the socket is given up rather than returned half
    // configured.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Owned by the connection object and by running connect and execute tasks; callbacks lock a weak
// reference, so they do nothing once the last owner is gone.
struct QMPConnection::State : std::enable_shared_from_this<State>
{
    explicit State(Clock &clock) : clock(clock) {}
    // Deletes the notifier immediately, which relies on the notifier handler in adopt moving a
    // last reference out of the notifier's signal before it is dropped.
    ~State()
    {
        teardownSocket(Deletion::Immediate);
        failAllPending();
    }

    enum class Deletion { Immediate, Deferred };
    // With 8 KiB chunks, one wake-up reads at most 16 × 8192 = 128 KiB before yielding to the
    // event loop.
    static constexpr int readRoundsPerWakeUp = 16;

    Clock &clock;
    const Logger logger{QStringLiteral("QMPConnection")};
    // Lives on the owner's thread: the target of work handed back from timers and the writer.
    QObject context;
    int fileDescriptor = -1;
    std::unique_ptr<QSocketNotifier> readSource;
    std::unique_ptr<QMPSocketWriter> writer;
    QMPLineBuffer buffer;
    std::map<QString, std::shared_ptr<QMPPendingCommand>> pending;
    std::map<QUuid, EventHandler> eventHandlers;
    // Incremented before use, so the first command sent on a new connection is "halvane-1".
    qint64 nextCommandID = 0;
    bool isClosed = false;
    // Set when the connection object goes; a connect still running then stops.
    bool isReleased = false;
    // Counts sockets, so reading stops when a handler replaced the socket under it.
    quint64 generation = 0;

    // Takes a connected descriptor. A still-open earlier socket first goes through
    // handleDisconnect, failing its commands and announcing the disconnect. The bumped generation
    // stops a drain that is still reading the old socket, and the fresh buffer drops the old
    // socket's partial line.
    void adopt(int fd)
    {
        if (fileDescriptor >= 0)
            handleDisconnect();
        ++generation;
        fileDescriptor = fd;
        isClosed = false;
        buffer = QMPLineBuffer();
        const std::weak_ptr<State> weak = weak_from_this();
        readSource = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(readSource.get(), &QSocketNotifier::activated, &context, [weak] {
            auto state = weak.lock();
            if (!state)
                return;
            state->drainSocket();
            // A handler may have dropped the connection object: end the state outside the
            // notifier's signal, which it owns.
            if (state.use_count() == 1)
                QTimer::singleShot(0, [last = std::move(state)] {});
        });
        QObject *target = &context;
        // The failure callback may run off the owner's thread, so it only posts the settlement
        // back to `context`.
        writer = std::make_unique<QMPSocketWriter>(fd, [weak, target](const QString &id) {
            // The writer is stopped before `context` goes, so posting to it is safe here.
            QMetaObject::invokeMethod(
                target,
                [weak, id] {
                    if (const auto state = weak.lock())
                        state->settleFailure(id, QMPConnectionError::connectionClosed());
                },
                Qt::QueuedConnection);
        });
    }

    // Disables the notifier and stops the writer before closing the descriptor, so neither is left
    // using a closed descriptor number.
    void teardownSocket(Deletion deletion)
    {
        if (readSource) {
            readSource->setEnabled(false);
            // Deferred when this may run inside the notifier's own signal.
            if (deletion == Deletion::Deferred)
                readSource.release()->deleteLater();
            else
                readSource.reset();
        }
        if (writer) {
            writer->stop();
            writer.reset();
        }
        if (fileDescriptor >= 0) {
            ::close(fileDescriptor);
            fileDescriptor = -1;
        }
        buffer = QMPLineBuffer();
    }

    void failAllPending()
    {
        // Taking the whole map first means a fail callback that sends or settles commands never
        // changes the map being walked.
        auto taken = std::exchange(pending, {});
        for (auto &[id, command] : taken)
            command->fail(std::make_exception_ptr(QMPConnectionError::connectionClosed()));
    }

    // isClosed makes repeated calls do nothing, so each end of a connection gives one disconnect
    // event. Deletion is deferred because this can run from drainSocket inside the notifier's
    // signal.
    void handleDisconnect()
    {
        if (isClosed)
            return;
        isClosed = true;
        ++generation;
        teardownSocket(Deletion::Deferred);
        failAllPending();
        deliver(QMPMessage::event(QMPConnection::disconnectedEvent));
    }

    void deliver(const QMPMessage &message)
    {
        // A copy: a handler may add or remove handlers.
        const auto handlers = eventHandlers;
        for (const auto &[token, handler] : handlers) {
            try {
                handler(message);
            } catch (const std::exception &error) {
                logger.warning(QStringLiteral("A QMP event handler threw: %1")
                                   .arg(QString::fromUtf8(error.what())));
            } catch (...) {
                logger.warning(QStringLiteral("A QMP event handler threw"));
            }
        }
    }

    // Removing the entry before settling makes the reply, the timeout and a write failure for one
    // id settle it at most once; whichever comes later finds nothing.
    std::shared_ptr<QMPPendingCommand> take(const QString &id)
    {
        const auto it = pending.find(id);
        if (it == pending.end())
            return nullptr;
        std::shared_ptr<QMPPendingCommand> command = std::move(it->second);
        pending.erase(it);
        return command;
    }

    void settleFailure(const QString &id, const QMPConnectionError &error)
    {
        if (const auto command = take(id))
            command->fail(std::make_exception_ptr(error));
    }

    void timeOut(const QString &id)
    {
        if (const auto command = take(id))
            command->fail(
                std::make_exception_ptr(QMPConnectionError::commandTimedOut(command->command())));
    }

    // The strong reference keeps State alive until the loop returns, even if a handler drops the
    // connection object.
    void drainSocket()
    {
        const auto keepAlive = shared_from_this();
        // Several chunks per wake-up keep a burst from costing one event-loop round per 8 KiB;
        // the bound keeps a flooding peer from starving the rest of the thread.
        for (int round = 0; round < readRoundsPerWakeUp; ++round) {
            if (fileDescriptor < 0)
                return;
            char chunk[QMPConnection::readChunkSize];
            // The socket is blocking, so each read asks not to wait.
            const ssize_t count = ::recv(fileDescriptor, chunk, sizeof chunk, MSG_DONTWAIT);
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return; // nothing more for now
            // Zero means the peer closed its end; any other negative result is a read error, and
            // both end the connection.
            if (count <= 0) {
                handleDisconnect();
                return;
            }
            // A dispatch that closes or replaces the socket bumps the generation, and the
            // remaining lines are then dropped.
            const quint64 current = generation;
            const QList<QByteArray> lines = buffer.append(QByteArray(chunk, qsizetype(count)));
            const bool overflowed = buffer.hasOverflowed();
            for (const QByteArray &line : lines) {
                dispatch(line);
                if (generation != current)
                    return;
            }
            // Checked only after dispatching, because the buffer still returns the lines completed
            // before the overlong one.
            if (overflowed) {
                logger.warning(QStringLiteral("Closing the QMP connection: a line exceeded %1 bytes")
                                   .arg(buffer.lineLimit()));
                handleDisconnect();
                return;
            }
        }
    }

    // For example {"return": {}, "id": "halvane-1"} settles halvane-1 with an empty payload. A
    // reply whose id is missing or no longer pending, as after a timeout, falls through to the
    // debug log, and the greeting is ignored.
    void dispatch(const QByteArray &line)
    {
        const QMPCodec::DecodeResult decoded = QMPCodec::decode(line);
        const QMPMessage *message = std::get_if<QMPMessage>(&decoded);
        if (!message) {
            logger.debug(QStringLiteral("Ignoring an unparsable QMP line"));
            return;
        }
        switch (message->kind()) {
        case QMPMessage::Kind::event:
            deliver(*message);
            return;
        case QMPMessage::Kind::result:
            if (const auto &id = message->result()->id) {
                if (const auto command = take(*id)) {
                    command->succeed(message->result()->payload);
                    return;
                }
            }
            break;
        case QMPMessage::Kind::error:
            if (const auto &id = message->error()->id) {
                if (const auto command = take(*id)) {
                    command->fail(std::make_exception_ptr(
                        QMPConnectionError::commandFailed(message->error()->message)));
                    return;
                }
            }
            break;
        case QMPMessage::Kind::greeting:
            return;
        }
        logger.debug(QStringLiteral("Dropping a QMP reply that no command waits for: %1")
                         .arg(message->debugText().left(200)));
    }

    std::shared_ptr<QMPPendingCommand> send(const QString &command,
                                            const std::optional<JsonObject> &arguments,
                                            std::optional<int> passing, double timeout)
    {
        Q_ASSERT(QThread::currentThread() == context.thread());
        // Checked before the id is made, so a closed connection consumes no id.
        if (isClosed || fileDescriptor < 0 || !writer)
            throw QMPConnectionError::connectionClosed();
        const QString id = QStringLiteral("halvane-%1").arg(++nextCommandID);
        // Encoding can throw, and at this point nothing has been registered or queued.
        QByteArray line = QMPCodec::encode(command, arguments, id);
        int descriptor = -1;
        if (passing) {
            // The caller may close its descriptor as soon as execute() returns.
            descriptor = ::fcntl(*passing, F_DUPFD_CLOEXEC, 0);
            if (descriptor < 0)
                throw QMPConnectionError::connectionClosed();
        }
        auto waiting = std::make_shared<QMPPendingCommand>(command);
        const std::weak_ptr<State> weak = weak_from_this();
        waiting->setTimer(clock.schedule(toMilliseconds(timeout), Clock::Repeat::Once, [weak, id] {
            const auto state = weak.lock();
            if (!state)
                return;
            // Settled from the event queue: the timer may not be destroyed inside its own
            // callback.
            QMetaObject::invokeMethod(
                &state->context,
                [weak, id] {
                    if (const auto state = weak.lock())
                        state->timeOut(id);
                },
                Qt::QueuedConnection);
        }));
        // Registered before the line is queued, so a write failure reported by the writer finds
        // the id.
        pending.emplace(id, waiting);
        writer->enqueue(id, std::move(line), descriptor);
        return waiting;
    }
};

namespace {

// Parameters are taken by value so they live in the coroutine frame across suspension.
Task<QMPObject> executeOn(std::shared_ptr<QMPConnection::State> state, QString command,
                          std::optional<JsonObject> arguments, std::optional<int> passing,
                          double timeout)
{
    const std::shared_ptr<QMPPendingCommand> waiting =
        state->send(command, arguments, passing, timeout);
    // Waiting holds the command, not the connection: releasing the connection fails it.
    state.reset();
    // Skips waiting when the command settled before this point, since its settled signal would not
    // come again.
    if (!waiting->isSettled())
        co_await waitForSignal(waiting.get(), &QMPPendingCommand::settled);
    if (waiting->error())
        std::rethrow_exception(waiting->error());
    co_return *waiting->payload();
}

// Holds State strongly for the whole connect, so the State outlives the connection object until
// the connect ends.
Task<void> connectOn(std::shared_ptr<QMPConnection::State> state, QString socketPath,
                     double timeout, QMPConnection::LivenessCheck isPeerAlive)
{
    if (socketPath.toUtf8().size() > QMPConnection::maximumSocketPathLength)
        throw QMPConnectionError::socketPathTooLong(socketPath, QMPConnection::socketPathLimit);
    // A timeout of 0 or less gives a deadline of now, so the loop never runs and socketUnavailable
    // is thrown at once.
    const QDateTime deadline = state->clock.now().addMSecs(toMilliseconds(timeout).count());
    while (state->clock.now() < deadline) {
        const int fd = openQmpSocket(socketPath);
        if (fd >= 0) {
            // The greeting arrives as an ordinary line after this, and dispatch ignores it.
            state->adopt(fd);
            std::exception_ptr failure;
            try {
                Task<QMPObject> negotiation =
                    executeOn(state, QStringLiteral("qmp_capabilities"), std::nullopt,
                              std::nullopt, std::min(timeout, QMPConnection::capabilitiesTimeoutCap));
                const QMPObject reply = co_await negotiation;
            } catch (...) {
                failure = std::current_exception();
            }
            // A failed negotiation closes the new socket, which sends the disconnect event, and
            // then the original error is thrown.
            if (failure) {
                state->handleDisconnect();
                std::rethrow_exception(failure);
            }
            state->logger.info(QStringLiteral("QMP connected: %1").arg(socketPath));
            co_return;
        }
        // Liveness is checked only after a failed attempt, so a socket already listening wins over
        // an exited peer.
        if (isPeerAlive && !isPeerAlive())
            throw QMPConnectionError::peerExited();
        // The pause between attempts runs out even for a cancelled caller, as a blocking
        // retry loop would; the next check then ends the connect.
        co_await shielded(state->clock.sleep(QMPConnection::connectRetryInterval));
        // Set by the connection's destructor; a connect still sleeping then ends instead of
        // adopting a socket for nothing.
        if (state->isReleased)
            throw QMPConnectionError::connectionClosed();
    }
    throw QMPConnectionError::socketUnavailable(socketPath);
}

} // namespace

QMPConnection::QMPConnection(Clock &clock) : m_state(std::make_shared<State>(clock)) {}

// Marks the state closed directly rather than through handleDisconnect, so handlers get no
// disconnect event. State itself lives on while tasks or callbacks still hold it.
QMPConnection::~QMPConnection()
{
    m_state->isReleased = true;
    m_state->isClosed = true;
    ++m_state->generation; // a read under way stops dispatching
    m_state->teardownSocket(State::Deletion::Deferred);
    m_state->failAllPending();
}

Task<void> QMPConnection::connect(QString socketPath, double timeout, LivenessCheck isPeerAlive)
{
    return connectOn(m_state, std::move(socketPath), timeout, std::move(isPeerAlive));
}

Task<QMPObject> QMPConnection::execute(QString command, std::optional<JsonObject> arguments,
                                       std::optional<int> passing, double timeout)
{
    return executeOn(m_state, std::move(command), std::move(arguments), passing, timeout);
}

QUuid QMPConnection::observeEvents(EventHandler handler)
{
    // A fresh random token per registration keeps the map's keys apart.
    const QUuid token = QUuid::createUuid();
    m_state->eventHandlers.emplace(token, std::move(handler));
    return token;
}

void QMPConnection::removeObserver(const QUuid &token)
{
    m_state->eventHandlers.erase(token);
}

void QMPConnection::close()
{
    m_state->handleDisconnect();
}

void QMPConnection::readPending()
{
    m_state->drainSocket();
}

bool QMPConnection::isConnected() const
{
    // Both are checked because a connect in progress has an open descriptor only after adopt.
    return !m_state->isClosed && m_state->fileDescriptor >= 0;
}

} // namespace halvane
