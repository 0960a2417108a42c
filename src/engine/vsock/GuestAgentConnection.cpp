#include "engine/vsock/GuestAgentConnection.h"

#include "core/async/Completion.h"
#include "core/logging/Logger.h"
#include "engine/vsock/GuestAgentFrame.h"
#include "models/HalvaneError.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <thread>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvane {

namespace {

QString trGuestAgentConnection(const char *text)
{
    return QCoreApplication::translate("GuestAgentConnection", text);
}

QString systemReason(int error)
{
    return qt_error_string(error);
}

enum class Abort : int { none, timedOut, cancelled };

} // namespace

// What the owner and the exchange's worker thread share. The worker only borrows it: the
// link's destructor wakes the worker and joins it before anything is freed.
struct GuestAgentConnection::Link
{
    explicit Link(int descriptor) : fd(descriptor)
    {
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0)
            wakeError = errno;
        if (fd >= 0) {
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0)
                ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        }
    }

    ~Link()
    {
        abort(Abort::cancelled);
        if (worker.joinable())
            worker.join();
        if (fd >= 0)
            ::close(fd);
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    // The first reason of an exchange wins; the worker sees it at its next wait.
    void abort(Abort reason)
    {
        int expected = int(Abort::none);
        abortReason.compare_exchange_strong(expected, int(reason));
        if (wakeFd >= 0) {
            const quint64 one = 1;
            ssize_t written;
            do {
                written = ::write(wakeFd, &one, sizeof one);
            } while (written < 0 && errno == EINTR);
        }
    }

    void begin(QByteArray frame, QString requestID, Completion<GuestAgentReply> exchange)
    {
        if (worker.joinable())
            worker.join();
        abortReason.store(int(Abort::none));
        if (wakeFd >= 0) {
            quint64 drained;
            while (::read(wakeFd, &drained, sizeof drained) > 0) {
            }
        }
        worker = std::thread([this, frame = std::move(frame), requestID = std::move(requestID),
                              exchange = std::move(exchange)] { run(frame, requestID, exchange); });
    }

    void run(const QByteArray &frame, const QString &requestID,
             const Completion<GuestAgentReply> &exchange);
    // Whether part of what was written still waits in the socket, unread by the guest side.
    bool requestUnread() const;
    void writeAll(const QByteArray &frame);
    // The next frame of the stream; `decoder` keeps what arrived beyond it.
    GuestAgentFrame::Frame readMessage(GuestAgentFrame::Decoder &decoder);
    // The answer to the request named `requestID`, passing over answers to other requests.
    GuestAgentReply readAnswer(const QString &requestID);
    void waitReady(short events, bool hangupIsFailure);

    const int fd;
    int wakeFd = -1;
    int wakeError = 0;
    std::atomic<int> abortReason{int(Abort::none)};
    std::thread worker;
    bool busy = false; // owner thread only
    Logger logger{QStringLiteral("GuestAgentConnection")};
};

void GuestAgentConnection::Link::waitReady(short events, bool hangupIsFailure)
{
    while (true) {
        switch (Abort(abortReason.load())) {
        case Abort::timedOut: throw HalvaneError(HalvaneError::Kind::guestAgentTimedOut);
        case Abort::cancelled: throw CancelledError();
        case Abort::none: break;
        }
        if (fd < 0)
            throw HalvaneError::guestAgentUnavailable(systemReason(EBADF));
        if (wakeFd < 0)
            throw HalvaneError::guestAgentUnavailable(systemReason(wakeError));
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        // The deadline is the owner's timer, which wakes this wait through wakeFd.
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw HalvaneError::guestAgentUnavailable(systemReason(errno));
        }
        if (fds[1].revents != 0)
            continue; // an abort: reported at the top
        const short got = fds[0].revents;
        if ((got & (POLLERR | POLLNVAL)) || (hangupIsFailure && (got & POLLHUP)))
            throw HalvaneError::guestAgentUnavailable(trGuestAgentConnection("The guest agent connection dropped."));
        if (got != 0)
            return;
    }
}

void GuestAgentConnection::Link::writeAll(const QByteArray &frame)
{
    qsizetype offset = 0;
    while (offset < frame.size()) {
        waitReady(POLLOUT, true);
        const ssize_t written = ::send(fd, frame.constData() + offset, size_t(frame.size() - offset),
                                       MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            throw HalvaneError::guestAgentUnavailable(systemReason(errno));
        }
        offset += written;
    }
}

GuestAgentFrame::Frame GuestAgentConnection::Link::readMessage(GuestAgentFrame::Decoder &decoder)
{
    QByteArray chunk(readChunkSize, Qt::Uninitialized);
    while (true) {
        if (std::optional<GuestAgentFrame::Frame> frame = decoder.next())
            return std::move(*frame);
        waitReady(POLLIN, false);
        const ssize_t got = ::recv(fd, chunk.data(), size_t(chunk.size()), 0);
        if (got == 0) {
            throw HalvaneError::guestAgentUnavailable(
                trGuestAgentConnection("The guest agent closed the connection before answering."));
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            throw HalvaneError::guestAgentUnavailable(systemReason(errno));
        }
        decoder.buffer.append(chunk.constData(), got);
    }
}

GuestAgentReply GuestAgentConnection::Link::readAnswer(const QString &requestID)
{
    GuestAgentFrame::Decoder decoder;
    while (true) {
        GuestAgentFrame::Frame answer = readMessage(decoder);
        GuestAgentProtocol::Response response = GuestAgentProtocol::Response::decode(answer.json);
        // On a serial port every request shares one stream with those before it: an agent
        // finishing a request whose host gave up answers it here, ahead of this one.
        if (response.id && *response.id != requestID) {
            logger.info(QStringLiteral("Passed over the guest agent's late answer to an earlier request"));
            continue;
        }
        return GuestAgentReply{std::move(response), std::move(answer.blob)};
    }
}

bool GuestAgentConnection::Link::requestUnread() const
{
    int pending = 0;
    return ::ioctl(fd, SIOCOUTQ, &pending) == 0 && pending > 0;
}

void GuestAgentConnection::Link::run(const QByteArray &frame, const QString &requestID,
                                     const Completion<GuestAgentReply> &exchange)
{
    // Until the whole request is out, the guest cannot have acted on it: errors go unchanged.
    try {
        writeAll(frame);
    } catch (...) {
        exchange.reject(std::current_exception());
        return;
    }
    // From here on the command may have run, which callers must be able to tell.
    try {
        exchange.resolve(readAnswer(requestID));
    } catch (const CancelledError &) {
        exchange.reject(std::current_exception());
    } catch (const HalvaneError &error) {
        // A guest side that never read the whole request cannot have run it: the emulator
        // takes nothing from the socket while no agent holds the guest's end open.
        if (requestUnread()) {
            exchange.reject(std::make_exception_ptr(HalvaneError::guestAgentUnavailable(
                trGuestAgentConnection("Nothing in the guest read the request, so it did not run."))));
            return;
        }
        exchange.reject(std::make_exception_ptr(HalvaneError::guestAgentNoReply(error.errorDescription())));
    } catch (const std::exception &error) {
        logger.error(QStringLiteral("Unreadable reply from the guest agent: %1")
                         .arg(ErrorInfo::from(error).description));
        exchange.reject(std::make_exception_ptr(HalvaneError::guestAgentNoReply(
            trGuestAgentConnection("The guest agent sent an answer Halvane could not read."))));
    }
}

GuestAgentConnection::GuestAgentConnection(int fileDescriptor, Clock &clock)
    : m_link(std::make_shared<Link>(fileDescriptor)), m_clock(clock)
{
}

GuestAgentConnection::~GuestAgentConnection()
{
    // A send still in flight holds the link; wake its worker so that send ends now. The
    // socket closes when the last holder lets go.
    m_link->abort(Abort::cancelled);
}

int GuestAgentConnection::fileDescriptor() const
{
    return m_link->fd;
}

Task<GuestAgentReply> GuestAgentConnection::send(GuestAgentProtocol::Request request,
                                                 double timeoutSeconds)
{
    // Nothing below may touch `this` after the first suspension: the connection can be
    // released while the exchange runs. The link and the clock are held on their own.
    const std::shared_ptr<Link> link = m_link;
    Clock &clock = m_clock;

    if (!request.id)
        request.id = QString::number(QRandomGenerator::global()->generate64(), 16);
    const QString requestID = *request.id;
    const QByteArray frame = GuestAgentFrame::encode(GuestAgentProtocol::encode(request));
    if (!(timeoutSeconds > 0))
        throw HalvaneError(HalvaneError::Kind::guestAgentTimedOut);
    if (link->busy)
        throw std::logic_error("a guest agent connection carries one exchange at a time");

    const double milliseconds = std::min(std::ceil(timeoutSeconds * 1000.0), 2147483647.0);
    const std::weak_ptr<Link> weak = link;
    std::unique_ptr<ClockTimer> deadline =
        clock.schedule(Milliseconds(qint64(milliseconds)), Clock::Repeat::Once, [weak] {
            if (const std::shared_ptr<Link> held = weak.lock())
                held->abort(Abort::timedOut);
        });

    link->busy = true;
    struct BusyReset
    {
        Link *link;
        ~BusyReset() { link->busy = false; }
    } busyReset{link.get()};

    Completion<GuestAgentReply> exchange;
    link->begin(frame, requestID, exchange);
    std::optional<GuestAgentReply> reply;
    try {
        GuestAgentReply answered = co_await exchange;
        reply.emplace(std::move(answered));
    } catch (const CancelledError &) {
        // The worker may still be waiting for the guest: end it.
        link->abort(Abort::cancelled);
        throw;
    }
    co_return std::move(*reply);
}

} // namespace halvane
