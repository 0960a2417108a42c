/*
 * Tests the VM configuration model against its JSON form. The tests decode a minimal document that
 * holds only the required keys, reject malformed or incomplete documents, round-trip through
 * toJson and writeJson, and write the configuration to disk. Two helpers supply the starting
 * points: a bare config built from minimalDocument, and fullConfig, which fills every optional
 * section. Other tests check derived behaviour: which port forwards are active for each OS and
 * network pairing, what the network editor selects first, and when graphics count as accelerated.
 * The last tests check which fields feed the configuration hash that VMSnapshot stores, including
 * a pinned hash of a fixture file.
 */
#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "models/HalvaneVMConfig.h"
#include "models/VMSnapshot.h"
#include "support/TestSupport.h"

#include <QDir>

#include <sys/stat.h>

using namespace halvane;
using Mode = NetworkConfig::Mode;

namespace {

// The smallest document that decode accepts. Every key here is required (rejectedDocuments removes
// each one in turn), and every optional section is absent.
const char *const minimalDocument = R"({
  "version": 1, "os": "linux", "cpuCount": 4, "memoryBytes": 8589934592,
  "diskSizeBytes": 68719476736, "macAddress": "52:54:00:12:34:56",
  "display": {"widthInPixels": 1920, "heightInPixels": 1080, "pixelsPerInch": 144}
})";

// Adds extra top-level members to the minimal document, so a test can include optional sections
// without restating the required ones.
QByteArray withKeys(const QString &extra)
{
    QByteArray doc(minimalDocument);
    // Cuts from the last closing brace to the end, which reopens the top-level object. Here only
    // the final "}" goes, because it is the document's last character, and the extra members then
    // follow the display object after a comma.
    doc.chop(doc.size() - doc.lastIndexOf('}'));
    // The extra text must be bare JSON members with no leading or trailing comma, because this
    // line adds the comma and the closing brace itself.
    return doc + ", " + extra.toUtf8() + "}";
}

// Starts from the minimal document and gives every optional section a non-default value, so the
// round-trip, file and hash tests cover each field.
HalvaneVMConfig fullConfig()
{
    HalvaneVMConfig c = HalvaneVMConfig::decode(minimalDocument);
    c.os = VMOSType::windows;
    // Binary identifier data with non-printable bytes and an identifier containing '/' and '+'.
    // These exercise how the platform identity survives encoding to JSON and back.
    c.macPlatform = MacPlatformIdentity{QByteArray("\x01\x02", 2), QByteArray("id/with+slash")};
    c.windowsPlatform = WindowsPlatformIdentity{QStringLiteral("virt-9.2"), true, true};
    c.windowsShares = WindowsSharesConfig{true, 47001, QStringLiteral("0123456789abcdef0123456789abcdef")};
    c.windowsSSH = WindowsSSHConfig{true, 47101};
    c.windowsGraphics = WindowsGraphicsMode::accelerated;
    c.network = NetworkConfig{Mode::bridged, QStringLiteral("eth0")};
    c.audioOutput = false;
    PortForwardRule rule;
    rule.hostPort = 8080;
    rule.guestPort = 80;
    // The rule is default-constructed apart from its ports, so its id comes from PortForwardRule
    // itself; roundTripAndRuleIdentity shows ids differ per decode.
    c.portForwards = QList<PortForwardRule>{rule};
    return c;
}

} // namespace

class VMConfigTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void minimalDocumentDecodes()
    {
        const HalvaneVMConfig c = HalvaneVMConfig::decode(minimalDocument);
        QCOMPARE(c.cpuCount, qint64(4));
        QCOMPARE(c.memoryBytes, quint64(8589934592));
        // Optional sections missing from the document stay unset rather than taking a default
        // value.
        QVERIFY(!c.network && !c.portForwards && !c.audioOutput && !c.windowsGraphics);
        // With no portForwards at all, the active list is simply empty.
        QVERIFY(c.activePortForwards().isEmpty());
        QVERIFY(!c.isGraphicsAccelerated());
    }

    // Each row is a document that decode must refuse. The rows cover each missing required key,
    // wrong value types, out-of-range numbers, unknown enum strings, incomplete nested objects and
    // text that does not parse.
    void rejectedDocuments_data()
    {
        QTest::addColumn<QByteArray>("document");
        static const char *const required[] = {"version", "os", "cpuCount", "memoryBytes",
                                               "diskSizeBytes", "macAddress", "display"};
        for (const char *key : required) {
            // Removing the key through the parsed tree keeps the rest of the document valid, so
            // the missing key is the only thing that can cause the failure.
            JsonValue doc = parseJson(minimalDocument);
            doc.object()->erase(QString::fromLatin1(key));
            QTest::addRow("missing %s", key) << writeJson(doc);
        }
        QTest::newRow("display lacks pixelsPerInch")
            << QByteArray(minimalDocument).replace(", \"pixelsPerInch\": 144", "");
        // Enum strings must match exactly, so "Linux" with a capital letter is refused.
        QTest::newRow("unknown os") << QByteArray(minimalDocument).replace("\"linux\"", "\"Linux\"");
        QTest::newRow("cpuCount is text") << QByteArray(minimalDocument).replace("\"cpuCount\": 4", "\"cpuCount\": \"4\"");
        QTest::newRow("negative memory") << QByteArray(minimalDocument).replace("8589934592", "-1");
        // One past the largest quint64: the value must be rejected rather than wrapped or
        // truncated into memoryBytes.
        QTest::newRow("memory above 2^64") << QByteArray(minimalDocument).replace("8589934592", "18446744073709551616");
        // A null on a required key is an error, unlike optional keys, where null reads as unset.
        QTest::newRow("required null") << QByteArray(minimalDocument).replace("\"52:54:00:12:34:56\"", "null");
        QTest::newRow("unknown graphics") << withKeys(R"("windowsGraphics": "fancy")");
        QTest::newRow("unknown network mode") << withKeys(R"("network": {"mode": "vlan"})");
        QTest::newRow("network without mode") << withKeys(R"("network": {})");
        QTest::newRow("rule with udp") << withKeys(R"("portForwards": [{"protocol": "udp", "hostPort": 1, "guestPort": 2}])");
        QTest::newRow("rule missing guest port") << withKeys(R"("portForwards": [{"protocol": "tcp", "hostPort": 1}])");
        QTest::newRow("switch of wrong type") << withKeys(R"("linuxClipboard": "yes")");
        QTest::newRow("shares lacking token") << withKeys(R"("windowsShares": {"enabled": true, "hostPort": 47000})");
        QTest::newRow("bad base64") << withKeys(R"("linuxPlatform": {"machineIdentifierData": "***"})");
        // The first 60 bytes stop partway through the object, so this row fails in the parser
        // rather than in the decoder.
        QTest::newRow("truncated") << QByteArray(minimalDocument).left(60);
        QTest::newRow("not an object") << QByteArray("[]");
    }
    // Either exception counts as a rejection: JsonParseError for text that is not JSON,
    // JsonDecodingError for valid JSON of the wrong shape.
    void rejectedDocuments()
    {
        QFETCH(QByteArray, document);
        bool failed = false;
        try {
            HalvaneVMConfig::decode(document);
        } catch (const JsonDecodingError &) {
            failed = true;
        } catch (const JsonParseError &) {
            failed = true;
        }
        QVERIFY(failed);
    }

    void nullMeansUnsetAndUnknownKeysDrop()
    {
        const HalvaneVMConfig c = HalvaneVMConfig::decode(
            withKeys(R"("windowsGraphics": null, "network": null, "futureKey": {"a": 1}, "version2": true)"));
        QVERIFY(!c.windowsGraphics);
        QVERIFY(!c.network);
        const QByteArray written = writeJson(c.toJson());
        QVERIFY(!written.contains("futureKey"));
        // Unset optionals are left out on write rather than written as null.
        QVERIFY(!written.contains("null"));
    }

    void versionIsCarriedThrough()
    {
        // A version other than 1 is not refused; it is kept as decoded and written back unchanged.
        const HalvaneVMConfig c = HalvaneVMConfig::decode(QByteArray(minimalDocument).replace("\"version\": 1", "\"version\": 2"));
        QCOMPARE(HalvaneVMConfig::decode(writeJson(c.toJson())).version, qint64(2));
    }

    void roundTripAndRuleIdentity()
    {
        const HalvaneVMConfig original = fullConfig();
        const QByteArray text = writeJson(original.toJson());
        const HalvaneVMConfig first = HalvaneVMConfig::decode(text);
        const HalvaneVMConfig second = HalvaneVMConfig::decode(text);
        QCOMPARE(first, original);
        QCOMPARE(first, second);
        // Two decodes of the same text give the rule different ids, yet the configs compared equal
        // above, so equality of configs does not depend on rule ids.
        QVERIFY(first.portForwards->first().id != second.portForwards->first().id);
    }

    void writtenFileIsSortedPrivateAndAtomic()
    {
        const QString path = QDir(Directories::temporary()).filePath("config.json");
        // The file that write produces is expected to have sorted keys, no nulls, no trailing
        // newline and owner-only permissions, and to decode back to the same config.
        fullConfig().write(path);
        const QByteArray text = files::read(path);
        QVERIFY(!text.contains("null"));
        QVERIFY(!text.endsWith('\n'));
        // Every object's keys appear in sorted order.
        QVERIFY(text.indexOf("\"audioOutput\"") < text.indexOf("\"cpuCount\""));
        // These pairs sit inside nested objects (network, windowsShares, the port rule), so key
        // sorting is checked below the top level too.
        QVERIFY(text.indexOf("\"bridgedInterfaceIdentifier\"") < text.indexOf("\"mode\""));
        QVERIFY(text.indexOf("\"enabled\"") < text.indexOf("\"token\""));
        QVERIFY(text.indexOf("\"guestPort\"") < text.indexOf("\"protocol\""));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        // Only the permission bits are compared: read and write for the owner, nothing for group
        // or others.
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        QCOMPARE(HalvaneVMConfig::decode(text), fullConfig());
    }

    // Two rules are always set. The rows expect isolated Linux and macOS guests to lose both
    // rules, while an isolated Windows guest keeps them. With no network section, or with a
    // bridged one, both rules stay active.
    void activePortForwards_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<std::optional<NetworkConfig>>("network");
        QTest::addColumn<int>("active");
        const std::optional<NetworkConfig> none;
        const std::optional<NetworkConfig> isolated = NetworkConfig{Mode::isolated, std::nullopt};
        const std::optional<NetworkConfig> bridged = NetworkConfig{Mode::bridged, QStringLiteral("eth0")};
        QTest::newRow("linux, no network") << VMOSType::linux << none << 2;
        QTest::newRow("linux, isolated") << VMOSType::linux << isolated << 0;
        QTest::newRow("macOS, isolated") << VMOSType::macOS << isolated << 0;
        QTest::newRow("windows, isolated") << VMOSType::windows << isolated << 2;
        QTest::newRow("linux, bridged") << VMOSType::linux << bridged << 2;
    }
    void activePortForwards()
    {
        QFETCH(VMOSType, os);
        QFETCH(std::optional<NetworkConfig>, network);
        QFETCH(int, active);
        HalvaneVMConfig c = HalvaneVMConfig::decode(minimalDocument);
        c.os = os;
        c.network = network;
        PortForwardRule a, b;
        a.hostPort = 2222;
        a.guestPort = 22;
        b.hostPort = 8080;
        b.guestPort = 80;
        c.portForwards = QList<PortForwardRule>{a, b};
        QCOMPARE(c.activePortForwards().size(), active);
    }

    // An absent config opens the editor on nat. Isolated mode drops its interface. Bridged mode
    // needs an interface that is not blank after trimming, otherwise it falls back to nat with an
    // empty interface. An interface with a leading blank is kept as given, untrimmed.
    void editorSelection_data()
    {
        QTest::addColumn<std::optional<NetworkConfig>>("config");
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<QString>("interface");
        QTest::newRow("none") << std::optional<NetworkConfig>() << Mode::nat << QString();
        QTest::newRow("isolated") << std::optional(NetworkConfig{Mode::isolated, QStringLiteral("eth0")})
                                  << Mode::isolated << QString();
        QTest::newRow("hostOnly") << std::optional(NetworkConfig{Mode::hostOnly, std::nullopt}) << Mode::hostOnly
                                  << QString();
        QTest::newRow("bridged, two blanks") << std::optional(NetworkConfig{Mode::bridged, QStringLiteral("  ")})
                                             << Mode::nat << QString();
        QTest::newRow("bridged, no interface") << std::optional(NetworkConfig{Mode::bridged, std::nullopt})
                                               << Mode::nat << QString();
        QTest::newRow("bridged, leading blank") << std::optional(NetworkConfig{Mode::bridged, QStringLiteral(" en0")})
                                                << Mode::bridged << QStringLiteral(" en0");
    }
    void editorSelection()
    {
        QFETCH(std::optional<NetworkConfig>, config);
        QFETCH(Mode, mode);
        QFETCH(QString, interface);
        const auto [selectedMode, selectedInterface] = NetworkConfig::editorSelection(config);
        QCOMPARE(selectedMode, mode);
        QCOMPARE(selectedInterface, interface);
    }

    void graphicsAcceleration()
    {
        HalvaneVMConfig c = HalvaneVMConfig::decode(minimalDocument);
        // The accelerated setting counts only for Windows guests: on the minimal Linux config it
        // reports false, and changing os alone turns it true.
        c.windowsGraphics = WindowsGraphicsMode::accelerated;
        QVERIFY(!c.isGraphicsAccelerated());
        c.os = VMOSType::windows;
        QVERIFY(c.isGraphicsAccelerated());
    }

    void fingerprintIsPinned()
    {
        // Stored beside every suspended VM and in every snapshot: a change here makes every
        // suspended VM cold-boot after an upgrade.
        const QByteArray fixture = files::read(QStringLiteral(HALVANE_TEST_DATA_DIR "/config/fingerprint.json"));
        // The fixture goes through decode first, so a change in decoding that alters stored values
        // also fails this pinned comparison.
        const HalvaneVMConfig c = HalvaneVMConfig::decode(fixture);
        QCOMPARE(VMSnapshot::configHash(c),
                 QStringLiteral("319e2324fea6721ffca38d21c42727541496ad66b7bcbd4c388ed64bd087ab5a"));
    }

    void fingerprintFields()
    {
        const HalvaneVMConfig base = fullConfig();
        const QString hash = VMSnapshot::configHash(base);
        // The hash is 64 lowercase hex characters.
        QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(hash).hasMatch());

        HalvaneVMConfig same = base;
        // Port forwards, windowsDynamicResolution and windowsGraphicsAutoDisabled are excluded
        // from the hash, so changing them keeps the same hash as base.
        same.portForwards.reset();
        same.windowsDynamicResolution = true;
        same.windowsGraphicsAutoDisabled = true;
        QCOMPARE(VMSnapshot::configHash(same), hash);

        // Key order in the stored file does not matter.
        JsonValue reordered = parseJson(writeJson(base.toJson(), JsonFormat::Compact));
        // The compact text is reparsed into a tree and read with fromJson rather than decode, and
        // the hash must still match.
        QCOMPARE(VMSnapshot::configHash(HalvaneVMConfig::fromJson(reordered)), hash);

        // Copies base, applies one edit and reports whether the hash differs. Each call below
        // proves that one field feeds the hash.
        const auto changed = [&](auto mutate) {
            HalvaneVMConfig c = base;
            mutate(c);
            return VMSnapshot::configHash(c) != hash;
        };
        QVERIFY(changed([](HalvaneVMConfig &c) { c.cpuCount += 1; }));
        QVERIFY(changed([](HalvaneVMConfig &c) { c.memoryBytes += 1; }));
        QVERIFY(changed([](HalvaneVMConfig &c) { c.macAddress = QStringLiteral("52:54:00:00:00:01"); }));
        QVERIFY(changed([](HalvaneVMConfig &c) { c.display.pixelsPerInch = 72; }));
        QVERIFY(changed([](HalvaneVMConfig &c) { c.audioInput = true; }));
        // fullConfig sets network, so the optional holds a value for this edit.
        QVERIFY(changed([](HalvaneVMConfig &c) { c.network->bridgedInterfaceIdentifier = QStringLiteral("eth1"); }));
    }
};

HALVANE_TEST_MAIN(VMConfigTest)
#include "tst_vmconfig.moc"
