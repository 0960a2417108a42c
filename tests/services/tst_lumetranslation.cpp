/*
 * Tests the static translation side of LumeMigrationService without any model store. lumeConfig
 * decides whether a bundle's config.json is a Lume document, and makeEngineConfig turns it into a
 * HalvaneVMConfig or throws LumeTranslationError. parseDisplay reads display text.
 * translateBundleInPlaceIfNeeded writes the result over config.json while keeping the old text as
 * config.lume.json. Each test works on one bundle folder named VM inside a fresh temporary folder.
 */
#include "core/files/FileIO.h"
#include "engine/VMBundle.h"
#include "models/HalvaneVMConfig.h"
#include "services/backup/LumeMigrationService.h"
#include "support/TestSupport.h"
#include "support/VZEngineTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;

namespace {

// Valid Base64 of "hw" and "id".
const QString lumeTestModel = QStringLiteral("aHc=");
const QString lumeTestMachine = QStringLiteral("aWQ=");

// Returns "<missing>" for an absent file, so comparisons with expected bytes fail visibly.
QByteArray lumeTestRead(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestLumeTranslation : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_folder;

    // The default negative diskSize writes no disk.img at all, while 0 would create an empty one.
    QString bundleWith(const QByteArray &config, qint64 diskSize = -1)
    {
        const QString path = m_folder->filePath(QStringLiteral("VM"));
        QDir().mkpath(path);
        files::writeInPlace(QDir(path).filePath(QStringLiteral("config.json")), config);
        if (diskSize >= 0) {
            QFile disk(QDir(path).filePath(QStringLiteral("disk.img")));
            disk.open(QIODevice::WriteOnly);
            disk.resize(diskSize);
        }
        return path;
    }

private Q_SLOTS:
    void init() { m_folder = std::make_unique<QTemporaryDir>(); }
    void cleanup() { m_folder.reset(); }

    void recognisesOnlyLumeDocuments_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("isLume");
        QTest::newRow("minimal") << QByteArray(R"({"os": "linux"})") << true;
        QTest::newRow("unknown keys ignored") << QByteArray(R"({"os": "linux", "extra": [1]})") << true;
        // A null value reads as if the key were absent, but a value of the wrong type or range,
        // such as "2" for cpuCount or -1 for memorySize, rejects the whole document.
        QTest::newRow("nulls as absent") << QByteArray(R"({"os": "linux", "cpuCount": null})") << true;
        QTest::newRow("negative memory") << QByteArray(R"({"os": "linux", "memorySize": -1})") << false;
        QTest::newRow("no os") << QByteArray(R"({"cpuCount": 2})") << false;
        QTest::newRow("cpu as text") << QByteArray(R"({"os": "linux", "cpuCount": "2"})") << false;
        QTest::newRow("not JSON") << QByteArray("{") << false;
    }

    void recognisesOnlyLumeDocuments()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, isLume);
        QCOMPARE(LumeMigrationService::lumeConfig(bundleWith(json)).has_value(), isLume);
    }

    void nativeConfigurationIsLeftAlone()
    {
        // "{}" only creates the folder; it is overwritten at once by a native configuration.
        const QString path = bundleWith("{}");
        // A native document that also carries an "os" key a Lume reader would accept.
        test::engineLinuxConfig().write(QDir(path).filePath(QStringLiteral("config.json")));
        const QByteArray before = lumeTestRead(QDir(path).filePath(QStringLiteral("config.json")));
        QCOMPARE(LumeMigrationService::lumeConfig(path), std::nullopt);
        // A native document is neither translated nor rewritten, and no config.lume.json appears.
        QCOMPARE(LumeMigrationService::translateBundleInPlaceIfNeeded(path), std::nullopt);
        QCOMPARE(lumeTestRead(QDir(path).filePath(QStringLiteral("config.json"))), before);
        QVERIFY(!QFile::exists(QDir(path).filePath(QStringLiteral("config.lume.json"))));
    }

    void linuxDefaults()
    {
        // "Linux" with a capital is accepted, and with no cpuCount, memorySize, diskSize or
        // display the defaults below apply.
        const QString path = bundleWith(R"({"os": "Linux", "machineIdentifier": "aWQ="})", 5 * 1024 * 1024);
        const HalvaneVMConfig config =
            LumeMigrationService::makeEngineConfig(*LumeMigrationService::lumeConfig(path), path);
        QCOMPARE(config.version, qint64(1));
        QCOMPARE(config.os, VMOSType::linux);
        QCOMPARE(config.cpuCount, qint64(2));
        QCOMPARE(config.memoryBytes, quint64(2147483648ULL));
        // Without a diskSize in the document, the size comes from the disk.img file: 5 * 1024 *
        // 1024 = 5242880 bytes.
        QCOMPARE(config.diskSizeBytes, quint64(5 * 1024 * 1024));
        QCOMPARE(config.display, (VMDisplayConfig{1024, 768, 80}));
        QVERIFY(config.linuxPlatform && !config.linuxPlatform->machineIdentifierData.isEmpty());
        // The Lume machineIdentifier is not reused for a Linux guest; the identifier only has to
        // be non-empty and differ from it.
        QVERIFY(config.linuxPlatform->machineIdentifierData != QByteArray("id"));
        QVERIFY(!config.macPlatform);
        // Locally administered, unicast: second-lowest bit of the first octet set, lowest clear.
        const int first = config.macAddress.left(2).toInt(nullptr, 16);
        QVERIFY2((first & 0x02) && !(first & 0x01), qPrintable(config.macAddress));
        QVERIFY(config.windowsPlatform == std::nullopt && config.network == std::nullopt);
    }

    void macTranslation_data()
    {
        QTest::addColumn<QByteArray>("json");
        // Rows that fail hold the LumeTranslationError kind they expect.
        QTest::addColumn<int>("error"); // -1: translates
        // OS names match regardless of case, as "MACOS" shows.
        QTest::newRow("complete, capitals")
            << QByteArray(R"({"os": "MACOS", "hardwareModel": "aHc=", "machineIdentifier": "aWQ=", "cpuCount": 4,
                "memorySize": 8589934592, "diskSize": 1000, "macAddress": "02:00:00:00:00:01", "display": "1920x1080"})")
            << -1;
        QTest::newRow("no machine identifier") << QByteArray(R"({"os": "macos", "hardwareModel": "aHc="})")
                                               << int(LumeTranslationError::Kind::missingMacIdentity);
        QTest::newRow("model not Base64")
            << QByteArray(R"({"os": "macos", "hardwareModel": "a*c=", "machineIdentifier": "aWQ="})")
            << int(LumeTranslationError::Kind::invalidMacIdentity);
        // Base64 without its "=" padding is rejected as an invalid identity.
        QTest::newRow("model without padding")
            << QByteArray(R"({"os": "macos", "hardwareModel": "aHc", "machineIdentifier": "aWQ="})")
            << int(LumeTranslationError::Kind::invalidMacIdentity);
        QTest::newRow("windows") << QByteArray(R"({"os": "Windows"})")
                                 << int(LumeTranslationError::Kind::unsupportedOS);
    }

    void macTranslation()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, error);
        const QString path = bundleWith(json);
        // Every row is an accepted Lume document, so the failures come from makeEngineConfig, not
        // from lumeConfig.
        const LumeVMConfigFile file = *LumeMigrationService::lumeConfig(path);
        if (error >= 0) {
            try {
                (void)LumeMigrationService::makeEngineConfig(file, path);
                QFAIL("translated");
            } catch (const LumeTranslationError &failure) {
                QCOMPARE(int(failure.kind()), error);
                // Only the unsupported-OS error is checked for its exact text, which matches the
                // reason the migration service reports.
                if (failure.kind() == LumeTranslationError::Kind::unsupportedOS)
                    QCOMPARE(failure.description(),
                             QStringLiteral("The guest OS 'Windows' is not supported by the built-in engine."));
            }
            return;
        }
        const HalvaneVMConfig config = LumeMigrationService::makeEngineConfig(file, path);
        QCOMPARE(config.os, VMOSType::macOS);
        QCOMPARE(config.macPlatform, (std::optional<MacPlatformIdentity>(MacPlatformIdentity{"hw", "id"})));
        QCOMPARE(config.cpuCount, qint64(4));
        QCOMPARE(config.memoryBytes, quint64(8589934592ULL));
        QCOMPARE(config.diskSizeBytes, quint64(1000));
        QCOMPARE(config.macAddress, QStringLiteral("02:00:00:00:00:01"));
        QCOMPARE(config.display, (VMDisplayConfig{1920, 1080, 80}));
        QVERIFY(!config.linuxPlatform);
    }

    void displayTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("width");
        QTest::addColumn<qint64>("height");
        QTest::newRow("plain") << "1920x1080" << qint64(1920) << qint64(1080);
        // Surrounding spaces are trimmed, the separator may be X or x, and "1920xx1080" reads the
        // same as a single x. The third field is 80 in every row.
        QTest::newRow("capital X, spaces") << " 1280 X 800 " << qint64(1280) << qint64(800);
        QTest::newRow("double x") << "1920xx1080" << qint64(1920) << qint64(1080);
        // Text that does not yield two positive numbers falls back to 1024x768. That covers a zero
        // or negative side, a third part, a missing x and a width too large to parse, while a
        // leading plus is accepted.
        QTest::newRow("zero width") << "0x768" << qint64(1024) << qint64(768);
        QTest::newRow("three numbers") << "1920x1080x2" << qint64(1024) << qint64(768);
        QTest::newRow("negative") << "-5x600" << qint64(1024) << qint64(768);
        QTest::newRow("no x") << "1920" << qint64(1024) << qint64(768);
        QTest::newRow("plus sign") << "+800x600" << qint64(800) << qint64(600);
        QTest::newRow("too large") << "99999999999999999999x600" << qint64(1024) << qint64(768);
    }

    void displayTexts()
    {
        QFETCH(QString, text);
        QFETCH(qint64, width);
        QFETCH(qint64, height);
        QCOMPARE(LumeMigrationService::parseDisplay(text), (VMDisplayConfig{width, height, 80}));
        QCOMPARE(LumeMigrationService::parseDisplay(std::nullopt), (VMDisplayConfig{1024, 768, 80}));
    }

    void inPlaceTranslationKeepsTheOldDocument()
    {
        const QByteArray lume = R"({"os": "macos", "hardwareModel": "aHc=", "machineIdentifier": "aWQ="})";
        const QString path = bundleWith(lume);
        const std::optional<HalvaneVMConfig> config = LumeMigrationService::translateBundleInPlaceIfNeeded(path);
        QVERIFY(config);
        // The kept copy holds the exact original bytes, while config.json now holds the returned
        // native configuration.
        QCOMPARE(lumeTestRead(QDir(path).filePath(QStringLiteral("config.lume.json"))), lume);
        QCOMPARE(VMBundle(path).readConfig(), *config);
        QCOMPARE(QDir(path).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{QStringLiteral("config.json"), QStringLiteral("config.lume.json")}));
        // Translated once: nothing more to do.
        QCOMPARE(LumeMigrationService::translateBundleInPlaceIfNeeded(path), std::nullopt);
    }

    void inPlaceTranslationNeverReplacesAKeptDocument()
    {
        const QByteArray lume = R"({"os": "linux"})";
        const QString path = bundleWith(lume);
        files::writeInPlace(QDir(path).filePath(QStringLiteral("config.lume.json")), "older");
        // An existing config.lume.json makes translation throw FileError rather than overwrite it,
        // and config.json is not touched either.
        QVERIFY_THROWS_EXCEPTION(FileError, LumeMigrationService::translateBundleInPlaceIfNeeded(path));
        QCOMPARE(lumeTestRead(QDir(path).filePath(QStringLiteral("config.json"))), lume);
        QCOMPARE(lumeTestRead(QDir(path).filePath(QStringLiteral("config.lume.json"))), QByteArray("older"));
        QCOMPARE(QDir(path).entryList(QDir::Files | QDir::Hidden).size(), 2);
    }

    void failedTranslationChangesNothing()
    {
        const QByteArray lume = R"({"os": "windows"})";
        const QString path = bundleWith(lume);
        // An unsupported OS throws before anything is written, so config.json stays the only file.
        QVERIFY_THROWS_EXCEPTION(LumeTranslationError, LumeMigrationService::translateBundleInPlaceIfNeeded(path));
        QCOMPARE(lumeTestRead(QDir(path).filePath(QStringLiteral("config.json"))), lume);
        QCOMPARE(QDir(path).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("config.json")});
    }
};

HALVANE_TEST_MAIN(TestLumeTranslation)
#include "tst_lumetranslation.moc"
