// The installer image service and its cache against lighttpd on 127.0.0.1, which serves fake
// release trees at the distributions' real paths, with checksum lists written by sha256sum,
// sha256sum --tag and sha512sum. The loaders rewrite the public host to the local server.

#include "core/files/FileIO.h"
#include "models/HalvaneError.h"
#include "services/provisioning/HTTPTextLoader.h"
#include "services/provisioning/LinuxInstallerImageService.h"
#include "services/provisioning/StreamingDownloadError.h"
#include "services/provisioning/StreamingFileDownloader.h"
#include "support/LighttpdServer.h"
#include "support/LoopbackPeers.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>

using namespace halvane;
using Service = LinuxInstallerImageService;

namespace {

using Statuses = QStringList;

// Release folders of each distribution, written under the served tree; the loaders rewrite only
// the host, so each request the service makes for its public page lands on the matching folder
// here.
const QString ubuntuPage = QStringLiteral("/ubuntu/releases/24.04/release/");
// Ubuntu's second page, at a different root from ubuntuPage; resolvesWithPageFallback shows the
// service turning to it when the first page names no matching ISO.
const QString ubuntuSecondPage = QStringLiteral("/releases/24.04/release/");
const QString debianPage = QStringLiteral("/debian-cd/current/arm64/iso-cd/");
const QString fedoraPage = QStringLiteral("/pub/fedora/linux/releases/44/Workstation/aarch64/iso/");
const QString fedoraArchivePage = QStringLiteral("/pub/archive/fedora/linux/releases/44/Workstation/aarch64/iso/");
const QString alpinePage = QStringLiteral("/alpine/v3.24/releases/aarch64/");

// Output of a checksum tool run in `folder` on `names`.
QByteArray checksumTool(const QString &tool, const QStringList &arguments, const QString &folder)
{
    // The tool runs in the release folder itself, so its output names bare file names, the form
    // the service looks them up by.
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("/usr/bin/") + tool, arguments);
    // A failed run or one still going after 30 seconds yields an empty list, which publish
    // rejects.
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return {};
    return process.readAllStandardOutput();
}

// Runs body and hands back the HalvaneError it throws, or nullopt when it returns; any other
// exception type passes on to the test runner, which is how the tests below tell an error's kind
// apart from an unexpected failure.
template<typename Body>
std::optional<HalvaneError> halvaneErrorLinuxInstallerImages(Body body)
{
    try {
        body();
    } catch (const HalvaneError &error) {
        return error;
    }
    return std::nullopt;
}

} // namespace

// Each test serves fake release trees from m_dir's www folder through lighttpd and runs the real
// service against them; the page loader and file downloader record what the service asked for, so
// a test can count page loads and downloads per fetch.
class TestLinuxInstallerImages : public QObject
{
    Q_OBJECT

private:
    // Holds the served www tree, the default base cache, the legacy folder and every storage
    // folder, all removed with the test.
    QTemporaryDir m_dir;
    test::LighttpdServer m_server;
    // URLs as the service asked for them, before the host is rewritten; fetch clears this log, so
    // after a fetch it holds only that call's loads.
    QList<QUrl> m_pageRequests;
    // Sources handed to the downloader; an empty list after a fetch shows a cached or older copy
    // was used.
    QList<QUrl> m_downloads;
    // Numbers the storage folders freshStorage makes: storage1, storage2 and so on.
    int m_round = 0;

    // Maps a URL path to its file under www: "/alpine/x.iso" becomes "<dir>/www/alpine/x.iso", and
    // an empty path gives the www folder itself, the server's root.
    QString www(const QString &path) const { return m_dir.filePath(QStringLiteral("www")) + path; }

    // Creates the parent folders first, then writes, replacing any file already there.
    void put(const QString &path, const QByteArray &data)
    {
        QDir().mkpath(QFileInfo(www(path)).path());
        files::writeInPlace(www(path), data);
    }

    // A release folder with the ISOs and a checksum list made by `tool` over all of them.
    void publish(const QString &page, const QMap<QString, QByteArray> &isos, const QString &listName,
                 const QString &tool, const QStringList &toolArguments = {})
    {
        // The folder is emptied first so files from an earlier publish do not linger; publishing
        // Ubuntu again with two ISOs replaces the one-ISO tree.
        QDir(www(page)).removeRecursively();
        QDir().mkpath(www(page));
        for (auto it = isos.begin(); it != isos.end(); ++it)
            put(page + it.key(), it.value());
        // Tool arguments such as --tag come before the names; QMap keeps the names sorted.
        const QByteArray list = checksumTool(tool, toolArguments + isos.keys(), www(page));
        // An empty list means the tool failed or produced nothing.
        QVERIFY(!list.isEmpty());
        put(page + listName, list);
    }

    // Logs the public URL, then loads the local one; the service sees only the text.
    Service::HTMLLoader pageLoader()
    {
        return [this](QUrl url) {
            m_pageRequests.append(url);
            return HTTPTextLoader::load(m_server.local(url));
        };
    }

    // Logs the public source, then streams the local copy to the destination the service chose.
    Service::FileDownloader fileDownloader()
    {
        return [this](QUrl source, QString destination) {
            m_downloads.append(source);
            return StreamingFileDownloader::download(m_server.local(source), destination,
                                                     StreamingFileDownloader::Configuration{}, 0,
                                                     std::chrono::seconds(2), {});
        };
    }

    // Without a base the default "<dir>/base" is used, which tests calling service() with no
    // arguments share; no legacy folder is set unless one is given.
    Service service(std::optional<QString> base = std::nullopt, std::optional<QString> legacy = std::nullopt)
    {
        return Service(base ? base : std::optional<QString>(m_dir.filePath(QStringLiteral("base"))), legacy,
                       pageLoader(), fileDownloader());
    }

    // A new folder per call, so a cache left by an earlier test or fetch cannot satisfy the next
    // one.
    QString freshStorage()
    {
        const QString path = m_dir.filePath(QStringLiteral("storage%1").arg(++m_round));
        QDir().mkpath(path);
        return path;
    }

    // Both logs are cleared first so a test's counts describe this fetch alone; only each status
    // title is kept, the second string is dropped.
    LinuxInstallerDownload fetch(Service &service, LinuxDistribution distribution, std::optional<QString> storage,
                                 Statuses *statuses)
    {
        m_pageRequests.clear();
        m_downloads.clear();
        return test::runTask(service.downloadLatestInstaller(distribution, storage,
                                                             [statuses](const QString &title, const QString &) {
                                                                 statuses->append(title);
                                                             }));
    }

    // Ubuntu's list in sha256sum's plain "digest  name" form, named SHA256SUMS.
    void publishUbuntu(const QMap<QString, QByteArray> &isos)
    {
        publish(ubuntuPage, isos, QStringLiteral("SHA256SUMS"), QStringLiteral("sha256sum"));
    }

private Q_SLOTS:
    // The www folder must exist before the server starts, since it is the document root.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QDir().mkpath(www(QStringLiteral("/")));
        QVERIFY2(m_server.start(www(QString()), m_dir.path()), qPrintable(m_server.errorString()));
    }

    void cleanupTestCase() { m_server.stop(); }

    // The distribution is stored as an int, so the column needs no registered type for
    // LinuxDistribution; it is cast back in the test.
    void newestOnAPage_data()
    {
        QTest::addColumn<int>("distribution");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("expected");
        // Page text need not be HTML: names are found in plain text too. An empty expected name
        // means no URL. Versions compare part by part as numbers: 24.04.10 beats 24.04.9 because
        // 10 > 9, where text order would rank "9" above "10".
        const struct
        {
            const char *row;
            LinuxDistribution distribution;
            const char *page;
            const char *expected;
        } cases[] = {
            {"24.04.10 beats 24.04.9", LinuxDistribution::ubuntu,
             R"(<a href="ubuntu-24.04.9-live-server-arm64.iso">x</a><a href="ubuntu-24.04.10-live-server-arm64.iso">)",
             "ubuntu-24.04.10-live-server-arm64.iso"},
            {"24.04.3 beats 24.04.2, repeated links", LinuxDistribution::ubuntu,
             R"(ubuntu-24.04.3-live-server-arm64.iso ubuntu-24.04.2-live-server-arm64.iso
                ubuntu-24.04.3-live-server-arm64.iso.zsync ubuntu-24.04.3-live-server-arm64.iso.torrent)",
             "ubuntu-24.04.3-live-server-arm64.iso"},
            {"other architectures ignored", LinuxDistribution::ubuntu,
             "ubuntu-24.04.9-live-server-amd64.iso ubuntu-24.04.1-live-server-arm64.iso",
             "ubuntu-24.04.1-live-server-arm64.iso"},
            {"debian 13.10.0 beats 13.9.1", LinuxDistribution::debian,
             "debian-13.9.1-arm64-netinst.iso debian-13.10.0-arm64-netinst.iso", "debian-13.10.0-arm64-netinst.iso"},
            {"fedora compose", LinuxDistribution::fedora,
             "Fedora-Workstation-Live-44-1.7.aarch64.iso Fedora-Workstation-Live-44-1.10.aarch64.iso",
             "Fedora-Workstation-Live-44-1.10.aarch64.iso"},
            {"alpine", LinuxDistribution::alpine, "alpine-virt-3.24.2-aarch64.iso alpine-virt-3.24.11-aarch64.iso",
             "alpine-virt-3.24.11-aarch64.iso"},
            {"no match", LinuxDistribution::ubuntu, "ubuntu-22.04.4-live-server-arm64.iso", ""},
            {"empty page", LinuxDistribution::debian, "", ""},
        };
        // The row name doubles as the case's description.
        for (const auto &c : cases)
            QTest::newRow(c.row) << int(c.distribution) << QString::fromUtf8(c.page) << QString::fromUtf8(c.expected);
    }

    void newestOnAPage()
    {
        QFETCH(int, distribution);
        QFETCH(QString, page);
        QFETCH(QString, expected);
        // The trailing slash keeps "dir" as a folder when the file name is appended.
        const QUrl directory(QStringLiteral("https://example.org/dir/"));
        const std::optional<QUrl> url =
            Service::resolveInstallerURL(LinuxDistribution(distribution), directory, page);
        if (expected.isEmpty()) {
            QVERIFY(!url);
        } else {
            QVERIFY(url);
            QCOMPARE(url->toString(), QStringLiteral("https://example.org/dir/") + expected);
        }
    }

    // The key is the release's own numbers only: digits joined to letters, as in arm64 and
    // aarch64, are left out, so the Fedora name gives 44, 1, 7 and not 44, 1, 7, 64.
    void versionKeys()
    {
        QCOMPARE(Service::versionKey(QStringLiteral("ubuntu-24.04.3-live-server-arm64.iso")),
                 (QList<qint64>{24, 4, 3}));
        QCOMPARE(Service::versionKey(QStringLiteral("Fedora-Workstation-Live-44-1.7.aarch64.iso")),
                 (QList<qint64>{44, 1, 7}));
        QCOMPARE(Service::versionKey(QStringLiteral("debian-13.10.0-arm64-netinst.iso")),
                 (QList<qint64>{13, 10, 0}));
        // A name with no version gives an empty key.
        QCOMPARE(Service::versionKey(QStringLiteral("plain.iso")), QList<qint64>{});
        // A number too large for qint64 is dropped rather than wrapped, leaving only the 1 after
        // it.
        QCOMPARE(Service::versionKey(QStringLiteral("v99999999999999999999999.1")), (QList<qint64>{1}));
    }

    void checksumLists_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("digest"); // empty: not listed
        // 64 and 128 hex digits, the lengths of SHA-256 and SHA-512 digests; an empty expected
        // digest means the name must not be listed.
        const QString d64 = QStringLiteral("0123456789abcdef").repeated(4);
        const QString d128 = QStringLiteral("fedcba9876543210").repeated(8);
        QTest::newRow("digest first") << d64 + QStringLiteral("  a.iso\n") << "a.iso" << d64;
        QTest::newRow("star marker") << d64 + QStringLiteral(" *a.iso\n") << "a.iso" << d64;
        // The star is sha256sum's binary-mode marker, stripped from the name, so "*a.iso" itself
        // is never listed.
        QTest::newRow("star not part of the name") << d64 + QStringLiteral(" *a.iso\n") << "*a.iso" << QString();
        QTest::newRow("tagged, upper case")
            << QStringLiteral("SHA256 (Fedora-Workstation-Live-44-1.7.aarch64.iso) = ") + d64.toUpper()
            << "Fedora-Workstation-Live-44-1.7.aarch64.iso" << d64;
        // The tagged form is read with or without spaces around the equals sign, and its
        // upper-case digest is stored in lower case.
        QTest::newRow("tagged SHA512") << QStringLiteral("SHA512 (b.iso)=") + d128 << "b.iso" << d128;
        QTest::newRow("sha512 digest first") << d128 + QStringLiteral("  b.iso") << "b.iso" << d128;
        // A digest one digit short or long of either length is rejected in both forms, so the line
        // lists nothing.
        QTest::newRow("63 digits") << d64.left(63) + QStringLiteral("  a.iso") << "a.iso" << QString();
        QTest::newRow("65 digits") << d64 + QStringLiteral("0  a.iso") << "a.iso" << QString();
        QTest::newRow("tagged 65 digits") << QStringLiteral("SHA256 (a.iso) = ") + d64 + QStringLiteral("0") << "a.iso"
                                          << QString();
        // Comment and signature header lines are skipped, and the carriage return is not kept in
        // the name.
        QTest::newRow("CRLF and comments")
            << QStringLiteral("# Fedora checksums\r\n-----BEGIN PGP SIGNED MESSAGE-----\r\n") + d64
                   + QStringLiteral("  a.iso\r\n# size 12\r\n")
            << "a.iso" << d64;
        // Two lines for the same name: the later digest replaces the earlier one, even of a
        // different length.
        QTest::newRow("later line wins")
            << d128 + QStringLiteral("  a.iso\n") + d64 + QStringLiteral("  a.iso\n") << "a.iso" << d64;
        // U+2028 and U+0085 count as line breaks, so "junk" does not join the digest's line and
        // the final separator does not join the name.
        QTest::newRow("unicode line separator")
            << QStringLiteral("junk") + QChar(0x2028) + d64 + QStringLiteral("  a.iso") + QChar(0x0085) << "a.iso" << d64;
        // Names match exactly, case included.
        QTest::newRow("case-sensitive name") << d64 + QStringLiteral("  A.iso") << "a.iso" << QString();
        QTest::newRow("html error page") << QStringLiteral("<html><body>404</body></html>") << "a.iso" << QString();
    }

    // An unlisted name reads back as an empty string, matching the rows that expect none.
    void checksumLists()
    {
        QFETCH(QString, text);
        QFETCH(QString, name);
        QFETCH(QString, digest);
        const QHash<QString, QString> parsed = Service::parseChecksums(text);
        QCOMPARE(parsed.value(name), digest);
    }

    // Without a version in the name the label falls back to the distribution alone, as the last
    // row shows.
    void releaseLabels_data()
    {
        QTest::addColumn<int>("distribution");
        QTest::addColumn<QString>("iso");
        QTest::addColumn<QString>("label");
        QTest::newRow("ubuntu") << int(LinuxDistribution::ubuntu) << "ubuntu-24.04.3-live-server-arm64.iso"
                                << "Ubuntu 24.04.3 ARM64 Installer";
        QTest::newRow("debian") << int(LinuxDistribution::debian) << "debian-13.2.0-arm64-netinst.iso"
                                << "Debian 13.2.0 ARM64 Installer";
        QTest::newRow("fedora") << int(LinuxDistribution::fedora) << "Fedora-Workstation-Live-44-1.7.aarch64.iso"
                                << "Fedora 44-1.7 ARM64 Installer";
        QTest::newRow("alpine") << int(LinuxDistribution::alpine) << "alpine-virt-3.24.1-aarch64.iso"
                                << "Alpine 3.24.1 ARM64 Live Image";
        QTest::newRow("fallback") << int(LinuxDistribution::debian) << "netinst.iso" << "Debian ARM64 Installer";
    }

    void releaseLabels()
    {
        QFETCH(int, distribution);
        QFETCH(QString, iso);
        QFETCH(QString, label);
        QCOMPARE(Service::releaseLabel(LinuxDistribution(distribution),
                                       QUrl(QStringLiteral("https://example.org/a/") + iso)),
                 label);
    }

    // The digest's length picks the algorithm and case is ignored; a digest of any other length,
    // such as "e3b0", is a plain mismatch, not an error.
    void digests()
    {
        const QString empty = m_dir.filePath(QStringLiteral("empty.bin"));
        files::writeInPlace(empty, QByteArray());
        // Digests of empty input, from sha256sum and sha512sum.
        QVERIFY(test::runTask(Service::digestMatches(
            empty, QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"))));
        QVERIFY(test::runTask(Service::digestMatches(
            empty, QStringLiteral("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"))));
        QVERIFY(test::runTask(Service::digestMatches(
            empty, QStringLiteral("cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                                  "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"))));
        // Four digits fit neither length, so the result is false rather than a thrown error.
        QVERIFY(!test::runTask(Service::digestMatches(empty, QStringLiteral("e3b0"))));
        // The 128-digit length picks SHA-512: the SHA-256 digest written twice does not match.
        QVERIFY(!test::runTask(Service::digestMatches(
            empty, QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855").repeated(2))));
        // A missing file throws FileError whatever the digest, here one of no valid length.
        QVERIFY_THROWS_EXCEPTION(FileError, test::runTask(Service::digestMatches(
                                                m_dir.filePath(QStringLiteral("missing.bin")), QStringLiteral("00"))));
    }

    // A 404 must raise StreamingDownloadError with its status rather than hand the error page back
    // as text.
    void defaultLoaderRefusesErrorPages()
    {
        try {
            test::runTask(HTTPTextLoader::load(m_server.url(QStringLiteral("/nothing/here.txt"))));
            QFAIL("a 404 page loaded");
        } catch (const StreamingDownloadError &error) {
            QCOMPARE(error.status(), 404);
        }
        // 0xE9 alone is not valid UTF-8, so the loader, decoding as UTF-8, puts U+FFFD in its
        // place.
        put(QStringLiteral("/text/latin.txt"), QByteArray("caf\xe9 ok"));
        QCOMPARE(test::runTask(HTTPTextLoader::load(m_server.url(QStringLiteral("/text/latin.txt")))),
                 QStringLiteral(u"caf\uFFFD ok"));
    }

    // The primary folder holds only a README, so its page names no ISO and the service moves on;
    // both folders are removed at the end so later tests start without them.
    void resolvesWithPageFallback()
    {
        // The primary page lists no ubuntu ISO; the second has two point releases.
        put(ubuntuPage + QStringLiteral("README"), "nothing yet");
        put(ubuntuSecondPage + QStringLiteral("ubuntu-24.04.9-live-server-arm64.iso"), "9");
        put(ubuntuSecondPage + QStringLiteral("ubuntu-24.04.10-live-server-arm64.iso"), "10");
        const Service::ResolvedInstaller resolved =
            test::runTask(Service::resolveInstaller(LinuxDistribution::ubuntu, pageLoader()));
        QCOMPARE(resolved.directoryURL.path(), ubuntuSecondPage);
        QCOMPARE(resolved.downloadURL.path(), ubuntuSecondPage + QStringLiteral("ubuntu-24.04.10-live-server-arm64.iso"));
        // The download URL is built on the page where the ISO was found, so it keeps that page's
        // host.
        QCOMPARE(resolved.downloadURL.host(), resolved.directoryURL.host());
        QDir(www(ubuntuPage)).removeRecursively();
        QDir(www(ubuntuSecondPage)).removeRecursively();
    }

    // A page that loads but names no ISO is a configuration error; pages that cannot load are a
    // network error.
    void resolveErrorVersusNetworkError()
    {
        // Fedora: the primary page loads without a match, the archive page is missing.
        put(fedoraPage + QStringLiteral("README"), "moved");
        const auto resolveError = halvaneErrorLinuxInstallerImages([&] {
            test::runTask(Service::resolveInstaller(LinuxDistribution::fedora, pageLoader()));
        });
        QVERIFY(resolveError);
        QCOMPARE(resolveError->kind(), HalvaneError::Kind::invalidConfiguration);
        QCOMPARE(resolveError->description(),
                 QStringLiteral("Invalid configuration: Could not resolve an available ARM64 installer from the "
                                "official Fedora page."));
        // Removed so later Fedora tests publish into an empty folder.
        QDir(www(fedoraPage)).removeRecursively();

        // Debian: both pages missing: the second page's load error.
        m_pageRequests.clear();
        // Both Debian pages are missing: the error carries the last load's failure, a 404 from the
        // second page.
        const auto networkError = halvaneErrorLinuxInstallerImages([&] {
            test::runTask(Service::resolveInstaller(LinuxDistribution::debian, pageLoader()));
        });
        QVERIFY(networkError);
        QCOMPARE(networkError->kind(), HalvaneError::Kind::networkError);
        QCOMPARE(networkError->underlying().domain, StreamingDownloadError::Domain);
        QCOMPARE(networkError->underlying().code, 404);
        QCOMPARE(m_pageRequests.size(), 2);
        QCOMPARE(m_pageRequests.last().path(), QStringLiteral("/cdimage/archive/latest-oldstable/arm64/iso-cd/"));
    }

    // The cached copy lives under "<storage>/.halvane-downloads/Installers/ubuntu/"; each step
    // below changes one thing and reads the status titles to see which path the service took.
    void downloadsVerifiesAndReuses()
    {
        const QString iso = QStringLiteral("ubuntu-24.04.9-live-server-arm64.iso");
        // 300 KiB of one byte, enough for a real streamed transfer.
        publishUbuntu({{iso, QByteArray(300 * 1024, 'u')}});
        Service installer = service();
        const QString storage = freshStorage();
        const QString cached = storage + QStringLiteral("/.halvane-downloads/Installers/ubuntu/") + iso;

        Statuses statuses;
        LinuxInstallerDownload result = fetch(installer, LinuxDistribution::ubuntu, storage, &statuses);
        QCOMPARE(statuses, (Statuses{"Resolving Ubuntu ARM64 Installer", "Downloading Ubuntu ARM64 Installer",
                                     "Verifying Ubuntu Installer", "Ubuntu Installer Downloaded"}));
        QCOMPARE(result.localFilePath, cached);
        QCOMPARE(result.releaseLabel, QStringLiteral("Ubuntu 24.04.9 ARM64 Installer"));
        QCOMPARE(result.distribution, LinuxDistribution::ubuntu);
        QCOMPARE(result.sourcePageURL.path(), ubuntuPage);
        QCOMPARE(result.downloadURL.path(), ubuntuPage + iso);
        QCOMPARE(files::read(cached), QByteArray(300 * 1024, 'u'));
        QCOMPARE(m_downloads.size(), 1);

        // Cached: pages and the list are still read, nothing is downloaded.
        statuses.clear();
        // The second fetch finds the cached file and verifies it against the list, so "Ready"
        // replaces "Downloading" and "Downloaded".
        result = fetch(installer, LinuxDistribution::ubuntu, storage, &statuses);
        QCOMPARE(statuses, (Statuses{"Resolving Ubuntu ARM64 Installer", "Verifying Ubuntu Installer",
                                     "Ubuntu Installer Ready"}));
        QCOMPARE(result.localFilePath, cached);
        QCOMPARE(m_downloads.size(), 0);
        // Two loads: the release page, then its checksum list, which is needed to check the cached
        // copy.
        QCOMPARE(m_pageRequests.size(), 2);
        QCOMPARE(m_pageRequests.last().path(), ubuntuPage + QStringLiteral("SHA256SUMS"));

        // A corrupt cached copy is deleted and downloaded again.
        files::writeInPlace(cached, "damaged");
        // The damaged copy fails verification, so a download follows and is verified again, five
        // titles in all.
        statuses.clear();
        result = fetch(installer, LinuxDistribution::ubuntu, storage, &statuses);
        QCOMPARE(statuses, (Statuses{"Resolving Ubuntu ARM64 Installer", "Verifying Ubuntu Installer",
                                     "Downloading Ubuntu ARM64 Installer", "Verifying Ubuntu Installer",
                                     "Ubuntu Installer Downloaded"}));
        QCOMPARE(files::read(cached), QByteArray(300 * 1024, 'u'));

        // A newer point release is downloaded under its own name; the older file stays.
        const QString newer = QStringLiteral("ubuntu-24.04.10-live-server-arm64.iso");
        // The new list covers both ISOs; 24.04.10 wins on its version and gets its own file beside
        // the old one.
        publishUbuntu({{iso, QByteArray(300 * 1024, 'u')}, {newer, QByteArray(200 * 1024, 'n')}});
        statuses.clear();
        result = fetch(installer, LinuxDistribution::ubuntu, storage, &statuses);
        QCOMPARE(result.localFilePath, storage + QStringLiteral("/.halvane-downloads/Installers/ubuntu/") + newer);
        QCOMPARE(result.releaseLabel, QStringLiteral("Ubuntu 24.04.10 ARM64 Installer"));
        QVERIFY(QFile::exists(cached));

        // Offline: fails while resolving, even with a cached copy.
        Service offline(m_dir.filePath(QStringLiteral("base")), std::nullopt,
                        [port = test::freeLoopbackPort()](QUrl url) {
                            // Every page load goes to a free loopback port nothing listens on, so
                            // resolving fails before any cached file is consulted.
                            url.setScheme(QStringLiteral("http"));
                            url.setHost(QStringLiteral("127.0.0.1"));
                            url.setPort(port);
                            return HTTPTextLoader::load(url);
                        },
                        fileDownloader());
        // The cache from the steps above is still there, yet the fetch fails with the transport
        // error domain.
        const auto error = halvaneErrorLinuxInstallerImages([&] { fetch(offline, LinuxDistribution::ubuntu, storage, &statuses); });
        QVERIFY(error);
        QCOMPARE(error->kind(), HalvaneError::Kind::networkError);
        QCOMPARE(error->underlying().domain, StreamingFileDownloader::transportErrorDomain);
    }

    // A legacy folder, laid out as "<legacy>/<distribution>/<iso>", is searched for a copy that
    // matches the list; a match is used in place, with no download and no "Verifying" title.
    void reusesTheOlderCache()
    {
        const QString iso = QStringLiteral("debian-13.2.0-arm64-netinst.iso");
        // Debian publishes SHA-512 digests in a list named SHA256SUMS here: the digest's length
        // picks the algorithm.
        publish(debianPage, {{iso, QByteArray(100 * 1024, 'd')}}, QStringLiteral("SHA256SUMS"),
                QStringLiteral("sha512sum"));
        const QString legacy = m_dir.filePath(QStringLiteral("legacy"));
        QDir().mkpath(legacy + QStringLiteral("/debian"));
        files::writeInPlace(legacy + QStringLiteral("/debian/") + iso, QByteArray(100 * 1024, 'd'));
        // A base of its own, so the shared default base cannot supply the ISO.
        Service installer = service(m_dir.filePath(QStringLiteral("base2")), legacy);
        const QString storage = freshStorage();

        Statuses statuses;
        LinuxInstallerDownload result = fetch(installer, LinuxDistribution::debian, storage, &statuses);
        QCOMPARE(statuses, (Statuses{"Resolving Debian ARM64 Installer", "Debian Installer Ready"}));
        QCOMPARE(result.localFilePath, legacy + QStringLiteral("/debian/") + iso);
        // Using the legacy copy creates no cache folder in storage at all.
        QVERIFY(!QFileInfo::exists(storage + QStringLiteral("/.halvane-downloads")));
        QCOMPARE(m_downloads.size(), 0);

        // An older copy that does not match is left alone; a fresh copy is downloaded.
        files::writeInPlace(legacy + QStringLiteral("/debian/") + iso, "old and wrong");
        // The mismatching legacy copy is neither used nor deleted; a fresh copy goes to storage's
        // cache instead.
        statuses.clear();
        result = fetch(installer, LinuxDistribution::debian, storage, &statuses);
        QCOMPARE(statuses, (Statuses{"Resolving Debian ARM64 Installer", "Downloading Debian ARM64 Installer",
                                     "Verifying Debian Installer", "Debian Installer Downloaded"}));
        QCOMPARE(result.localFilePath, storage + QStringLiteral("/.halvane-downloads/Installers/debian/") + iso);
        QCOMPARE(files::read(legacy + QStringLiteral("/debian/") + iso), QByteArray("old and wrong"));

        // Without a storage path the base folder is the cache and the legacy folder is older.
        files::writeInPlace(legacy + QStringLiteral("/debian/") + iso, QByteArray(100 * 1024, 'd'));
        statuses.clear();
        result = fetch(installer, LinuxDistribution::debian, std::nullopt, &statuses);
        QCOMPARE(result.localFilePath, legacy + QStringLiteral("/debian/") + iso);
    }

    // When the base folder is the same folder as storage's primary cache, it is searched once, as
    // the primary.
    void olderRootSameAsPrimaryIsSkipped()
    {
        const QString iso = QStringLiteral("alpine-virt-3.24.1-aarch64.iso");
        publish(alpinePage, {{iso, QByteArray(64 * 1024, 'a')}}, iso + QStringLiteral(".sha256"),
                QStringLiteral("sha256sum"));
        const QString storage = freshStorage();
        // The copy is placed in the primary cache before the service is made.
        const QString primary = storage + QStringLiteral("/.halvane-downloads/Installers");
        QDir().mkpath(primary + QStringLiteral("/alpine"));
        files::writeInPlace(primary + QStringLiteral("/alpine/") + iso, QByteArray(64 * 1024, 'a'));
        // The same folder spelt differently.
        Service installer = service(storage + QStringLiteral("/.halvane-downloads/./Installers/"));
        Statuses statuses;
        // The titles show verification of the primary copy and "Ready", and the path comes back in
        // the primary's spelling, not the base's "./" form.
        const LinuxInstallerDownload result = fetch(installer, LinuxDistribution::alpine, storage, &statuses);
        QCOMPARE(statuses, (Statuses{"Resolving Alpine ARM64 Installer", "Verifying Alpine Installer",
                                     "Alpine Installer Ready"}));
        QCOMPARE(result.localFilePath, primary + QStringLiteral("/alpine/") + iso);
    }

    // The list is made from the 'f' bytes, then the served ISO is replaced, so the downloaded file
    // cannot match.
    void mismatchedDownloadIsDeleted()
    {
        // Fedora's list in the tagged form; the ISO on the server is changed afterwards.
        const QString iso = QStringLiteral("Fedora-Workstation-Live-44-1.7.aarch64.iso");
        publish(fedoraPage, {{iso, QByteArray(50 * 1024, 'f')}},
                QStringLiteral("Fedora-Workstation-44-1.7-aarch64-CHECKSUM"), QStringLiteral("sha256sum"),
                {QStringLiteral("--tag")});
        // Same size, different bytes, so only the digest tells them apart.
        put(fedoraPage + iso, QByteArray(50 * 1024, 'X'));
        Service installer = service();
        const QString storage = freshStorage();
        Statuses statuses;
        const auto error = halvaneErrorLinuxInstallerImages([&] { fetch(installer, LinuxDistribution::fedora, storage, &statuses); });
        QVERIFY(error);
        QCOMPARE(error->kind(), HalvaneError::Kind::vmCreationFailed);
        QCOMPARE(error->description(),
                 QStringLiteral("Failed to create VM: The downloaded image %1 did not match the SHA256 checksum "
                                "published by the Fedora project. The file was deleted; please try again.")
                     .arg(iso));
        // The failed download is deleted, leaving no file, hidden ones included, in the
        // distribution's cache folder.
        QVERIFY(QDir(storage + QStringLiteral("/.halvane-downloads/Installers/fedora"))
                    .entryList(QDir::Files | QDir::Hidden).isEmpty());
        // Removed so the Fedora folder does not carry over.
        QDir(www(fedoraPage)).removeRecursively();
    }

    // The list names only other.iso, so the service stops with a configuration error before
    // downloading the Ubuntu ISO.
    void unlistedAndUnreachableChecksums()
    {
        const QString iso = QStringLiteral("ubuntu-24.04.9-live-server-arm64.iso");
        publishUbuntu({{QStringLiteral("other.iso"), "o"}});
        put(ubuntuPage + iso, "u");
        Service installer = service();
        Statuses statuses;
        auto error = halvaneErrorLinuxInstallerImages([&] { fetch(installer, LinuxDistribution::ubuntu, freshStorage(), &statuses); });
        QVERIFY(error);
        QCOMPARE(error->description(),
                 QStringLiteral("Invalid configuration: The Ubuntu project's checksum file does not list %1, so the "
                                "download cannot be verified.")
                     .arg(iso));

        // With the list gone, loading it fails with a 404, reported as a network error.
        QFile::remove(www(ubuntuPage + QStringLiteral("SHA256SUMS")));
        error = halvaneErrorLinuxInstallerImages([&] { fetch(installer, LinuxDistribution::ubuntu, freshStorage(), &statuses); });
        QVERIFY(error);
        QCOMPARE(error->kind(), HalvaneError::Kind::networkError);
        QCOMPARE(error->underlying().code, 404);
        // The list is loaded before any download, so neither fetch downloaded anything.
        QCOMPARE(m_downloads.size(), 0);
    }

    // The downloader asks for a path with ".gone" appended, which the server answers with 404.
    void failedDownloadIsANetworkError()
    {
        const QString iso = QStringLiteral("ubuntu-24.04.9-live-server-arm64.iso");
        publishUbuntu({{iso, "u"}});
        Service installer(m_dir.filePath(QStringLiteral("base")), std::nullopt, pageLoader(),
                          [this](QUrl source, QString destination) {
                              source.setPath(source.path() + QStringLiteral(".gone"));
                              return StreamingFileDownloader::download(m_server.local(source), destination,
                                                                       StreamingFileDownloader::Configuration{}, 0,
                                                                       std::chrono::seconds(2), {});
                          });
        const QString storage = freshStorage();
        Statuses statuses;
        const auto error = halvaneErrorLinuxInstallerImages([&] { fetch(installer, LinuxDistribution::ubuntu, storage, &statuses); });
        QVERIFY(error);
        QCOMPARE(error->kind(), HalvaneError::Kind::networkError);
        QCOMPARE(error->underlying().code, 404);
        // The failed transfer leaves no file, hidden ones included, in the Ubuntu cache folder.
        QVERIFY(QDir(storage + QStringLiteral("/.halvane-downloads/Installers/ubuntu"))
                    .entryList(QDir::Files | QDir::Hidden).isEmpty());
    }
};

HALVANE_TEST_MAIN(TestLinuxInstallerImages)
#include "tst_linuxinstallerimages.moc"
