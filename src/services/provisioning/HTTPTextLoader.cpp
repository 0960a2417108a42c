/*
 * Fetches a small text document over HTTP for the cloud image service. load() sends an uncached
 * GET through its own network manager and aborts once the body grows past maximumBodySize. It
 * waits for the reply and maps failures to StreamingDownloadError or PlatformError. text() repeats
 * the status check and decodes the body as UTF-8.
 */
#include "services/provisioning/HTTPTextLoader.h"

#include "core/async/Signal.h"
#include "core/errors/Error.h"
#include "services/provisioning/StreamingDownloadError.h"
#include "services/provisioning/StreamingFileDownloader.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>

#include <memory>

namespace halvane::HTTPTextLoader {

namespace {

constexpr int transferTimeoutMilliseconds = 60000;

} // namespace

QString text(const QByteArray &body, std::optional<int> httpStatus)
{
    // A missing status, as with a non-HTTP scheme, passes; 404 throws httpStatus(404), and 204
    // returns the decoded empty body.
    if (httpStatus && (*httpStatus < 200 || *httpStatus > 299))
        throw StreamingDownloadError::httpStatus(*httpStatus);
    // Qt's UTF-8 decoder puts U+FFFD in place of each invalid sequence.
    return QString::fromUtf8(body);
}

Task<QString> load(QUrl url)
{
    // One manager per call, freed when the coroutine ends; the reply is declared after it, so the
    // reply is destroyed first.
    auto network = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Qt aborts the transfer after 60 seconds without progress, not after 60 seconds in total.
    request.setTransferTimeout(transferTimeoutMilliseconds);
    std::unique_ptr<QNetworkReply> reply(network->get(request));
    // Shared between the progress handler and the code after the wait; the flag makes the abort
    // happen only once.
    auto tooLarge = std::make_shared<bool>(false);
    QNetworkReply *rawReply = reply.get();
    QObject::connect(rawReply, &QNetworkReply::downloadProgress, rawReply,
                     [rawReply, tooLarge](qint64 received, qint64) {
                         if (received > maximumBodySize && !*tooLarge) {
                             *tooLarge = true;
                             rawReply->abort();
                         }
                     });
    // A reply that has already finished will not emit finished again, so the wait is skipped.
    if (!reply->isFinished()) {
        try {
            co_await waitForSignal(rawReply, &QNetworkReply::finished);
        } catch (const CancelledError &) {
            // On cancellation the request is aborted before the cancellation is passed on.
            reply->abort();
            throw;
        }
    }
    // Checked before the reply's error, so an oversized body reports this message rather than the
    // error Qt sets after the abort.
    if (*tooLarge)
        throw PlatformError(StreamingFileDownloader::transportErrorDomain,
                            int(QNetworkReply::UnknownContentError),
                            QCoreApplication::translate("HTTPTextLoader", "The answer from %1 is too large.")
                                .arg(url.host()));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        // A refused page is a status error even though Qt also reports it as a reply error.
        const int code = status.toInt();
        if (code < 200 || code > 299)
            throw StreamingDownloadError::httpStatus(code);
    }
    // Reached for transport failures, or when the reply has no HTTP status or a 2xx one.
    if (reply->error() != QNetworkReply::NoError)
        throw PlatformError(StreamingFileDownloader::transportErrorDomain, int(reply->error()),
                            reply->errorString());
    const QByteArray body = reply->readAll();
    co_return text(body, status.isValid() ? std::optional<int>(status.toInt()) : std::nullopt);
}

} // namespace halvane::HTTPTextLoader
