/*
 * Checks how UpdateService reads its own version and feed address from an info dictionary,
 * compares versions, picks release notes, filters download links and turns manifests into an
 * UpdateCheckResult. Most checks inject a ManifestLoader that decodes fixed JSON, so no network is
 * involved and the loader can record which URLs it was asked for. feedOverHTTPS instead drives the
 * service's own loading against UpdateFeedServer. That server uses a one-day certificate made with
 * openssl and added to the process-wide default SSL configuration.
 */
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "services/app/UpdateService.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

namespace {

// Build number "7" is fixed. The feed key is left out only for a null QString, such as the
// "missing" row's QString(). An empty but non-null string would still be stored.
JsonObject updateServiceInfo(const QString &version, const QString &feed = QStringLiteral("https://updates.halvane.app/feed.json"))
{
    JsonObject info{{"CFBundleShortVersionString", version}, {"CFBundleVersion", "7"}};
    if (!feed.isNull())
        info[QStringLiteral("HalvaneUpdateFeedURL")] = JsonValue(feed);
    return info;
}

// Decodes again on every call, so each check sees the same JSON, and a decoding failure comes from
// UpdateManifest::fromJson.
Task<UpdateManifest> updateServiceDecoded(QByteArray json)
{
    co_return UpdateManifest::fromJson(json);
}

// A loader that answers with the manifest decoded from `json`.
UpdateService::ManifestLoader updateServiceLoader(QByteArray json, QList<QUrl> *asked = nullptr)
{
    // `json` is captured by value, so the loader outlives the caller's array. Every requested URL
    // is recorded when `asked` is given.
    return [json, asked](QUrl url) {
        if (asked)
            asked->append(url);
        return updateServiceDecoded(json);
    };
}

// Builds a fresh service for each check, so no state carries over between calls.
UpdateCheckResult updateServiceCheck(const JsonObject &info, const QByteArray &manifest)
{
    UpdateService service(info, updateServiceLoader(manifest));
    return test::runTask(service.checkForUpdates());
}

// An HTTPS server on loopback that answers every request with one canned response, using a
// certificate made for this run and trusted by this process only.
class UpdateFeedServer
{
public:
    bool start(const QString &folder)
    {
        const QString key = folder + QStringLiteral("/key.pem");
        const QString cert = folder + QStringLiteral("/cert.pem");
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                       "-addext", "subjectAltName=IP:127.0.0.1"});
        if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
            return false;
        QFile keyFile(key);
        QFile certFile(cert);
        if (!keyFile.open(QIODevice::ReadOnly) || !certFile.open(QIODevice::ReadOnly))
            return false;
        const QSslCertificate certificate(&certFile, QSsl::Pem);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificate);
        configuration.setPrivateKey(QSslKey(&keyFile, QSsl::Ec, QSsl::Pem));
        m_server.setSslConfiguration(configuration);

        // Changes the process-wide default configuration, so every SSL socket created afterwards
        // trusts this certificate on top of the usual roots. It is not restored later.
        QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
        trusted.addCaCertificate(certificate);
        QSslConfiguration::setDefaultConfiguration(trusted);

        // pendingConnectionAvailable is emitted once a connection is ready to be taken. The loop
        // drains every connection that is waiting.
        QObject::connect(&m_server, &QSslServer::pendingConnectionAvailable, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
        return m_server.listen(QHostAddress::LocalHost, 0);
    }

    QUrl url() const { return QUrl(QStringLiteral("https://127.0.0.1:%1/feed.json").arg(m_server.serverPort())); }

    // `status` and `body` are read when each answer is written, so a test can change them between
    // checks on the same server.
    QByteArray status = "200 OK";
    QByteArray body;
    QList<QByteArray> requests;

private:
    // Each connection buffers its reads until the blank line, appends the request, answers with
    // the current `status` and `body`, and closes. deleteLater on disconnect frees the socket.
    void serve(QTcpSocket *socket)
    {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            if (!buffer->contains("\r\n\r\n"))
                return;
            requests.append(*buffer);
            socket->write("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            socket->disconnectFromHost();
        });
    }

    QSslServer m_server;
};

} // namespace

class TestUpdateService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every row must count as "no feed": a missing key, white space only, a malformed address,
    // plain http, and a file address.
    void feedAddress_data()
    {
        QTest::addColumn<QString>("feed");
        QTest::newRow("missing") << QString();
        QTest::newRow("blank") << QStringLiteral("   \n ");
        QTest::newRow("not an address") << QStringLiteral("https://exa mple.com/feed");
        QTest::newRow("plain http") << QStringLiteral("http://updates.halvane.app/feed.json");
        QTest::newRow("file") << QStringLiteral("file:///tmp/feed.json");
    }

    // The exact NoFeedConfigured message is checked, and the loader must never be called.
    void feedAddress()
    {
        QFETCH(QString, feed);
        QList<QUrl> asked;
        UpdateService service(updateServiceInfo(QStringLiteral("1.0"), feed), updateServiceLoader("{}", &asked));
        const UpdateCheckResult result = test::runTask(service.checkForUpdates());
        QCOMPARE(result, (UpdateCheckResult{UpdateCheckResult::NoFeedConfigured{QStringLiteral(
                             "This build has no update feed configured. Visit halvane.app to get the latest "
                             "version manually.")}}));
        QVERIFY(asked.isEmpty());
    }

    // A positive order means `a` is later. Components compare by number, so "1.10" is after "1.9"
    // and "1.02" equals "1.2". An extra trailing component makes a version later, so "1.2.0" is
    // after "1.2". The huge-runs row has a 23-digit run against a 24-digit run, which exceeds
    // 64-bit integers, yet the longer value must still win.
    void versionOrder_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order");
        QTest::newRow("1.2.0 after 1.2") << "1.2.0" << "1.2" << 1;
        QTest::newRow("1.10.0 after 1.9.9") << "1.10.0" << "1.9.9" << 1;
        QTest::newRow("1.10.0 after 1.9.2") << "1.10.0" << "1.9.2" << 1;
        QTest::newRow("2.0 after 1.99") << "2.0" << "1.99" << 1;
        QTest::newRow("equal") << "1.4.2" << "1.4.2" << 0;
        QTest::newRow("leading zeros same value") << "1.02" << "1.2" << 0;
        QTest::newRow("other characters by themselves") << "1.0a" << "1.0b" << -1;
        QTest::newRow("huge runs") << "1.99999999999999999999999" << "1.100000000000000000000000" << -1;
    }

    // Swapping the arguments must flip the sign, and equal versions must give 0 both ways.
    void versionOrder()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        QCOMPARE(UpdateService::compareVersions(a, b), order);
        QCOMPARE(UpdateService::compareVersions(b, a), -order);
    }

    // A feed of 1.2.0 against current 1.2 counts as an update, with notes ["n"] and no download
    // link. Older or equal feed versions give UpToDate, naming the running version.
    void checkOutcomes()
    {
        QCOMPARE(updateServiceCheck(updateServiceInfo(QStringLiteral("1.2")), "{\"version\":\"1.2.0\",\"notes\":[\"n\"]}"),
                 (UpdateCheckResult{UpdateCheckResult::UpdateAvailable{"1.2.0", {"n"}, std::nullopt}}));
        QCOMPARE(updateServiceCheck(updateServiceInfo(QStringLiteral("1.10.0")), "{\"version\":\"1.9.9\"}"),
                 (UpdateCheckResult{UpdateCheckResult::UpToDate{"You are running the latest version (1.10.0)."}}));
        QCOMPARE(updateServiceCheck(updateServiceInfo(QStringLiteral("1.10.0")), "{\"version\":\"1.10.0\"}"),
                 (UpdateCheckResult{UpdateCheckResult::UpToDate{"You are running the latest version (1.10.0)."}}));
        // Without a version of its own the build counts as 1.0.0.
        JsonObject noVersion = updateServiceInfo(QStringLiteral("x"));
        noVersion.erase(QStringLiteral("CFBundleShortVersionString"));
        QCOMPARE(updateServiceCheck(noVersion, "{\"version\":\"1.0.0\"}"),
                 (UpdateCheckResult{UpdateCheckResult::UpToDate{"You are running the latest version (1.0.0)."}}));
    }

    // The "en" localized list wins over plain notes. An empty or absent "en" list falls back to
    // plain notes. An empty plain list stays empty, and only a manifest with no notes at all gets
    // the placeholder text.
    void notesPrecedence_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QStringList>("notes");
        QTest::newRow("localized wins") << QByteArray("{\"version\":\"2\",\"notes\":[\"plain\"],\"localizedNotes\":{\"en\":[\"english\"],\"de\":[\"deutsch\"]}}")
                                        << QStringList{"english"};
        QTest::newRow("empty localized falls back to notes")
            << QByteArray("{\"version\":\"2\",\"notes\":[\"plain\"],\"localizedNotes\":{\"en\":[]}}") << QStringList{"plain"};
        QTest::newRow("other language only") << QByteArray("{\"version\":\"2\",\"notes\":[\"plain\"],\"localizedNotes\":{\"de\":[\"deutsch\"]}}")
                                             << QStringList{"plain"};
        QTest::newRow("empty notes stay empty") << QByteArray("{\"version\":\"2\",\"notes\":[]}") << QStringList{};
        QTest::newRow("no notes at all")
            << QByteArray("{\"version\":\"2\"}")
            << QStringList{"A new version is available, but the update feed did not include release notes."};
    }

    // The current version 1.0 is below every row's "2", so every row must produce UpdateAvailable.
    void notesPrecedence()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QStringList, notes);
        const UpdateCheckResult result = updateServiceCheck(updateServiceInfo(QStringLiteral("1.0")), manifest);
        const auto *update = std::get_if<UpdateCheckResult::UpdateAvailable>(&result.value);
        QVERIFY(update);
        QCOMPARE(update->notes, notes);
    }

    // A link is trusted only if it is https with host halvane.app or a subdomain of it, compared
    // without regard to case. Surrounding white space is trimmed, and a host that merely contains
    // the name or follows user info is rejected.
    void downloadTrust_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("own domain") << "https://halvane.app/download/Halvane.tar.gz" << true;
        QTest::newRow("subdomain") << "https://downloads.halvane.app/x?v=2" << true;
        QTest::newRow("surrounding white space") << "  https://halvane.app/x\n" << true;
        QTest::newRow("upper case scheme and host") << "HTTPS://DOWNLOADS.HALVANE.APP/Halvane.tar.gz" << true;
        QTest::newRow("http") << "http://halvane.app/x" << false;
        QTest::newRow("domain in the middle") << "https://halvane.app.example.com/x" << false;
        QTest::newRow("look-alike without the dot") << "https://evilhalvane.app/x" << false;
        QTest::newRow("no host") << "https:///x" << false;
        QTest::newRow("not an address") << "https://halvane .app/x" << false;
        QTest::newRow("user info before the domain") << "https://halvane.app@example.com/x" << false;
    }

    // A trusted link must come back as exactly the trimmed text parsed as a QUrl.
    void downloadTrust()
    {
        QFETCH(QString, text);
        QFETCH(bool, trusted);
        const auto url = UpdateService::trustedDownloadURL(text);
        QCOMPARE(url.has_value(), trusted);
        if (trusted)
            QCOMPARE(*url, QUrl(text.trimmed()));
        // An untrusted link does not fail the check: the update comes without it.
        const QByteArray manifest = "{\"version\":\"2\",\"downloadURL\":\"" + text.trimmed().toUtf8() + "\"}";
        // The same text is also sent through a whole check. An untrusted link must only drop
        // downloadURL, while the update is still reported.
        const UpdateCheckResult result = updateServiceCheck(updateServiceInfo(QStringLiteral("1")), manifest);
        const auto *update = std::get_if<UpdateCheckResult::UpdateAvailable>(&result.value);
        QVERIFY(update);
        QCOMPARE(update->downloadURL.has_value(), trusted);
    }

    // Release info follows the same notes rule as manifests. Rollback guidance that is not a list
    // becomes empty, and an empty dictionary gives version "1.0.0" and build "1".
    void releaseInfo()
    {
        JsonObject info = updateServiceInfo(QStringLiteral("1.4.0"));
        info[QStringLiteral("HalvaneReleaseNotes")] = JsonArray{"plain"};
        info[QStringLiteral("HalvaneLocalizedReleaseNotes")] = JsonObject{{"en", JsonArray{"english"}}, {"de", JsonArray{"deutsch"}}};
        info[QStringLiteral("HalvaneRollbackGuidance")] = JsonArray{"Keep the old build."};
        QCOMPARE(UpdateService(info).currentReleaseInfo(),
                 (ReleaseInfo{"1.4.0", "7", {"english"}, {"Keep the old build."}}));
        info[QStringLiteral("HalvaneLocalizedReleaseNotes")] = JsonObject{{"en", JsonArray{}}};
        info[QStringLiteral("HalvaneRollbackGuidance")] = JsonValue("not a list");
        QCOMPARE(UpdateService(info).currentReleaseInfo(), (ReleaseInfo{"1.4.0", "7", {"plain"}, {}}));
        QCOMPARE(UpdateService(JsonObject{}).currentReleaseInfo(), (ReleaseInfo{"1.0.0", "1", {}, {}}));
    }

    // Each row breaks the manifest shape: a missing or non-text version, a wrongly typed notes
    // field, localized notes or download link, or a top-level array.
    void manifestDecoding_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("no version") << QByteArray("{\"notes\":[\"x\"]}");
        QTest::newRow("numeric version") << QByteArray("{\"version\":2}");
        QTest::newRow("notes as text") << QByteArray("{\"version\":\"2\",\"notes\":\"x\"}");
        QTest::newRow("localized notes as list") << QByteArray("{\"version\":\"2\",\"localizedNotes\":[\"x\"]}");
        QTest::newRow("localized entry as text") << QByteArray("{\"version\":\"2\",\"localizedNotes\":{\"en\":\"x\"}}");
        QTest::newRow("download as number") << QByteArray("{\"version\":\"2\",\"downloadURL\":1}");
        QTest::newRow("array document") << QByteArray("[\"2\"]");
    }

    // Each row must make fromJson throw JsonDecodingError and must make a whole check end as
    // Failed with the common prefix.
    void manifestDecoding()
    {
        QFETCH(QByteArray, json);
        QVERIFY_THROWS_EXCEPTION(JsonDecodingError, UpdateManifest::fromJson(json));
        const UpdateCheckResult result = updateServiceCheck(updateServiceInfo(QStringLiteral("1")), json);
        const auto *failed = std::get_if<UpdateCheckResult::Failed>(&result.value);
        QVERIFY(failed);
        QVERIFY(failed->message.startsWith(QStringLiteral("Update check failed: ")));
    }

    // Three checks run against one service and server. The first expects unknown keys to be
    // ignored and the request to be a GET carrying "Accept: application/json"; the header is
    // lowercased so its name matches in any case. A 404 and truncated JSON must each give Failed.
    // Three requests in total show that each check made exactly one request.
    void feedOverHTTPS()
    {
        QTemporaryDir folder;
        UpdateFeedServer server;
        QVERIFY(server.start(folder.path()));
        UpdateService service(updateServiceInfo(QStringLiteral("1.2.0"), server.url().toString()));

        server.body = "{\"version\":\"1.3.0\",\"notes\":[\"Faster start\"],\"downloadURL\":\"https://halvane.app/d\",\"releasedAt\":\"2027-03-05\",\"extra\":true}";
        QCOMPARE(test::runTask(service.checkForUpdates()),
                 (UpdateCheckResult{UpdateCheckResult::UpdateAvailable{"1.3.0", {"Faster start"},
                                                                       QUrl("https://halvane.app/d")}}));
        QCOMPARE(server.requests.size(), 1);
        QVERIFY(server.requests[0].startsWith("GET /feed.json HTTP/1.1\r\n"));
        QVERIFY(server.requests[0].toLower().contains("\r\naccept: application/json\r\n"));

        server.status = "404 Not Found";
        server.body = "{}";
        QCOMPARE(test::runTask(service.checkForUpdates()),
                 (UpdateCheckResult{UpdateCheckResult::Failed{
                     "Update check failed: The update server responded with HTTP 404."}}));

        server.status = "200 OK";
        server.body = "{\"version\": \"1.3.0\",";
        const UpdateCheckResult broken = test::runTask(service.checkForUpdates());
        const auto *failed = std::get_if<UpdateCheckResult::Failed>(&broken.value);
        QVERIFY(failed);
        QVERIFY2(failed->message.startsWith(QStringLiteral("Update check failed: ")), qPrintable(failed->message));
        // The message must carry some detail after the prefix, not the prefix alone.
        QVERIFY(failed->message.size() > QStringLiteral("Update check failed: ").size());
        QCOMPARE(server.requests.size(), 3);
    }
};

HALVANE_TEST_MAIN(TestUpdateService)
#include "tst_updateservice.moc"
