/*
 * Streams an HTTP(S) body into a ".part" file through a POSIX descriptor and renames it onto the
 * destination once it is whole. download() is a coroutine loop: it prepares the folder and the
 * ".part" file, then for each attempt builds a StreamingFileDownloader around a freshly opened
 * descriptor, starts the request and waits for finished(). The reply's handlers record the outcome
 * in m_writeError, m_endedShort and m_rangeAlreadyComplete. The loop reads those flags, retries
 * transport errors after a growing pause, and for resuming callers continues from the size of the
 * ".part" file.
 */
#include "services/provisioning/StreamingFileDownloader.h"

#include "core/async/Signal.h"
#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "services/provisioning/StreamingDownloadError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

// Cap on a single retry pause; with a 20 s backoff the pauses are 20 s, then 30 s for every later
// retry.
constexpr Milliseconds longestPause{30000};
// Bounds what the reply buffers when the disk is slower than the network.
constexpr qint64 replyBufferSize = 1024 * 1024;
// Largest read taken from the reply at a time, so one readyRead may lead to several chunk writes.
constexpr qint64 chunkSize = 256 * 1024;

QString trStreamingFileDownloader(const char *text)
{
    return QCoreApplication::translate("StreamingFileDownloader", text);
}

QByteArray nativeDownloadPath(const QString &path)
{
    return QFile::encodeName(path);
}

QString downloadErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

FileError writeFailure(const QString &path, int error)
{
    return FileError(FileError::Kind::WriteFailed, path, downloadErrnoText(error));
}

// Wraps a network failure in the transport domain, the only kind that download() retries.
std::exception_ptr transportError(QNetworkReply::NetworkError code, const QString &text)
{
    return std::make_exception_ptr(PlatformError(StreamingFileDownloader::transportErrorDomain, int(code), text));
}

std::exception_ptr connectionLost()
{
    return transportError(QNetworkReply::RemoteHostClosedError, trStreamingFileDownloader("The network connection was lost."));
}

// Classifies a stored failure by rethrowing it; FileErrors, HTTP status errors and anything else
// outside the transport domain count as not retryable.
bool isTransportError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError &platform) {
        return platform.domain() == StreamingFileDownloader::transportErrorDomain;
    } catch (...) {
        return false;
    }
}

// A missing file, a failed lstat or anything but a regular file (lstat does not follow symlinks)
// counts as 0 bytes, so the request starts from the beginning.
qint64 fileSize(const QString &path)
{
    struct stat info {};
    if (::lstat(nativeDownloadPath(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return 0;
    return qint64(info.st_size);
}

// The first byte position of a "Content-Range: bytes first-last/total" header, if any.
std::optional<qint64> contentRangeStart(const QByteArray &header)
{
    // Each number is limited to 18 digits so toLongLong cannot overflow, and a total of "*" is
    // accepted; "bytes 1000-1999/5000" gives 1000.
    static const QRegularExpression pattern(QStringLiteral("^\\s*bytes\\s+(\\d{1,18})-(\\d{1,18})/(\\d{1,18}|\\*)\\s*$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header));
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toLongLong();
}

void prepareFiles(const QString &destination, const QString &part, int resumeAttempts)
{
    const QString parent = QFileInfo(destination).path();
    if (!QDir().mkpath(parent))
        throw FileError(FileError::Kind::WriteFailed, parent);
    // A non-resuming call removes any old ".part" file so that it starts empty.
    if (resumeAttempts == 0)
        ::unlink(nativeDownloadPath(part).constData());
    struct stat info {};
    if (::lstat(nativeDownloadPath(part).constData(), &info) != 0) {
        // O_EXCL fails if anything has appeared at that name since the lstat, rather than reusing
        // it.
        const int fd = ::open(nativeDownloadPath(part).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            throw writeFailure(part, errno);
        ::close(fd);
    }
}

int openPart(const QString &part)
{
    // Opened without O_TRUNC or O_APPEND because handleResponse decides whether to keep the
    // content and where the writes go.
    const int fd = ::open(nativeDownloadPath(part).constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw writeFailure(part, errno);
    return fd;
}

void moveIntoPlace(const QString &part, const QString &destination)
{
    // rename() replaces an existing destination in one step.
    if (::rename(nativeDownloadPath(part).constData(), nativeDownloadPath(destination).constData()) != 0)
        throw writeFailure(destination, errno);
}

} // namespace

QString StreamingFileDownloader::partialPath(const QString &destination)
{
    return destination + QStringLiteral(".part");
}

StreamingFileDownloader::StreamingFileDownloader(int fd, QString partPath, qint64 offset, OnFraction onFraction)
    : m_fd(fd), m_partPath(std::move(partPath)), m_onFraction(std::move(onFraction)), m_offset(offset)
{
}

// Aborts a transfer that is still running, then closes the descriptor unless closeFile() already
// took it; a failed close is not reported from here.
StreamingFileDownloader::~StreamingFileDownloader()
{
    abort();
    if (m_fd >= 0)
        ::close(m_fd);
}

void StreamingFileDownloader::start(const QUrl &url, Milliseconds timeout)
{
    // The manager is a child of this object, so it goes away together with the attempt.
    m_network = new QNetworkAccessManager(this);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Clamped because setTransferTimeout takes its milliseconds as an int.
    request.setTransferTimeout(int(std::min<qint64>(timeout.count(), std::numeric_limits<int>::max())));
    // Ask for the bytes as stored: Qt would otherwise inflate a compressed answer itself, and
    // a range of the compressed form cannot continue the inflated one.
    request.setRawHeader("Accept-Encoding", "identity");
    // Resumes with an open-ended range; an offset of 1048576 sends "bytes=1048576-".
    if (m_offset > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(m_offset) + '-');
    m_reply = m_network->get(request);
    m_reply->setReadBufferSize(replyBufferSize);
    connect(m_reply, &QNetworkReply::readyRead, this, &StreamingFileDownloader::handleData);
    connect(m_reply, &QNetworkReply::finished, this, &StreamingFileDownloader::handleFinished);
}

void StreamingFileDownloader::abort()
{
    if (m_reply && m_reply->isRunning()) {
        m_abortedByUs = true;
        m_reply->abort();
    }
}

void StreamingFileDownloader::abortSoon()
{
    // The reply's handlers run inside its own error processing, which must not be entered
    // again: end the transfer from the event loop. Data arriving meanwhile is ignored.
    QMetaObject::invokeMethod(this, &StreamingFileDownloader::abort, Qt::QueuedConnection);
}

// Records the failure for download() to rethrow; handleData's loop stops as soon as m_writeError
// is set.
void StreamingFileDownloader::failWith(std::exception_ptr error)
{
    m_writeError = std::move(error);
    abortSoon();
}

void StreamingFileDownloader::report(std::optional<double> fraction) const
{
    if (m_onFraction)
        m_onFraction(fraction);
}

// Runs once per attempt, on the first data or at finish, and decides from the status whether the
// ".part" content is kept, restarted, or the attempt fails.
void StreamingFileDownloader::handleResponse()
{
    m_responseHandled = true;
    const QVariant statusAttribute = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const bool isHttp = statusAttribute.isValid();
    const int status = statusAttribute.toInt();
    // Clearing the error and setting the flag makes handleFinished skip error reporting, so
    // download() renames the file as complete.
    if (isHttp && status == 416 && m_offset > 0) {
        // The range starts at the end of the file: the ".part" file is already whole.
        m_writeError = nullptr;
        m_rangeAlreadyComplete = true;
        abortSoon();
        return;
    }
    // A reply without a status attribute skips every status check and is written from byte 0.
    if (isHttp && (status < 200 || status > 299)) {
        failWith(std::make_exception_ptr(StreamingDownloadError::httpStatus(status)));
        return;
    }
    bool continues = false;
    if (isHttp && status == 206) {
        // A 206 that does not start where we asked would splice foreign bytes into the file:
        // drop what we have and let the retry fetch everything from the start.
        const std::optional<qint64> start = contentRangeStart(m_reply->rawHeader("Content-Range"));
        // Truncating sets the next retry's fileSize() to 0, so it asks for the whole file; the
        // failure is a transport error and is therefore retried.
        if (!start || *start != m_offset) {
            if (::ftruncate(m_fd, 0) != 0) {
                failWith(std::make_exception_ptr(writeFailure(m_partPath, errno)));
                return;
            }
            failWith(transportError(QNetworkReply::ProtocolFailure,
                                    trStreamingFileDownloader("The server sent a different part of the file than asked for.")));
            return;
        }
        continues = m_offset > 0;
    }
    // Only a 206 matching a nonzero offset keeps the existing bytes; a 200 answer to a Range
    // request carries the whole file, so the file is emptied and m_offset reset.
    if (continues) {
        if (::lseek(m_fd, 0, SEEK_END) < 0) {
            failWith(std::make_exception_ptr(writeFailure(m_partPath, errno)));
            return;
        }
    } else {
        m_offset = 0;
        if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) < 0) {
            failWith(std::make_exception_ptr(writeFailure(m_partPath, errno)));
            return;
        }
    }
    // For a 206 the Content-Length is only the remainder, so the total is that length plus
    // m_offset: an offset of 400 with a length of 600 reports 0.4.
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    m_expectedBytes = length.isValid() ? length.toLongLong() : -1;
    if (m_expectedBytes >= 1)
        report(double(m_offset) / double(m_expectedBytes + m_offset));
    else
        report(std::nullopt);
}

void StreamingFileDownloader::handleData()
{
    if (!m_reply)
        return;
    if (!m_responseHandled)
        handleResponse();
    while (!m_writeError && !m_rangeAlreadyComplete && m_reply && m_reply->bytesAvailable() > 0) {
        const QByteArray chunk = m_reply->read(chunkSize);
        if (chunk.isEmpty())
            break;
        qsizetype done = 0;
        while (done < chunk.size()) {
            // A write may store fewer bytes than asked, so the loop continues from `done` and
            // repeats calls interrupted by a signal.
            const ssize_t put = ::write(m_fd, chunk.constData() + done, size_t(chunk.size() - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                failWith(std::make_exception_ptr(writeFailure(m_partPath, errno)));
                return;
            }
            done += put;
        }
        m_receivedBytes += chunk.size();
        if (m_expectedBytes > 0) {
            // Clamped to 1 in case more bytes arrive than the Content-Length announced.
            report(std::min(double(m_receivedBytes + m_offset) / double(m_expectedBytes + m_offset), 1.0));
        }
    }
}

void StreamingFileDownloader::handleFinished()
{
    // m_done makes a second finished signal do nothing.
    if (m_done || !m_reply)
        return;
    // If no data ever arrived, the response is handled here, on success or when an error reply
    // still carries an HTTP status, so that a bad status becomes a StreamingDownloadError rather
    // than a transport error.
    if (!m_responseHandled && m_reply->error() == QNetworkReply::NoError)
        handleResponse();
    else if (!m_responseHandled && m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        handleResponse();
    // Reads any bytes still buffered after the last readyRead.
    if (!m_writeError && !m_rangeAlreadyComplete)
        handleData();
    m_done = true;
    // An abort started by failWith or by the 416 path skips this block, because those paths set
    // m_writeError or m_rangeAlreadyComplete first.
    if (!m_rangeAlreadyComplete && !m_writeError) {
        const QNetworkReply::NetworkError error = m_reply->error();
        if (error != QNetworkReply::NoError) {
            m_writeError = transportError(error, m_reply->errorString());
        } else if (m_expectedBytes > 0 && m_receivedBytes < m_expectedBytes) {
            m_endedShort = true;
        }
    }
    Q_EMIT finished();
}

void StreamingFileDownloader::closeFile()
{
    // std::exchange leaves -1 behind so the destructor does not close the descriptor a second
    // time.
    const int fd = std::exchange(m_fd, -1);
    if (fd >= 0 && ::close(fd) != 0)
        throw writeFailure(m_partPath, errno);
}

Task<void> StreamingFileDownloader::download(QUrl url, QString destination, Configuration configuration,
                                             int resumeAttempts, Milliseconds retryBackoff, OnFraction onFraction)
{
    Clock &clock = configuration.clock ? *configuration.clock : Clock::system();
    const CancellationToken token = co_await currentCancellationToken();
    const QString part = partialPath(destination);
    prepareFiles(destination, part, resumeAttempts);
    const int retryLimit = std::max(resumeAttempts, 0);
    int retries = 0;
    qint64 offset = resumeAttempts >= 1 ? fileSize(part) : 0;

    while (true) {
        // Failures are caught and kept so that the cleanup and the pause below run outside the
        // catch handler, where co_await is allowed.
        std::exception_ptr failure;
        try {
            co_await checkCancellation();
            std::unique_ptr<StreamingFileDownloader> attempt(
                new StreamingFileDownloader(openPart(part), part, offset, onFraction));
            attempt->start(url, configuration.requestTimeout);
            try {
                co_await waitForSignal(attempt.get(), &StreamingFileDownloader::finished);
            } catch (const CancelledError &) {
                attempt->abort();
                throw;
            }
            // Closing before checking the flags lets a delayed write failure surface as a
            // FileError, thrown before any rename.
            attempt->closeFile();
            if (attempt->m_writeError)
                std::rethrow_exception(attempt->m_writeError);
            if (attempt->m_endedShort)
                std::rethrow_exception(connectionLost());
            moveIntoPlace(part, destination);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }

        // A cancelled run removes the ".part" file even for a resuming caller.
        if (token.isCancelled() || isCancellation(failure)) {
            ::unlink(nativeDownloadPath(part).constData());
            std::rethrow_exception(failure);
        }
        if (isTransportError(failure) && retries < retryLimit) {
            // With a 5 s backoff, three retries pause for 5, 10 and 15 s.
            const Milliseconds pause = std::min(retryBackoff * (retries + 1), longestPause);
            bool interrupted = false;
            try {
                co_await clock.sleep(pause);
            } catch (const CancelledError &) {
                interrupted = true;
            }
            if (interrupted || token.isCancelled()) {
                ::unlink(nativeDownloadPath(part).constData());
                throw CancelledError();
            }
            ++retries;
            // The resume point is read again because the failed attempt may have grown or
            // truncated the file.
            offset = resumeAttempts >= 1 ? fileSize(part) : 0;
            continue;
        }
        // A resuming caller keeps the ".part" file so that the next call can continue it.
        if (resumeAttempts == 0)
            ::unlink(nativeDownloadPath(part).constData());
        std::rethrow_exception(failure);
    }
}

} // namespace halvane
