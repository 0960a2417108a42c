#pragma once

#include "core/async/Task.h"
#include "models/LinuxDistribution.h"

#include <QCryptographicHash>
#include <QHash>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace halvane {

// Where a verified installer ISO lies and what it is.
struct LinuxInstallerDownload
{
    LinuxDistribution distribution = LinuxDistribution::ubuntu;
    // Such as "Ubuntu 24.04.3 ARM64 Installer".
    QString releaseLabel;
    // The release directory page the ISO was found on.
    QUrl sourcePageURL;
    QUrl downloadURL;
    // The verified file, in the installer cache or in the older cache folder.
    QString localFilePath;

    bool operator==(const LinuxInstallerDownload &) const = default;
};

// Called at each stage with a short title and a longer detail.
using LinuxInstallerStatusHandler = std::function<void(const QString &title, const QString &detail)>;

class LinuxInstallerImageServiceProtocol
{
public:
    virtual ~LinuxInstallerImageServiceProtocol() = default;

    // Resolves the newest ARM64 installer of the distribution's pinned release, reuses a
    // verified cached copy or downloads and verifies a new one. `storagePath` is the folder the
    // VM is created in (its ".halvane-downloads/Installers" holds the cache); without it the
    // service's base folder is the cache.
    virtual Task<LinuxInstallerDownload> downloadLatestInstaller(
        LinuxDistribution distribution, std::optional<QString> storagePath,
        LinuxInstallerStatusHandler statusHandler) = 0;
};

// Finds, fetches and verifies the newest installer ISO of a distribution's pinned release.
// The checksums always come from the page the ISO was found on, on the distribution's own
// server. Holds no mutable state; the loaders must be callable from the calling thread.
class LinuxInstallerImageService final : public LinuxInstallerImageServiceProtocol
{
public:
    // Fetches a release page or checksum list as text.
    using HTMLLoader = std::function<Task<QString>(QUrl url)>;
    // Fetches an ISO to a destination file path.
    using FileDownloader = std::function<Task<void>(QUrl source, QString destination)>;

    // Without a base folder the cache is DownloadCacheLocation::legacyLinuxInstallersDirectory()
    // and no older folder is consulted (whatever `legacyDirectory` says). Absent loaders mean a
    // plain GET (HTTPTextLoader::load) and StreamingFileDownloader without resuming.
    explicit LinuxInstallerImageService(std::optional<QString> baseDirectory = std::nullopt,
                                        std::optional<QString> legacyDirectory = std::nullopt,
                                        HTMLLoader htmlLoader = {}, FileDownloader fileDownloader = {});

    const QString &baseDirectory() const { return m_baseDirectory; }
    const std::optional<QString> &legacyDirectory() const { return m_legacyDirectory; }

    Task<LinuxInstallerDownload> downloadLatestInstaller(LinuxDistribution distribution,
                                                         std::optional<QString> storagePath,
                                                         LinuxInstallerStatusHandler statusHandler) override;

    // The release page and the newest ISO on it. Throws HalvaneError::invalidConfiguration
    // when a page was read without a match (or there were no pages), else
    // HalvaneError::networkError with the last page's load error.
    struct ResolvedInstaller
    {
        QUrl directoryURL;
        QUrl downloadURL;
    };
    static Task<ResolvedInstaller> resolveInstaller(LinuxDistribution distribution, HTMLLoader htmlLoader);

    // The ISO on one page with the greatest version, or nothing.
    static std::optional<QUrl> resolveInstallerURL(LinuxDistribution distribution,
                                                   const QUrl &directoryURL, const QString &html);

    // The numbers of the first dotted or dashed number run in a file name: (24, 4, 10) for
    // "ubuntu-24.04.10-live-server-arm64.iso".
    static QList<qint64> versionKey(const QString &fileName);

    // The digest the distribution publishes for the ISO, in lower-case hex.
    static Task<QString> expectedChecksum(LinuxDistribution distribution, QString isoFileName,
                                          QUrl directoryURL, HTMLLoader htmlLoader);

    // File name → lower-case hex digest, from "digest  name", "digest *name" and
    // "SHA256 (name) = digest" lines (SHA-256 or SHA-512); other lines are ignored.
    static QHash<QString, QString> parseChecksums(const QString &text);

    // Such as "Ubuntu 24.04.3 ARM64 Installer", in the current locale.
    static QString releaseLabel(LinuxDistribution distribution, const QUrl &isoURL);

    // Whether the file's digest equals `expected` (any case): SHA-512 for 128 hex digits,
    // SHA-256 otherwise. Hashes on a worker thread. Throws FileError when the file cannot be
    // opened or read.
    static Task<bool> digestMatches(QString filePath, QString expected);

    // The file's digest in lower-case hex, read in 4 MiB chunks. Blocking; throws FileError.
    static QString hexDigest(const QString &filePath, QCryptographicHash::Algorithm algorithm);

private:
    QString m_baseDirectory;
    std::optional<QString> m_legacyDirectory;
    HTMLLoader m_htmlLoader;
    FileDownloader m_fileDownloader;
};

} // namespace halvane
