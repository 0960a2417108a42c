#include "core/host/HostSystem.h"
#include "core/settings/UserDefaults.h"
#include "services/storage/SecurityScopedBookmarkStore.h"
#include "services/storage/SettingsService.h"
#include "support/TestSupport.h"
#include "viewmodels/OnboardingViewModel.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;


namespace {

// A view model over its own defaults, with a host and a free-space figure the test chooses
// and a folder panel that answers from a queue.
struct OnboardingModelFixture
{
    explicit OnboardingModelFixture(const QString &root, HostSystem::Facts facts = arm64Host(14),
                                    std::optional<qint64> space = qint64(100'000'000'000))
        : defaults(root + QStringLiteral("/defaults.json")), settings(defaults), freeSpace(space)
    {
        settings.setStoragePath(root + QStringLiteral("/VMs"));
        OnboardingViewModel::Dependencies d;
        d.settingsService = &settings;
        d.host = std::make_shared<HostSystem>(facts);
        d.availableSpace = [this](const QString &path) {
            measuredPaths.append(path);
            return freeSpace;
        };
        d.folderPanel = [this](const OnboardingViewModel::FolderPanelRequest &request) {
            panelRequests.append(request.message);
            return panelAnswers.isEmpty() ? std::nullopt : panelAnswers.takeFirst();
        };
        model = std::make_unique<OnboardingViewModel>(std::move(d));
    }

    static HostSystem::Facts arm64Host(int major)
    {
        HostSystem::Facts facts;
        facts.platformVersion = QVersionNumber(major, 0);
        facts.architecture = QStringLiteral("arm64");
        return facts;
    }

    UserDefaults defaults;
    SettingsService settings;
    std::optional<qint64> freeSpace;
    QStringList measuredPaths;
    QStringList panelRequests;
    QList<std::optional<QString>> panelAnswers;
    std::unique_ptr<OnboardingViewModel> model;
};

bool onboardingWriteFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QByteArray onboardingReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestOnboardingViewModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void startsWithEveryCheckRunning()
    {
        QTemporaryDir dir;
        OnboardingModelFixture f(dir.path());
        QCOMPARE(f.model->currentStep(), 0);
        QCOMPARE(f.model->compatibilityChecks().keys(),
                 (QStringList{"disk", "macos", "permissions", "silicon"}));
        for (CheckStatus status : f.model->compatibilityChecks())
            QCOMPARE(toString(status), QStringLiteral("running"));
        QCOMPARE(f.model->storagePath(), dir.path() + QStringLiteral("/VMs"));
        QCOMPARE(f.model->availableSpace(), 0);
        QVERIFY(!f.model->diskSpaceCompatibilityMessage());
        QVERIFY(!f.model->allChecksPassed());
        QVERIFY(!f.model->hasCheckFailures());
    }

    void hostChecks_data()
    {
        QTest::addColumn<QString>("architecture");
        QTest::addColumn<int>("major");
        QTest::addColumn<QString>("silicon");
        QTest::addColumn<QString>("macos");
        QTest::newRow("version 12") << "arm64" << 12 << "passed" << "failed";
        QTest::newRow("version 13") << "arm64" << 13 << "passed" << "warning";
        QTest::newRow("version 14") << "arm64" << 14 << "passed" << "passed";
        QTest::newRow("version 26") << "arm64" << 26 << "passed" << "passed";
        QTest::newRow("x86_64 processor") << "x86_64" << 27 << "failed" << "passed";
        QTest::newRow("no processor reading") << "" << 27 << "failed" << "passed";
    }

    void hostChecks()
    {
        QFETCH(QString, architecture);
        QFETCH(int, major);
        QFETCH(QString, silicon);
        QFETCH(QString, macos);
        QTemporaryDir dir;
        HostSystem::Facts facts = OnboardingModelFixture::arm64Host(major);
        facts.architecture = architecture;
        OnboardingModelFixture f(dir.path(), facts);
        f.model->performChecks();
        QCOMPARE(toString(*f.model->checkStatus("silicon")), silicon);
        QCOMPARE(toString(*f.model->checkStatus("macos")), macos);
    }

    void diskCheck_data()
    {
        QTest::addColumn<std::optional<qint64>>("space");
        QTest::addColumn<QString>("status");
        QTest::addColumn<qint64>("shown");
        QTest::addColumn<QStringList>("message");
        const QString folder = QStringLiteral("@/VMs");
        QTest::newRow("one byte below 50 GiB")
            << std::optional<qint64>(53'687'091'199) << "warning" << qint64(53'687'091'199)
            << QStringList{"Checking storage location: " + folder, "Available now: 53.69 GB",
                           "Recommended free space: at least 53.69 GB.",
                           "You can continue for now and choose a different storage location in the "
                           "next step if needed."};
        QTest::newRow("exactly 50 GiB")
            << std::optional<qint64>(53'687'091'200) << "passed" << qint64(53'687'091'200)
            << QStringList{"Checking storage location: " + folder, "Available now: 53.69 GB",
                           "Recommended free space: at least 53.69 GB."};
        QTest::newRow("120 GB") << std::optional<qint64>(120'000'000'000) << "passed" << qint64(120'000'000'000)
                                << QStringList{"Checking storage location: " + folder, "Available now: 120 GB",
                                               "Recommended free space: at least 53.69 GB."};
        const QStringList unknown{"Halvane could not determine the available space for " + folder
                                  + ". Please verify that location manually before creating your first VM."};
        QTest::newRow("failed query") << std::optional<qint64>() << "warning" << qint64(0) << unknown;
        QTest::newRow("negative figure") << std::optional<qint64>(-5) << "warning" << qint64(0) << unknown;
    }

    void diskCheck()
    {
        QFETCH(std::optional<qint64>, space);
        QFETCH(QString, status);
        QFETCH(qint64, shown);
        QFETCH(QStringList, message);
        QTemporaryDir dir;
        OnboardingModelFixture f(dir.path(), OnboardingModelFixture::arm64Host(14), space);
        f.model->performChecks();
        QCOMPARE(toString(*f.model->checkStatus("disk")), status);
        QCOMPARE(f.model->availableSpace(), shown);
        // Status and figure come from one measurement.
        QCOMPARE(f.measuredPaths, QStringList{dir.path() + QStringLiteral("/VMs")});
        QCOMPARE(f.model->diskSpaceCompatibilityMessage()->split(u'\n'),
                 message.replaceInStrings(QStringLiteral("@"), dir.path()));
    }

    void summaryFlags_data()
    {
        QTest::addColumn<int>("major");
        QTest::addColumn<qint64>("space");
        QTest::addColumn<bool>("allPassed");
        QTest::addColumn<bool>("failures");
        QTest::newRow("all passed") << 14 << qint64(60'000'000'000) << true << false;
        QTest::newRow("one warning, three passed") << 14 << qint64(1'000) << false << false;
        QTest::newRow("one failure") << 12 << qint64(60'000'000'000) << false << true;
    }

    void summaryFlags()
    {
        QFETCH(int, major);
        QFETCH(qint64, space);
        QFETCH(bool, allPassed);
        QFETCH(bool, failures);
        QTemporaryDir dir;
        OnboardingModelFixture f(dir.path(), OnboardingModelFixture::arm64Host(major), space);
        f.model->performChecks();
        QCOMPARE(f.model->allChecksPassed(), allPassed);
        QCOMPARE(f.model->hasCheckFailures(), failures);
    }

    void checksRunOnALaterTurn()
    {
        QTemporaryDir dir;
        OnboardingModelFixture f(dir.path());
        f.model->runCompatibilityChecks();
        QCOMPARE(toString(*f.model->checkStatus("silicon")), QStringLiteral("running"));
        QTRY_VERIFY(f.model->allChecksPassed());
    }

    void permissionCheckCreatesTheFolderAndLeavesNoProbe()
    {
        QTemporaryDir dir;
        OnboardingModelFixture f(dir.path());
        const QString folder = dir.path() + QStringLiteral("/VMs");
        QDir(folder).removeRecursively();
        f.model->performChecks();
        QCOMPARE(toString(*f.model->checkStatus("permissions")), QStringLiteral("passed"));
        QVERIFY(QFileInfo(folder).isDir());
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/.write_test")));
        QVERIFY(!f.model->isStorageLocationUnwritable());
    }

    void permissionCheckNeverWritesThroughALink()
    {
        QTemporaryDir dir;
        OnboardingModelFixture f(dir.path());
        const QString folder = dir.path() + QStringLiteral("/VMs");
        QDir().mkpath(folder);
        const QString target = dir.path() + QStringLiteral("/precious.txt");
        QVERIFY(onboardingWriteFile(target, "keep me"));
        QVERIFY(QFile::link(target, folder + QStringLiteral("/.write_test")));
        f.model->performChecks();
        QCOMPARE(toString(*f.model->checkStatus("permissions")), QStringLiteral("passed"));
        QCOMPARE(onboardingReadFile(target), QByteArray("keep me"));
        QVERIFY(!QFileInfo(folder + QStringLiteral("/.write_test")).isSymLink());
    }

    void folderThatCannotBeMadeFailsThePermissionCheck()
    {
        QTemporaryDir dir;
        OnboardingModelFixture f(dir.path());
        const QString file = dir.path() + QStringLiteral("/plain-file");
        QVERIFY(onboardingWriteFile(file, "x"));
        f.panelAnswers.append(file + QStringLiteral("/VMs"));
        f.model->selectStorageLocation();
        QCOMPARE(toString(*f.model->checkStatus("permissions")), QStringLiteral("failed"));
        QVERIFY(f.model->isStorageLocationUnwritable());
        // The folder's two checks ran; the host's were left alone.
        QCOMPARE(toString(*f.model->checkStatus("silicon")), QStringLiteral("running"));
        QVERIFY(f.model->hasCheckFailures());
    }

    void cancelledPanelChangesNothing()
    {
        QTemporaryDir dir;
        OnboardingModelFixture f(dir.path());
        f.model->performChecks();
        const auto checks = f.model->compatibilityChecks();
        QSignalSpy changed(f.model.get(), &OnboardingViewModel::stateChanged);
        f.panelAnswers.append(std::nullopt);
        f.model->selectStorageLocation();
        QCOMPARE(f.panelRequests, QStringList{"Choose where to store your virtual machines."});
        QCOMPARE(changed.size(), 0);
        QCOMPARE(f.model->storagePath(), dir.path() + QStringLiteral("/VMs"));
        QVERIFY(!f.model->storagePathError());
        QCOMPARE(f.model->compatibilityChecks(), checks);
    }

    void relativeChoiceIsRefused()
    {
        QTemporaryDir dir;
        OnboardingModelFixture f(dir.path());
        f.panelAnswers.append(QStringLiteral("relative/VMs"));
        f.model->selectStorageLocation();
        QCOMPARE(f.model->storagePathError(), std::optional<QString>("Storage location must be an absolute path."));
        QCOMPARE(f.model->storagePath(), dir.path() + QStringLiteral("/VMs"));
        // A later good choice clears the message.
        f.panelAnswers.append(dir.path());
        f.model->selectStorageLocation();
        QVERIFY(!f.model->storagePathError());
    }

    void finishingStoresTheLastPickWithItsBookmark()
    {
        QTemporaryDir dir;
        OnboardingModelFixture f(dir.path());
        const QString a = dir.path() + QStringLiteral("/A");
        const QString b = dir.path() + QStringLiteral("/B");
        QDir().mkpath(a);
        QDir().mkpath(b);
        f.panelAnswers = {a, b, a};
        for (int i = 0; i < 3; ++i)
            f.model->selectStorageLocation();
        QCOMPARE(f.model->pickedStorageBookmarks().size(), size_t(2));
        QCOMPARE(f.model->storagePath(), a);

        f.model->completeOnboarding();
        QCOMPARE(f.defaults.text(QStringLiteral("vmStoragePath")), std::optional<QString>(a));
        const std::optional<QByteArray> stored = f.defaults.bytes(QStringLiteral("vmStoragePathBookmark"));
        QVERIFY(stored);
        const auto resolution = SecurityScopedBookmarkStore::resolveBookmark(*stored);
        QCOMPARE(resolution.status, SecurityScopedBookmarkStore::Resolution::Status::resolved);
        QCOMPARE(resolution.url.toLocalFile(), a);
    }

    void finishingWithoutAPickKeepsTheStoredBookmark()
    {
        QTemporaryDir dir;
        OnboardingModelFixture f(dir.path());
        const QString earlier = dir.path() + QStringLiteral("/Earlier");
        QDir().mkpath(earlier);
        const std::optional<QByteArray> bookmark =
            SecurityScopedBookmarkStore::makeBookmark(QUrl::fromLocalFile(earlier));
        QVERIFY(bookmark);
        f.defaults.setValue(QStringLiteral("vmStoragePathBookmark"), *bookmark);
        f.defaults.removeValue(QStringLiteral("vmStoragePath"));
        f.settings.setStoragePath(dir.path() + QStringLiteral("/VMs"));

        f.model->completeOnboarding();
        QCOMPARE(f.defaults.text(QStringLiteral("vmStoragePath")),
                 std::optional<QString>(dir.path() + QStringLiteral("/VMs")));
        QCOMPARE(f.defaults.bytes(QStringLiteral("vmStoragePathBookmark")), bookmark);
    }

    void requirementEntriesCarryTheChecks()
    {
        QTemporaryDir dir;
        OnboardingModelFixture f(dir.path(), OnboardingModelFixture::arm64Host(13), qint64(2'000'000'000));
        f.model->performChecks();
        const QList<RequirementStatusEntry> first = f.model->requirementEntries();
        const QList<RequirementStatusEntry> second = f.model->requirementEntries();
        QCOMPARE(first.size(), 4);
        QStringList titles;
        for (qsizetype i = 0; i < first.size(); ++i) {
            titles.append(first.at(i).title);
            QVERIFY(!first.at(i).id.isNull());
            QVERIFY(first.at(i).id != second.at(i).id);
        }
        QCOMPARE(titles, (QStringList{"Apple Silicon", "macOS 14+", "Disk Space", "Directory Access"}));
        QVERIFY(first.at(1).status == CheckStatus::warning);
        QCOMPARE(first.at(2).detail,
                 QStringLiteral("Available space at the current storage path: 2 GB. Recommended minimum: 53.69 GB."));
        QVERIFY(first.at(3).status == CheckStatus::passed);
    }

    void checkStatusRawValues()
    {
        for (const char *raw : {"running", "passed", "failed", "warning"})
            QCOMPARE(toString(*checkStatusFromString(QString::fromLatin1(raw))), QString::fromLatin1(raw));
        QVERIFY(!checkStatusFromString(QStringLiteral("Passed")));
        QVERIFY(!checkStatusFromString(QString()));
    }
};

HALVANE_TEST_MAIN(TestOnboardingViewModel)
#include "tst_onboardingviewmodel.moc"
