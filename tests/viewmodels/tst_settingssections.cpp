#include "core/async/Clock.h"
#include "core/settings/UserDefaults.h"
#include "models/VMConfiguration.h"
#include "services/power/BatteryGuardNotifier.h"
#include "services/power/BatteryGuardService.h"
#include "services/power/HostPower.h"
#include "services/provisioning/VMDiskUsageProbe.h"
#include "services/storage/LongOperationRegistry.h"
#include "services/storage/SettingsService.h"
#include "support/TestSupport.h"
#include "utilities/ByteCountFormatter.h"
#include "viewmodels/BatteryGuardSettingsModel.h"
#include "viewmodels/SidebarDesktopServices.h"
#include "viewmodels/StorageUsageSectionModel.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace halvane;

namespace {

struct BatterySectionFixture
{
    BatterySectionFixture()
        : defaults(dir.filePath(QStringLiteral("defaults.json"))), settings(defaults),
          service(settings, std::make_shared<SystemHostPowerProbe>(QStringLiteral("/nonexistent")),
                  std::make_unique<LoggingBatteryGuardNotifier>()),
          model(service)
    {
    }

    std::optional<qint64> stored(const QString &key) const { return defaults.integer(key); }

    QTemporaryDir dir;
    UserDefaults defaults;
    SettingsService settings;
    BatteryGuardService service;
    BatteryGuardSettingsModel model;
};

class SectionRevealRecorder final : public FileRevealing
{
public:
    void reveal(const QString &path) override { revealed.append(path); }
    QStringList revealed;
};

void writeSectionFile(const QString &path, qint64 bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(QByteArray(bytes, 'h')), bytes);
}

// What the file system says the files of a tree occupy, in 512-byte blocks as stat reports them.
qint64 sectionAllocatedBytes(const QString &root)
{
    qint64 total = 0;
    QStringList pending{root};
    while (!pending.isEmpty()) {
        const QString path = pending.takeLast();
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        if (S_ISREG(info.st_mode))
            total += qint64(info.st_blocks) * 512;
        if (S_ISDIR(info.st_mode)) {
            for (const QString &name : QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
                pending.append(path + QLatin1Char('/') + name);
        }
    }
    return total;
}

struct StorageSectionFixture
{
    StorageSectionFixture() : probe(clock), service(&probe)
    {
        QDir().mkpath(storage());
        removeLegacy();
    }
    ~StorageSectionFixture() { removeLegacy(); }

    static void removeLegacy()
    {
        QDir(DownloadCacheLocation::legacyIPSWDirectory()).removeRecursively();
        QDir(DownloadCacheLocation::legacyLinuxInstallersDirectory()).removeRecursively();
    }

    QString storage() const { return dir.path() + QStringLiteral("/VMs"); }
    QString installers() const { return storage() + QStringLiteral("/.halvane-downloads/Installers"); }

    std::unique_ptr<StorageUsageSectionModel> make()
    {
        return std::make_unique<StorageUsageSectionModel>(
            storage(), [this] { return vms; }, service, operations, revealer);
    }

    QTemporaryDir dir;
    ManualClock clock;
    VMDiskUsageProbe probe;
    StorageUsageService service;
    LongOperationRegistry operations;
    SectionRevealRecorder revealer;
    QList<StorageUsageSectionModel::VM> vms;
};

} // namespace

class SettingsSectionsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void batteryFieldsShowDefaultsWithNothingStored()
    {
        BatterySectionFixture f;
        f.model.appear();
        QCOMPARE(f.model.triggerText(), QStringLiteral("20"));
        QCOMPARE(f.model.graceText(), QStringLiteral("60"));
        // Leaving the section commits what is shown: the defaults get stored.
        f.model.disappear();
        QCOMPARE(f.stored(BatteryGuardService::TriggerPercentKey), 20);
        QCOMPARE(f.stored(BatteryGuardService::GraceSecondsKey), 60);
    }

    void batteryCommit_data()
    {
        QTest::addColumn<bool>("trigger");
        QTest::addColumn<qint64>("inForce");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<qint64>("stored");

        struct Case
        {
            const char *name;
            bool trigger;
            qint64 inForce;
            const char *entry;
            qint64 stored;
        };
        static const Case cases[] = {
            {"lowest level", true, 30, "5", 5},
            {"highest level", true, 30, "50", 50},
            {"below the levels", true, 30, "4", 30},
            {"above the levels", true, 30, "51", 30},
            {"fraction", true, 30, "1.5", 30},
            {"leading space", true, 30, " 30", 30},
            {"percent sign", true, 30, "30%", 30},
            {"empty", true, 30, "", 30},
            {"plus sign", true, 25, "+30", 30},
            {"leading zeros", true, 30, "007", 7},
            {"minus", true, 30, "-5", 30},
            {"beyond 64 bits", true, 30, "99999999999999999999", 30},
            {"arabic digits", true, 30, "\u0663\u0660", 30},
            {"shortest warning", false, 90, "10", 10},
            {"longest warning", false, 90, "600", 600},
            {"warning too short", false, 90, "9", 90},
            {"warning too long", false, 90, "601", 90},
            {"warning words", false, 90, "ten", 90},
        };
        for (const Case &c : cases)
            QTest::newRow(c.name) << c.trigger << c.inForce << QString::fromUtf8(c.entry) << c.stored;
    }

    // Accepted entries are stored and shown in plain decimal; refused ones are replaced by the
    // value in force.
    void batteryCommit()
    {
        QFETCH(bool, trigger);
        QFETCH(qint64, inForce);
        QFETCH(QString, entry);
        QFETCH(qint64, stored);

        BatterySectionFixture f;
        const QString key = trigger ? BatteryGuardService::TriggerPercentKey : BatteryGuardService::GraceSecondsKey;
        f.defaults.setValue(key, UserDefaultsValue(inForce));
        f.model.appear();
        if (trigger) {
            f.model.setTriggerText(entry);
            f.model.commitTrigger();
            QCOMPARE(f.model.triggerText(), QString::number(stored));
        } else {
            f.model.setGraceText(entry);
            f.model.commitGrace();
            QCOMPARE(f.model.graceText(), QString::number(stored));
        }
        QCOMPARE(f.stored(key), stored);
    }

    void batteryFocusAndLeaving()
    {
        BatterySectionFixture f;
        f.model.appear();
        f.model.setTriggerText(QStringLiteral("35"));
        f.model.setGraceText(QStringLiteral("120"));
        // Gaining the focus from nowhere commits nothing.
        f.model.focusMoved(std::nullopt, BatteryGuardSettingsModel::Field::trigger);
        QCOMPARE(f.stored(BatteryGuardService::TriggerPercentKey), std::nullopt);
        // Moving on commits the field left only.
        f.model.focusMoved(BatteryGuardSettingsModel::Field::trigger, BatteryGuardSettingsModel::Field::grace);
        QCOMPARE(f.stored(BatteryGuardService::TriggerPercentKey), 35);
        QCOMPARE(f.stored(BatteryGuardService::GraceSecondsKey), std::nullopt);
        // Leaving commits both.
        f.model.setTriggerText(QStringLiteral("40"));
        f.model.disappear();
        QCOMPARE(f.stored(BatteryGuardService::TriggerPercentKey), 40);
        QCOMPARE(f.stored(BatteryGuardService::GraceSecondsKey), 120);
    }

    // A user who skipped the current protection keeps that choice until the level changes:
    // merely opening and leaving Settings must not undo it.
    void batteryTriggerStateResetsOnlyOnANewLevel()
    {
        BatterySectionFixture f;
        const HostPowerAdvisor::GuardState initial;
        f.service.cancelPendingProtection();
        QVERIFY(f.service.guardState().isSuppressedByUser);

        f.model.appear();
        f.model.disappear(); // stores 20, the level already in force
        QVERIFY(f.service.guardState().isSuppressedByUser);
        f.model.setTriggerText(QStringLiteral("20"));
        f.model.commitTrigger();
        QVERIFY(f.service.guardState().isSuppressedByUser);
        f.model.setTriggerText(QStringLiteral("70"));
        f.model.commitTrigger(); // refused
        QVERIFY(f.service.guardState().isSuppressedByUser);
        f.model.setGraceText(QStringLiteral("30"));
        f.model.commitGrace();
        QVERIFY(f.service.guardState().isSuppressedByUser);

        f.model.setTriggerText(QStringLiteral("25"));
        f.model.commitTrigger();
        QCOMPARE(f.service.guardState(), initial);
    }

    void batteryNotificationHint()
    {
        BatterySectionFixture f;
        QVERIFY(!f.model.showsNotificationHint());
        f.model.setEnabled(true);
        QVERIFY(f.service.isEnabled());
        QCOMPARE(f.defaults.boolean(BatteryGuardService::EnabledKey), std::optional<bool>(true));
        // The logging notifier always reaches the user.
        QVERIFY(!f.model.showsNotificationHint());
    }

    void largestFiveOfSevenByRecordName()
    {
        StorageSectionFixture f;
        for (int i = 1; i <= 7; ++i) {
            const QString bundle = f.storage() + QStringLiteral("/vm%1.bundle").arg(i);
            writeSectionFile(bundle + QStringLiteral("/config.json"), 2);
            writeSectionFile(bundle + QStringLiteral("/disk.img"), i * 65536);
            f.vms.append({QStringLiteral("Machine %1").arg(i), bundle, std::nullopt});
        }
        std::unique_ptr<StorageUsageSectionModel> model = f.make();
        QVERIFY(!model->snapshot());
        Task<void> measuring = model->refresh();
        QVERIFY(model->isLoading());
        test::runTask(measuring);
        QVERIFY(!model->isLoading());
        QVERIFY(model->snapshot());
        QStringList names;
        for (const StorageUsageSnapshot::VMUsage &vm : model->snapshot()->largestVMs)
            names.append(vm.name);
        QCOMPARE(names, (QStringList{"Machine 7", "Machine 6", "Machine 5", "Machine 4", "Machine 3"}));
        QVERIFY(!model->snapshot()->cacheIsPresent);
        QVERIFY(!model->canClearCache());

        model->showInFileManager();
        QCOMPARE(f.revealer.revealed, QStringList{f.storage()});
    }

    void pendingInstallerInCache_data()
    {
        QTest::addColumn<QString>("pending"); // relative to the storage folder when not absolute
        QTest::addColumn<bool>("inCache");

        QTest::newRow("inside Installers") << ".halvane-downloads/Installers/ubuntu.iso" << true;
        QTest::newRow("inside a subfolder of IPSW") << ".halvane-downloads/IPSW/15/restore.ipsw" << true;
        QTest::newRow("equal to a cache folder") << ".halvane-downloads/CloudImages" << true;
        QTest::newRow("dot segments into the cache") << ".halvane-downloads/IPSW/../Installers/./x.iso" << true;
        QTest::newRow("sibling with a longer name") << ".halvane-downloads/InstallersOld/x.iso" << false;
        QTest::newRow("downloads folder itself") << ".halvane-downloads/x.iso" << false;
        QTest::newRow("user's own ISO") << "/home/someone/Downloads/debian.iso" << false;
        QTest::newRow("none") << "" << false;
    }

    // A VM that still needs its installer keeps the cache: the button is off and clearing
    // deletes nothing.
    void pendingInstallerInCache()
    {
        QFETCH(QString, pending);
        QFETCH(bool, inCache);

        StorageSectionFixture f;
        writeSectionFile(f.installers() + QStringLiteral("/ubuntu.iso"), 8192);
        f.vms.append({QStringLiteral("Plain"), QString(), std::nullopt});
        if (!pending.isEmpty())
            f.vms.append({QStringLiteral("Installing"), QString(),
                          pending.startsWith(QLatin1Char('/')) ? pending : f.storage() + QLatin1Char('/') + pending});
        std::unique_ptr<StorageUsageSectionModel> model = f.make();
        test::runTask(model->refresh());
        QVERIFY(model->snapshot()->cacheIsPresent);
        QCOMPARE(model->hasPendingInstallerInCache(), inCache);
        QCOMPARE(model->canClearCache(), !inCache);
        if (inCache) {
            test::runTask(model->clearCache());
            QVERIFY(QFile::exists(f.installers() + QStringLiteral("/ubuntu.iso")));
            QCOMPARE(model->notice(), std::nullopt);
        }
    }

    void clearingWaitsForLongOperationsAndWordsTheOutcome()
    {
        StorageSectionFixture f;
        writeSectionFile(f.installers() + QStringLiteral("/debian.iso"), 3 * 65536);
        writeSectionFile(f.storage() + QStringLiteral("/.halvane-downloads/IPSW/restore.ipsw"), 65536);
        std::unique_ptr<StorageUsageSectionModel> model = f.make();
        test::runTask(model->refresh());
        QVERIFY(model->canClearCache());

        const QUuid cloning = f.operations.begin(QStringLiteral("Cloning a VM"));
        test::runTask(model->clearCache());
        QCOMPARE(model->notice(), QStringLiteral("Wait for the current operation to finish before clearing the cache."));
        QVERIFY(QFile::exists(f.installers() + QStringLiteral("/debian.iso")));
        f.operations.end(cloning);

        const qint64 expected = sectionAllocatedBytes(f.installers())
            + sectionAllocatedBytes(f.storage() + QStringLiteral("/.halvane-downloads/IPSW"));
        test::runTask(model->clearCache());
        QCOMPARE(model->notice(), QStringLiteral("Freed %1.").arg(ByteCountFormatter::string(expected)));
        QVERIFY(!QFile::exists(f.installers()));
        QVERIFY(!model->isClearing());
        QVERIFY(!model->snapshot()->cacheIsPresent); // measured again after clearing

        test::runTask(model->clearCache());
        QCOMPARE(model->notice(), QStringLiteral("There was nothing to clear."));
    }
};

HALVANE_TEST_MAIN(SettingsSectionsTest)
#include "tst_settingssections.moc"
