/*
 * Finds the newest ARM64 installer ISO of a distribution's pinned release and either reuses a
 * cached copy whose digest matches the published checksum list or downloads and verifies a new
 * one. downloadLatestInstaller chooses the cache roots and passes copies of them and of the
 * loaders to the downloadLatest coroutine. That coroutine calls resolveInstaller, which scans
 * pages through resolveInstallerURL and versionKey, then expectedChecksum, which uses
 * parseChecksums, then digestMatches, which runs hexDigest on a worker thread. The checksum is
 * read before any cached file is trusted, so every path returned has matched the list as it stands
 * now. Cancellation passes through each catch unchanged.
 */
#include "services/provisioning/LinuxInstallerImageService.h"

#include "core/async/Future.h"
#include "core/files/FileIO.h"
#include "models/HalvaneError.h"
#include "models/VMConfiguration.h"
#include "services/provisioning/HTTPTextLoader.h"
#include "services/provisioning/StreamingFileDownloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>

namespace halvane {

namespace {

// Looks text up in the "LinuxInstallerImageService" translation context. The QT_TRANSLATE_NOOP
// templates in labelsFor are registered under the same context, so both resolve against one
// catalogue.
QString tr(const char *text)
{
    return QCoreApplication::translate("LinuxInstallerImageService", text);
}

// Bytes read per step in hexDigest (4 MiB), so a multi-gigabyte ISO is hashed without being held
// in memory.
constexpr qint64 hashChunkSize = 4 * 1024 * 1024;

// The default FileDownloader: the default configuration, zero resume attempts, a two-second retry
// backoff and no progress callback. The argument order matches the download call in the macOS
// service.
Task<void> downloadWithoutResuming(QUrl source, QString destination)
{
    co_await StreamingFileDownloader::download(std::move(source), std::move(destination),
                                               StreamingFileDownloader::Configuration{}, 0,
                                               std::chrono::seconds(2), {});
}

// A URL with one path component added (the page URLs end in "/").
QUrl appendingComponent(const QUrl &directory, const QString &name)
{
    QUrl url = directory;
    QString path = url.path();
    if (!path.endsWith(u'/'))
        path += u'/';
    url.setPath(path + name);
    return url;
}

QString lastPathComponent(const QUrl &url)
{
    // The text after the last slash of the path, or the whole path when there is no slash. A path
    // ending in "/" gives an empty name.
    const QString path = url.path();
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

bool keyLess(const QList<qint64> &a, const QList<qint64> &b)
{
    // Compares element by element, and a key that is a prefix of a longer one sorts first: (24, 4)
    // < (24, 4, 1) < (24, 10). The empty key sorts below every non-empty key.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

bool fileExists(const QString &path)
{
    const QFileInfo info(path);
    // Also true for a symbolic link whose target is missing, because QFileInfo::exists follows
    // links and would report it as absent.
    return info.exists() || info.isSymLink();
}

void removeIgnoringErrors(const QString &path)
{
    // A failed removal is not reported.
    QFile::remove(path);
}

// The regex's first capture is the version in an ISO file name; the template is untranslated text
// with %1 for that version.
struct Labels
{
    const char *pattern;
    const char *templateText;
};

Labels labelsFor(LinuxDistribution distribution)
{
    switch (distribution) {
    case LinuxDistribution::ubuntu:
        // For "ubuntu-24.04.3-live-server-arm64.iso" the capture is "24.04.3", which gives "Ubuntu
        // 24.04.3 ARM64 Installer".
        return {"ubuntu-([0-9.]+)", QT_TRANSLATE_NOOP("LinuxInstallerImageService", "Ubuntu %1 ARM64 Installer")};
    case LinuxDistribution::debian:
        return {"debian-([0-9.]+)-arm64", QT_TRANSLATE_NOOP("LinuxInstallerImageService", "Debian %1 ARM64 Installer")};
    case LinuxDistribution::fedora:
        // The capture keeps the dash, so "Fedora-Workstation-Live-41-1.4.aarch64.iso" yields
        // "41-1.4".
        return {"Fedora-Workstation-Live-([0-9]+-[0-9.]+)\\.aarch64",
                QT_TRANSLATE_NOOP("LinuxInstallerImageService", "Fedora %1 ARM64 Installer")};
    case LinuxDistribution::alpine:
        return {"alpine-virt-([0-9.]+)-aarch64",
                QT_TRANSLATE_NOOP("LinuxInstallerImageService", "Alpine %1 ARM64 Live Image")};
    }
    // A value outside the listed cases gets empty strings. The empty pattern matches but captures
    // nothing, so releaseLabel falls back to its generic label.
    return {"", ""};
}

// Takes every input by value, so it never refers back to the service. It resolves the ISO, fixes
// the result's URLs and primary path, and reads the published digest. It then tries, in order, a
// verified copy in the older root, a verified copy in the primary root and a fresh download,
// reporting each stage.
Task<LinuxInstallerDownload> downloadLatest(LinuxDistribution distribution, QString primaryRoot,
                                            std::optional<QString> olderRoot,
                                            LinuxInstallerImageService::HTMLLoader htmlLoader,
                                            LinuxInstallerImageService::FileDownloader fileDownloader,
                                            LinuxInstallerStatusHandler statusHandler)
{
    const QString name = displayName(distribution);
    // Captures statusHandler by reference. This is sound because it is a coroutine parameter and
    // lives in the frame across every suspension.
    const auto report = [&statusHandler](const QString &title, const QString &detail) {
        if (statusHandler)
            statusHandler(title, detail);
    };
    report(tr("Resolving %1 ARM64 Installer").arg(name),
           tr("Halvane is checking the official %1 download page for the latest ARM64 installer.").arg(name));

    const LinuxInstallerImageService::ResolvedInstaller resolved =
        co_await LinuxInstallerImageService::resolveInstaller(distribution, htmlLoader);
    const QString isoName = lastPathComponent(resolved.downloadURL);
    LinuxInstallerDownload result;
    result.distribution = distribution;
    result.releaseLabel = LinuxInstallerImageService::releaseLabel(distribution, resolved.downloadURL);
    result.sourcePageURL = resolved.directoryURL;
    result.downloadURL = resolved.downloadURL;
    // The cache layout is <root>/<distribution raw value>/<ISO file name>, the same under the
    // primary root and the older root.
    const QString localFolder = QDir(primaryRoot).filePath(rawValue(distribution));
    const QString localFile = QDir(localFolder).filePath(isoName);
    result.localFilePath = localFile;

    // Read before any cache lookup: a cached file is only as good as today's published list.
    const QString expected = co_await LinuxInstallerImageService::expectedChecksum(
        distribution, isoName, resolved.directoryURL, htmlLoader);

    const QString readyTitle = tr("%1 Installer Ready").arg(name);
    const QString readyDetail =
        tr("A locally cached installer image was found and will be mounted automatically on first boot.");
    const QString verifyingTitle = tr("Verifying %1 Installer").arg(name);
    const QString verifyingDetail =
        tr("Comparing the image with the SHA256 checksum published by the %1 project.").arg(name);

    // The older root is consulted only when the primary file is absent and the two roots differ
    // once made absolute and cleaned, so "a/b/" and "a/b" count as one cache. An older copy that
    // does not match is left in place rather than deleted.
    if (!fileExists(localFile) && olderRoot
        && QDir::cleanPath(QDir(*olderRoot).absolutePath()) != QDir::cleanPath(QDir(primaryRoot).absolutePath())) {
        const QString olderFile = QDir(QDir(*olderRoot).filePath(rawValue(distribution))).filePath(isoName);
        if (fileExists(olderFile)) {
            const bool matches = co_await LinuxInstallerImageService::digestMatches(olderFile, expected);
            if (matches) {
                report(readyTitle, readyDetail);
                // The reused file is not moved; localFilePath points into the older root.
                result.localFilePath = olderFile;
                co_return result;
            }
        }
    }

    if (fileExists(localFile)) {
        report(verifyingTitle, verifyingDetail);
        const bool matches = co_await LinuxInstallerImageService::digestMatches(localFile, expected);
        if (matches) {
            report(readyTitle, readyDetail);
            co_return result;
        }
        // A primary copy that does not match is deleted so that the fresh download below replaces
        // it.
        removeIgnoringErrors(localFile);
    }

    report(tr("Downloading %1 ARM64 Installer").arg(name),
           tr("Downloading the latest installer image from the official source. This may take several "
              "minutes, and once finished it will be mounted automatically on first boot."));
    // The distribution's folder is created before downloading; if that fails, a write FileError is
    // thrown and nothing is fetched.
    if (!QDir().mkpath(localFolder))
        throw FileError(FileError::Kind::WriteFailed, localFolder, tr("The folder could not be created."));
    std::exception_ptr downloadFailure;
    // Cancellation is rethrown unchanged. Any other download failure is captured and then rethrown
    // as HalvaneError::networkError built from that exception.
    try {
        co_await fileDownloader(resolved.downloadURL, localFile);
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        downloadFailure = std::current_exception();
    }
    if (downloadFailure)
        throw HalvaneError::networkError(ErrorInfo::from(downloadFailure));

    report(verifyingTitle, verifyingDetail);
    const bool matches = co_await LinuxInstallerImageService::digestMatches(localFile, expected);
    // A download that fails verification is deleted, so a later call does not find it in the cache
    // and hash the same bad bytes again.
    if (!matches) {
        removeIgnoringErrors(localFile);
        throw HalvaneError::vmCreationFailed(
            tr("The downloaded image %1 did not match the SHA256 checksum published by the %2 project. "
               "The file was deleted; please try again.")
                .arg(isoName, name));
    }
    report(tr("%1 Installer Downloaded").arg(name),
           tr("The installer image is ready; Halvane is about to create the virtual machine."));
    co_return result;
}

} // namespace

LinuxInstallerImageService::LinuxInstallerImageService(std::optional<QString> baseDirectory,
                                                       std::optional<QString> legacyDirectory,
                                                       HTMLLoader htmlLoader, FileDownloader fileDownloader)
    : m_htmlLoader(std::move(htmlLoader)), m_fileDownloader(std::move(fileDownloader))
{
    // The older folder is kept only together with an explicit base folder. Without a base folder,
    // the legacy installers directory becomes the base and m_legacyDirectory stays empty.
    if (baseDirectory) {
        m_baseDirectory = *baseDirectory;
        m_legacyDirectory = std::move(legacyDirectory);
    } else {
        m_baseDirectory = DownloadCacheLocation::legacyLinuxInstallersDirectory();
    }
    // Empty loaders are replaced with the defaults, so both members are always callable.
    if (!m_htmlLoader)
        m_htmlLoader = &HTTPTextLoader::load;
    if (!m_fileDownloader)
        m_fileDownloader = &downloadWithoutResuming;
}

Task<LinuxInstallerDownload> LinuxInstallerImageService::downloadLatestInstaller(
    LinuxDistribution distribution, std::optional<QString> storagePath, LinuxInstallerStatusHandler statusHandler)
{
    QString primaryRoot;
    std::optional<QString> olderRoot;
    // With a storage path, the cache becomes <storagePath>/.halvane-downloads/Installers. The
    // service's legacy folder, or failing that its base folder, becomes the older root to search.
    if (storagePath) {
        primaryRoot = QDir(QDir(*storagePath).filePath(QStringLiteral(".halvane-downloads")))
                          .filePath(QStringLiteral("Installers"));
        olderRoot = m_legacyDirectory ? *m_legacyDirectory : m_baseDirectory;
    } else {
        // Without a storage path, the base folder is primary and the legacy folder, when set, is
        // the older root.
        primaryRoot = m_baseDirectory;
        olderRoot = m_legacyDirectory;
    }
    // The coroutine gets copies, so it does not depend on this object staying alive.
    return downloadLatest(distribution, primaryRoot, olderRoot, m_htmlLoader, m_fileDownloader,
                          std::move(statusHandler));
}

Task<LinuxInstallerImageService::ResolvedInstaller>
LinuxInstallerImageService::resolveInstaller(LinuxDistribution distribution, HTMLLoader htmlLoader)
{
    const LinuxPinnedRelease release = pinnedRelease(distribution);
    bool readWithoutMatch = false;
    std::exception_ptr lastLoadError;
    // Tries the pinned pages in order and returns the first ISO found. A page that loads but lists
    // no match sets readWithoutMatch; a page that fails to load only records its error and the
    // loop moves on.
    for (const QUrl &page : release.directoryURLs) {
        QString html;
        bool loaded = false;
        try {
            html = co_await htmlLoader(page);
            loaded = true;
        } catch (const CancelledError &) {
            throw;
        } catch (...) {
            lastLoadError = std::current_exception();
        }
        if (!loaded)
            continue;
        if (const std::optional<QUrl> iso = resolveInstallerURL(distribution, page, html))
            co_return ResolvedInstaller{page, *iso};
        readWithoutMatch = true;
    }
    // If any page was read, or no load failed (including an empty page list), the listing is at
    // fault and invalidConfiguration is thrown. Only when every page failed to load is the last
    // load error returned as networkError.
    if (readWithoutMatch || !lastLoadError)
        throw HalvaneError::invalidConfiguration(
            tr("Could not resolve an available ARM64 installer from the official %1 page.")
                .arg(displayName(distribution)));
    throw HalvaneError::networkError(ErrorInfo::from(lastLoadError));
}

QList<qint64> LinuxInstallerImageService::versionKey(const QString &fileName)
{
    // Takes the first run of at least two digit groups joined by "." or "-".
    // "alpine-virt-3.20.1-aarch64.iso" gives (3, 20, 1), and "64" in "arm64" never starts a run
    // because no separator follows it.
    static const QRegularExpression versionPattern(QStringLiteral("([0-9]+(?:[.-][0-9]+)+)"));
    static const QRegularExpression separators(QStringLiteral("[.-]"));
    const QRegularExpressionMatch match = versionPattern.match(fileName);
    QList<qint64> key;
    // A name without such a run gets the empty key, which loses to any name that has one.
    if (!match.hasMatch())
        return key;
    for (const QString &piece : match.captured(1).split(separators, Qt::SkipEmptyParts)) {
        bool ok = false;
        const qint64 number = piece.toLongLong(&ok, 10);
        // A piece too large for qint64 fails to parse and is dropped from the key.
        if (ok)
            key.append(number);
    }
    return key;
}

std::optional<QUrl> LinuxInstallerImageService::resolveInstallerURL(LinuxDistribution distribution,
                                                                   const QUrl &directoryURL,
                                                                   const QString &html)
{
    const QRegularExpression pattern(pinnedRelease(distribution).isoFileNamePattern);
    // An invalid pinned pattern gives no result instead of an error, so resolveInstaller treats
    // the page as read without a match.
    if (!pattern.isValid())
        return std::nullopt;
    QSet<QString> candidates;
    QRegularExpressionMatchIterator matches = pattern.globalMatch(html);
    // Collects whole matches into a set, so a name linked several times on the page counts once.
    while (matches.hasNext())
        candidates.insert(matches.next().captured(0));
    if (candidates.isEmpty())
        return std::nullopt;
    // Sorted first so that, among equal keys, the same page always gives the same answer.
    QStringList names(candidates.begin(), candidates.end());
    names.sort();
    QString best = names.first();
    QList<qint64> bestKey = versionKey(best);
    for (const QString &name : names) {
        const QList<qint64> key = versionKey(name);
        // Only a strictly greater key replaces the current best, so on equal keys the
        // alphabetically first name wins. "x-1.2a" and "x-1.2b" both give (1, 2), and "x-1.2a" is
        // chosen.
        if (keyLess(bestKey, key)) {
            best = name;
            bestKey = key;
        }
    }
    return appendingComponent(directoryURL, best);
}

Task<QString> LinuxInstallerImageService::expectedChecksum(LinuxDistribution distribution, QString isoFileName,
                                                          QUrl directoryURL, HTMLLoader htmlLoader)
{
    const LinuxPinnedRelease release = pinnedRelease(distribution);
    // The checksum list is named by the pinned release for this ISO. It is read from the same
    // directory as the ISO, through the same loader as the pages.
    const QUrl listURL = appendingComponent(directoryURL, release.checksumFileName(isoFileName));
    QString text;
    std::exception_ptr loadError;
    try {
        text = co_await htmlLoader(listURL);
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        loadError = std::current_exception();
    }
    // A list that fails to load gives networkError. A list that loads but lacks the exact ISO file
    // name gives invalidConfiguration, and either way this happens before any download starts.
    if (loadError)
        throw HalvaneError::networkError(ErrorInfo::from(loadError));
    const QHash<QString, QString> checksums = parseChecksums(text);
    const auto found = checksums.constFind(isoFileName);
    if (found == checksums.constEnd())
        throw HalvaneError::invalidConfiguration(
            tr("The %1 project's checksum file does not list %2, so the download cannot be verified.")
                .arg(displayName(distribution), isoFileName));
    co_return *found;
}

QHash<QString, QString> LinuxInstallerImageService::parseChecksums(const QString &text)
{
    // Accepts "digest  name" or "digest *name" lines as written by sha256sum, and tagged "SHA256
    // (name) = digest" lines. A digest must be exactly 64 or 128 hex digits. In the first form the
    // name cannot contain white space.
    static const QRegularExpression digestFirst(
        QStringLiteral("^([0-9a-fA-F]{128}|[0-9a-fA-F]{64})\\s+\\*?(\\S+)\\s*$"));
    static const QRegularExpression tagged(QStringLiteral(
        "^SHA(?:256|512)\\s*\\((.+)\\)\\s*=\\s*([0-9a-fA-F]{128}|[0-9a-fA-F]{64})\\s*$"));
    // CRLF is listed first so that it splits as one break; every other Unicode line break also
    // splits, and empty lines are dropped.
    static const QRegularExpression lineBreaks(
        QStringLiteral("\\r\\n|[\\n\\x{000B}\\x{000C}\\r\\x{0085}\\x{2028}\\x{2029}]"));
    QHash<QString, QString> result;
    for (const QString &line : text.split(lineBreaks, Qt::SkipEmptyParts)) {
        QRegularExpressionMatch match = digestFirst.match(line);
        if (match.hasMatch()) {
            // Digests are lower-cased to match hexDigest's output. A name listed twice keeps the
            // digest of its last line.
            result.insert(match.captured(2), match.captured(1).toLower());
            continue;
        }
        match = tagged.match(line);
        if (match.hasMatch())
            result.insert(match.captured(1), match.captured(2).toLower());
    }
    return result;
}

QString LinuxInstallerImageService::releaseLabel(LinuxDistribution distribution, const QUrl &isoURL)
{
    const Labels labels = labelsFor(distribution);
    const QRegularExpression pattern(QString::fromLatin1(labels.pattern));
    const QRegularExpressionMatch match = pattern.match(lastPathComponent(isoURL));
    // The template is translated here, at use, because QT_TRANSLATE_NOOP only marked it. A name
    // the pattern does not match falls back to "<Name> ARM64 Installer".
    if (match.hasMatch() && match.lastCapturedIndex() >= 1)
        return QCoreApplication::translate("LinuxInstallerImageService", labels.templateText).arg(match.captured(1));
    return tr("%1 ARM64 Installer").arg(displayName(distribution));
}

Task<bool> LinuxInstallerImageService::digestMatches(QString filePath, QString expected)
{
    // The expected digest's length selects the algorithm: 128 characters means SHA-512, any other
    // length SHA-256. Comparison is against the lower-cased text.
    const QString wanted = expected.toLower();
    const QCryptographicHash::Algorithm algorithm =
        wanted.size() == 128 ? QCryptographicHash::Sha512 : QCryptographicHash::Sha256;
    // The future is made in its own statement: GCC 12 miscompiles a capturing lambda that
    // shares an expression with co_await.
    QFuture<QString> work = runInBackground([filePath, algorithm] { return hexDigest(filePath, algorithm); });
    const QString computed = co_await std::move(work);
    co_return computed == wanted;
}

QString LinuxInstallerImageService::hexDigest(const QString &filePath, QCryptographicHash::Algorithm algorithm)
{
    QFile file(filePath);
    // An open failure is reported as NotFound when the path does not exist, and as ReadFailed
    // otherwise, for example when permission is denied.
    if (!file.open(QIODevice::ReadOnly))
        throw FileError(QFile::exists(filePath) ? FileError::Kind::ReadFailed : FileError::Kind::NotFound,
                        filePath, file.errorString());
    QCryptographicHash hash(algorithm);
    // One uninitialised buffer is reused for every read. Only the bytes each read returns are
    // hashed, so a short final read adds no stale bytes.
    QByteArray chunk(hashChunkSize, Qt::Uninitialized);
    while (true) {
        const qint64 got = file.read(chunk.data(), chunk.size());
        if (got < 0)
            throw FileError(FileError::Kind::ReadFailed, filePath, file.errorString());
        if (got == 0)
            break;
        hash.addData(QByteArrayView(chunk.constData(), got));
    }
    // QByteArray::toHex produces lower-case hex, the same form parseChecksums stores.
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace halvane
