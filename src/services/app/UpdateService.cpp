/*
 * Checks for a newer release. It reads the running version and release notes from the build's info
 * dictionary, loads a manifest from an https feed, compares the versions and builds an
 * UpdateCheckResult. The manifest loader can be injected; by default loadManifest fetches the
 * manifest with size and status checks. checkForUpdates turns loading errors into Failed but lets
 * cancellation through. A download link is kept only when it is https on productWebDomain or one
 * of its subdomains.
 */
#include "services/app/UpdateService.h"

#include "core/async/Signal.h"
#include "core/errors/Error.h"
#include "services/app/BuildInfo.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace halvane {

namespace {

QString trUpdateService(const char *text)
{
    return QCoreApplication::translate("UpdateService", text);
}

// Errors thrown by loadManifest carry this domain and, for refused answers, the
// bad-server-response code below.
const QString updateServiceErrorDomain = QStringLiteral("NSURLErrorDomain");
// The kind of error a refused answer is reported as (bad server response).
constexpr int updateServiceBadServerResponse = -1011;

QString updateServiceTrimmed(const QString &text)
{
    // White space and line breaks, as people paste them around an address.
    return text.trimmed();
}

std::optional<QUrl> updateServiceParse(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return url;
}

} // namespace

UpdateService::UpdateService(JsonObject infoDictionary, ManifestLoader manifestLoader,
                             QString interfaceLanguage)
    : m_infoDictionary(std::move(infoDictionary)),
      m_manifestLoader(manifestLoader ? std::move(manifestLoader) : ManifestLoader(&UpdateService::loadManifest)),
      m_interfaceLanguage(interfaceLanguage.isEmpty() ? QStringLiteral("en") : std::move(interfaceLanguage))
{
}

std::unique_ptr<UpdateService> UpdateService::createForApplication()
{
    return std::make_unique<UpdateService>(BuildInfo::infoDictionary(), ManifestLoader(),
                                           BuildInfo::interfaceLanguage());
}

std::optional<QString> UpdateService::stringValue(const QString &key) const
{
    return BuildInfo::stringValue(m_infoDictionary, key);
}

// Gives the strings under key, or an empty list when the key is missing, is not an array, or holds
// any element that is not a string.
QStringList UpdateService::stringArrayValue(const QString &key) const
{
    const auto it = m_infoDictionary.find(key);
    if (it == m_infoDictionary.end() || !it->second.array())
        return {};
    QStringList lines;
    for (const JsonValue &element : *it->second.array()) {
        const auto line = element.toString();
        if (!line)
            return {};
        lines.append(*line);
    }
    return lines;
}

ReleaseInfo UpdateService::currentReleaseInfo() const
{
    ReleaseInfo info;
    // Missing keys fall back to version "1.0.0" and build "1".
    info.version = stringValue(QStringLiteral("CFBundleShortVersionString")).value_or(QStringLiteral("1.0.0"));
    info.build = stringValue(QStringLiteral("CFBundleVersion")).value_or(QStringLiteral("1"));
    info.releaseNotes = stringArrayValue(QStringLiteral("HalvaneReleaseNotes"));
    const auto localized = m_infoDictionary.find(QStringLiteral("HalvaneLocalizedReleaseNotes"));
    if (localized != m_infoDictionary.end() && localized->second.object()) {
        const JsonObject &byLanguage = *localized->second.object();
        const auto entry = byLanguage.find(m_interfaceLanguage);
        if (entry != byLanguage.end() && entry->second.array()) {
            QStringList lines;
            bool allText = true;
            for (const JsonValue &element : *entry->second.array()) {
                const auto line = element.toString();
                allText = allText && line.has_value();
                if (line)
                    lines.append(*line);
            }
            // Localized notes replace the general ones only when every element is a string and the
            // list is not empty; otherwise the general notes stay.
            if (allText && !lines.isEmpty())
                info.releaseNotes = lines;
        }
    }
    info.rollbackGuidance = stringArrayValue(QStringLiteral("HalvaneRollbackGuidance"));
    return info;
}

std::optional<QUrl> UpdateService::updateFeedURL() const
{
    const auto value = stringValue(QStringLiteral("HalvaneUpdateFeedURL"));
    // A configured value made only of white space means no feed.
    if (!value || updateServiceTrimmed(*value).isEmpty())
        return std::nullopt;
    const auto url = updateServiceParse(*value);
    // The answer decides what the user is told to download: only an authenticated feed counts.
    if (!url || url->scheme().toLower() != QLatin1String("https") || url->host().isEmpty())
        return std::nullopt;
    return url;
}

Task<UpdateCheckResult> UpdateService::checkForUpdates()
{
    const auto feed = updateFeedURL();
    if (!feed)
        co_return UpdateCheckResult{UpdateCheckResult::NoFeedConfigured{
            trUpdateService("This build has no update feed configured. Visit %1 to get the latest "
                            "version manually.")
                .arg(productWebDomain)}};

    std::optional<UpdateManifest> manifest;
    QString failure;
    try {
        UpdateManifest loaded = co_await m_manifestLoader(*feed);
        manifest = std::move(loaded);
    } catch (const CancelledError &) {
        // Cancellation propagates unchanged, so the caller's cancel is not reported as a failed
        // check.
        throw;
    } catch (const std::exception &error) {
        // Any other exception becomes the text of a Failed result.
        failure = ErrorInfo::from(error).description;
    }
    if (!manifest)
        co_return UpdateCheckResult{
            UpdateCheckResult::Failed{trUpdateService("Update check failed: %1").arg(failure)}};

    const ReleaseInfo running = currentReleaseInfo();
    // A manifest version equal to or older than the running one counts as up to date; "1.2"
    // against a running "1.2.0" compares as older.
    if (compareVersions(manifest->version, running.version) <= 0)
        co_return UpdateCheckResult{UpdateCheckResult::UpToDate{
            trUpdateService("You are running the latest version (%1).").arg(running.version)}};

    QStringList notes;
    std::optional<QStringList> localized;
    if (manifest->localizedNotes) {
        const auto entry = manifest->localizedNotes->find(m_interfaceLanguage);
        if (entry != manifest->localizedNotes->end() && !entry->second.isEmpty())
            localized = entry->second;
    }
    // Notes are chosen in order: the localized ones for the interface language, then the general
    // notes, then a placeholder sentence.
    if (localized)
        notes = *localized;
    else if (manifest->notes)
        notes = *manifest->notes;
    else
        notes = QStringList{trUpdateService(
            "A new version is available, but the update feed did not include release notes.")};

    std::optional<QUrl> download;
    // An unparsable or untrusted download address leaves download empty, but the update is still
    // reported.
    if (manifest->downloadURL)
        download = trustedDownloadURL(*manifest->downloadURL);
    co_return UpdateCheckResult{
        UpdateCheckResult::UpdateAvailable{manifest->version, notes, download}};
}

std::optional<QUrl> UpdateService::trustedDownloadURL(const QString &text)
{
    const auto url = updateServiceParse(updateServiceTrimmed(text));
    if (!url || url->scheme().toLower() != QLatin1String("https"))
        return std::nullopt;
    const QString host = url->host().toLower();
    if (host.isEmpty())
        return std::nullopt;
    // A host of "downloads." plus productWebDomain passes. A host that only ends in the same
    // letters, without the dot before them, does not.
    if (host != productWebDomain && !host.endsWith(QLatin1Char('.') + productWebDomain))
        return std::nullopt;
    return url;
}

// Returns -1, 0 or 1. Runs of digits compare as numbers and other characters by UTF-16 code unit,
// so "1.10" beats "1.9" and "1.0" equals "1.00".
int UpdateService::compareVersions(const QString &a, const QString &b)
{
    const auto isDigit = [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); };
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            qsizetype endA = i;
            while (endA < a.size() && isDigit(a[endA]))
                ++endA;
            qsizetype endB = j;
            while (endB < b.size() && isDigit(b[endB]))
                ++endB;
            // Compared as text without leading zeros: any length, no overflow.
            qsizetype startA = i;
            // At least one digit is always kept, so "000" becomes "0".
            while (startA + 1 < endA && a[startA] == QLatin1Char('0'))
                ++startA;
            qsizetype startB = j;
            while (startB + 1 < endB && b[startB] == QLatin1Char('0'))
                ++startB;
            const qsizetype lengthA = endA - startA;
            const qsizetype lengthB = endB - startB;
            // Once leading zeros are stripped, the longer run is the larger number, so "10" beats
            // "9".
            if (lengthA != lengthB)
                return lengthA < lengthB ? -1 : 1;
            const int digits = QStringView(a).mid(startA, lengthA).compare(QStringView(b).mid(startB, lengthB));
            if (digits != 0)
                return digits < 0 ? -1 : 1;
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j])
            return a[i].unicode() < b[j].unicode() ? -1 : 1;
        ++i;
        ++j;
    }
    // Equal up to here, so the string with characters left ranks higher: "1.0.1" beats "1.0", and
    // so does "1.0-rc".
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

Task<UpdateManifest> UpdateService::loadManifest(QUrl url)
{
    // The manager is owned by the coroutine frame. It is declared before reply, so the reply is
    // destroyed first.
    auto network = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(url);
    // The manifest is always fetched from the network and never stored in the cache, so each check
    // sees the current feed.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // In milliseconds: a transfer that moves no data for 15 seconds is aborted.
    request.setTransferTimeout(15000);
    request.setRawHeader("Accept", "application/json");
    std::unique_ptr<QNetworkReply> reply(network->get(request));
    QNetworkReply *rawReply = reply.get();
    // Shared with the progress lambda. It is set before the abort so the failure is reported as an
    // oversize manifest.
    auto tooLarge = std::make_shared<bool>(false);
    QObject::connect(rawReply, &QNetworkReply::downloadProgress, rawReply,
                     [rawReply, tooLarge](qint64 received, qint64) {
                         if (received > maximumManifestSize && !*tooLarge) {
                             *tooLarge = true;
                             rawReply->abort();
                         }
                     });
    // A reply that has already finished will not emit finished again, so the wait is skipped.
    if (!reply->isFinished()) {
        try {
            co_await waitForSignal(rawReply, &QNetworkReply::finished);
        } catch (const CancelledError &) {
            // The transfer is stopped before the reply is destroyed when the caller cancels.
            reply->abort();
            throw;
        }
    }
    // Checked before the reply's error, which after an abort would only report a cancelled
    // operation.
    if (*tooLarge)
        throw PlatformError(updateServiceErrorDomain, updateServiceBadServerResponse,
                            trUpdateService("The update manifest is larger than %1 bytes.")
                                .arg(maximumManifestSize));
    // The attribute is invalid for replies that are not HTTP, and those skip this check.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        // Qt also reports a refused page as a reply error; the status is what people need.
        const int code = status.toInt();
        if (code < 200 || code > 299)
            throw PlatformError(updateServiceErrorDomain, updateServiceBadServerResponse,
                                trUpdateService("The update server responded with HTTP %1.").arg(code));
    }
    if (reply->error() != QNetworkReply::NoError)
        throw PlatformError(updateServiceErrorDomain, int(reply->error()), reply->errorString());
    // Reading one byte past the cap catches an oversize body even when no progress signal reported
    // it.
    const QByteArray body = reply->read(maximumManifestSize + 1);
    if (body.size() > maximumManifestSize)
        throw PlatformError(updateServiceErrorDomain, updateServiceBadServerResponse,
                            trUpdateService("The update manifest is larger than %1 bytes.")
                                .arg(maximumManifestSize));
    // fromJson throws on text that is not JSON or lacks a version, and the exception goes to the
    // caller.
    co_return UpdateManifest::fromJson(body);
}

} // namespace halvane
