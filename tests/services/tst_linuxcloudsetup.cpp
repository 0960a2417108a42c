/*
 * Checks the validation rules for a Linux cloud setup request, its JSON coding, the built-in cloud
 * image catalogue and the desktop profile chosen for each distribution. Most checks are
 * data-driven Qt tests: a `_data` slot adds named rows of input and expected result, and the slot
 * of the same name without the suffix fetches each row and compares it with what the validation
 * call returns. For the problem functions an empty expected string means the input is accepted.
 * The request checks build on one accepted baseline request and change one field at a time.
 */
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "services/provisioning/LinuxCloudDesktop.h"
#include "services/provisioning/LinuxCloudImage.h"
#include "services/provisioning/LinuxCloudSetupValidation.h"
#include "support/TestSupport.h"

using namespace halvane;

namespace {

// The single message expected for every non-empty, non-reserved name that breaks the format: too
// long, a capital, a leading digit, inner whitespace, a line break or a non-ASCII letter all give
// this same text.
const QString patternText = QStringLiteral(
    "Linux user names start with a lowercase letter and use only lowercase letters, digits, "
    "hyphens and underscores (at most 32 characters).");

// Baseline that requestProblem accepts; tests copy and alter it. Distribution, scale, browser
// choice and mirror stay unset, which the minimal JSON text in requestCoding depends on.
LinuxCloudSetupRequest validRequest()
{
    LinuxCloudSetupRequest request;
    request.username = QStringLiteral("alice");
    request.hostname = QStringLiteral("my-vm");
    request.installsGuestAgent = true;
    return request;
}

} // namespace

class LinuxCloudSetupTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The rows expect spaces and tabs around a name to be ignored while a trailing line feed is
    // refused. The length limit is exact: 32 characters pass and 33 fail. Reserved names are
    // matched after trimming (" ubuntu "), and a name of only spaces counts as empty.
    void usernames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("problem");
        QTest::newRow("plain") << "alice" << QString();
        QTest::newRow("spaces and tabs around") << " \talice  " << QString();
        QTest::newRow("digits, hyphen, underscore") << "a1_b-c" << QString();
        QTest::newRow("32 characters") << QString(32, u'a') << QString();
        QTest::newRow("33 characters") << QString(33, u'a') << patternText;
        QTest::newRow("capital") << "Alice" << patternText;
        QTest::newRow("leading digit") << "1alice" << patternText;
        QTest::newRow("inner space") << "al ice" << patternText;
        QTest::newRow("trailing line break") << "alice\n" << patternText;
        QTest::newRow("non-ASCII letter") << "alicé" << patternText;
        QTest::newRow("root") << "root" << "“root” is a system account on Linux. Choose another user name.";
        QTest::newRow("ubuntu, trimmed") << " ubuntu " << "“ubuntu” is a system account on Linux. Choose another user name.";
        QTest::newRow("empty") << "" << "Enter a user name for the Linux account.";
        QTest::newRow("only spaces") << "   " << "Enter a user name for the Linux account.";
    }

    void usernames()
    {
        QFETCH(QString, name);
        QFETCH(QString, problem);
        // value_or turns "no problem" into an empty string, so one expected-text column covers
        // both accepted and refused rows.
        QCOMPARE(LinuxCloudSetupValidation::usernameProblem(name).value_or(QString()), problem);
    }

    void reservedNames()
    {
        const QSet<QString> &names = LinuxCloudSetupValidation::reservedUsernames();
        // The reserved set must hold exactly 30 names, and the loop requires usernameProblem to
        // refuse each of them. Adding or removing a reserved name means updating this count.
        QCOMPARE(names.size(), 30);
        for (const QString &name : names)
            QVERIFY2(LinuxCloudSetupValidation::usernameProblem(name).has_value(), qPrintable(name));
    }

    void passwords_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("problem");
        // The same message covers a tab, a line feed and the zero-width joiner U+200D, a format
        // character rather than an ASCII control. A lone space is accepted, so passwords are
        // neither trimmed nor checked for blankness.
        const QString control = QStringLiteral("The password cannot contain line breaks or other control characters.");
        QTest::newRow("single space") << " " << QString();
        QTest::newRow("unicode and quotes") << "pä\"ss'\\word" << QString();
        QTest::newRow("empty") << "" << "Enter a password for the Linux account.";
        QTest::newRow("tab") << "a\tb" << control;
        QTest::newRow("line feed") << "ab\n" << control;
        QTest::newRow("zero-width joiner") << QStringLiteral("a\u200Db") << control;
        // crypt(3) of the guest hashes 511 bytes and refuses 512 (checked with Python's crypt).
        const QString tooLong = QStringLiteral("The password is too long. Linux accepts at most 511 bytes; letters "
                                               "with accents and other symbols take two to four bytes each.");
        // The limit counts UTF-8 bytes, not characters. 255 × 'ä' (2 bytes each) + 'a' = 511 bytes
        // passes, 256 × 'ä' = 512 fails, and 128 four-byte emoji = 512 bytes fail although they
        // are only 128 code points.
        QTest::newRow("511 ASCII bytes") << QString(511, u'a') << QString();
        QTest::newRow("512 ASCII bytes") << QString(512, u'a') << tooLong;
        QTest::newRow("255 two-byte letters and one byte") << QString(255, u'ä') + u'a' << QString();
        QTest::newRow("256 two-byte letters") << QString(256, u'ä') << tooLong;
        QTest::newRow("128 four-byte symbols") << QString::fromUcs4(std::u32string(128, U'\U0001F600').c_str()) << tooLong;
    }

    void passwords()
    {
        QFETCH(QString, password);
        QFETCH(QString, problem);
        QCOMPARE(LinuxCloudSetupValidation::passwordProblem(password).value_or(QString()), problem);
    }

    void hostnames_data()
    {
        QTest::addColumn<QString>("vmName");
        QTest::addColumn<QString>("hostname");
        // The rows expect lower-casing, each run of other characters to become one hyphen, and
        // hyphens at either end to be dropped. "--Ubuntu 24.04--" gives "ubuntu-24-04", and
        // non-ASCII letters do not survive ("Café Über" gives "caf-ber"). A result with nothing
        // left falls back to "halvane-vm".
        QTest::newRow("words") << "My Ubuntu VM" << "my-ubuntu-vm";
        QTest::newRow("dots and dashes") << "--Ubuntu 24.04--" << "ubuntu-24-04";
        QTest::newRow("underscore and hash") << "Dev_Box #2" << "dev-box-2";
        QTest::newRow("only underscores") << "___" << "halvane-vm";
        QTest::newRow("empty") << "" << "halvane-vm";
        QTest::newRow("accents") << "Café Über" << "caf-ber";
        // Names are cut to 63 characters. In the next row, 62 'a' + "-b" is 64 characters. Cutting
        // it leaves 62 'a' followed by "-", and that trailing hyphen is then removed.
        QTest::newRow("100 letters") << QString(100, u'x') << QString(63, u'x');
        QTest::newRow("cut leaves a hyphen") << QString(62, u'a') + "-b" << QString(62, u'a');
    }

    void hostnames()
    {
        QFETCH(QString, vmName);
        QFETCH(QString, hostname);
        const QString made = LinuxCloudSetupValidation::hostnameFromVMName(vmName);
        QCOMPARE(made, hostname);
        // Every generated name must also pass isValidHostname, so the generator and the validator
        // have to stay in step.
        QVERIFY(LinuxCloudSetupValidation::isValidHostname(made));
    }

    void mirrors_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("url");
        // Only https is accepted. The scheme is lower-cased, a trailing slash is kept, and
        // whitespace around the text, line breaks included, is removed. User info, a query, a
        // fragment, a missing host or an unparsable host all give no mirror, which is compared
        // here as an empty string.
        QTest::newRow("host and path") << "https://mirror.example.com/ubuntu" << "https://mirror.example.com/ubuntu";
        QTest::newRow("trailing slash kept") << "https://mirror.example.com/ubuntu/" << "https://mirror.example.com/ubuntu/";
        QTest::newRow("spaces and line breaks around") << " \n https://m.example.org \t\n" << "https://m.example.org";
        QTest::newRow("scheme in capitals") << "HTTPS://m.example.org/x" << "https://m.example.org/x";
        QTest::newRow("http") << "http://mirror.example.com/ubuntu" << QString();
        QTest::newRow("no host") << "https:///ubuntu" << QString();
        QTest::newRow("user") << "https://user@mirror.example.com/" << QString();
        QTest::newRow("user and password") << "https://user:pw@mirror.example.com/" << QString();
        QTest::newRow("query") << "https://mirror.example.com/?a=1" << QString();
        QTest::newRow("fragment") << "https://mirror.example.com/#x" << QString();
        QTest::newRow("not a URL") << "https://exa mple.com/" << QString();
        QTest::newRow("empty") << "" << QString();
    }

    void mirrors()
    {
        QFETCH(QString, text);
        QFETCH(QString, url);
        const auto mirror = LinuxCloudSetupValidation::packageMirror(text);
        QCOMPARE(mirror ? mirror->toString() : QString(), url);
    }

    void requestProblems()
    {
        // Each case is a captureless lambda, so it converts to the plain function pointer in the
        // table. Each one changes one field of the baseline, and requestProblem must then report a
        // problem. Note that " alice" is refused here although usernameProblem accepts it, so a
        // whole request needs an already trimmed name.
        QVERIFY(!LinuxCloudSetupValidation::requestProblem(validRequest()));
        static const struct {
            const char *name;
            void (*change)(LinuxCloudSetupRequest &);
        } cases[] = {
            {"user name with a quote", [](LinuxCloudSetupRequest &r) { r.username = QStringLiteral("al\"ice"); }},
            {"user name with spaces around", [](LinuxCloudSetupRequest &r) { r.username = QStringLiteral(" alice"); }},
            {"reserved user name", [](LinuxCloudSetupRequest &r) { r.username = QStringLiteral("root"); }},
            {"host name with a space", [](LinuxCloudSetupRequest &r) { r.hostname = QStringLiteral("my vm"); }},
            {"host name with a line feed", [](LinuxCloudSetupRequest &r) { r.hostname = QStringLiteral("vm\nx"); }},
            {"host name ending in a hyphen", [](LinuxCloudSetupRequest &r) { r.hostname = QStringLiteral("vm-"); }},
            {"empty host name", [](LinuxCloudSetupRequest &r) { r.hostname.clear(); }},
            {"http mirror", [](LinuxCloudSetupRequest &r) { r.packageMirror = QStringLiteral("http://m.example.com/"); }},
        };
        for (const auto &c : cases) {
            LinuxCloudSetupRequest request = validRequest();
            c.change(request);
            QVERIFY2(LinuxCloudSetupValidation::requestProblem(request).has_value(), c.name);
        }
        // A dotted host name is accepted in a request, although hostnameFromVMName turns dots into
        // hyphens. An https mirror with a path is also accepted.
        LinuxCloudSetupRequest fqdn = validRequest();
        fqdn.hostname = QStringLiteral("build.example.com");
        fqdn.packageMirror = QStringLiteral("https://m.example.com/ubuntu");
        QVERIFY(!LinuxCloudSetupValidation::requestProblem(fqdn));
    }

    void requestCoding()
    {
        LinuxCloudSetupRequest full = validRequest();
        full.installsDesktop = true;
        full.logsInAutomatically = true;
        full.packageMirror = QStringLiteral("https://m.example.com/");
        full.desktopScale = 2;
        full.installsBrowser = false;
        full.distribution = LinuxDistribution::fedora;
        const JsonValue json = full.toJson();
        // Nine keys: the five always written plus the four optionals set above. installsBrowser is
        // written even though it is false, because it is set.
        QCOMPARE(json.object()->size(), size_t(9));
        QCOMPARE(json.object()->at(QStringLiteral("distribution")).toString(), QStringLiteral("fedora"));
        // Writing the request as compact text and reading it back must give an equal request.
        QCOMPARE(LinuxCloudSetupRequest::fromJson(parseJson(writeJson(json, JsonFormat::Compact))), full);

        // Unset optionals are left out, and a request without them reads as Ubuntu with no
        // scale, browser preference or mirror.
        const QByteArray minimal = writeJson(validRequest().toJson(), JsonFormat::Compact);
        // The expected text has its keys in alphabetical order, so this byte-for-byte comparison
        // depends on the order in which the writer emits keys.
        QCOMPARE(minimal, QByteArray(R"({"hostname":"my-vm","installsDesktop":false,"installsGuestAgent":true,)"
                                     R"("logsInAutomatically":false,"username":"alice"})"));
        const LinuxCloudSetupRequest decoded = LinuxCloudSetupRequest::fromJson(parseJson(minimal));
        QCOMPARE(decoded, validRequest());
        QVERIFY(!decoded.distribution && !decoded.desktopScale && !decoded.installsBrowser && !decoded.packageMirror);

        // Each text must throw JsonDecodingError: a missing installsGuestAgent, a string where a
        // bool belongs, an unknown distribution, a fractional scale, and an array at the top
        // level.
        static const char *const undecodable[] = {
            R"({"username":"a","hostname":"h","installsDesktop":false,"logsInAutomatically":false})",
            R"({"username":"a","hostname":"h","installsDesktop":"no","logsInAutomatically":false,"installsGuestAgent":true})",
            R"({"username":"a","hostname":"h","installsDesktop":false,"logsInAutomatically":false,"installsGuestAgent":true,"distribution":"arch"})",
            R"({"username":"a","hostname":"h","installsDesktop":false,"logsInAutomatically":false,"installsGuestAgent":true,"desktopScale":1.5})",
            R"(["alice"])",
        };
        for (const char *text : undecodable) {
            bool failed = false;
            try {
                LinuxCloudSetupRequest::fromJson(parseJson(QByteArray(text)));
            } catch (const JsonDecodingError &) {
                failed = true;
            }
            QVERIFY2(failed, text);
        }
    }

    void cloudImages()
    {
        // Entries hold references to the catalogue's own image objects. Only the Ubuntu image
        // accepts a mirror, and its checksum file is SHA-256, while Debian uses SHA-512.
        static const struct {
            const LinuxCloudImage &image;
            LinuxDistribution distribution;
            const char *download;
            const char *checksum;
            bool acceptsMirror;
        } cases[] = {
            {LinuxCloudImage::ubuntu2404(), LinuxDistribution::ubuntu,
             "https://cloud-images.ubuntu.com/releases/noble/release/ubuntu-24.04-server-cloudimg-arm64.img",
             "https://cloud-images.ubuntu.com/releases/noble/release/SHA256SUMS", true},
            {LinuxCloudImage::debian13(), LinuxDistribution::debian,
             "https://cloud.debian.org/images/cloud/trixie/latest/debian-13-generic-arm64.qcow2",
             "https://cloud.debian.org/images/cloud/trixie/latest/SHA512SUMS", false},
            {LinuxCloudImage::fedora44(), LinuxDistribution::fedora,
             "https://download.fedoraproject.org/pub/fedora/linux/releases/44/Cloud/aarch64/images/"
             "Fedora-Cloud-Base-Generic-44-1.7.aarch64.qcow2",
             "https://dl.fedoraproject.org/pub/fedora/linux/releases/44/Cloud/aarch64/images/"
             "Fedora-Cloud-44-1.7-aarch64-CHECKSUM", false},
        };
        for (const auto &c : cases) {
            QCOMPARE(c.image.distribution, c.distribution);
            QCOMPARE(c.image.downloadURL().toString(), QString::fromUtf8(c.download));
            QCOMPARE(c.image.checksumURL.toString(), QString::fromUtf8(c.checksum));
            QCOMPARE(c.image.acceptsMirror, c.acceptsMirror);
            QVERIFY(c.image.officialRoot.toString().endsWith(u'/'));
        }
        // The catalogue must list exactly these three images.
        QCOMPARE(LinuxCloudImage::catalogue().size(), 3);
        // A mirror takes the place of the official root: the image's path below that root is
        // appended to the mirror's path, with a slash added because the mirror URL has none at its
        // end.
        QCOMPARE(LinuxCloudImage::ubuntu2404().downloadURL(QUrl(QStringLiteral("https://m.example.com/u"))).toString(),
                 QStringLiteral("https://m.example.com/u/releases/noble/release/ubuntu-24.04-server-cloudimg-arm64.img"));
    }

    void desktopProfiles()
    {
        // The profiles differ in desktop package, GDM config path, admin group, whether the
        // network wait-online unit is masked and whether the browser is a snap. Every profile adds
        // spice-vdagent.
        const LinuxCloudDesktop debian = LinuxCloudDesktop::profile(LinuxDistribution::debian);
        QCOMPARE(debian.packages, (QStringList{"task-gnome-desktop", "spice-vdagent"}));
        QCOMPARE(debian.gdmConfigPath, QStringLiteral("/etc/gdm3/daemon.conf"));
        QCOMPARE(debian.adminGroup, QStringLiteral("sudo"));
        QVERIFY(debian.masksNetworkdWaitOnline && !debian.browserIsSnap);

        const LinuxCloudDesktop fedora = LinuxCloudDesktop::profile(LinuxDistribution::fedora);
        QCOMPARE(fedora.packages, (QStringList{"@workstation-product-environment", "spice-vdagent"}));
        QCOMPARE(fedora.gdmConfigPath, QStringLiteral("/etc/gdm/custom.conf"));
        QCOMPARE(fedora.adminGroup, QStringLiteral("wheel"));
        QVERIFY(!fedora.masksNetworkdWaitOnline && !fedora.browserIsSnap);

        const LinuxCloudDesktop ubuntu = LinuxCloudDesktop::profile(LinuxDistribution::ubuntu);
        QCOMPARE(ubuntu.packages, (QStringList{"ubuntu-desktop-minimal", "spice-vdagent"}));
        QCOMPARE(ubuntu.gdmConfigPath, QStringLiteral("/etc/gdm3/custom.conf"));
        QVERIFY(ubuntu.masksNetworkdWaitOnline && ubuntu.browserIsSnap);
        // Alpine is expected to yield exactly the Ubuntu profile, so Ubuntu's settings act as the
        // fallback.
        QCOMPARE(LinuxCloudDesktop::profile(LinuxDistribution::alpine), ubuntu);
    }
};

// The test class is declared in this .cpp file, so the moc output included next supplies its
// Q_OBJECT metadata.
HALVANE_TEST_MAIN(LinuxCloudSetupTest)
#include "tst_linuxcloudsetup.moc"
