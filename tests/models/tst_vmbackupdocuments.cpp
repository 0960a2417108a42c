/*
 * Tests the documents stored with a backup. The manifest is checked for key order and value
 * formats on write, a fallback for the engine version on read, and refusal of malformed input. The
 * record snapshot keeps required lists even when empty and leaves out absent optionals. Paths are
 * moved from the old bundle root to the new one. A VMRecord rebuilt from a snapshot keeps only
 * what belongs to the bundle. backupDocumentsTestKeys reads the top-level keys from encoded text,
 * so key order can be checked without a parser. backupDocumentsTestManifestHead is a manifest
 * prefix left open, so each row appends its own tail.
 */
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "models/VMBackupDocuments.h"
#include "models/VMRecord.h"
#include "support/TestSupport.h"

#include <QRegularExpression>

using namespace halvane;

namespace {

// Relies on backupJson::encode indenting top-level keys by exactly two spaces; deeper keys are not
// matched, and output without that indent yields an empty list.
QStringList backupDocumentsTestKeys(const QByteArray &json)
{
    // Keys in the order the text holds them, top level only (two-space indent).
    QStringList keys;
    // Static so the expression is compiled once; MultilineOption lets ^ match at the start of
    // every line.
    static const QRegularExpression key(QStringLiteral("^  \"([^\"]+)\""), QRegularExpression::MultilineOption);
    auto it = key.globalMatch(QString::fromUtf8(json));
    while (it.hasNext())
        keys.append(it.next().captured(1));
    return keys;
}

// Holds every required manifest key but no closing brace, so rows append their remaining keys and
// "}"; alone it is the "cut short" case.
const QByteArray backupDocumentsTestManifestHead = R"({"formatVersion": 1, "createdAt": "2026-03-01T12:00:00Z",
"appVersion": "2.1", "originalName": "Mac", "originalDirectoryName": "Mac", "originalVMPath": "/VMs/Mac")";

} // namespace

class TestVMBackupDocuments : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writtenManifestHasItsKeysInOrder()
    {
        VMBackupManifest manifest;
        // The 700 ms part tests that milliseconds are dropped on write.
        manifest.createdAt = QDateTime(QDate(2026, 3, 1), QTime(12, 0, 5, 700), Qt::UTC);
        manifest.appVersion = QStringLiteral("2.1");
        manifest.engineVersion = QStringLiteral("QEMU 7.2");
        manifest.originalName = QStringLiteral("Mac");
        manifest.originalDirectoryName = QStringLiteral("Mac");
        manifest.originalVMPath = QStringLiteral("/VMs/Mac");
        // The largest unsigned 64-bit value; it must be written as exact digits, which fails if it
        // passes through a double.
        manifest.uncompressedBytes = 18446744073709551615ULL;
        const QByteArray json = backupJson::encode(manifest.toJson());
        // Keys come out in alphabetical order, and formatVersion is written though the test never
        // sets it.
        QCOMPARE(backupDocumentsTestKeys(json),
                 (QStringList{"appVersion", "createdAt", "engineVersion", "formatVersion", "originalDirectoryName",
                              "originalName", "originalVMPath", "uncompressedBytes"}));
        QVERIFY(json.contains("\"2026-03-01T12:00:05Z\""));
        QVERIFY(json.contains("18446744073709551615"));
        // Slashes inside strings are written escaped as \/.
        QVERIFY(json.contains(R"("\/VMs\/Mac")"));
        // The older engine key is never written, only read as a fallback.
        QVERIFY(!json.contains("bundledLumeVersion"));
        // Milliseconds are not written, so what comes back is the whole second.
        VMBackupManifest expected = manifest;
        expected.createdAt = QDateTime(QDate(2026, 3, 1), QTime(12, 0, 5), Qt::UTC);
        // Decoding gives the same manifest with the time cut to the whole second.
        QCOMPARE(VMBackupManifest::decode(json), expected);
    }

    void manifestEngineVersionFallsBack_data()
    {
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<QString>("engineVersion");
        // engineVersion wins when present; the older key is used when engineVersion is absent or
        // null; "Unknown" when neither exists.
        QTest::newRow("engine only") << QByteArray(R"(, "engineVersion": "E"})") << "E";
        QTest::newRow("older key only") << QByteArray(R"(, "bundledLumeVersion": "L"})") << "L";
        QTest::newRow("both") << QByteArray(R"(, "bundledLumeVersion": "L", "engineVersion": "E"})") << "E";
        QTest::newRow("null engine, older key") << QByteArray(R"(, "engineVersion": null, "bundledLumeVersion": "L"})")
                                                << "L";
        QTest::newRow("neither") << QByteArray("}") << "Unknown";
    }

    void manifestEngineVersionFallsBack()
    {
        QFETCH(QByteArray, tail);
        QFETCH(QString, engineVersion);
        const VMBackupManifest manifest = VMBackupManifest::decode(backupDocumentsTestManifestHead + tail);
        QCOMPARE(manifest.engineVersion, engineVersion);
        // No uncompressedBytes key gives an empty optional; the time comes from the shared head.
        QCOMPARE(manifest.uncompressedBytes, std::nullopt);
        QCOMPARE(manifest.createdAt, QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC));
    }

    void manifestRefusesBadDocuments_data()
    {
        QTest::addColumn<QByteArray>("json");
        // Each row breaks one rule: time only to the whole second, a required date, a number for
        // formatVersion, a non-negative size, an object at the top, and complete text.
        QTest::newRow("fractional seconds") << QByteArray(R"({"formatVersion": 1, "createdAt": "2026-03-01T12:00:00.5Z",
"appVersion": "2.1", "originalName": "M", "originalDirectoryName": "M", "originalVMPath": "/M"})");
        QTest::newRow("no date") << QByteArray(R"({"formatVersion": 1, "appVersion": "2.1", "originalName": "M",
"originalDirectoryName": "M", "originalVMPath": "/M"})");
        QTest::newRow("version as text") << QByteArray(R"({"formatVersion": "1", "createdAt": "2026-03-01T12:00:00Z",
"appVersion": "2.1", "originalName": "M", "originalDirectoryName": "M", "originalVMPath": "/M"})");
        QTest::newRow("negative size") << QByteArray(backupDocumentsTestManifestHead + R"(, "uncompressedBytes": -1})");
        QTest::newRow("not an object") << QByteArray("[]");
        QTest::newRow("cut short") << QByteArray(backupDocumentsTestManifestHead);
    }

    void manifestRefusesBadDocuments()
    {
        QFETCH(QByteArray, json);
        // Every malformed document must throw Error rather than decode to defaults.
        QVERIFY_THROWS_EXCEPTION(Error, VMBackupManifest::decode(json));
    }

    void recordSnapshotOmitsOnlyOptionals()
    {
        // All optional record fields are absent, so the snapshot below writes only required keys.
        VMRecord vm(QUuid::createUuid(), QStringLiteral("Ubuntu"), VMOSType::linux, std::nullopt, BackendMode::bundled,
                    QStringLiteral("/VMs/Ubuntu"), 1 << 30, 2048, 2, VMStatus::running, std::nullopt, {}, std::nullopt,
                    std::nullopt, std::nullopt, std::nullopt);
        const VMBackupRecordSnapshot snapshot(vm);
        const QByteArray json = backupJson::encode(snapshot.toJson());
        // Ten keys in alphabetical order: the empty required lists and tags are written, and
        // absent optionals such as notes are left out.
        QCOMPARE(backupDocumentsTestKeys(json),
                 (QStringList{"cpuCount", "diskSizeBytes", "memoryMB", "mountedImages", "name", "osType",
                              "sharedFolders", "tags", "usbStorageDevices", "vmPath"}));
        // Either spacing before the colon is accepted, so only the presence of the list is
        // checked.
        QVERIFY(json.contains(R"("mountedImages" : [)") || json.contains(R"("mountedImages": [)"));
        QCOMPARE(VMBackupRecordSnapshot::decode(json), snapshot);

        // A document without tags restores with an empty list.
        const QByteArray untagged = R"({"name": "U", "osType": "linux", "vmPath": "/VMs/U", "diskSizeBytes": 1,
            "memoryMB": 1, "cpuCount": 1, "sharedFolders": [], "mountedImages": [], "usbStorageDevices": []})";
        // Tags are optional in the document and decode to an empty optional.
        const VMBackupRecordSnapshot decoded = VMBackupRecordSnapshot::decode(untagged);
        QCOMPARE(decoded.tags, std::nullopt);
        // makeRestoredVM turns absent tags into an empty list.
        QCOMPARE(decoded.makeRestoredVM(QStringLiteral("U"), QStringLiteral("/New/U"))->tags(), QStringList());
        // A required list may be empty but not absent.
        QVERIFY_THROWS_EXCEPTION(Error, VMBackupRecordSnapshot::decode(R"({"name": "U", "osType": "linux",
            "vmPath": "/VMs/U", "diskSizeBytes": 1, "memoryMB": 1, "cpuCount": 1, "sharedFolders": [],
            "mountedImages": []})"));
        // The throw just above comes from the missing usbStorageDevices list; here an unknown
        // osType also makes decoding throw.
        QVERIFY_THROWS_EXCEPTION(Error, VMBackupRecordSnapshot::decode(R"({"name": "U", "osType": "beos",
            "vmPath": "/VMs/U", "diskSizeBytes": 1, "memoryMB": 1, "cpuCount": 1, "sharedFolders": [],
            "mountedImages": [], "usbStorageDevices": []})"));
    }

    void relocateKeepsOnlyPathsInsideTheRoot_data()
    {
        QTest::addColumn<QString>("path");
        // An empty expected value means relocate must return an empty optional.
        QTest::addColumn<QString>("expected"); // empty: nothing
        const QString no;
        // The path is moved only when it lies strictly inside the old root; the part after the
        // root is appended to the new root.
        QTest::newRow("inside") << "/Volumes/A/VMs/Mac/Installers/x.iso" << "/Users/u/VMs/Mac Copy/Installers/x.iso";
        // The "./" segment is removed before the result is built.
        QTest::newRow("dot inside") << "/Volumes/A/VMs/Mac/./disk.img" << "/Users/u/VMs/Mac Copy/disk.img";
        // The root itself, with or without a trailing slash, is not inside itself.
        QTest::newRow("root itself") << "/Volumes/A/VMs/Mac" << no;
        QTest::newRow("root with slash") << "/Volumes/A/VMs/Mac/" << no;
        QTest::newRow("parent") << "/Volumes/A/VMs" << no;
        // A plain string prefix is not enough; the root must end at a path separator.
        QTest::newRow("sibling with the root as prefix") << "/Volumes/A/VMs/Mac2/x.iso" << no;
        // ".." is resolved before the check, so this path lands outside the root.
        QTest::newRow("dot-dot leaves the root") << "/Volumes/A/VMs/Mac/../Other/x.iso" << no;
        // Matching is case-sensitive.
        QTest::newRow("other case") << "/Volumes/A/VMs/mac/x.iso" << no;
    }

    void relocateKeepsOnlyPathsInsideTheRoot()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        const std::optional<QString> moved = VMBackupRecordSnapshot::relocate(
            path, QStringLiteral("/Volumes/A/VMs/Mac"), QStringLiteral("/Users/u/VMs/Mac Copy"));
        // Converts the data's empty-string convention into the optional that relocate returns.
        QCOMPARE(moved, expected.isEmpty() ? std::nullopt : std::optional<QString>(expected));
    }

    void restoredRecordKeepsOnlyWhatBelongsToTheBundle()
    {
        // The snapshot mixes paths inside the old root /Volumes/A/VMs/Mac with paths outside it.
        VMBackupRecordSnapshot snapshot;
        snapshot.name = QStringLiteral("Mac");
        snapshot.osType = VMOSType::macOS;
        snapshot.osVersionLabel = QStringLiteral("15.1");
        snapshot.vmPath = QStringLiteral("/Volumes/A/VMs/Mac");
        snapshot.diskSizeBytes = 64LL << 30;
        snapshot.memoryMB = 8192;
        snapshot.cpuCount = 4;
        snapshot.imageSource = QStringLiteral("restore.ipsw");
        const QUuid inside = QUuid::createUuid();
        // Only the second folder lies inside the root; it should survive with its id and a
        // relocated path, and the first is dropped.
        snapshot.sharedFolders = {{QUuid::createUuid(), QStringLiteral("/Users/u/Projects"), QStringLiteral("p"), false},
                                  {inside, QStringLiteral("/Volumes/A/VMs/Mac/share"), QStringLiteral("s"), true}};
        // This installer path lies outside the root, so the rebuilt record has none.
        snapshot.pendingInstallerImagePath = QStringLiteral("/Downloads/installer.iso");
        // tools.iso is kept and relocated, and the /tmp image is dropped.
        snapshot.mountedImages = {QStringLiteral("/Volumes/A/VMs/Mac/tools.iso"), QStringLiteral("/tmp/other.iso")};
        // Mac2 only shares a prefix with the root, so this device is dropped, leaving an empty
        // list rather than an empty optional.
        snapshot.usbStorageDevices = {QStringLiteral("/Volumes/A/VMs/Mac2/usb.img")};
        snapshot.displayResolution = DisplayResolution{1920, 1080};
        snapshot.notes = QStringLiteral("n");
        snapshot.tags = QStringList{QStringLiteral("t")};

        const QDateTime now(QDate(2026, 12, 14), QTime(10, 0), Qt::UTC);
        // The given time becomes both createdAt and updatedAt; the record gets a fresh id, a
        // stopped status and the native backend, whatever the source had.
        const auto record = snapshot.makeRestoredVM(QStringLiteral("Mac Copy"), QStringLiteral("/VMs/Mac Copy"), now);
        QVERIFY(!record->id().isNull());
        QCOMPARE(record->name(), QStringLiteral("Mac Copy"));
        QCOMPARE(record->vmPath(), QStringLiteral("/VMs/Mac Copy"));
        QCOMPARE(record->backendModeRaw(), QStringLiteral("native"));
        QCOMPARE(record->status(), VMStatus::stopped);
        QCOMPARE(record->osType(), VMOSType::macOS);
        QCOMPARE(record->osVersionLabel(), std::optional<QString>(QStringLiteral("15.1")));
        QCOMPARE(record->diskSizeBytes(), 64LL << 30);
        QCOMPARE(record->memoryMB(), 8192);
        QCOMPARE(record->cpuCount(), 4);
        QCOMPARE(record->createdAt(), now);
        QCOMPARE(record->updatedAt(), now);
        QCOMPARE(record->sharedFolders(),
                 (QList<SharedFolder>{{inside, QStringLiteral("/VMs/Mac Copy/share"), QStringLiteral("s"), true}}));
        // An installer path outside the bundle is cleared entirely.
        QCOMPARE(record->pendingInstallerImagePath(), std::nullopt);
        QCOMPARE(record->mountedImages(), std::optional<QStringList>(QStringList{QStringLiteral("/VMs/Mac Copy/tools.iso")}));
        QCOMPARE(record->usbStorageDevices(), std::optional<QStringList>(QStringList()));
        QCOMPARE(record->displayResolution(), std::optional<DisplayResolution>(DisplayResolution{1920, 1080}));
        QCOMPARE(record->notes(), std::optional<QString>(QStringLiteral("n")));
        QCOMPARE(record->tags(), QStringList{QStringLiteral("t")});
        // Per-machine settings the snapshot does not carry, such as bookmarks, SSH user, ephemeral
        // info, favourite and start-up choice, stay empty.
        QCOMPARE(record->bookmarksByPath(), std::nullopt);
        QCOMPARE(record->sshUsername(), std::nullopt);
        QCOMPARE(record->ephemeral(), std::nullopt);
        QCOMPARE(record->isFavorite(), std::nullopt);
        QCOMPARE(record->startsWithHalvane(), std::nullopt);
    }
};

HALVANE_TEST_MAIN(TestVMBackupDocuments)
#include "tst_vmbackupdocuments.moc"
