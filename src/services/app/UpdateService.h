#pragma once

#include "core/async/Task.h"
#include "core/json/JsonValue.h"
#include "services/app/UpdateManifest.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>
#include <variant>

namespace halvane {

// The running build as the about and update screens describe it.
struct ReleaseInfo
{
    QString version;
    QString build;
    QStringList releaseNotes;
    QStringList rollbackGuidance;

    bool operator==(const ReleaseInfo &) const = default;
};

// The answer of one update check.
struct UpdateCheckResult
{
    // The build names no (usable) feed.
    struct NoFeedConfigured
    {
        QString message;
        bool operator==(const NoFeedConfigured &) const = default;
    };
    // The feed's version is not newer than the running one.
    struct UpToDate
    {
        QString message;
        bool operator==(const UpToDate &) const = default;
    };
    // A newer version; `downloadURL` only when it is on the product's own domain over HTTPS.
    struct UpdateAvailable
    {
        QString version;
        QStringList notes;
        std::optional<QUrl> downloadURL;
        bool operator==(const UpdateAvailable &) const = default;
    };
    // The manifest could not be fetched or decoded.
    struct Failed
    {
        QString message;
        bool operator==(const Failed &) const = default;
    };

    std::variant<NoFeedConfigured, UpToDate, UpdateAvailable, Failed> value;

    bool operator==(const UpdateCheckResult &) const = default;
};

// What the application state and the settings window use of the update check.
class UpdateServiceProtocol
{
public:
    virtual ~UpdateServiceProtocol() = default;
    virtual ReleaseInfo currentReleaseInfo() const = 0;
    // Never throws: every failure is a Failed result.
    virtual Task<UpdateCheckResult> checkForUpdates() = 0;
};

// Finds out whether a newer release exists; the application never updates itself. The feed
// address comes from the build's facts ("HalvaneUpdateFeedURL"); only an HTTPS feed is asked.
// Keeps no mutable state; lives on the thread that awaits it.
class UpdateService final : public UpdateServiceProtocol
{
public:
    // Fetches and decodes the manifest at a URL; throws on any failure.
    using ManifestLoader = std::function<Task<UpdateManifest>(QUrl)>;

    // The product's own web domain: the only host (with its subdomains) a download link may
    // point to, and where the no-feed message sends people.
    static inline const QString productWebDomain = QStringLiteral("halvane.app");

    // `infoDictionary` holds the build's facts (see BuildInfo); an empty loader takes
    // loadManifest().
    explicit UpdateService(JsonObject infoDictionary, ManifestLoader manifestLoader = {},
                           QString interfaceLanguage = QStringLiteral("en"));
    // The application's service over the build's own facts.
    static std::unique_ptr<UpdateService> createForApplication();

    ReleaseInfo currentReleaseInfo() const override;
    Task<UpdateCheckResult> checkForUpdates() override;

    // The trimmed text as a URL when it is HTTPS on the product domain or one of its
    // subdomains; nothing otherwise.
    static std::optional<QUrl> trustedDownloadURL(const QString &text);

    // Compares version texts from the start, runs of decimal digits by their value and every
    // other character by itself; a text that ends first orders first. Negative, zero or
    // positive as `a` orders before, with or after `b`.
    static int compareVersions(const QString &a, const QString &b);

    // GET with "Accept: application/json", never from a cache, 15 seconds at most. A status
    // outside 200–299 fails with "The update server responded with HTTP <code>."
    static Task<UpdateManifest> loadManifest(QUrl url);

    // Largest manifest read; a larger answer fails the check.
    static constexpr qint64 maximumManifestSize = 1024 * 1024;

private:
    std::optional<QUrl> updateFeedURL() const;
    std::optional<QString> stringValue(const QString &key) const;
    QStringList stringArrayValue(const QString &key) const;

    JsonObject m_infoDictionary;
    ManifestLoader m_manifestLoader;
    QString m_interfaceLanguage;
};

} // namespace halvane
