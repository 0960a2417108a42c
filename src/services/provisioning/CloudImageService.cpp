/*
 * Downloads a Linux cloud image into a per-distribution cache folder and checks it against the
 * published checksum list. downloadImage fetches that list first, then waits for sole hold on the
 * destination path through a process-wide lock table. It reuses a cached file whose digest
 * matches; otherwise it downloads and verifies, deleting the file after a download failure or a
 * mismatch. Cancellation passes through unchanged, while list and download failures become
 * vmCreationFailed errors naming the server. The loaders can be injected, and the service falls
 * back to HTTP and resuming downloads.
 */
#include "services/provisioning/CloudImageService.h"

#include "core/async/Completion.h"
#include "core/files/FileIO.h"
#include "models/HalvaneError.h"
#include "services/provisioning/HTTPTextLoader.h"
#include "services/provisioning/LinuxInstallerImageService.h"
#include "services/provisioning/StreamingFileDownloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>

#include <chrono>

namespace halvane {

namespace {

const Logger &cloudImageServiceLogger()
{
    static const Logger log(QStringLiteral("CloudImageService"));
    return log;
}

QString trCloudImageService(const char *text)
{
    return QCoreApplication::translate("CloudImageService", text);
}

// Error messages name the server by host; a URL without a host, such as a file URL, is shown
// whole.
QString hostOrWhole(const QUrl &url)
{
    const QString host = url.host();
    return host.isEmpty() ? url.toString() : host;
}

Task<void> downloadResuming(QUrl source, QString destination, CloudImageProgress progress)
{
    co_await StreamingFileDownloader::download(std::move(source), std::move(destination),
                                               StreamingFileDownloader::Configuration{}, 20,
                                               std::chrono::seconds(2), std::move(progress));
}

// One holder per destination at a time: two calls for the same image would otherwise write,
// verify and delete one file under each other. Used on one thread only.
class DestinationLocks
{
public:
    class Holder
    {
    public:
        Holder(DestinationLocks *locks, QString key) : m_locks(locks), m_key(std::move(key)) {}
        Holder(const Holder &) = delete;
        Holder &operator=(const Holder &) = delete;
        // Releasing in the destructor frees the key on every exit from downloadImage, including
        // throws, cancellation and destruction of the coroutine frame.
        ~Holder() { m_locks->release(m_key); }

    private:
        DestinationLocks *m_locks;
        QString m_key;
    };

    static DestinationLocks &shared()
    {
        static DestinationLocks locks;
        return locks;
    }

    // The completion to wait for before trying again, or nothing when the key is now ours.
    std::optional<Completion<bool>> tryAcquire(const QString &key)
    {
        // A held key hands back its completion. A free key gets a fresh, unresolved completion
        // that later waiters will await.
        const auto held = m_held.constFind(key);
        if (held != m_held.constEnd())
            return *held;
        m_held.insert(key, Completion<bool>());
        return std::nullopt;
    }

private:
    void release(const QString &key)
    {
        const auto held = m_held.find(key);
        if (held == m_held.end())
            return;
        // The completion is copied before the entry is erased, so it can still be resolved
        // afterwards; the woken waiters then call tryAcquire again.
        const Completion<bool> released = *held;
        m_held.erase(held);
        released.resolve(true);
    }

    QHash<QString, Completion<bool>> m_held;
};

Task<QString> downloadImage(LinuxCloudImage image, QString storagePath, std::optional<QUrl> mirrorRoot,
                            CloudImageProgress progress, CloudImageService::TextLoader textLoader,
                            CloudImageService::FileDownloader fileDownloader)
{
    QString list;
    std::exception_ptr listError;
    try {
        list = co_await textLoader(image.checksumURL);
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        listError = std::current_exception();
    }
    if (listError)
        throw HalvaneError::vmCreationFailed(trCloudImageService("Could not download the checksum list from %1: %2")
                                                 .arg(hostOrWhole(image.checksumURL),
                                                      ErrorInfo::from(listError).description));

    const QHash<QString, QString> checksums = LinuxInstallerImageService::parseChecksums(list);
    const auto found = checksums.constFind(image.fileName);
    // An image missing from the list fails before any folder or file is touched.
    if (found == checksums.constEnd())
        throw HalvaneError::vmCreationFailed(trCloudImageService("%1 is not listed in the published checksums.").arg(image.fileName));
    const QString expected = *found;

    const QString folder = CloudImageService::cacheFolder(storagePath, image.distribution);
    if (!QDir().mkpath(folder))
        throw FileError(FileError::Kind::WriteFailed, folder, trCloudImageService("The folder could not be created."));
    const QString destination = QDir(folder).filePath(image.fileName);

    // A cleaned absolute path lets two spellings of the same destination share one lock.
    const QString key = QDir::cleanPath(QDir(destination).absolutePath());
    // Several waiters wake on the same completion and only the first to retry gets the key, so the
    // others must loop and wait again.
    while (true) {
        std::optional<Completion<bool>> busy = DestinationLocks::shared().tryAcquire(key);
        if (!busy)
            break;
        co_await *busy;
    }
    // Constructed only after the key is won; from here the key is released whenever this coroutine
    // leaves.
    DestinationLocks::Holder holder(&DestinationLocks::shared(), key);

    if (QFileInfo::exists(destination)) {
        bool matches = false;
        try {
            matches = co_await LinuxInstallerImageService::digestMatches(destination, expected);
        } catch (const CancelledError &) {
            throw;
        } catch (...) {
            // A cached file whose digest cannot be checked counts as stale and is downloaded
            // again.
            matches = false;
        }
        if (matches) {
            cloudImageServiceLogger().info(QStringLiteral("Using the cached cloud image %1").arg(image.fileName));
            if (progress)
                progress(1.0);
            co_return destination;
        }
    }
    // The ".part" file stays: the downloader continues it.
    QFile::remove(destination);

    // The mirror is used only when the image accepts one and a mirror root was given; otherwise
    // the official root is used.
    const QUrl root = image.acceptsMirror && mirrorRoot ? *mirrorRoot : image.officialRoot;
    const QUrl source = image.downloadURL(root);
    std::exception_ptr downloadError;
    try {
        co_await fileDownloader(source, destination, progress);
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        downloadError = std::current_exception();
    }
    if (downloadError) {
        // A partly written destination must not be mistaken for a cached image on the next call.
        QFile::remove(destination);
        throw HalvaneError::vmCreationFailed(trCloudImageService("Could not download the Linux image from %1: %2")
                                                 .arg(hostOrWhole(source), ErrorInfo::from(downloadError).description));
    }

    // Here an error from the digest check propagates as it is, without the vmCreationFailed
    // wrapping.
    const bool matches = co_await LinuxInstallerImageService::digestMatches(destination, expected);
    if (!matches) {
        QFile::remove(destination);
        throw HalvaneError::vmCreationFailed(
            trCloudImageService("The image downloaded from %1 does not match the checksum published by %2. It has been deleted.")
                .arg(hostOrWhole(source), image.checksumURL.host()));
    }
    co_return destination;
}

} // namespace

CloudImageService::CloudImageService(TextLoader textLoader, FileDownloader fileDownloader)
    : m_textLoader(std::move(textLoader)), m_fileDownloader(std::move(fileDownloader))
{
    // Empty functions fall back to the defaults, so a default-constructed service downloads over
    // HTTP with resumption.
    if (!m_textLoader)
        m_textLoader = &HTTPTextLoader::load;
    if (!m_fileDownloader)
        m_fileDownloader = &downloadResuming;
}

Task<QString> CloudImageService::download(LinuxCloudImage image, QString storagePath,
                                          std::optional<QUrl> mirrorRoot, CloudImageProgress progress)
{
    // The coroutine gets copies, so it does not depend on this object staying alive.
    return downloadImage(std::move(image), std::move(storagePath), std::move(mirrorRoot), std::move(progress),
                         m_textLoader, m_fileDownloader);
}

QString CloudImageService::cacheFolder(const QString &storagePath, LinuxDistribution distribution)
{
    // Example: storage path "/data" gives "/data/.halvane-downloads/CloudImages/" followed by
    // rawValue(distribution).
    return QDir(QDir(QDir(storagePath).filePath(QStringLiteral(".halvane-downloads"))).filePath(
                    QStringLiteral("CloudImages")))
        .filePath(rawValue(distribution));
}

} // namespace halvane
