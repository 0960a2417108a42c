/*
 * Runs one D-Bus peer connection over a connected Unix socket that it takes over and closes. All
 * mutable state lives in a State object whose methods run on a dedicated QThread. Public methods
 * reach that thread either by posting or by waiting for the call to finish there. authenticate
 * runs the text handshake. start() then turns on a read notifier that collects bytes and passed
 * descriptors, splits them into messages and dispatches them. Replies complete pending calls by
 * serial, incoming method calls go to the method handler and signals are dropped. end() runs once:
 * it closes the socket, rejects every pending call and calls the close handler.
 */
#include "engine/qemu/dbus/DBusConnection.h"

#include "core/async/Completion.h"
#include "core/logging/Logger.h"
#include "engine/qemu/UnixFDPassing.h"
#include "engine/qemu/dbus/DBusWireError.h"

#include <QObject>
#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvane {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Thrown by the descriptor source of decode when the pool is short; the connection reports
// the text as its protocol error.
struct MissingDescriptors
{
    static QString text() { return QStringLiteral("protocolError(\"missing file descriptors\")"); }
};

QString systemErrorText(int errorNumber)
{
    // strerror gives text in the C library's current locale, hence fromLocal8Bit.
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

// The text of the error that an error reply carries.
QString remoteErrorText(const DBusMessage &message)
{
    // An error reply's first body value is normally its message, so that value is preferred, then
    // the error name, then a fixed word.
    if (!message.body.empty()) {
        if (auto text = message.body.front().stringValue())
            return *text;
    }
    if (message.errorName)
        return *message.errorName;
    return QStringLiteral("error");
}

// "AUTH EXTERNAL " wants the user id as decimal text, each character as two hex digits.
QByteArray externalIdentity()
{
    // For example, uid 1000 becomes "1000" and then "31303030".
    return QByteArray::number(qulonglong(::getuid())).toHex();
}

} // namespace

DBusConnection::MethodResult DBusConnection::MethodResult::unknownMethod(const DBusMessage &message)
{
    // Gives an error reply such as "No such method a.b.Iface.Foo"; a missing interface or member
    // leaves its part empty.
    return error(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                 QStringLiteral("No such method ") + message.interface.value_or(QString())
                     + QLatin1Char('.') + message.member.value_or(QString()));
}

// Shared ownership lets timer callbacks hold a weak pointer and do nothing once the connection is
// gone.
struct DBusConnection::State
{
    struct PendingCall
    {
        // The member name of the call, or "?", used in the time-out error.
        QString label;
        Completion<DBusMessage> completion;
        // Dropped when the call is answered or torn down. If it still fires, timeOut finds no
        // entry and does nothing.
        std::unique_ptr<ClockTimer> timer;
    };

    State(int descriptor, const QString &label, Clock &clockToUse)
        : logger(QStringLiteral("DBusConnection")), clock(clockToUse), fileDescriptor(descriptor)
    {
        thread.setObjectName(QStringLiteral("com.halvane.dbus.") + label);
        // Queued invocations on this object run on the connection thread, which is how post and
        // runAndWait reach it.
        context = new QObject;
        context->moveToThread(&thread);
        thread.start();
    }

    bool onThread() const { return QThread::currentThread() == &thread; }

    template<typename Function>
    void post(Function function)
    {
        QMetaObject::invokeMethod(context, std::move(function), Qt::QueuedConnection);
    }

    template<typename Function>
    void runAndWait(Function function)
    {
        // A blocking queued call from the connection thread to itself would deadlock, so on that
        // thread the function runs directly.
        if (onThread())
            function();
        else
            QMetaObject::invokeMethod(context, std::move(function), Qt::BlockingQueuedConnection);
    }

    // Handshake ----------------------------------------------------------------------------

    void handshake(double timeout);
    void writeHandshake(const QByteArray &bytes, SteadyClock::time_point deadline);
    QString readHandshakeLine(SteadyClock::time_point deadline);
    // Waits until the socket is ready for `events` or the deadline passes; the error number
    // when it cannot be used.
    int waitFor(short events, SteadyClock::time_point deadline);

    // Running ------------------------------------------------------------------------------

    void startReceiving();
    void receive();
    void processBuffer();
    void dispatch(DBusMessage message);
    quint32 sendMessage(DBusMessage &message);
    void beginCall(DBusMessage message, double timeout, Completion<DBusMessage> completion);
    void timeOut(quint32 serial);
    void failStream(const QString &text);
    void end(std::optional<DBusConnectionError> error);
    void tearDown();

    Logger logger;
    Clock &clock;
    QThread thread;
    QObject *context = nullptr;
    std::weak_ptr<State> self;

    // Set to -1 by tearDown, after the socket is closed.
    int fileDescriptor;
    std::unique_ptr<QSocketNotifier> readNotifier;
    // Bytes received but not yet consumed as complete messages.
    QByteArray buffer;
    QByteArray readChunk;
    // Descriptors in arrival order; each decoded message claims as many as it declares from the
    // front.
    QList<int> receivedFDs;
    // The last serial handed out; 0 means none yet.
    quint32 nextSerial = 0;
    std::map<quint32, PendingCall> pending;
    bool isClosed = false;

    MethodHandler methodHandler;
    CloseHandler onClose;
};

// Handshake ---------------------------------------------------------------------------------

int DBusConnection::State::waitFor(short events, SteadyClock::time_point deadline)
{
    for (;;) {
        // Rounding up means 0.3 ms left waits 1 ms instead of polling with zero and spinning. The
        // poll timeout is capped at 2^30 ms to fit in an int.
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline
                                                                          - SteadyClock::now());
        if (remaining.count() <= 0)
            return ETIMEDOUT;
        pollfd entry{fileDescriptor, events, 0};
        const int ready = ::poll(&entry, 1, int(std::min<qint64>(remaining.count(), 1 << 30)));
        // After an interrupt the loop recomputes what is left, so the deadline still holds.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return errno;
        if (ready > 0)
            return 0; // readable, writable, or hung up: the following call tells which
    }
}

void DBusConnection::State::writeHandshake(const QByteArray &bytes,
                                           SteadyClock::time_point deadline)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        // A time-out is reported here as a closed connection, not as a time-out.
        if (waitFor(POLLOUT, deadline) != 0)
            throw DBusConnectionError::connectionClosed();
        const ssize_t sent = ::send(fileDescriptor, bytes.constData() + written,
                                    size_t(bytes.size() - written), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (sent <= 0)
            throw DBusConnectionError::connectionClosed();
        written += sent;
    }
}

QString DBusConnection::State::readHandshakeLine(SteadyClock::time_point deadline)
{
    // One byte per read: nothing past the line may be taken from the socket, the messages
    // that follow BEGIN belong to the receiver.
    QByteArray line;
    for (;;) {
        if (const int failure = waitFor(POLLIN, deadline); failure != 0)
            throw DBusConnectionError::authenticationFailed(systemErrorText(failure));
        char byte;
        const ssize_t got = ::recv(fileDescriptor, &byte, 1, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got < 0)
            throw DBusConnectionError::authenticationFailed(systemErrorText(errno));
        if (got == 0)
            throw DBusConnectionError::authenticationFailed(QStringLiteral("closed"));
        line.append(byte);
        if (line.endsWith("\r\n")) {
            line.chop(2);
            return QString::fromUtf8(line);
        }
        // The limit counts the CRLF, so a line of exactly maximumHandshakeLine characters plus
        // CRLF is still accepted.
        if (line.size() >= maximumHandshakeLine + 2)
            throw DBusConnectionError::authenticationFailed(QStringLiteral("line too long"));
    }
}

void DBusConnection::State::handshake(double timeout)
{
    const auto deadline = SteadyClock::now()
        + std::chrono::duration_cast<SteadyClock::duration>(
                          std::chrono::duration<double>(std::max(timeout, 0.0)));
    // The D-Bus handshake opens with a single nul byte.
    writeHandshake(QByteArray(1, '\0'), deadline);
    writeHandshake("AUTH EXTERNAL " + externalIdentity() + "\r\n", deadline);
    QString line = readHandshakeLine(deadline);
    // When the peer rejects EXTERNAL, ANONYMOUS is tried once; whatever that returns is judged by
    // the "OK " check below.
    if (line.startsWith(QLatin1String("REJECTED"))) {
        writeHandshake("AUTH ANONYMOUS\r\n", deadline);
        line = readHandshakeLine(deadline);
    }
    if (!line.startsWith(QLatin1String("OK ")))
        throw DBusConnectionError::authenticationFailed(line);
    // Descriptor passing is required, and any reply other than exactly AGREE_UNIX_FD fails
    // authentication.
    writeHandshake("NEGOTIATE_UNIX_FD\r\n", deadline);
    line = readHandshakeLine(deadline);
    if (line != QLatin1String("AGREE_UNIX_FD"))
        throw DBusConnectionError::authenticationFailed(line);
    // After BEGIN the peer speaks binary messages, which the receiver started by start() reads.
    writeHandshake("BEGIN\r\n", deadline);
}

// Running -----------------------------------------------------------------------------------

void DBusConnection::State::startReceiving()
{
    // Calling it again, or after the connection closed, does nothing.
    if (isClosed || readNotifier)
        return;
    readChunk.resize(readChunkSize);
    readNotifier = std::make_unique<QSocketNotifier>(fileDescriptor, QSocketNotifier::Read);
    // The raw pointer stays valid because the notifier is owned by the state and destroyed in
    // tearDown, which ends its signal.
    State *state = this;
    QObject::connect(readNotifier.get(), &QSocketNotifier::activated, context,
                     [state] { state->receive(); });
    readNotifier->setEnabled(true);
}

void DBusConnection::State::receive()
{
    if (isClosed)
        return;
    // Room for at most maximumDescriptorsPerRead descriptors per read; more sets MSG_CTRUNC.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maximumDescriptorsPerRead)];
    iovec part{readChunk.data(), size_t(readChunk.size())};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    // Close-on-exec from the kernel: no child started meanwhile can inherit a descriptor.
    const ssize_t got = ::recvmsg(fileDescriptor, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0) {
        // The notifier may wake with nothing to read; returning waits for the next activation.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        end(DBusConnectionError::connectionClosed());
        return;
    }
    if (got == 0) {
        // An orderly close by the peer ends the connection with no error.
        end(std::nullopt);
        return;
    }
    // Descriptors join the pool before the truncation check, so the tearDown that follows closes
    // them too.
    receivedFDs.append(UnixFDPassing::receivedFDs(header));
    if (header.msg_flags & MSG_CTRUNC) {
        // The kernel dropped descriptors it could not fit: the messages and the pool no
        // longer line up.
        failStream(QStringLiteral("control data truncated"));
        return;
    }
    buffer.append(readChunk.constData(), qsizetype(got));
    processBuffer();
}

void DBusConnection::State::processBuffer()
{
    // The offset of the first byte not yet consumed. The buffer is shortened once after the loop
    // rather than once per message.
    qsizetype consumed = 0;
    while (!isClosed) {
        QList<int> claimed;
        std::optional<DBusMessage> message;
        try {
            const auto length =
                DBusMessage::completeLength(QByteArrayView(buffer).sliced(consumed));
            if (!length)
                break;
            const QByteArray bytes = buffer.mid(consumed, *length);
            consumed += *length;
            // decode asks for the number of descriptors the message declares and takes them from
            // the front of the pool.
            message = DBusMessage::decode(bytes, [&](quint32 count) {
                if (quint32(receivedFDs.size()) < count)
                    throw MissingDescriptors{};
                claimed = receivedFDs.first(qsizetype(count));
                receivedFDs.remove(0, qsizetype(count));
                return claimed;
            });
        } catch (const DBusWireError &error) {
            // Descriptors already taken from the pool belong to no message, so they are closed
            // here. On MissingDescriptors nothing was taken.
            UnixFDPassing::closeAll(claimed);
            failStream(toString(error.kind()));
            return;
        } catch (const MissingDescriptors &) {
            failStream(MissingDescriptors::text());
            return;
        }
        // dispatch can end the connection, for example when a send fails, which the loop condition
        // then notices.
        dispatch(std::move(*message));
    }
    if (consumed > 0 && !isClosed)
        buffer.remove(0, consumed);
}

void DBusConnection::State::failStream(const QString &text)
{
    logger.error(QStringLiteral("D-Bus stream cannot be parsed: %1").arg(text));
    buffer.clear();
    end(DBusConnectionError::protocolError(text));
}

void DBusConnection::State::dispatch(DBusMessage message)
{
    switch (message.kind) {
    case DBusMessage::Kind::methodReturn:
    case DBusMessage::Kind::error: {
        // A reply without a reply serial is treated like one for an unknown call.
        auto entry = message.replySerial ? pending.find(*message.replySerial) : pending.end();
        if (entry == pending.end()) {
            UnixFDPassing::closeAll(message.fds); // a reply nobody waits for (late, or unknown)
            return;
        }
        // The entry is removed before the completion runs, so code that continues from it sees a
        // map without this call.
        PendingCall call = std::move(entry->second);
        pending.erase(entry);
        call.timer.reset();
        if (message.kind == DBusMessage::Kind::methodReturn) {
            call.completion.resolve(std::move(message));
        } else {
            // Only the error text reaches the caller, so descriptors in an error reply are closed.
            UnixFDPassing::closeAll(message.fds);
            call.completion.reject(DBusConnectionError::remote(message.errorName.value_or(QString()),
                                                               remoteErrorText(message)));
        }
        return;
    }
    case DBusMessage::Kind::signal:
        // Signals are not delivered to anyone; their descriptors are closed.
        UnixFDPassing::closeAll(message.fds);
        return;
    case DBusMessage::Kind::methodCall:
        break;
    }

    MethodResult result;
    if (!methodHandler) {
        result = MethodResult::unknownMethod(message);
    } else {
        try {
            result = methodHandler(message);
        } catch (const std::exception &error) {
            // A handler must answer; a throw still gets the caller an answer instead of a
            // call that waits for its time-out.
            logger.error(QStringLiteral("D-Bus method handler failed: %1")
                             .arg(QString::fromUtf8(error.what())));
            result = MethodResult::error(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                         QString::fromUtf8(error.what()));
        }
    }
    // The handler runs even when no reply is wanted; its answer is then discarded.
    if (message.flags & DBusMessage::noReplyExpected)
        return;
    DBusMessage reply;
    reply.flags = 0;
    reply.replySerial = message.serial;
    // The reply goes back to the sender of the call and refers to its serial.
    reply.destination = message.sender;
    if (result.kind == MethodResult::Kind::reply) {
        reply.kind = DBusMessage::Kind::methodReturn;
        reply.body = std::move(result.values);
    } else {
        reply.kind = DBusMessage::Kind::error;
        reply.errorName = result.name;
        reply.body = {DBusValue::string(result.message)};
    }
    sendMessage(reply);
}

quint32 DBusConnection::State::sendMessage(DBusMessage &message)
{
    if (isClosed)
        return 0;
    // Serials run 1 to 0xFFFFFFFF and then wrap to 1, never 0, which callers read as failure. For
    // example, 0 gives 1, 5 gives 6 and 0xFFFFFFFF gives 1.
    const quint32 serial = (nextSerial == 0 || nextSerial == 0xFFFFFFFFu) ? 1 : nextSerial + 1;
    nextSerial = serial;
    message.serial = serial;
    try {
        UnixFDPassing::sendAll(fileDescriptor, message.encode(), message.fds);
    } catch (const std::exception &) {
        // Any failure to send, including an encoding error, closes the whole connection.
        end(DBusConnectionError::connectionClosed());
        return 0;
    }
    return serial;
}

void DBusConnection::State::beginCall(DBusMessage message, double timeout,
                                      Completion<DBusMessage> completion)
{
    if (isClosed) {
        completion.reject(DBusConnectionError::connectionClosed());
        return;
    }
    const QString label = message.member.value_or(QStringLiteral("?"));
    // A call waits for a reply, so the no-reply flag is cleared.
    message.flags &= quint8(~DBusMessage::noReplyExpected);
    const quint32 serial = sendMessage(message);
    if (serial == 0) {
        completion.reject(DBusConnectionError::connectionClosed());
        return;
    }
    // The entry is made after sending. The reply is still found because dispatch runs on this same
    // thread only after this method returns.
    PendingCall &call = pending[serial];
    call.label = label;
    call.completion = completion;
    const auto interval = std::chrono::duration_cast<Milliseconds>(
        std::chrono::duration<double>(std::max(timeout, 0.0)));
    // A ManualClock fires on the thread that advances it: hop to the connection's thread.
    std::weak_ptr<State> weak = self;
    // The clock may fire on another thread. The callback holds only a weak pointer and posts
    // timeOut to the connection thread.
    call.timer = clock.schedule(interval, Clock::Repeat::Once, [weak, serial] {
        if (auto state = weak.lock()) {
            State *raw = state.get();
            raw->post([raw, serial] { raw->timeOut(serial); });
        }
    });
}

void DBusConnection::State::timeOut(quint32 serial)
{
    auto entry = pending.find(serial);
    // No entry means the call was already answered or torn down.
    if (entry == pending.end())
        return;
    PendingCall call = std::move(entry->second);
    pending.erase(entry);
    call.completion.reject(DBusConnectionError::timedOut(call.label));
}

void DBusConnection::State::tearDown()
{
    // The notifier goes first so no further receive runs while the state is taken apart.
    readNotifier.reset();
    if (fileDescriptor >= 0)
        ::close(fileDescriptor);
    fileDescriptor = -1;
    UnixFDPassing::closeAll(receivedFDs);
    receivedFDs.clear();
    std::map<quint32, PendingCall> waiting;
    // Swapping out the map lets rejections run without any change to pending disturbing this loop.
    waiting.swap(pending);
    for (auto &[serial, call] : waiting) {
        call.timer.reset();
        call.completion.reject(DBusConnectionError::connectionClosed());
    }
}

void DBusConnection::State::end(std::optional<DBusConnectionError> error)
{
    if (isClosed)
        return;
    isClosed = true;
    tearDown();
    // The handler is moved out before it is called, so it runs at most once even if it closes the
    // connection again.
    CloseHandler handler = std::move(onClose);
    onClose = nullptr;
    if (handler)
        handler(error);
}

// DBusConnection ----------------------------------------------------------------------------

DBusConnection::DBusConnection(int fileDescriptor, const QString &label, Clock &clock)
    : m_state(std::make_shared<State>(fileDescriptor, label, clock))
{
    // The State cannot obtain its own shared_ptr while it is being constructed, so self is set
    // here.
    m_state->self = m_state;
    if (fileDescriptor >= 0) {
        // Reads never block (MSG_DONTWAIT); writes block until the kernel takes every byte.
        const int flags = ::fcntl(fileDescriptor, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK))
            ::fcntl(fileDescriptor, F_SETFL, flags & ~O_NONBLOCK);
    }
}

DBusConnection::~DBusConnection()
{
    State *state = m_state.get();
    // Teardown runs on the connection thread without calling onClose, and the thread is stopped
    // before its context object is deleted.
    state->runAndWait([state] {
        state->isClosed = true;
        state->onClose = nullptr;
        state->tearDown();
    });
    state->thread.quit();
    state->thread.wait();
    delete state->context;
    state->context = nullptr;
}

void DBusConnection::setMethodHandler(MethodHandler handler)
{
    State *state = m_state.get();
    // Capturing handler by reference works because runAndWait returns only after the lambda has
    // run.
    state->runAndWait([state, &handler] { state->methodHandler = std::move(handler); });
}

void DBusConnection::setOnClose(CloseHandler handler)
{
    State *state = m_state.get();
    state->runAndWait([state, &handler] { state->onClose = std::move(handler); });
}

Task<void> DBusConnection::authenticate(double timeout)
{
    Completion<bool> done;
    State *state = m_state.get();
    // The handshake blocks the connection thread until it finishes or the deadline passes; the
    // coroutine only waits on the completion.
    state->post([state, timeout, done] {
        try {
            if (state->isClosed || state->fileDescriptor < 0)
                throw DBusConnectionError::connectionClosed();
            state->handshake(timeout);
            done.resolve(true);
        } catch (const DBusConnectionError &error) {
            done.reject(error);
        }
    });
    // The bool carries no information; only success or failure matters.
    const bool finished = co_await done;
    Q_UNUSED(finished);
}

void DBusConnection::start()
{
    State *state = m_state.get();
    state->runAndWait([state] { state->startReceiving(); });
}

Task<DBusMessage> DBusConnection::call(DBusMessage message, double timeout)
{
    Completion<DBusMessage> reply;
    State *state = m_state.get();
    // The completion is copied into the posted lambda, and the coroutine resumes when beginCall,
    // dispatch, timeOut or tearDown settles it.
    state->post([state, message = std::move(message), timeout, reply]() mutable {
        state->beginCall(std::move(message), timeout, reply);
    });
    DBusMessage result = co_await reply;
    co_return result;
}

void DBusConnection::send(DBusMessage message)
{
    State *state = m_state.get();
    // The serial is discarded and a failed send is not reported to the caller; the connection
    // simply ends.
    state->post([state, message = std::move(message)]() mutable {
        if (!state->isClosed)
            state->sendMessage(message);
    });
}

void DBusConnection::perform(std::function<void()> body)
{
    // Runs body on the connection thread, after work posted earlier.
    m_state->post(std::move(body));
}

void DBusConnection::close()
{
    State *state = m_state.get();
    // A close requested here passes no error to the close handler.
    state->runAndWait([state] { state->end(std::nullopt); });
}

void DBusConnection::setLastSerialForTesting(quint32 serial)
{
    State *state = m_state.get();
    // Sets the last serial so that tests can reach the wrap in sendMessage.
    state->runAndWait([state, serial] { state->nextSerial = serial; });
}

} // namespace halvane
