/*
 * Tests the plain record and value types. Covered are enum parsing and raw values, the
 * SharedFolder JSON round trip, the defaults of a new VMRecord, and the icon and OS name shown in
 * the list. Also covered are answers derived from status and bundle files, snapshot kind and
 * storage parsing, the snapshot metadata JSON, configuration range limits, VM name rules, and the
 * legacy download folders. makeRecord builds a stopped, native record with fixed size arguments
 * and lets a test vary only the OS, label, image source and path. invalidConfigurationText turns a
 * validation throw into text, so data rows can compare messages.
 */
#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "models/HalvaneError.h"
#include "models/VMConfiguration.h"
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QSignalSpy>

using namespace halvane;

namespace {

// The default path does not exist, so bundle-file checks see no files unless a test passes a real
// directory, as derivedAnswers does.
std::unique_ptr<VMRecord> makeRecord(VMOSType os, std::optional<QString> label = std::nullopt,
                                     std::optional<QString> imageSource = std::nullopt,
                                     QString path = QStringLiteral("/nonexistent"))
{
    return std::make_unique<VMRecord>(QUuid::createUuid(), QStringLiteral("VM"), os, label, BackendMode::native,
                                      path, 1 << 30, 2048, 2, VMStatus::stopped, imageSource,
                                      QList<SharedFolder>{}, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt);
}

// Returns an empty string when the call does not throw, the error text for an invalidConfiguration
// error, and "other error" for any other HalvaneError kind, so a throw of the wrong kind fails the
// comparison instead of passing.
QString invalidConfigurationText(const std::function<void()> &call)
{
    try {
        call();
    } catch (const HalvaneError &error) {
        if (error.kind() == HalvaneError::Kind::invalidConfiguration)
            return error.text();
        return QStringLiteral("other error");
    }
    // Reached only when the call returns normally; the empty string is what rows that expect
    // acceptance compare against.
    return QString();
}

} // namespace

class RecordsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void valueTypes()
    {
        // The separator is the multiplication sign U+00D7, not the letter x.
        QCOMPARE((DisplayResolution{2560, 1440}).displayString(), QStringLiteral("2560 \u00D7 1440"));
        QCOMPARE(DisplayResolution::windowsResolutions().first(), (DisplayResolution{1280, 800}));
        QCOMPARE(DisplayResolution::defaultResolutions().size(), 6);
        // Parsing is exact: an unknown status and a capitalised OS name both give an empty
        // optional.
        QVERIFY(!vmStatusFromString("suspended"));
        QVERIFY(!vmOSTypeFromString("Linux"));
        QCOMPARE(rawValue(allVMOSTypes[0]), QStringLiteral("macos"));
        QCOMPARE(displayName(VMStatus::starting), QStringLiteral("Starting\u2026"));
        // Decoding an unknown status from JSON throws instead of returning empty.
        QVERIFY_THROWS_EXCEPTION(JsonDecodingError, decodeVMStatus(JsonValue("suspended"), {}));
        // An object with only id, localPath and mountPoint is refused, so the folder's fourth
        // field, the bool passed to the constructor below, is required in JSON.
        QVERIFY_THROWS_EXCEPTION(JsonDecodingError, SharedFolder::fromJson(parseJson(R"({"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","localPath":"/a","mountPoint":"a"})")));
        const SharedFolder folder{QUuid::createUuid(), "/home/me/src", "src", true};
        // Encoding then decoding must give an equal folder.
        QCOMPARE(SharedFolder::fromJson(folder.toJson()), folder);
    }

    void newRecordDefaults()
    {
        // Taken before the record is built, so createdAt must be at or after it, and updatedAt
        // must be no earlier than createdAt.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const auto record = makeRecord(VMOSType::linux);
        QVERIFY(record->tags().isEmpty());
        QVERIFY(!record->isFavorite() && !record->notes() && !record->lastLaunchedAt() && !record->ephemeral());
        QVERIFY(!record->sshUsername() && !record->bookmarksByPath() && !record->startsWithHalvane());
        QVERIFY(!record->autoSnapshotBeforeAgentStart());
        QVERIFY(record->createdAt() >= before && record->updatedAt() >= record->createdAt());
        QCOMPARE(record->backendModeRaw(), QStringLiteral("native"));
        // A record built directly, not loaded through a store, reports that it is detached.
        QVERIFY(record->isDetachedFromStore());
    }

    void listPresentation_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("name");
        // The name can come from the label or from the image source file name; matching ignores
        // case, as the alpine row shows.
        QTest::newRow("ubuntu label") << VMOSType::linux << "Ubuntu 24.04 LTS" << "" << "circle.grid.3x3.fill" << "Ubuntu";
        QTest::newRow("debian source") << VMOSType::linux << "" << "debian-12-genericcloud-arm64.qcow2" << "shippingbox.fill" << "Debian";
        // When label and source name different distributions, the test expects the one earlier in
        // the catalogue, not the label.
        QTest::newRow("two names: catalogue order") << VMOSType::linux << "Fedora" << "ubuntu.iso" << "circle.grid.3x3.fill" << "Ubuntu";
        QTest::newRow("alpine") << VMOSType::linux << "ALPINE 3.20" << "" << "leaf.fill" << "Alpine";
        // An unrecognised name falls back to a generic icon and the plain "Linux" name.
        QTest::newRow("unknown linux") << VMOSType::linux << "Arch" << "arch.iso" << "server.rack" << "Linux";
        // For non-Linux records the distribution names in the label are ignored.
        QTest::newRow("macOS mentioning ubuntu") << VMOSType::macOS << "ubuntu" << "" << "apple.logo" << "macOS";
        QTest::newRow("windows") << VMOSType::windows << "fedora" << "" << "pc" << "Windows";
    }
    void listPresentation()
    {
        QFETCH(VMOSType, os);
        QFETCH(QString, label);
        QFETCH(QString, source);
        QFETCH(QString, icon);
        QFETCH(QString, name);
        // Empty strings in the data stand for an absent label or source.
        const auto record = makeRecord(os, label.isEmpty() ? std::nullopt : std::optional(label),
                                       source.isEmpty() ? std::nullopt : std::optional(source));
        QCOMPARE(record->listIconName(), icon);
        QCOMPARE(record->listOSDisplayName(), name);
    }

    void derivedAnswers()
    {
        // XXXXXX is replaced with a unique suffix; the directory is removed when bundle goes out
        // of scope.
        QTemporaryDir bundle(Directories::temporary() + "/bundle-XXXXXX");
        const auto record = makeRecord(VMOSType::linux, std::nullopt, std::nullopt, bundle.path());
        QVERIFY(!record->hasSuspendedState());
        // The mere presence of state.vzvmsave makes a stopped record report suspended state.
        files::writeInPlace(QDir(bundle.path()).filePath("state.vzvmsave"), "state");
        QVERIFY(record->hasSuspendedState());
        // Once paused, the same file no longer counts, so the answer depends on status as well as
        // the file.
        record->setStatus(VMStatus::paused);
        QVERIFY(!record->hasSuspendedState());
        // A paused record may not change its bundle files.
        QVERIFY(!record->canModifyBundleFiles());
        record->setStatus(VMStatus::error);
        // The error status counts as shut down, so editing is allowed.
        QVERIFY(record->isShutDownForEditing());

        // A path of only blanks, newline and tab does not count as a pending installer image.
        record->setPendingInstallerImagePath(QStringLiteral(" \n\t "));
        QVERIFY(!record->hasPendingInstallerImage());
        record->setPendingInstallerImagePath(QStringLiteral("/isos/debian.iso"));
        QVERIFY(record->hasPendingInstallerImage());

        // Without ephemeral info nothing expires.
        const QDateTime expiry(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);
        QVERIFY(!record->isExpired(expiry));
        // The info is built from the expiry instant; the record counts as expired exactly at it
        // but not one second earlier.
        record->setEphemeral(EphemeralInfo{expiry.addDays(-1), expiry, std::nullopt});
        QVERIFY(record->isExpired(expiry));
        QVERIFY(!record->isExpired(expiry.addSecs(-1)));

        // The unknown raw value "qemu" reads back as the bundled mode.
        record->setBackendModeRaw(QStringLiteral("qemu"));
        QCOMPARE(record->backendMode(), BackendMode::bundled);

        // Each setBookmark emits changed once, including the third call, which points path /one at
        // a new bookmark.
        QSignalSpy spy(record.get(), &VMRecord::changed);
        record->setBookmark("a", "/one");
        record->setBookmark("b", "/two");
        record->setBookmark("c", "/one");
        QCOMPARE(spy.size(), 3);
        // Keyed by path, the later bookmark replaces the earlier one: /one maps to "c" and /two
        // keeps "b".
        QCOMPARE(record->resolvedBookmarksByPath(), (QMap<QString, QByteArray>{{"/one", "c"}, {"/two", "b"}}));
    }

    void snapshotKindAndStorage()
    {
        // Default fields give the manual kind.
        VMSnapshot::Fields fields;
        VMSnapshot snapshot(fields);
        QCOMPARE(snapshot.kind(), VMSnapshotKind::manual);
        // Kind parsing is case-sensitive, and an unrecognised raw value reads as manual instead of
        // failing.
        snapshot.setKindRaw(QStringLiteral("Automatic"));
        QCOMPARE(snapshot.kind(), VMSnapshotKind::manual);
        snapshot.setKindRaw(QStringLiteral("automatic"));
        QCOMPARE(snapshot.kind(), VMSnapshotKind::automatic);
        snapshot.setStorageRaw(QStringLiteral("layered"));
        QCOMPARE(snapshot.storage(), VMSnapshotStorage::layered);
        // An unknown storage value reads as clone through the accessor, while the plain parser
        // below refuses it, so the fallback lives only in storage().
        snapshot.setStorageRaw(QStringLiteral("overlay"));
        QCOMPARE(snapshot.storage(), VMSnapshotStorage::clone);
        QVERIFY(!vmSnapshotStorageFromString("overlay"));
    }

    void metadataFile()
    {
        VMSnapshot::Fields fields;
        fields.id = QUuid::createUuid();
        fields.vmID = QUuid::createUuid();
        fields.name = QStringLiteral("Before update");
        fields.createdAt = QDateTime(QDate(2026, 2, 3), QTime(4, 5, 6), Qt::UTC);
        // An unknown guest OS on the snapshot becomes linux in the metadata, yet the same value
        // inside JSON is refused by fromJson.
        fields.guestOSTypeRaw = QStringLiteral("beos");
        fields.configHash = QString(64, u'a');
        fields.logicalDiskSizeBytes = 42;
        const VMSnapshot bare(fields);
        const SnapshotMetadata metadata(bare);
        QCOMPARE(metadata.guestOSType, VMOSType::linux);
        const JsonValue json = metadata.toJson();
        // The bare snapshot writes 8 keys; the full one below writes 13, so optional fields are
        // left out when absent.
        QCOMPARE(json.object()->size(), std::size_t(8));
        // Metadata is written with formatVersion 5.
        QCOMPARE(json.find("formatVersion")->toInt64().value(), qint64(5));
        // Time is written to the second with a trailing Z.
        QCOMPARE(json.find("createdAt")->toString().value(), QStringLiteral("2026-02-03T04:05:06Z"));
        QCOMPARE(SnapshotMetadata::fromJson(json), metadata);

        // Arguments follow the constructor's order; the automatic kind and the false running flag
        // are checked in the written JSON.
        const VMSnapshot full(fields.id, fields.vmID, "Full", true, VMOSType::windows, fields.configHash, 7,
                              QStringLiteral("note"), fields.createdAt, VMSnapshotKind::automatic,
                              VMSnapshotStorage::chain, QUuid::createUuid(), false);
        const JsonValue fullJson = SnapshotMetadata(full).toJson();
        QCOMPARE(fullJson.object()->size(), std::size_t(13));
        QCOMPARE(fullJson.find("kind")->toString().value(), QStringLiteral("automatic"));
        QCOMPARE(fullJson.find("takenWhileRunning")->toBool().value(), false);

        // Any formatVersion, older, current or newer, is read back unchanged instead of refused.
        for (qint64 version : {1, 5, 99}) {
            JsonValue other = json;
            other.object()->insert_or_assign("formatVersion", version);
            QCOMPARE(SnapshotMetadata::fromJson(other).formatVersion, version);
        }
        // A required field missing from the JSON makes decoding throw.
        JsonValue missing = json;
        missing.object()->erase("logicalDiskSizeBytes");
        QVERIFY_THROWS_EXCEPTION(JsonDecodingError, SnapshotMetadata::fromJson(missing));
        JsonValue badOS = json;
        badOS.object()->insert_or_assign("guestOSType", "beos");
        QVERIFY_THROWS_EXCEPTION(JsonDecodingError, SnapshotMetadata::fromJson(badOS));
    }

    void resourceLimits_data()
    {
        QTest::addColumn<std::optional<qint64>>("cpu");
        QTest::addColumn<std::optional<qint64>>("memory");
        QTest::addColumn<std::optional<qint64>>("disk");
        QTest::addColumn<QString>("message");
        // An unset value means that field is not checked.
        const std::optional<qint64> unset;
        // Limits are inclusive at both ends: CPU 1 to 1024, memory 256 to 16777216 MB, disk 1 to
        // 65536 GB; the rows test each bound and one past it.
        const QString cpu = "CPU count must be between 1 and 1024.";
        const QString memory = "Memory must be between 256 MB and 16777216 MB.";
        const QString disk = "Disk size must be between 1 GB and 65536 GB.";
        QTest::newRow("nothing set") << unset << unset << unset << QString();
        QTest::newRow("cpu 0") << std::optional<qint64>(0) << unset << unset << cpu;
        QTest::newRow("cpu 1025") << std::optional<qint64>(1025) << unset << unset << cpu;
        // All lower bounds at once must pass.
        QTest::newRow("cpu 1 and 1024") << std::optional<qint64>(1) << std::optional<qint64>(256)
                                        << std::optional<qint64>(1) << QString();
        QTest::newRow("cpu 1024") << std::optional<qint64>(1024) << unset << unset << QString();
        QTest::newRow("memory 255") << unset << std::optional<qint64>(255) << unset << memory;
        QTest::newRow("memory max") << unset << std::optional<qint64>(16777216) << unset << QString();
        QTest::newRow("memory max + 1") << unset << std::optional<qint64>(16777217) << unset << memory;
        QTest::newRow("disk 0") << unset << unset << std::optional<qint64>(0) << disk;
        QTest::newRow("disk 65536") << unset << unset << std::optional<qint64>(65536) << QString();
        QTest::newRow("disk 65537") << unset << unset << std::optional<qint64>(65537) << disk;
        // With CPU and memory both out of range only the CPU message comes back, so checks run CPU
        // first and stop at the first failure.
        QTest::newRow("cpu before memory") << std::optional<qint64>(0) << std::optional<qint64>(0) << unset << cpu;
    }
    void resourceLimits()
    {
        QFETCH(std::optional<qint64>, cpu);
        QFETCH(std::optional<qint64>, memory);
        QFETCH(std::optional<qint64>, disk);
        QFETCH(QString, message);
        VMConfiguration request;
        request.cpuCount = cpu;
        request.memoryMB = memory;
        request.diskSizeGB = disk;
        // validateRanges throws on failure; the helper turns that into the message, or an empty
        // string when the values pass.
        QCOMPARE(invalidConfigurationText([&] { request.validateRanges(); }), message);
    }

    void nameRules_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        // A leading blank is allowed, and length is measured in UTF-8 bytes with 200 as the limit.
        QTest::newRow("plain") << "Dev box 2.1" << true;
        QTest::newRow("leading blank") << " Dev" << true;
        QTest::newRow("200 ASCII") << QString(200, u'a') << true;
        QTest::newRow("201 ASCII") << QString(201, u'a') << false;
        // U+20AC takes three UTF-8 bytes: 67 × 3 = 201 is refused, and 66 × 3 = 198 is accepted.
        QTest::newRow("67 three-byte characters") << QString(67, QChar(0x20AC)) << false;
        QTest::newRow("66 three-byte characters") << QString(66, QChar(0x20AC)) << true;
        // Bytes count, not what a reader sees: "e" plus 99 combining accents is one grapheme of 199 bytes.
        QTest::newRow("one grapheme, 199 bytes") << QString(u'e') + QString(99, QChar(0x0301)) << true;
        // 1 + 100 × 2 = 201 bytes, one past the limit, whereas 99 accents give 199.
        QTest::newRow("one grapheme, 201 bytes") << QString(u'e') + QString(100, QChar(0x0301)) << false;
        // The joiners between the emoji are format characters, so the name is refused even though
        // it is short.
        QTest::newRow("emoji family fits") << QStringLiteral("👩‍👩‍👧") << false; // joined by ZWJ (format character)
        QTest::newRow("empty") << "" << false;
        // Only a leading period is refused; an inner one is fine.
        QTest::newRow("leading period") << ".hidden" << false;
        QTest::newRow("inner period") << "a.b" << true;
        QTest::newRow("slash") << "a/b" << false;
        QTest::newRow("colon") << "a:b" << false;
        QTest::newRow("tab") << "a\tb" << false;
        QTest::newRow("line break") << "a\nb" << false;
        // Invisible format characters, the zero-width joiner, soft hyphen and right-to-left mark,
        // are refused like control characters.
        QTest::newRow("zero-width joiner") << QString("a") + QChar(0x200D) + "b" << false;
        QTest::newRow("soft hyphen") << QString("a") + QChar(0x00AD) + "b" << false;
        QTest::newRow("direction mark") << QString("a") + QChar(0x200F) << false;
        // A letter outside the Basic Multilingual Plane, stored as a surrogate pair, is accepted.
        QTest::newRow("astral letter") << QStringLiteral("𝒜") << true;
    }
    void nameRules()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        // Every refused name yields the same message, so rows only say whether the name is
        // accepted.
        const QString message = invalidConfigurationText([&] { VMNameRules::validate(name); });
        if (accepted)
            QCOMPARE(message, QString());
        else
            QCOMPARE(message, QStringLiteral("VM names cannot be empty, start with a period, or contain \"/\", \":\" or "
                                             "control characters."));
    }

    void legacyDownloadFolders()
    {
        // Legacy folders are fixed sub-paths of the application data and documents directories.
        QCOMPARE(DownloadCacheLocation::legacyIPSWDirectory(), Directories::applicationData() + "/IPSW");
        QCOMPARE(DownloadCacheLocation::legacyLinuxInstallersDirectory(),
                 Directories::documents() + "/Halvane/Installers");
    }
};

HALVANE_TEST_MAIN(RecordsTest)
#include "tst_records.moc"
