// The cloud image download against lighttpd on 127.0.0.1 serving the official and a mirror
// tree; the loaders stand the local server in for the public hosts, so the error texts still
// name the real host names.

#include "core/async/WhenAll.h"
#include "core/files/FileIO.h"
#include "core/logging/Logger.h"
#include "models/HalvaneError.h"
#include "services/provisioning/CloudImageService.h"
#include "services/provisioning/HTTPTextLoader.h"
#include "services/provisioning/StreamingFileDownloader.h"
#include "support/LighttpdServer.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>

using namespace halvane;

namespace {

using Fractions = QList<std::optional<double>>;

// Runs body and returns the HalvaneError it threw, or no value when it succeeds; other exceptions
// pass through.
template<typename Body>
std::optional<HalvaneError> halvaneError(Body body)
{
    try {
        body();
    } catch (const HalvaneError &error) {
        return error;
    }
    return std::nullopt;
}

// Running in the folder with a bare file name makes each output line name the file without a
// directory, as a published list does; an empty result means the tool failed or ran past 30 s.
QByteArray sha256sumLine(const QString &folder, const QString &name)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("/usr/bin/sha256sum"), {name});
    process.waitForFinished(30000);
    return process.readAllStandardOutput();
}

} // namespace

class TestCloudImageService : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    test::LighttpdServer m_server;
    // The public checksum-list URLs the service asked for, recorded before they are mapped to the
    // local server.
    QList<QUrl> m_listRequests;
    // The public image URLs the service asked to download.
    QList<QUrl> m_downloads;
    int m_activeDownloads = 0;
    // Peak of m_activeDownloads, used to show downloads of one image never overlap.
    int m_mostActiveDownloads = 0;
    int m_round = 0;
    // Reference to the catalogue entry; every test that needs Ubuntu uses this one.
    const LinuxCloudImage &m_ubuntu = LinuxCloudImage::ubuntu2404();
    const QByteArray m_content = QByteArray(256 * 1024, 'c');

    // Maps a URL path, which must start with "/", to the file served for it.
    QString www(const QString &path) const { return m_dir.filePath(QStringLiteral("www")) + path; }

    void put(const QString &path, const QByteArray &data)
    {
        // Creates the parent folders so any URL path can be served.
        QDir().mkpath(QFileInfo(www(path)).path());
        files::writeInPlace(www(path), data);
    }

    // The image at its official place (and below /mirror/), and the official checksum list
    // made by sha256sum over the official copy.
    void publish(const LinuxCloudImage &image, const QByteArray &content, const QByteArray &mirrorContent = {})
    {
        const QString folder = QStringLiteral("/") + image.releasePath + QStringLiteral("/");
        put(folder + image.fileName, content);
        // The mirror tree repeats the official layout below /mirror; a separate mirrorContent lets
        // the mirror serve a copy that does not match the list.
        put(QStringLiteral("/mirror") + folder + image.fileName, mirrorContent.isEmpty() ? content : mirrorContent);
        // The checksum is taken over the official copy only, so a differing mirror copy fails
        // verification.
        const QByteArray list = sha256sumLine(www(folder), image.fileName);
        QVERIFY(!list.isEmpty());
        // Stored at the path of the image's checksum URL, after a comment line the list parser
        // must skip.
        put(image.checksumURL.path(), "# published list\n" + list);
    }

    static Task<void> trackedDownload(QUrl source, QString destination, CloudImageProgress progress,
                                      int *active, int *most)
    {
        // Counting up here and down after the transfer, failed or not, keeps the peak correct; the
        // failure is caught first so the count drops before it is rethrown.
        ++*active;
        *most = std::max(*most, *active);
        std::exception_ptr failure;
        try {
            co_await StreamingFileDownloader::download(source, destination, StreamingFileDownloader::Configuration{},
                                                       20, std::chrono::milliseconds(0), progress);
        } catch (...) {
            failure = std::current_exception();
        }
        --*active;
        if (failure)
            std::rethrow_exception(failure);
    }

    CloudImageService service()
    {
        return CloudImageService(
            [this](QUrl url) {
                m_listRequests.append(url);
                return HTTPTextLoader::load(m_server.local(url));
            },
            [this](QUrl source, QString destination, CloudImageProgress progress) {
                // The public source is recorded before it is mapped to the local server.
                m_downloads.append(source);
                QUrl local = m_server.local(source);
                return trackedDownload(local, destination, progress, &m_activeDownloads, &m_mostActiveDownloads);
            });
    }

    QString freshStorage()
    {
        // Each round gets a new storage folder and empty request logs, so counts never include
        // earlier tests.
        const QString path = m_dir.filePath(QStringLiteral("storage%1").arg(++m_round));
        QDir().mkpath(path);
        m_listRequests.clear();
        m_downloads.clear();
        return path;
    }

    QString fetch(CloudImageService &service, const LinuxCloudImage &image, const QString &storage,
                  std::optional<QUrl> mirror = std::nullopt, Fractions *fractions = nullptr)
    {
        // Runs the download to completion; progress fractions are collected only when a list is
        // passed.
        return test::runTask(service.download(image, storage, mirror, [fractions](std::optional<double> fraction) {
            if (fractions)
                fractions->append(fraction);
        }));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QDir().mkpath(www(QStringLiteral("/")));
        // On failure the server's error text is printed.
        QVERIFY2(m_server.start(www(QString()), m_dir.path()), qPrintable(m_server.errorString()));
    }

    void cleanupTestCase() { m_server.stop(); }

    void downloadsThenReuses()
    {
        publish(m_ubuntu, m_content);
        CloudImageService images = service();
        const QString storage = freshStorage();
        const QString destination =
            storage + QStringLiteral("/.halvane-downloads/CloudImages/ubuntu/ubuntu-24.04-server-cloudimg-arm64.img");
        Fractions fractions;
        QCOMPARE(fetch(images, m_ubuntu, storage, std::nullopt, &fractions), destination);
        QCOMPARE(files::read(destination), m_content);
        QCOMPARE(m_downloads.size(), 1);
        QCOMPARE(m_downloads.first(), QUrl(QStringLiteral(
            "https://cloud-images.ubuntu.com/releases/noble/release/ubuntu-24.04-server-cloudimg-arm64.img")));
        QVERIFY(!fractions.isEmpty());
        // The last progress report is exactly 1.0 once the image is complete.
        QCOMPARE(fractions.last(), std::optional<double>(1.0));

        // Cached: the list is fetched again, nothing is transferred, one progress call of 1.
        m_downloads.clear();
        m_listRequests.clear();
        fractions.clear();
        LogCapture log;
        QCOMPARE(fetch(images, m_ubuntu, storage, std::nullopt, &fractions), destination);
        QCOMPARE(m_downloads.size(), 0);
        QCOMPARE(m_listRequests, QList<QUrl>{m_ubuntu.checksumURL});
        // A reused cached copy reports progress once, with 1.0.
        QCOMPARE(fractions, Fractions{1.0});
        QVERIFY(log.contains(QStringLiteral("Using the cached cloud image ubuntu-24.04-server-cloudimg-arm64.img"),
                             QStringLiteral("CloudImageService")));

        // A cached copy that no longer matches is downloaded again.
        files::writeInPlace(destination, "stale");
        // The overwritten copy no longer matches the list, so it is fetched again and replaced.
        QCOMPARE(fetch(images, m_ubuntu, storage), destination);
        QCOMPARE(m_downloads.size(), 1);
        QCOMPARE(files::read(destination), m_content);
    }

    void mirrorOnlyWhereAccepted()
    {
        const QUrl mirror = m_server.url(QStringLiteral("/mirror/"));
        publish(m_ubuntu, m_content);
        CloudImageService images = service();
        const QString storage = freshStorage();
        fetch(images, m_ubuntu, storage, mirror);
        // The mirror keeps the official release path below its own base URL, while the checksum
        // list below still comes from the official host.
        QCOMPARE(m_downloads, QList<QUrl>{m_server.url(QStringLiteral(
                                  "/mirror/releases/noble/release/ubuntu-24.04-server-cloudimg-arm64.img"))});
        QCOMPARE(m_listRequests, QList<QUrl>{m_ubuntu.checksumURL});

        const LinuxCloudImage &debian = LinuxCloudImage::debian13();
        publish(debian, "debian image");
        m_downloads.clear();
        fetch(images, debian, storage, mirror);
        // This image ignores the mirror and comes from its official URL.
        QCOMPARE(m_downloads, QList<QUrl>{debian.downloadURL()});
    }

    void mirrorCopyIsCheckedAgainstTheOfficialList()
    {
        publish(m_ubuntu, m_content, QByteArray("tampered mirror copy"));
        CloudImageService images = service();
        const QString storage = freshStorage();
        const auto error = halvaneError([&] { fetch(images, m_ubuntu, storage, m_server.url(QStringLiteral("/mirror/"))); });
        QVERIFY(error);
        QCOMPARE(error->kind(), HalvaneError::Kind::vmCreationFailed);
        // The download host is the mirror's, given as the local server's address, while the
        // checksum host is the official one.
        QCOMPARE(error->description(),
                 QStringLiteral("Failed to create VM: The image downloaded from 127.0.0.1 does not match the checksum "
                                "published by cloud-images.ubuntu.com. It has been deleted."));
        QVERIFY(!QFileInfo::exists(storage + QStringLiteral(
                    "/.halvane-downloads/CloudImages/ubuntu/ubuntu-24.04-server-cloudimg-arm64.img")));
    }

    void mismatchNamesBothHosts()
    {
        const LinuxCloudImage &fedora = LinuxCloudImage::fedora44();
        publish(fedora, "fedora image");
        // Changing the official copy after the list was made makes the download mismatch.
        put(QStringLiteral("/") + fedora.releasePath + QStringLiteral("/") + fedora.fileName, "changed");
        CloudImageService images = service();
        const QString storage = freshStorage();
        const auto error = halvaneError([&] { fetch(images, fedora, storage); });
        QVERIFY(error);
        QCOMPARE(error->description(),
                 QStringLiteral("Failed to create VM: The image downloaded from download.fedoraproject.org does not "
                                "match the checksum published by dl.fedoraproject.org. It has been deleted."));
        // The mismatching file is deleted and no file, hidden or partial, stays in the cache
        // folder.
        QVERIFY(QDir(CloudImageService::cacheFolder(storage, LinuxDistribution::fedora))
                    .entryList(QDir::Files | QDir::Hidden)
                    .isEmpty());
    }

    void checksumListProblems()
    {
        CloudImageService images = service();
        // An error page served with 200: the file is not listed.
        put(m_ubuntu.checksumURL.path(), "<html><body>Service unavailable</body></html>");
        auto error = halvaneError([&] { fetch(images, m_ubuntu, freshStorage()); });
        QVERIFY(error);
        QCOMPARE(error->description(), QStringLiteral("Failed to create VM: ubuntu-24.04-server-cloudimg-arm64.img is "
                                                      "not listed in the published checksums."));

        // A missing list: nothing on disk changes.
        QFile::remove(www(m_ubuntu.checksumURL.path()));
        const QString storage = freshStorage();
        error = halvaneError([&] { fetch(images, m_ubuntu, storage); });
        QVERIFY(error);
        QVERIFY(error->description().startsWith(
            QStringLiteral("Failed to create VM: Could not download the checksum list from cloud-images.ubuntu.com: ")));
        // The list is fetched before anything is written, so its failure creates no downloads
        // folder and transfers nothing.
        QVERIFY(!QFileInfo::exists(storage + QStringLiteral("/.halvane-downloads")));
        QCOMPARE(m_downloads.size(), 0);
    }

    void failedTransfer()
    {
        publish(m_ubuntu, m_content);
        // The list is still published but the image is gone, so only the transfer fails.
        QFile::remove(www(QStringLiteral("/") + m_ubuntu.releasePath + QStringLiteral("/") + m_ubuntu.fileName));
        CloudImageService images = service();
        const auto error = halvaneError([&] { fetch(images, m_ubuntu, freshStorage()); });
        QVERIFY(error);
        QVERIFY2(error->description().startsWith(QStringLiteral(
                     "Failed to create VM: Could not download the Linux image from cloud-images.ubuntu.com: ")),
                 qPrintable(error->description()));
    }

    void continuesAPartialFile()
    {
        publish(m_ubuntu, m_content);
        CloudImageService images = service();
        const QString storage = freshStorage();
        const QString destination = QDir(CloudImageService::cacheFolder(storage, LinuxDistribution::ubuntu))
                                        .filePath(m_ubuntu.fileName);
        QDir().mkpath(QFileInfo(destination).path());
        // The first 1000 bytes stand ready as a partial file; the download continues from it, and
        // the finished file replaces it.
        files::writeInPlace(StreamingFileDownloader::partialPath(destination), m_content.left(1000));
        QCOMPARE(fetch(images, m_ubuntu, storage), destination);
        QCOMPARE(files::read(destination), m_content);
        QVERIFY(!QFileInfo::exists(StreamingFileDownloader::partialPath(destination)));
    }

    void sameEntryDownloadsOneAtATime()
    {
        publish(m_ubuntu, QByteArray(2 * 1024 * 1024, 'z'));
        CloudImageService images = service();
        const QString storage = freshStorage();
        m_mostActiveDownloads = 0;
        // Both tasks exist before either is run; a peak of one active download and a single
        // recorded transfer show the second waited and reused the first one's file.
        Task<QString> first = images.download(m_ubuntu, storage, std::nullopt, {});
        Task<QString> second = images.download(m_ubuntu, storage, std::nullopt, {});
        const QString a = test::runTask(first);
        const QString b = test::runTask(second);
        QCOMPARE(a, b);
        QCOMPARE(m_mostActiveDownloads, 1);
        // The second call found the first one's verified file.
        QCOMPARE(m_downloads.size(), 1);
        QCOMPARE(files::read(a), QByteArray(2 * 1024 * 1024, 'z'));
    }
};

HALVANE_TEST_MAIN(TestCloudImageService)
#include "tst_cloudimageservice.moc"
