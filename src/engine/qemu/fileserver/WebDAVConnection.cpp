/*
 * Drives one connection as a state machine keyed by m_phase, woken by QSocketNotifier callbacks
 * and by a queued idle-timer check. onReadable receives bytes, and received() routes them by phase
 * to the head parser, the buffered small body, the upload sink, or the drain counter. dispatch()
 * admits the connection and starts either a streamed PUT upload or a buffered body for the
 * handler. respond() queues the serialized head, and an in-memory body or an opened file, for
 * sendMore(). sendMore() sends the output, then the file with sendfile, and then either drains and
 * closes or returns to readHead() with any pipelined bytes. Timer callbacks from the clock's
 * thread reach the connection only through the shared Alive record and a generation number.
 */
#include "engine/qemu/fileserver/WebDAVConnection.h"

#include "core/async/Clock.h"
#include "engine/qemu/fileserver/HTTPResponseHead.h"
#include "engine/qemu/fileserver/WebDAVRequestHandler.h"
#include "engine/qemu/fileserver/WebDAVShareTable.h"
#include "engine/qemu/fileserver/WebDAVUploadSink.h"

#include <QSocketNotifier>

#include <cerrno>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvane {

// The socket is made non-blocking so recv, send and sendfile answer EAGAIN instead of stalling the
// socket thread.
WebDAVConnection::WebDAVConnection(int socket, std::shared_ptr<const WebDAVRequestHandler> handler,
                                   Clock &clock, Logger logger)
    : m_socket(socket),
      m_handler(std::move(handler)),
      m_clock(clock),
      m_logger(std::move(logger)),
      m_alive(std::make_shared<Alive>())
{
    // Timer callbacks read this pointer under Alive's lock; the destructor clears it.
    m_alive->connection = this;
    ::fcntl(m_socket, F_SETFL, ::fcntl(m_socket, F_GETFL) | O_NONBLOCK);
}

// The back pointer is cleared under the lock before anything else, so a timer callback on the
// clock's thread either has already posted its call or finds null. An already-posted call is
// dropped by Qt once this object, its context, is destroyed.
WebDAVConnection::~WebDAVConnection()
{
    {
        std::lock_guard lock(m_alive->lock);
        m_alive->connection = nullptr;
    }
    m_idleTimer.reset();
    if (!m_isClosed) {
        // Dropped without close(): free what it holds, but tell no one.
        if (m_activeUpload)
            m_activeUpload->discard();
        ::close(m_socket);
    }
}

// Both notifiers start disabled, and readHead() enables reading. They are children of this object.
// A connection closed before start() stays closed.
void WebDAVConnection::start()
{
    if (m_isClosed)
        return;
    m_readNotifier = new QSocketNotifier(m_socket, QSocketNotifier::Read, this);
    m_readNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &WebDAVConnection::onReadable);
    m_writeNotifier = new QSocketNotifier(m_socket, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &WebDAVConnection::onWritable);
    resetIdleTimer();
    readHead({});
}

void WebDAVConnection::closeFromAnotherThread()
{
    // The queued call runs on the connection's thread. Because `this` is the context, Qt drops the
    // call if the connection is destroyed first.
    QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
}

// m_isClosed makes repeat calls do nothing. Everything is released before onClose runs, and
// onClose comes last.
void WebDAVConnection::close()
{
    if (m_isClosed)
        return;
    m_isClosed = true;
    m_phase = Phase::closed;
    if (m_activeUpload) {
        m_activeUpload->discard();
        m_activeUpload.reset();
    }
    m_idleTimer.reset();
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    m_file.reset();
    ::close(m_socket);
    if (onClose)
        onClose();
}

// "/abc123/docs/x?y" gives "/<token>/docs/x?y", "/abc?q" gives "/<token>?q", and "/" stays as it
// is. A path without a leading slash is replaced whole.
QString WebDAVConnection::pathForLog(const QString &path)
{
    if (!path.startsWith(u'/'))
        return QStringLiteral("<redacted>");
    if (path == QLatin1String("/"))
        return path;
    qsizetype end = 1;
    while (end < path.size() && path[end] != u'/' && path[end] != u'?')
        ++end;
    return QStringLiteral("/<token>") + path.mid(end);
}

void WebDAVConnection::resetIdleTimer()
{
    // Pushing the deadline is all a reset does while a timer runs: a busy download resets it
    // for every piece, and one timer per minute costs less than one per piece. The timer
    // closes the connection only when it finds the deadline passed, else it waits the rest.
    m_idleDeadline = m_clock.now().addMSecs(idleTimeoutMs);
    if (!m_idleTimer)
        scheduleIdleTimer(idleTimeoutMs);
}

// Each scheduling gets a new generation, and idleTimerFired() ignores any generation but the
// latest. The lock is held while posting, so the destructor cannot clear the pointer between the
// check and the post.
void WebDAVConnection::scheduleIdleTimer(qint64 ms)
{
    const std::weak_ptr<Alive> weak = m_alive;
    const quint64 generation = ++m_idleGeneration;
    m_idleTimer = m_clock.schedule(Milliseconds(ms), Clock::Repeat::Once, [weak, generation] {
        // Runs on whichever thread drives the clock; the check runs on ours.
        const std::shared_ptr<Alive> alive = weak.lock();
        if (!alive)
            return;
        std::lock_guard lock(alive->lock);
        WebDAVConnection *connection = alive->connection;
        if (!connection)
            return;
        QMetaObject::invokeMethod(
            connection, [connection, generation] { connection->idleTimerFired(generation); }, Qt::QueuedConnection);
    });
}

// If the deadline was pushed 20 s after this timer was scheduled, `left` is about 20000 here, and
// a new one-shot timer waits that long. A deadline reached or passed closes the connection.
void WebDAVConnection::idleTimerFired(quint64 generation)
{
    if (m_isClosed || generation != m_idleGeneration)
        return;
    const qint64 left = m_clock.now().msecsTo(m_idleDeadline);
    if (left > 0) {
        scheduleIdleTimer(left);
        return;
    }
    close();
}

// Notifiers exist only between start() and close(); at other times this does nothing.
void WebDAVConnection::setReading(bool on)
{
    if (m_readNotifier)
        m_readNotifier->setEnabled(on);
}

// Each request gets a fresh parser. Pipelined bytes left by the previous request are parsed first.
// If they already hold a whole head, or an invalid one, handleParse() answers it and reading stays
// off. Otherwise reading resumes to collect the rest.
void WebDAVConnection::readHead(QByteArray carryOver)
{
    if (m_isClosed)
        return;
    m_phase = Phase::head;
    m_parser = {};
    if (onActivity)
        onActivity(false);
    if (!carryOver.isEmpty() && handleParse(m_parser.append(carryOver)))
        return;
    setReading(true);
}

// Each round checks the notifier again, because received() may have switched reading off
// (dispatch, respond) or closed the connection. A receive shorter than asked means the kernel had
// no more, so the loop stops. An EINTR uses up a round.
void WebDAVConnection::onReadable()
{
    // A few receives per wake-up keep a fast upload moving without starving other sockets.
    for (int round = 0; round < 8 && !m_isClosed; ++round) {
        if (!m_readNotifier || !m_readNotifier->isEnabled())
            return;
        const qint64 size = m_phase == Phase::upload ? uploadReceiveSize : headReceiveSize;
        QByteArray bytes(size, Qt::Uninitialized);
        const ssize_t got = ::recv(m_socket, bytes.data(), size_t(size), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                close();
            return;
        }
        if (got == 0) {
            peerFinished();
            return;
        }
        bytes.truncate(got);
        resetIdleTimer();
        received(std::move(bytes));
        if (got < size)
            return;
    }
}

// In draining, every byte counts down from maxDrainBytes (16 MiB). When the count reaches zero the
// connection closes even if the client is still sending.
void WebDAVConnection::received(QByteArray bytes)
{
    switch (m_phase) {
    case Phase::head:
        handleParse(m_parser.append(bytes));
        break;
    case Phase::smallBody:
        continueSmallBody(bytes);
        break;
    case Phase::upload:
        continueUpload(bytes);
        break;
    case Phase::draining:
        m_drainLeft -= bytes.size();
        if (m_drainLeft <= 0)
            close();
        else
            setReading(true);
        break;
    case Phase::idle:
    case Phase::sending:
    case Phase::closed:
        // Reading is off in these phases; keep what came for the next head.
        m_carryOver.append(bytes);
        break;
    }
}

// When the client ends its side in the middle of a Content-Length body, the short body becomes a
// 400 answer the client can still read, since only its sending side is done. In any other phase
// the connection just closes.
void WebDAVConnection::peerFinished()
{
    if (m_phase == Phase::smallBody && !m_bodyChunked) {
        completeSmallBody(std::nullopt, {});
        return;
    }
    close();
}

// True when the result was consumed, either by dispatching it or by answering 400 and closing.
// False tells the caller to keep reading.
bool WebDAVConnection::handleParse(const HTTPRequestHeadParser::Result &result)
{
    switch (result.kind) {
    case HTTPRequestHeadParser::Result::Kind::head:
        dispatch(result.head, result.remainder);
        return true;
    case HTTPRequestHeadParser::Result::Kind::invalid:
        m_logger.debug(QStringLiteral("WebDAV request head invalid: %1").arg(result.reason));
        respondStatus(400);
        return true;
    case HTTPRequestHeadParser::Result::Kind::needMoreData:
        return false;
    }
    return false;
}

// Reading stays off while a request is handled. Admission is tried on each request until one
// succeeds: the first decoded path segment is compared with the share token in constant time. Once
// admitted, every later request on the connection counts as authorized. If onAuthorized refuses,
// the answer is 503 and the connection closes. Requests that are not admitted still go on to the
// handler. PUT skips rejectBeforeBody because beginPut makes its own checks. Refusals close the
// connection, since an unread body may follow.
void WebDAVConnection::dispatch(HTTPRequestHead head, QByteArray bodySoFar)
{
    setReading(false);
    m_head = std::move(head);
    if (onActivity)
        onActivity(true);
    m_logger.debug(QStringLiteral("%1 %2").arg(m_head.method, pathForLog(m_head.path)));
    if (!m_isAuthorized) {
        try {
            const QStringList segments = WebDAVShareTable::decodeSegments(m_head.path);
            if (!segments.isEmpty()
                && WebDAVShareTable::constantTimeEquals(segments.first(), m_handler->table().token())) {
                m_isAuthorized = true;
                if (onAuthorized && !onAuthorized()) {
                    respondStatus(503);
                    return;
                }
            }
        } catch (WebDAVShareTable::ResolveError) {
            // Undecodable: the handler answers it from the share table.
        }
    }
    if (m_head.method == QLatin1String("PUT")) {
        beginUpload(std::move(bodySoFar));
        return;
    }
    if (std::optional<WebDAVResponse> refusal = m_handler->rejectBeforeBody(m_head)) {
        respond(*refusal, &m_head, true, {});
        return;
    }
    beginSmallBody(std::move(bodySoFar));
}

// With neither chunking nor Content-Length, the expected length is 0, so the request completes at
// once and later bytes start the next head. Example: Content-Length 10 with 15 bytes already read
// gives a 10-byte body, and 5 bytes are carried to the next head.
void WebDAVConnection::beginSmallBody(QByteArray soFar)
{
    m_phase = Phase::smallBody;
    m_body.clear();
    m_bodyChunked = m_head.isChunked();
    if (m_bodyChunked) {
        m_decoder = {};
        continueSmallBody(soFar);
        return;
    }
    m_expected = m_head.contentLength().value_or(0);
    if (m_expected > maxSmallBody) {
        respondStatus(413);
        return;
    }
    if (soFar.size() >= m_expected) {
        completeSmallBody(soFar.left(m_expected), soFar.mid(m_expected));
        return;
    }
    m_body = std::move(soFar);
    setReading(true);
}

// A chunked body is checked against maxSmallBody as it grows, so an oversized one is refused with
// 413 before all of it arrives. Bad chunk framing becomes nullopt and a 400 answer.
void WebDAVConnection::continueSmallBody(const QByteArray &bytes)
{
    if (!m_bodyChunked) {
        m_body.append(bytes);
        if (m_body.size() >= m_expected) {
            const QByteArray after = m_body.mid(m_expected);
            m_body.truncate(m_expected);
            completeSmallBody(std::exchange(m_body, {}), after);
            return;
        }
        setReading(true);
        return;
    }
    const ChunkedBodyDecoder::Result result = m_decoder.append(bytes);
    switch (result.kind) {
    case ChunkedBodyDecoder::Result::Kind::progress:
        m_body.append(result.bytes);
        if (m_body.size() > maxSmallBody) {
            m_body.clear();
            respondStatus(413);
            return;
        }
        setReading(true);
        return;
    case ChunkedBodyDecoder::Result::Kind::complete:
        m_body.append(result.bytes);
        if (m_body.size() > maxSmallBody) {
            m_body.clear();
            respondStatus(413);
        } else {
            completeSmallBody(std::exchange(m_body, {}), result.remainder);
        }
        return;
    case ChunkedBodyDecoder::Result::Kind::needMoreData:
        setReading(true);
        return;
    case ChunkedBodyDecoder::Result::Kind::invalid:
        completeSmallBody(std::nullopt, {});
        return;
    }
}

// The handler runs synchronously on this thread. The connection stays open only if the request did
// not ask to close.
void WebDAVConnection::completeSmallBody(std::optional<QByteArray> body, QByteArray after)
{
    if (!body) {
        respondStatus(400);
        return;
    }
    const WebDAVResponse response = m_handler->handle({m_head, *body});
    respond(response, &m_head, m_head.wantsClose(), std::move(after));
}

// A Content-Length header that does not parse is answered with 400 before the handler sees the
// request. 100 Continue is sent only after beginPut accepted the upload. In the upload phase,
// sendMore() only flushes m_output and turns writing off again. It may close the connection on a
// send error, which the check below catches.
void WebDAVConnection::beginUpload(QByteArray bodySoFar)
{
    if (m_head.header(QStringLiteral("content-length")) && !m_head.contentLength()) {
        respondStatus(400);
        return;
    }
    auto begun = m_handler->beginPut(m_head);
    if (WebDAVResponse *refusal = std::get_if<WebDAVResponse>(&begun)) {
        respond(*refusal, &m_head, true, {});
        return;
    }
    m_activeUpload = std::move(std::get<std::unique_ptr<WebDAVUploadSink>>(begun));
    m_phase = Phase::upload;
    if (m_head.expectsContinue()) {
        m_output.append("HTTP/1.1 100 Continue\r\n\r\n");
        sendMore();
        if (m_isClosed)
            return;
    }
    m_bodyChunked = m_head.isChunked();
    if (m_bodyChunked)
        m_decoder = {};
    else
        m_expected = m_head.contentLength().value_or(0);
    continueUpload(bodySoFar);
}

// For a Content-Length body, `remaining` bounds what goes to the sink, and any excess belongs to
// the next request. Example: expected 1000, written 900, input 250 writes 100 bytes, carries 150,
// and finishes. An empty input skips the write, so a length of 0 finishes at once. A sink write
// that fails is answered 507.
void WebDAVConnection::continueUpload(const QByteArray &input)
{
    if (m_bodyChunked) {
        const ChunkedBodyDecoder::Result result = m_decoder.append(input);
        switch (result.kind) {
        case ChunkedBodyDecoder::Result::Kind::progress:
            if (!m_activeUpload->write(result.bytes)) {
                uploadFailed(507);
                return;
            }
            setReading(true);
            return;
        case ChunkedBodyDecoder::Result::Kind::complete:
            if (!m_activeUpload->write(result.bytes)) {
                uploadFailed(507);
                return;
            }
            finishUpload(result.remainder);
            return;
        case ChunkedBodyDecoder::Result::Kind::needMoreData:
            setReading(true);
            return;
        case ChunkedBodyDecoder::Result::Kind::invalid:
            uploadFailed(400);
            return;
        }
        return;
    }
    const quint64 expected = quint64(m_expected);
    const quint64 remaining = expected - m_activeUpload->bytesWritten();
    QByteArray carryOver;
    bool whole = quint64(input.size()) <= remaining;
    if (!whole)
        carryOver = input.mid(qsizetype(remaining));
    if (!input.isEmpty() && !m_activeUpload->write(whole ? input : input.left(qsizetype(remaining)))) {
        uploadFailed(507);
        return;
    }
    if (m_activeUpload->bytesWritten() < expected) {
        setReading(true);
        return;
    }
    finishUpload(std::move(carryOver));
}

// The partial upload is discarded before the answer, which always closes the connection.
void WebDAVConnection::uploadFailed(int status)
{
    m_activeUpload->discard();
    m_activeUpload.reset();
    respondStatus(status);
}

// Moving the sink out leaves m_activeUpload null before respond(), so a later close() cannot
// discard a finished upload. The sink is destroyed when this method returns.
void WebDAVConnection::finishUpload(QByteArray carryOver)
{
    const std::unique_ptr<WebDAVUploadSink> sink = std::move(m_activeUpload);
    const WebDAVResponse response = m_handler->finishPut(*sink);
    respond(response, &m_head, m_head.wantsClose(), std::move(carryOver));
}

// Without a request head, a HEAD request is not recognized here, so the status answer carries its
// empty body.
void WebDAVConnection::respondStatus(int status)
{
    respond(WebDAVResponse::make(status), nullptr, true, {});
}

// For HEAD, the head still announces the body's length, but neither data nor a file follows. A
// file body uses a duplicate of the handler's descriptor, which this connection owns and closes.
// Without one, the file is reopened below the share root. If that fails, or seeking to the range's
// offset fails, the planned head is replaced by a bare 404 or 500 that closes the connection. The
// pipelined bytes are kept in m_carryOver until the answer is out.
void WebDAVConnection::respond(const WebDAVResponse &response, const HTTPRequestHead *head, bool closeAfter,
                               QByteArray carryOver)
{
    setReading(false);
    m_phase = Phase::sending;
    m_closeAfter = closeAfter;
    m_carryOver = std::move(carryOver);
    const bool isHead = head && head->method == QLatin1String("HEAD");
    HTTPResponseHead responseHead{response.status, response.reason, response.headers,
                                  qint64(response.body.count()), closeAfter};
    const QDateTime date = m_clock.now();
    m_fileRemaining = 0;
    if (response.body.kind == WebDAVResponseBody::Kind::file && !isHead) {
        // The handler's own descriptor when it has one: the file its headers describe.
        m_file = response.body.descriptor && response.body.descriptor->isValid()
            ? UniqueFd(::fcntl(response.body.descriptor->get(), F_DUPFD_CLOEXEC, 0))
            : ShareFiles::open(response.body.shareRoot, response.body.relativePath, O_RDONLY);
        const auto refuse = [&](int status) {
            m_file.reset();
            m_closeAfter = true;
            m_output.append(HTTPResponseHead{status, WebDAVResponse::reasonFor(status), {}, 0, true}.serialized(date));
        };
        if (!m_file.isValid())
            refuse(404);
        else if (::lseek(m_file.get(), off_t(response.body.offset), SEEK_SET) < 0)
            refuse(500); // never the file from byte 0 under a range's status
        else {
            m_fileRemaining = response.body.length;
            m_output.append(responseHead.serialized(date));
        }
    } else {
        m_output.append(responseHead.serialized(date));
        if (response.body.kind == WebDAVResponseBody::Kind::data && !isHead)
            m_output.append(response.body.data);
    }
    sendMore();
}

void WebDAVConnection::drainThenClose()
{
    // Closing with bytes of the client still unread makes the kernel reset the connection,
    // and the client may lose the answer it has not read yet. So only the sending side shuts
    // now; the rest is read and dropped until the client closes, the bound is reached or the
    // idle timer ends it.
    if (::shutdown(m_socket, SHUT_WR) != 0) {
        close();
        return;
    }
    m_phase = Phase::draining;
    m_drainLeft = maxDrainBytes;
    m_carryOver.clear();
    setReading(true);
}

void WebDAVConnection::onWritable()
{
    sendMore();
}

// m_outputSent records progress across EAGAIN, so a partly sent head resumes where it stopped.
// Outside the sending phase, the method stops after the output. sendfile with a null offset reads
// from the file's own offset, which respond() set with lseek. Example: 1 MiB left and a 100 KiB
// send (less than the 256 KiB piece) means the socket is full, so writing waits for the notifier.
// A send of 0 means the file ended early. Afterwards, the connection drains and closes, reads the
// next head directly, or parses the pipelined bytes through a queued call.
void WebDAVConnection::sendMore()
{
    if (m_isClosed)
        return;
    while (m_outputSent < m_output.size()) {
        const ssize_t sent = ::send(m_socket, m_output.constData() + m_outputSent,
                                    size_t(m_output.size() - m_outputSent), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                m_writeNotifier->setEnabled(true);
                return;
            }
            close();
            return;
        }
        m_outputSent += sent;
    }
    m_output.clear();
    m_outputSent = 0;
    if (m_phase != Phase::sending) {
        m_writeNotifier->setEnabled(false);
        return;
    }
    while (m_fileRemaining > 0) {
        resetIdleTimer();
        const ssize_t sent = ::sendfile(m_socket, m_file.get(), nullptr,
                                        size_t(std::min<quint64>(m_fileRemaining, filePieceSize)));
        if (sent > 0) {
            const bool filled = quint64(sent) < std::min<quint64>(m_fileRemaining, filePieceSize);
            m_fileRemaining -= quint64(sent);
            // A short send means the socket's buffer is full: wait for room instead of
            // asking again only to hear EAGAIN.
            if (filled && m_fileRemaining > 0) {
                m_writeNotifier->setEnabled(true);
                return;
            }
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_writeNotifier->setEnabled(true);
            return;
        }
        // The file is shorter than announced, or unreadable: the client sees a short body.
        close();
        return;
    }
    m_file.reset();
    m_writeNotifier->setEnabled(false);
    if (m_closeAfter) {
        drainThenClose();
        return;
    }
    QByteArray carryOver = std::exchange(m_carryOver, {});
    if (carryOver.isEmpty()) {
        readHead({});
        return;
    }
    // Through the event loop, so a long pipeline of requests does not nest calls.
    m_phase = Phase::idle;
    QMetaObject::invokeMethod(
        this, [this, carryOver = std::move(carryOver)] { readHead(carryOver); }, Qt::QueuedConnection);
}

} // namespace halvane
