/*
 * Connects to a VNC server over a Unix socket and turns its update stream into frames. connect()
 * retries the socket until a deadline, then hands the descriptor to a worker thread that owns all
 * protocol state in Core. Public calls post jobs to that thread through a queue woken by an
 * eventfd. On the worker, a blocking handshake runs first; then a poll loop reads the non-blocking
 * socket, parses messages into the framebuffer and sends queued output. Frames, resizes and the
 * end of the connection are reported through callbacks invoked on the worker thread.
 */
#include "engine/qemu/vnc/RFBConnection.h"

#include "core/async/ResumeLatch.h"
#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "engine/qemu/dbus/PCScanCodeMap.h"
#include "engine/qemu/vnc/RFBFramebuffer.h"
#include "engine/qemu/vnc/RFBRectangle.h"
#include "engine/qemu/vnc/TightDecoder.h"
#include "engine/qemu/vnc/ZRLEDecoder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QtEndian>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace halvane {

// Keeps the path and the limit; description() reports the path's UTF-8 byte count beside them.
RFBConnectionError RFBConnectionError::socketPathTooLong(QString path, int limit)
{
    return RFBConnectionError(Kind::socketPathTooLong, std::move(path), limit);
}

RFBConnectionError RFBConnectionError::socketUnavailable(QString path)
{
    return RFBConnectionError(Kind::socketUnavailable, std::move(path));
}

RFBConnectionError RFBConnectionError::handshakeFailed(QString reason)
{
    return RFBConnectionError(Kind::handshakeFailed, std::move(reason));
}

RFBConnectionError RFBConnectionError::connectionClosed()
{
    return RFBConnectionError(Kind::connectionClosed);
}

// Builds a translated message per kind. The path-length case counts UTF-8 bytes, not characters,
// so a path of 100 letters with five two-byte letters among them reports 105.
QString RFBConnectionError::description() const
{
    switch (m_kind) {
    case Kind::socketPathTooLong:
        return QCoreApplication::translate(
                   "RFBConnection",
                   "The VM display socket path is too long (%1 bytes, limit %2): %3")
            .arg(m_text.toUtf8().size())
            .arg(m_limit)
            .arg(m_text);
    case Kind::socketUnavailable:
        return QCoreApplication::translate("RFBConnection",
                                           "Could not connect to the VM display at %1.")
            .arg(m_text);
    case Kind::handshakeFailed:
        return QCoreApplication::translate(
                   "RFBConnection", "The VM display connection could not be established. %1")
            .arg(m_text);
    case Kind::connectionClosed:
        return QCoreApplication::translate("RFBConnection",
                                           "The VM display connection was closed.");
    }
    // Reached only when m_kind holds a value outside the enumeration.
    return {};
}

namespace {

// Each recv asks for 256 KiB; a read that fills the whole chunk is decoded before the next one.
constexpr qsizetype readChunk = 262144;
// Nanoseconds per second, used by uptimeNanos and by the one-second statistics window.
constexpr quint64 second = 1000000000ull;

// Uses the monotonic clock, so a change of wall-clock time cannot distort pass timings or the
// statistics window.
quint64 uptimeNanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return quint64(now.tv_sec) * second + quint64(now.tv_nsec);
}

enum class DesktopSizeSupport { unknown, supported, rejected };

// Counters for one reporting window; reportStatsIfDue logs and resets them once the window is at
// least one second old.
struct DisplayStats
{
    quint64 windowStart = 0;
    qint64 socketBytes = 0;
    qint64 frames = 0;
    quint64 applyNanos = 0;
    quint64 idleWaitNanos = 0;
    quint64 receiveNanos = 0;
    qint64 cursorRects = 0;
    qint64 rects = 0;
};

// Linux has no SO_NOSIGPIPE: every send passes MSG_NOSIGNAL instead.
ssize_t sendNoSignal(int fd, const char *data, size_t size)
{
    // With MSG_NOSIGNAL, a send to a peer that has closed fails with EPIPE, which flushOutput
    // handles, instead of raising SIGPIPE.
    return ::send(fd, data, size, MSG_NOSIGNAL);
}

// Returns -1 on any failure and closes the descriptor it opened, so connect() can simply retry.
// The 8 MiB buffer sizes are requests the kernel may cap, which is why connect() logs the size it
// got.
int openSocket(const QByteArray &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int bufferSize = 8 * 1024 * 1024;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zero-initialised address must keep a terminating NUL, so sun_path of 108 bytes allows
    // 107 path bytes; the path must also stay under socketPathLimit.
    if (path.size() > qsizetype(sizeof address.sun_path) - 1 ||
        path.size() >= RFBConnection::socketPathLimit) {
        ::close(fd);
        return -1;
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// State shared between the public object, the worker thread and queued jobs, held by shared_ptr.
// Fields above the marker may be touched from any thread; those below only from jobs and the poll
// loop on the worker.
struct RFBConnection::Core
{
    Core();
    ~Core();

    // ---- the serial queue: any thread ----
    void post(std::function<void()> job);
    void requestStop();
    void run();

    // Guards jobs and stopRequested; run() holds it only to swap the queue, never while a job
    // runs.
    std::mutex queueMutex;
    std::deque<std::function<void()>> jobs;
    bool stopRequested = false;
    // An eventfd counter: each post adds one, and several posts before a poll collapse into one
    // wake-up.
    int wakeFd = -1;
    std::thread thread;

    // Set by close() from any thread. Checked by each connect attempt and by performHandshake both
    // before and after the blocking handshake.
    std::atomic<bool> closeRequested{false};
    // Turns true when the server announces its extended key event support; sendKey reads it on the
    // caller's thread.
    std::atomic<bool> extendedKeyEvents{false};
    // The receive timeout applied to each blocking read during the handshake; 5000 ms by default.
    std::atomic<qint64> handshakeTimeoutMs{5000};

    // ---- everything below belongs to the queue ----
    void performHandshake(int fd, bool preferTight, detail::ResumeLatch<std::monostate> &latch);
    void handshake(int fd, bool preferTight);
    QByteArray readExactly(int fd, qsizetype count);
    void writeAll(int fd, const QByteArray &bytes);
    void startStreaming();
    void drainSocket();
    void processBuffer();
    bool parseNext();
    void apply(const RFBRectangle &rectangle);
    void finishUpdate();
    void requestUpdate(bool incremental);
    void resizeFramebuffer(qint64 width, qint64 height);
    void noteDesktopSizeSupport(const RFBExtendedDesktopSize &size);
    void handleResolutionRequest(GuestResolution resolution);
    void write(const RFBClientMessage &message);
    void flushOutput();
    void compactBuffer();
    void finish(std::exception_ptr error);
    void reportStatsIfDue(quint64 now);

    Logger logger{QStringLiteral("RFBConnection")};
    FrameCallback onFrame;
    ResizeCallback onResize;
    DisconnectCallback onDisconnect;

    int fileDescriptor = -1;
    bool streaming = false;
    // True only while a send has hit EAGAIN; run() then also polls for POLLOUT.
    bool isWriteSourceActive = false;
    QByteArray pendingOutput;
    bool isClosed = false;
    // The server closed its end: what it sent before is still read, nothing more is sent.
    bool serverEnded = false;
    quint64 lastPassEndNanos = 0;
    DisplayStats stats;
    RFBFramebuffer framebuffer;
    ZRLEDecoder zrleDecoder;
    TightDecoder tightDecoder;
    RFBPixelFormat pixelFormat = RFBPixelFormat::bgra32;
    QByteArray buffer;
    // Offset of the first unparsed byte in buffer. It advances only over complete messages.
    qsizetype consumed = 0;
    // Rectangles still to parse in the current update. While it is zero, the next byte is a
    // message type.
    qint64 pendingRectangles = 0;
    // Whether the current update changed any pixels; finishUpdate emits a frame only then.
    bool didTouchPixels = false;
    // One processing pass asks for the next update once, at its first update; later updates in
    // the same pass (the client is behind) owe one more request, sent when the pass ends.
    bool didRequestThisPass = false;
    bool owesUpdateRequest = false;
    QString desktopName;
    DesktopSizeSupport desktopSizeSupport = DesktopSizeSupport::unknown;
    // Holds the newest resolution request until the server shows whether it accepts desktop size
    // changes.
    std::optional<GuestResolution> pendingDesktopSize;
};

RFBConnection::Core::Core()
{
    // Non-blocking, so the draining read loop in run() ends with EAGAIN instead of waiting.
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stats.windowStart = uptimeNanos();
}

RFBConnection::Core::~Core()
{
    // Closes whatever descriptors are still open when the last holder releases the Core.
    if (fileDescriptor >= 0)
        ::close(fileDescriptor);
    if (wakeFd >= 0)
        ::close(wakeFd);
}

// Drops the job silently once a stop is requested. Otherwise it queues the job and adds one to the
// eventfd, retrying on EINTR, so a blocked poll wakes.
void RFBConnection::Core::post(std::function<void()> job)
{
    {
        std::lock_guard lock(queueMutex);
        if (stopRequested)
            return;
        jobs.push_back(std::move(job));
    }
    const quint64 one = 1;
    ssize_t written;
    do {
        written = ::write(wakeFd, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

// Sets the flag under the lock and then wakes the loop. Jobs queued before this point still run
// before run() returns.
void RFBConnection::Core::requestStop()
{
    {
        std::lock_guard lock(queueMutex);
        stopRequested = true;
    }
    const quint64 one = 1;
    (void)::write(wakeFd, &one, sizeof one);
}

// Each turn swaps out the whole queue and runs it without the lock, so a job or callback may post
// again without deadlock. It then blocks in poll on the eventfd and, while streaming, on the
// socket.
void RFBConnection::Core::run()
{
    pthread_setname_np(pthread_self(), "com.halvane.vnc");
    while (true) {
        std::deque<std::function<void()>> batch;
        bool stopping;
        {
            std::lock_guard lock(queueMutex);
            batch.swap(jobs);
            stopping = stopRequested;
        }
        for (std::function<void()> &job : batch)
            job();
        // After a stop, the loop keeps running batches until a check finds the queue empty. post()
        // refuses new jobs from then on, so the loop ends.
        if (stopping) {
            std::lock_guard lock(queueMutex);
            if (jobs.empty())
                break;
            continue;
        }
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        // The socket is polled only while streaming; during the handshake the job itself blocks on
        // it. POLLOUT is requested only while output is blocked, because an always-writable socket
        // would wake poll endlessly.
        if (streaming && !isClosed && fileDescriptor >= 0) {
            fds[1].fd = fileDescriptor;
            fds[1].events = short(POLLIN | (isWriteSourceActive ? POLLOUT : 0));
            count = 2;
        }
        // No timeout: only a posted job, a stop or socket activity wakes the loop.
        const int ready = ::poll(fds, count, -1);
        if (ready < 0)
            continue; // EINTR
        // Reads the counter until EAGAIN; one read already resets it, and the loop also covers a
        // wake that arrives meanwhile.
        if (fds[0].revents) {
            quint64 drained;
            while (::read(wakeFd, &drained, sizeof drained) > 0) {
            }
        }
        if (count == 2 && fds[1].revents) {
            // Hang-up and error events also go to drainSocket, whose recv then returns 0 or fails,
            // so the connection ends with the proper report.
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))
                drainSocket();
            // Skipped when the drain above has already closed the connection.
            if ((fds[1].revents & POLLOUT) && !isClosed)
                flushOutput();
        }
    }
    // Releasing the connection ends what is left without reporting.
    if (fileDescriptor >= 0) {
        ::close(fileDescriptor);
        fileDescriptor = -1;
    }
    streaming = false;
}

// ---- handshake ----

QByteArray RFBConnection::Core::readExactly(int fd, qsizetype count)
{
    QByteArray bytes;
    if (count < 1)
        return bytes;
    bytes.resize(count);
    qsizetype have = 0;
    while (have < count) {
        const ssize_t got = ::recv(fd, bytes.data() + have, size_t(count - have), 0);
        if (got == 0)
            throw RFBConnectionError::connectionClosed();
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw RFBConnectionError::handshakeFailed(
                QStringLiteral("Read failed (errno %1).").arg(errno));
        }
        have += got;
    }
    return bytes;
}

// Blocking send loop for handshake messages; a zero-byte send or any error other than EINTR throws
// connectionClosed.
void RFBConnection::Core::writeAll(int fd, const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t wrote =
            sendNoSignal(fd, bytes.constData() + sent, size_t(bytes.size() - sent));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            throw RFBConnectionError::connectionClosed();
        sent += wrote;
    }
}

// Runs the opening exchange in order: protocol version, security types, security result,
// ClientInit, ServerInit, then SetPixelFormat and SetEncodings. Each read is bounded by the
// timeout. Afterwards the socket is switched to non-blocking for streaming.
void RFBConnection::Core::handshake(int fd, bool preferTight)
{
    const qint64 timeoutMs = handshakeTimeoutMs.load();
    // Splits the timeout into seconds and microseconds; 2500 ms becomes 2 s and 500000 µs.
    timeval limit{time_t(timeoutMs / 1000), suseconds_t((timeoutMs % 1000) * 1000)};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    const QByteArray version = readExactly(fd, 12);
    const QString versionText = QString::fromUtf8(version);
    // Any 3.x version string is accepted; the client always answers with 3.8.
    if (!versionText.startsWith(QStringLiteral("RFB 003.")))
        throw RFBConnectionError::handshakeFailed(QStringLiteral("Unexpected protocol version: ") +
                                                  versionText);
    writeAll(fd, QByteArrayLiteral("RFB 003.008\n"));

    const quint8 typeCount = quint8(readExactly(fd, 1).at(0));
    // Zero security types means a refusal followed by a length-prefixed reason. A length above
    // 4096 is not read, and a fixed message replaces it.
    if (typeCount == 0) {
        const quint32 length = qFromBigEndian<quint32>(readExactly(fd, 4).constData());
        if (length > 4096)
            throw RFBConnectionError::handshakeFailed(
                QCoreApplication::translate("RFBConnection",
                                            "The VM display refused the connection."));
        throw RFBConnectionError::handshakeFailed(
            QString::fromUtf8(readExactly(fd, qsizetype(length))));
    }
    const QByteArray types = readExactly(fd, typeCount);
    // Type 1 is the only one the client can pick; any list without it ends the handshake.
    if (!types.contains(char(1)))
        throw RFBConnectionError::handshakeFailed(QCoreApplication::translate(
            "RFBConnection",
            "The VM display requires authentication, which Halvane does not configure."));
    writeAll(fd, QByteArray(1, char(1)));

    // Only four zero bytes count as success; any other security result ends the handshake.
    if (readExactly(fd, 4) != QByteArray(4, '\0'))
        throw RFBConnectionError::handshakeFailed(
            QCoreApplication::translate("RFBConnection", "The VM display rejected the connection."));

    writeAll(fd, QByteArray(1, char(1))); // shared: other viewers stay connected

    // The 24 fixed bytes hold the 16-bit width and height, the pixel format and the 32-bit name
    // length, so each read below finds its bytes.
    const QByteArray serverInit = readExactly(fd, 24);
    RFBByteReader reader(serverInit, 0);
    const quint16 width = *reader.readUInt16();
    const quint16 height = *reader.readUInt16();
    const std::optional<RFBPixelFormat> serverFormat = RFBPixelFormat::read(reader);
    // A failed read becomes 0xFFFFFFFF, which falls into the over-4096 refusal below.
    const quint32 nameLength = reader.readUInt32().value_or(0xFFFFFFFF);
    if (!serverFormat || nameLength > 4096)
        throw RFBConnectionError::handshakeFailed(
            QCoreApplication::translate("RFBConnection", "Malformed ServerInit."));
    desktopName = QString::fromUtf8(readExactly(fd, qsizetype(nameLength)));
    // Sizes up to 65535² would mean a 16 GiB store; refuse what no display needs.
    if (width > maximumServerDimension || height > maximumServerDimension)
        throw RFBParseError::oversizedRectangle(width, height);
    framebuffer.resize(width, height);
    logger.info(QStringLiteral("VNC connected: %1 %2x%3 bpp=%4")
                    .arg(desktopName)
                    .arg(width)
                    .arg(height)
                    .arg(serverFormat->bitsPerPixel));

    // The server's own format is only logged. The client always asks for bgra32, so the decoders
    // and the framebuffer deal with one layout.
    pixelFormat = RFBPixelFormat::bgra32;
    writeAll(fd, RFBClientMessage{RFBClientMessage::SetPixelFormat{pixelFormat}}.encoded());
    // The user setting read in connect() decides whether the list starts with Tight.
    const auto &list = preferTight ? RFBEncodings::tightFirst : RFBEncodings::preferred;
    writeAll(fd, RFBClientMessage{RFBClientMessage::SetEncodings{
                                      QList<RFBEncoding>(list.begin(), list.end())}}
                     .encoded());

    // Clears the read timeout and sets O_NONBLOCK. drainSocket relies on EAGAIN to end each pass,
    // and blocking reads would stall the poll loop.
    timeval none{0, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    const int flags = ::fcntl(fd, F_GETFL);
    (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Runs as a job on the worker. Every failure path closes the descriptor and fails the latch. On
// success, Core owns the descriptor and streaming has begun before the waiting coroutine is
// resumed.
void RFBConnection::Core::performHandshake(int fd, bool preferTight,
                                           detail::ResumeLatch<std::monostate> &latch)
{
    if (closeRequested.load()) {
        ::close(fd);
        latch.fail(std::make_exception_ptr(RFBConnectionError::connectionClosed()));
        return;
    }
    try {
        handshake(fd, preferTight);
    } catch (...) {
        ::close(fd);
        latch.fail(std::current_exception());
        return;
    }
    // A close() that arrived during the blocking handshake, or a latch already settled, throws
    // away the fresh connection.
    if (closeRequested.load() || isClosed || latch.isSettled()) {
        ::close(fd);
        latch.fail(std::make_exception_ptr(RFBConnectionError::connectionClosed()));
        return;
    }
    fileDescriptor = fd;
    startStreaming();
    if (!latch.complete(std::monostate{}))
        finish(nullptr); // the caller gave up in the meantime
}

// ---- streaming ----

void RFBConnection::Core::startStreaming()
{
    streaming = true;
    isWriteSourceActive = false;
    requestUpdate(false);
}

void RFBConnection::Core::requestUpdate(bool incremental)
{
    // No request is sent while the framebuffer has no area; each request covers the full
    // framebuffer.
    if (framebuffer.width() <= 0 || framebuffer.height() <= 0)
        return;
    write(RFBClientMessage{RFBClientMessage::FramebufferUpdateRequest{
        incremental, 0, 0, framebuffer.width(), framebuffer.height()}});
}

// Reads until the socket would block. Each read grows buffer by one chunk, receives into the new
// tail and shrinks back to what arrived: 100 buffered bytes plus a 4000-byte read leave 4100.
void RFBConnection::Core::drainSocket()
{
    if (isClosed)
        return;
    while (fileDescriptor >= 0) {
        // Receive straight into the buffer's tail: no scratch copy.
        const qsizetype before = buffer.size();
        buffer.resize(before + readChunk);
        const ssize_t got = ::recv(fileDescriptor, buffer.data() + before, size_t(readChunk), 0);
        // A failed recv clamps to zero, returning the buffer to its earlier size.
        buffer.resize(before + std::max<ssize_t>(got, 0));
        if (got > 0) {
            stats.socketBytes += got;
            if (isClosed)
                return;
            // A full chunk is decoded before the next is read, so the buffer stays near one
            // chunk (or one rectangle) however far the server is ahead.
            if (got == readChunk)
                processBuffer();
            continue;
        }
        if (got == 0) {
            // What came before the end is the server's last word: shown, then closed.
            serverEnded = true;
            processBuffer();
            // A null error reports a normal end to onDisconnect.
            finish(nullptr);
            return;
        }
        if (errno == EINTR)
            continue;
        // The socket is empty for now: everything read is parsed, and an incomplete message waits
        // in buffer for the next pass.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            processBuffer();
            return;
        }
        // Any other read error ends the connection as closed.
        finish(std::make_exception_ptr(RFBConnectionError::connectionClosed()));
        return;
    }
}

// Parses messages until one is incomplete and times the pass for the statistics. It then sends a
// request owed by later updates and compacts the buffer. A parse, decode or resize error is logged
// and ends the connection with that error as the reason.
void RFBConnection::Core::processBuffer()
{
    didRequestThisPass = false;
    // Timed per pass, not per update or rectangle: a clock read costs more than the smallest
    // rectangles take to decode. The wait before a pass counts as idle when no update was
    // under way, as receiving when one was.
    const quint64 start = uptimeNanos();
    // lastPassEndNanos is zero before the first pass, so the wait before it is not counted.
    if (lastPassEndNanos != 0)
        (pendingRectangles > 0 ? stats.receiveNanos : stats.idleWaitNanos) += start - lastPassEndNanos;
    try {
        while (!isClosed && parseNext()) {
        }
        lastPassEndNanos = uptimeNanos();
        stats.applyNanos += lastPassEndNanos - start;
        reportStatsIfDue(lastPassEndNanos);
    } catch (const Error &error) {
        logger.error(QStringLiteral("VNC stream parse failed: %1").arg(error.description()));
        finish(std::current_exception());
        return;
    }
    if (owesUpdateRequest) {
        owesUpdateRequest = false;
        requestUpdate(true);
    }
    compactBuffer();
}

// Returns false when buffer lacks the rest of the next message. Because consumed moves only past
// complete messages, a partial message is parsed again from its start on the next pass.
bool RFBConnection::Core::parseNext()
{
    RFBByteReader reader(buffer, consumed);
    if (pendingRectangles < 1) {
        const std::optional<quint8> type = reader.readUInt8();
        if (!type)
            return false;
        switch (*type) {
        case 0: {
            // Update header: one padding byte, then a 16-bit rectangle count.
            if (!reader.skip(1))
                return false;
            const std::optional<quint16> count = reader.readUInt16();
            if (!count)
                return false;
            consumed = reader.offset();
            // An update with zero rectangles leaves the count at zero, so finishUpdate never runs
            // and no frame is sent.
            pendingRectangles = *count;
            stats.rects += *count;
            didTouchPixels = false;
            // Ask for the next update before decoding this one, so the server prepares it
            // while we work. Updates that were already waiting here need no request each:
            // a server merges incremental requests for the same area, and a request per
            // update would cost a system call and a wake-up of the server every time.
            if (!didRequestThisPass) {
                didRequestThisPass = true;
                requestUpdate(true);
            } else {
                owesUpdateRequest = true;
            }
            return true;
        }
        case 1:
            throw RFBConnectionError::handshakeFailed(QCoreApplication::translate(
                "RFBConnection", "The VM display sent an unexpected colour map."));
        case 2:
            // This message type is a single byte with no body, so it is only consumed.
            consumed = reader.offset();
            return true;
        case 3: {
            // Three padding bytes and a 32-bit length come first; the text itself is skipped,
            // never read.
            if (!reader.skip(3))
                return false;
            const std::optional<quint32> raw = reader.readUInt32();
            if (!raw)
                return false;
            // The extended clipboard format sends negative lengths; 64 bits keep -2^31 exact.
            const qint64 length = std::abs(qint64(qint32(*raw)));
            if (length > maximumCutText)
                throw RFBConnectionError::handshakeFailed(QCoreApplication::translate(
                    "RFBConnection", "The VM display sent an oversized clipboard message."));
            if (!reader.skip(length))
                return false;
            consumed = reader.offset();
            return true;
        }
        default:
            // A message of unknown type has unknown length and cannot be skipped, so the stream
            // ends.
            throw RFBConnectionError::handshakeFailed(
                QStringLiteral("Unknown message type %1 from the VM display.").arg(*type));
        }
    }
    // A missing value means the rectangle's bytes have not all arrived. Its payload is located by
    // offsets into buffer, which stays unmoved until compactBuffer at the end of the pass.
    const std::optional<RFBRectangle> rectangle = RFBRectangle::parse(reader, pixelFormat);
    if (!rectangle)
        return false;
    apply(*rectangle);
    consumed = reader.offset();
    if (--pendingRectangles == 0)
        finishUpdate();
    return true;
}

// Dispatches on the rectangle's variant. Pixel-carrying kinds update the framebuffer and mark the
// update as drawn. Size rectangles resize the framebuffer. Cursor rectangles are only counted. The
// extended key announcement sets the flag that sendKey reads.
void RFBConnection::Core::apply(const RFBRectangle &rectangle)
{
    const auto *base = reinterpret_cast<const uchar *>(buffer.constData());
    if (const auto *raw = std::get_if<RFBRectangle::Raw>(&rectangle.value)) {
        framebuffer.applyRaw(raw->header, base + raw->pixels.begin, raw->pixels.size());
        didTouchPixels = true;
    } else if (const auto *copy = std::get_if<RFBRectangle::CopyRect>(&rectangle.value)) {
        framebuffer.applyCopyRect(copy->header, copy->sourceX, copy->sourceY);
        didTouchPixels = true;
    } else if (const auto *zrle = std::get_if<RFBRectangle::ZRLE>(&rectangle.value)) {
        // Straight into the framebuffer when the rectangle fits, as it nearly always does.
        if (const auto target = framebuffer.targetFor(zrle->header)) {
            zrleDecoder.decodeInto(zrle->header.width, zrle->header.height,
                                   base + zrle->payload.begin, zrle->payload.size(),
                                   target->pixels, target->stride);
        } else {
            const std::vector<uchar> &pixels =
                zrleDecoder.decode(zrle->header.width, zrle->header.height,
                                   base + zrle->payload.begin, zrle->payload.size());
            framebuffer.applyRaw(zrle->header, pixels.data(), qsizetype(pixels.size()));
        }
        didTouchPixels = true;
    } else if (const auto *tight = std::get_if<RFBRectangle::Tight>(&rectangle.value)) {
        if (const auto target = framebuffer.targetFor(tight->header)) {
            tightDecoder.decodeInto(tight->header.width, tight->header.height,
                                    base + tight->payload.begin, tight->payload.size(),
                                    target->pixels, target->stride);
        } else {
            const std::vector<uchar> &pixels =
                tightDecoder.decode(tight->header.width, tight->header.height,
                                    base + tight->payload.begin, tight->payload.size());
            framebuffer.applyRaw(tight->header, pixels.data(), qsizetype(pixels.size()));
        }
        didTouchPixels = true;
    } else if (const auto *size = std::get_if<RFBRectangle::DesktopSize>(&rectangle.value)) {
        // A size change alone draws no pixels; resizeFramebuffer asks for a full update to refill
        // the picture.
        resizeFramebuffer(size->width, size->height);
    } else if (const auto *extended =
                   std::get_if<RFBRectangle::ExtendedDesktopSize>(&rectangle.value)) {
        noteDesktopSizeSupport(extended->size);
        resizeFramebuffer(extended->size.width, extended->size.height);
    } else if (std::holds_alternative<RFBRectangle::Cursor>(rectangle.value)) {
        stats.cursorRects += 1;
    } else if (std::holds_alternative<RFBRectangle::QemuExtendedKeyEventSupported>(
                   rectangle.value)) {
        extendedKeyEvents.store(true);
    }
}

// Runs after an update's last rectangle. A frame goes to onFrame only when the update touched
// pixels and makeImage produced an image.
void RFBConnection::Core::finishUpdate()
{
    if (didTouchPixels) {
        std::optional<GuestDisplayImage> image = framebuffer.makeImage();
        if (image) {
            stats.frames += 1;
            if (onFrame)
                onFrame(*image);
        }
    }
}

// Ignores sizes that are not positive or not changed. An oversize throws, which ends the
// connection through processBuffer's catch. After a resize the old content no longer matches, so a
// non-incremental update is requested.
void RFBConnection::Core::resizeFramebuffer(qint64 width, qint64 height)
{
    if (width <= 0 || height <= 0)
        return;
    if (width == framebuffer.width() && height == framebuffer.height())
        return;
    if (width > maximumServerDimension || height > maximumServerDimension)
        throw RFBParseError::oversizedRectangle(width, height);
    framebuffer.resize(width, height);
    if (onResize)
        onResize(int(width), int(height));
    requestUpdate(false);
}

void RFBConnection::Core::noteDesktopSizeSupport(const RFBExtendedDesktopSize &size)
{
    // A reply with reason 1 and a result other than 0 or 4 marks the server as refusing for good.
    // It also drops any held request, and the message is logged only the first time.
    if (size.reason == 1 && size.result != 0 && size.result != 4) {
        if (desktopSizeSupport != DesktopSizeSupport::rejected) {
            logger.info(QStringLiteral("VNC server does not accept resolution changes "
                                       "(result=%1); keeping the picture scaled to fit")
                            .arg(size.result));
        }
        desktopSizeSupport = DesktopSizeSupport::rejected;
        pendingDesktopSize.reset();
        return;
    }
    // The first other extended size rectangle marks support as known and sends the request held
    // until then.
    if (desktopSizeSupport == DesktopSizeSupport::unknown) {
        desktopSizeSupport = DesktopSizeSupport::supported;
        if (pendingDesktopSize) {
            const GuestResolution held = *pendingDesktopSize;
            pendingDesktopSize.reset();
            write(RFBClientMessage{RFBClientMessage::SetDesktopSize{held.width, held.height}});
        }
    }
}

// While support is unknown, only the newest request is held, overwriting older ones; once refused,
// requests are ignored.
void RFBConnection::Core::handleResolutionRequest(GuestResolution resolution)
{
    if (isClosed)
        return;
    switch (desktopSizeSupport) {
    case DesktopSizeSupport::unknown: pendingDesktopSize = resolution; break;
    case DesktopSizeSupport::supported:
        write(RFBClientMessage{
            RFBClientMessage::SetDesktopSize{resolution.width, resolution.height}});
        break;
    case DesktopSizeSupport::rejected: break;
    }
}

void RFBConnection::Core::write(const RFBClientMessage &message)
{
    // Messages are dropped once the connection is closed or the server has ended its side.
    if (isClosed || serverEnded || fileDescriptor < 0)
        return;
    const QByteArray bytes = message.encoded();
    // Output the server does not drain must stay within maximumPendingOutput; beyond that the
    // connection ends rather than growing without bound.
    if (qint64(pendingOutput.size()) + bytes.size() > maximumPendingOutput) {
        finish(std::make_exception_ptr(RFBConnectionError::handshakeFailed(
            QCoreApplication::translate("RFBConnection",
                                        "The VM display stopped accepting input."))));
        return;
    }
    pendingOutput.append(bytes);
    flushOutput();
}

// Sends until the output is empty or the socket is full. A partial send removes the bytes sent:
// with 20 bytes pending and 12 sent, 8 remain for the next send.
void RFBConnection::Core::flushOutput()
{
    while (!pendingOutput.isEmpty() && !isClosed && fileDescriptor >= 0) {
        const ssize_t wrote = sendNoSignal(fileDescriptor, pendingOutput.constData(),
                                           size_t(pendingOutput.size()));
        if (wrote > 0) {
            pendingOutput.remove(0, qsizetype(wrote));
            continue;
        }
        if (wrote == 0) {
            finish(std::make_exception_ptr(RFBConnectionError::connectionClosed()));
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno == EPIPE || errno == ECONNRESET) {
            // The server has closed: what it sent before is still read (and the read side
            // ends the connection), nothing more is sent.
            serverEnded = true;
            pendingOutput.clear();
            isWriteSourceActive = false;
            return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The poll loop watches for room only while output is blocked.
            isWriteSourceActive = true;
            return;
        }
        finish(std::make_exception_ptr(RFBConnectionError::connectionClosed()));
        return;
    }
    if (pendingOutput.isEmpty())
        isWriteSourceActive = false;
}

// A fully consumed buffer is emptied and keeps its memory. Otherwise the unparsed tail moves to
// the front only when consumed passes 1 MiB or half the buffer, so small leftovers are not copied
// every pass. For example, 200 KiB consumed of 300 KiB is moved.
void RFBConnection::Core::compactBuffer()
{
    if (consumed == 0)
        return;
    if (consumed == buffer.size()) {
        buffer.resize(0); // keeps the memory for the next read
        consumed = 0;
    } else if (consumed > (1 << 20) || consumed > buffer.size() / 2) {
        buffer.remove(0, consumed);
        consumed = 0;
    }
}

// Runs its body at most once, because isClosed guards it. It closes the socket, drops pending
// output, logs a non-null error and calls onDisconnect with the error, null for a normal end.
void RFBConnection::Core::finish(std::exception_ptr error)
{
    if (isClosed)
        return;
    isClosed = true;
    streaming = false;
    isWriteSourceActive = false;
    pendingOutput.clear();
    if (fileDescriptor >= 0) {
        // The poll loop runs on this thread, so nothing watches the descriptor once it is
        // closed here.
        ::close(fileDescriptor);
        fileDescriptor = -1;
    }
    if (error) {
        const ErrorInfo info = ErrorInfo::from(error);
        logger.error(QStringLiteral("VNC connection ended: %1").arg(info.description));
    }
    if (onDisconnect)
        onDisconnect(error);
}

void RFBConnection::Core::reportStatsIfDue(quint64 now)
{
    // Logs once the window is at least one second old. Times are turned into milliseconds per
    // second: 300 ms of decoding over a 2 s window shows as 150.
    if (now - stats.windowStart < second)
        return;
    const double window = double(now - stats.windowStart) / double(second);
    // Bytes per frame divide by at least one, so a window with no frames does not divide by zero.
    const double frames = double(std::max<qint64>(stats.frames, 1));
    auto perSecond = [&](quint64 nanos) {
        return QString::number(double(nanos) / 1e6 / window, 'f', 0);
    };
    logger.debug(QStringLiteral("display %1 fps  per frame %2 MiB  idle %3 ms/s  receiving %4 "
                                "ms/s  decode %5 ms/s  cursor packets %6  rects %7")
                     .arg(QString::number(double(stats.frames) / window, 'f', 1),
                          QString::number(double(stats.socketBytes) / 1048576.0 / frames, 'f', 2),
                          perSecond(stats.idleWaitNanos), perSecond(stats.receiveNanos),
                          perSecond(stats.applyNanos),
                          QString::number(stats.cursorRects), QString::number(stats.rects)));
    stats = DisplayStats{};
    stats.windowStart = now;
}

// ---- the public face ----

namespace {

// Bridges the connect coroutine to the worker. The handshake job gets copies of the core, latch,
// descriptor and setting, so it never refers to the awaiter. When beginSuspend declines, the
// descriptor is closed and the coroutine continues without suspending.
class HandshakeAwaiter : public detail::LatchedAwaiter<std::monostate>
{
public:
    HandshakeAwaiter(std::shared_ptr<RFBConnection::Core> core, int fd, bool preferTight)
        : m_core(std::move(core)), m_fd(fd), m_preferTight(preferTight)
    {
    }

    template<typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> handle)
    {
        if (!beginSuspend(handle)) {
            ::close(m_fd);
            return false;
        }
        std::shared_ptr<detail::ResumeLatch<std::monostate>> held = latch();
        std::shared_ptr<RFBConnection::Core> core = m_core;
        const int fd = m_fd;
        const bool preferTight = m_preferTight;
        m_core->post([core, held, fd, preferTight] {
            core->performHandshake(fd, preferTight, *held);
        });
        return true;
    }

    void await_resume() { finishResume(); }

private:
    std::shared_ptr<RFBConnection::Core> m_core;
    int m_fd;
    bool m_preferTight;
};

} // namespace

// Starts the worker thread at once; its lambda holds its own reference to the core, which keeps it
// alive until run() returns.
RFBConnection::RFBConnection(Clock &clock) : m_core(std::make_shared<Core>()), m_clock(clock)
{
    std::shared_ptr<Core> core = m_core;
    m_core->thread = std::thread([core] { core->run(); });
}

RFBConnection::~RFBConnection()
{
    // Jobs already queued still run before the worker exits.
    m_core->requestStop();
    // Called from one of its own callbacks, the thread cannot join itself; detached, it finishes
    // with its own reference to the core.
    if (m_core->thread.get_id() == std::this_thread::get_id())
        m_core->thread.detach(); // released from one of its own callbacks
    else
        m_core->thread.join();
}

void RFBConnection::setOnFrame(FrameCallback callback)
{
    m_core->onFrame = std::move(callback);
}

void RFBConnection::setOnResize(ResizeCallback callback)
{
    m_core->onResize = std::move(callback);
}

void RFBConnection::setOnDisconnect(DisconnectCallback callback)
{
    m_core->onDisconnect = std::move(callback);
}

void RFBConnection::setOnCursor(CursorCallback)
{
}

std::chrono::milliseconds RFBConnection::handshakeReadTimeout() const
{
    return std::chrono::milliseconds(m_core->handshakeTimeoutMs.load());
}

void RFBConnection::setHandshakeReadTimeout(std::chrono::milliseconds timeout)
{
    m_core->handshakeTimeoutMs.store(timeout.count());
}

bool RFBConnection::hasExtendedKeyEvents() const
{
    return m_core->extendedKeyEvents.load();
}

// Retries the socket every 200 ms until the deadline, checking cancellation and close() on each
// attempt, then awaits the handshake on the worker. A timeout of zero or less makes no attempt and
// throws socketUnavailable; 2.0 s allows about ten attempts while the socket is missing.
Task<void> RFBConnection::connect(QString socketPath, double timeoutSeconds)
{
    // Only these locals are used after the first suspension.
    const std::shared_ptr<Core> core = m_core;
    Clock &clock = m_clock;

    const QByteArray path = socketPath.toUtf8();
    // The same limit openSocket checks, reported here at once instead of being retried until the
    // deadline.
    if (path.size() >= socketPathLimit)
        throw RFBConnectionError::socketPathTooLong(socketPath, socketPathLimit);
    const bool preferTight = UserDefaults::standard().boolean(preferTightKey, false);

    // Caps very large timeouts; the ceiling turns 0.4 ms into a 1 ms deadline instead of zero.
    const double milliseconds = std::min(timeoutSeconds * 1000.0, 1e12);
    const QDeadlineTimer deadline(milliseconds > 0 ? qint64(std::ceil(milliseconds)) : 0);
    while (milliseconds > 0 && !deadline.hasExpired()) {
        co_await checkCancellation();
        if (core->closeRequested.load())
            throw RFBConnectionError::connectionClosed();
        const int fd = openSocket(path);
        if (fd < 0) {
            co_await clock.sleep(Milliseconds(200));
            continue;
        }
        int receiveBuffer = 0;
        socklen_t length = sizeof receiveBuffer;
        (void)::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &length);
        core->logger.info(
            QStringLiteral("Display socket receive buffer %1 KiB").arg(receiveBuffer / 1024));
        // Suspends until performHandshake completes or fails the latch; a failure ends connect()
        // with that error.
        co_await HandshakeAwaiter(core, fd, preferTight);
        co_return;
    }
    throw RFBConnectionError::socketUnavailable(socketPath);
}

void RFBConnection::send(RFBClientMessage message)
{
    // The job runs on the worker; a weak reference lets it do nothing when the core is already
    // gone.
    std::weak_ptr<Core> weak = m_core;
    m_core->post([weak, message = std::move(message)] {
        if (const std::shared_ptr<Core> core = weak.lock())
            core->write(message);
    });
}

void RFBConnection::sendPointer(quint8 buttonMask, int x, int y)
{
    send(RFBClientMessage{RFBClientMessage::PointerEvent{buttonMask, x, y}});
}

void RFBConnection::sendKey(GuestKey key, bool down)
{
    // Uses the extended event only when the server announced support and the key code has a scan
    // code; otherwise falls back to the keysym, and a keysym of 0 sends nothing.
    if (m_core->extendedKeyEvents.load()) {
        if (const std::optional<quint32> scanCode = PCScanCodeMap::scanCode(key.keyCode)) {
            send(RFBClientMessage{
                RFBClientMessage::QemuExtendedKeyEvent{down, key.keysym, *scanCode}});
            return;
        }
    }
    if (key.keysym != 0)
        send(RFBClientMessage{RFBClientMessage::KeyEvent{down, key.keysym}});
}

void RFBConnection::close()
{
    // The flag is set at once, so a connect attempt or handshake under way sees it. The finish
    // itself runs on the worker, and onDisconnect gets a null error if the connection was open.
    m_core->closeRequested.store(true);
    std::shared_ptr<Core> core = m_core;
    m_core->post([core] { core->finish(nullptr); });
}

void RFBConnection::requestGuestResolution(GuestResolution resolution)
{
    std::weak_ptr<Core> weak = m_core;
    // Goes through the worker, so the desktop-size state is read and changed only there.
    m_core->post([weak, resolution] {
        if (const std::shared_ptr<Core> core = weak.lock())
            core->handleResolutionRequest(resolution);
    });
}

} // namespace halvane
