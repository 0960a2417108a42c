/*
 * Tests for the onboarding view model: its state before any check runs, the three host checks and
 * their messages, the disk-space threshold, the summary flags, deferred running, the folder-access
 * probe, folder picking and cancelling, and how finishing stores the path and bookmark. Each test
 * builds an OnboardingModelFixture inside a fresh QTemporaryDir. The fixture starts from a
 * complete fake host, applies the test's own host changes, and points the storage path at
 * <tmp>/VMs. It also supplies a chosen free-space figure and a folder panel that answers from a
 * queue. A test then queues any panel answers, calls performChecks, runCompatibilityChecks or
 * selectStorageLocation, and reads the model's state back.
 */
#include "core/settings/UserDefaults.h"
#include "services/storage/SecurityScopedBookmarkStore.h"
#include "services/storage/SettingsService.h"
#include "support/FakeHostRoot.h"
#include "support/TestSupport.h"
#include "viewmodels/OnboardingViewModel.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

// QTest::addColumn and QFETCH only accept types known to the meta-type system, so the host-setup
// callback type has to be declared before hostChecks_data can use it as a column.
Q_DECLARE_METATYPE(std::function<void(halvane::test::FakeHostRoot &)>)


namespace {

// How the fake host is laid out: a test's own touches on top of a complete one.
using OnboardingHostSetup = std::function<void(test::FakeHostRoot &)>;

// An ARM64 Debian 12 host with KVM and every package the application uses.
void onboardingFullHost(test::FakeHostRoot &host)
{
    // Every fixture starts from this builder chain, and a test's setup runs after it. A setup
    // therefore only needs to undo or change one thing, such as the architecture or a removed
    // file.
    host.debian12().architecture("aarch64").kvm(test::FakeHostRoot::Kvm::usable).fullInstall();
}

// A view model over its own defaults, with a host laid out in a folder, a free-space figure the
// test chooses and a folder panel that answers from a queue.
struct OnboardingModelFixture
{
    // The default 100,000,000,000 bytes is above the 53,687,091,200-byte line that diskCheck finds
    // between warning and passed. The disk check therefore passes unless a test passes a smaller
    // figure or std::nullopt.
    explicit OnboardingModelFixture(const QString &root, const OnboardingHostSetup &setup = {},
                                    std::optional<qint64> space = qint64(100'000'000'000))
        : defaults(root + QStringLiteral("/defaults.json")), settings(defaults), freeSpace(space)
    {
        // This is set before the model is made, so the model's initial storagePath is <root>/VMs.
        // The folder itself is not created here.
        settings.setStoragePath(root + QStringLiteral("/VMs"));
        onboardingFullHost(host);
        // An empty std::function (the default argument, or OnboardingHostSetup() in data rows)
        // skips this step and leaves the full host.
        if (setup)
            setup(host);
        OnboardingViewModel::Dependencies d;
        d.settingsService = &settings;
        // The model receives the host's capabilities at this point, so every host change in setup
        // has to happen above this line.
        d.host = host.capabilities();
        // The lambda captures this, so the fixture must stay where it was constructed. Because
        // model is the last member, it is destroyed before the lists these lambdas write to.
        d.availableSpace = [this](const QString &path) {
            // Each path asked about is recorded, so diskCheck can prove that the status and the
            // shown figure came from a single query of <root>/VMs.
            measuredPaths.append(path);
            return freeSpace;
        };
        d.folderPanel = [this](const OnboardingViewModel::FolderPanelRequest &request) {
            panelRequests.append(request.message);
            // Answers are consumed in the order queued. An empty queue answers std::nullopt, the
            // same as a queued std::nullopt, which the model treats as a cancelled panel.
            return panelAnswers.isEmpty() ? std::nullopt : panelAnswers.takeFirst();
        };
        model = std::make_unique<OnboardingViewModel>(std::move(d));
    }

    test::FakeHostRoot host;
    UserDefaults defaults;
    SettingsService settings;
    std::optional<qint64> freeSpace;
    // Filled by the availableSpace callback, one entry per query.
    QStringList measuredPaths;
    // The message text of every panel request, in order.
    QStringList panelRequests;
    // Queue of panel replies; a test appends to it before calling selectStorageLocation.
    QList<std::optional<QString>> panelAnswers;
    std::unique_ptr<OnboardingViewModel> model;
};

// Returns true only when the file opened and every byte was written. Opening write-only replaces
// any existing content.
bool onboardingWriteFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// A file that cannot be opened reads as an empty array, the same as an empty file.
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
    // Before performChecks nothing has been measured: all five checks report running, the space
    // figure is 0 and there is no disk message. A model still running is neither "all passed" nor
    // "has failures".
    void startsWithEveryCheckRunning()
    {
        QTemporaryDir dir;
        OnboardingModelFixture f(dir.path());
        QCOMPARE(f.model->currentStep(), 0);
        // The five check keys come back in this alphabetical order.
        QCOMPARE(f.model->compatibilityChecks().keys(),
                 (QStringList{"disk", "engine", "permissions", "system", "virtualization"}));
        for (CheckStatus status : f.model->compatibilityChecks())
            QCOMPARE(toString(status), QStringLiteral("running"));
        QCOMPARE(f.model->storagePath(), dir.path() + QStringLiteral("/VMs"));
        QCOMPARE(f.model->availableSpace(), 0);
        QVERIFY(!f.model->diskSpaceCompatibilityMessage());
        QVERIFY(!f.model->allChecksPassed());
        QVERIFY(!f.model->hasCheckFailures());
    }

    // The host checks and what the page says about those that did not pass; the packages are
    // Debian's.
    void hostChecks_data()
    {
        // Each row gives a host change and then, for the three host checks, their status names and
        // messages; an empty message means the model offers none.
        QTest::addColumn<OnboardingHostSetup>("setup");
        QTest::addColumn<QStringList>("statuses"); // virtualization, engine, system
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("aarch64 with kvm, everything installed")
            << OnboardingHostSetup() << QStringList{"passed", "passed", "passed"} << QStringList{"", "", ""};
        QTest::newRow("x86_64: emulation")
            << OnboardingHostSetup([](test::FakeHostRoot &host) { host.architecture("x86_64"); })
            << QStringList{"warning", "passed", "passed"}
            << QStringList{"This x86_64 computer runs ARM64 guests in emulation: they work, but much slower than "
                           "with KVM on an ARM64 computer.",
                           "", ""};
        QTest::newRow("aarch64, /dev/kvm not openable")
            << OnboardingHostSetup([](test::FakeHostRoot &host) { host.kvm(test::FakeHostRoot::Kvm::notUsable); })
            << QStringList{"warning", "passed", "passed"}
            << QStringList{"Halvane cannot open /dev/kvm, so guests run in emulation, which is much slower. Add your "
                           "user to the kvm group (sudo adduser $USER kvm) and log in again.",
                           "", ""};
        QTest::newRow("aarch64 without kvm")
            << OnboardingHostSetup([](test::FakeHostRoot &host) { host.kvm(test::FakeHostRoot::Kvm::absent); })
            << QStringList{"warning", "passed", "passed"}
            << QStringList{"KVM is not available, so guests run in emulation, which is much slower. Turn on "
                           "virtualization in the firmware settings, or load the kvm module.",
                           "", ""};
        // Removing both the QEMU binary and the firmware vars file fails the engine check. The
        // message names the missing files in this order and suggests the two Debian packages that
        // provide them.
        QTest::newRow("no QEMU")
            << OnboardingHostSetup([](test::FakeHostRoot &host) {
                   host.remove(QStringLiteral("/usr/bin/qemu-system-aarch64"));
                   host.remove(QStringLiteral("/usr/share/AAVMF/AAVMF_VARS.fd"));
               })
            << QStringList{"passed", "failed", "passed"}
            << QStringList{"",
                           "Virtual machines cannot run without QEMU. Not installed: qemu-system-aarch64, AAVMF_VARS.fd.\n"
                           "Install with: sudo apt install qemu-system-arm qemu-efi-aarch64",
                           ""};
        // Missing optional tools only downgrade the engine check to a warning, with a message
        // naming the missing tools and their packages.
        QTest::newRow("optional tools missing")
            << OnboardingHostSetup([](test::FakeHostRoot &host) {
                   host.remove(QStringLiteral("/usr/bin/swtpm"));
                   host.remove(QStringLiteral("/usr/bin/ssh"));
               })
            << QStringList{"passed", "warning", "passed"}
            << QStringList{"",
                           "Not installed: swtpm, ssh. Windows guests need swtpm; setup discs need xorriso; commands "
                           "in guests need the SSH tools.\nInstall with: sudo apt install swtpm openssh-client",
                           ""};
        // A non-Debian os-release gives a system warning that quotes its PRETTY_NAME, here "Fedora
        // Linux 40".
        QTest::newRow("fedora")
            << OnboardingHostSetup([](test::FakeHostRoot &host) {
                   host.file(QStringLiteral("/etc/os-release"), "ID=fedora\nPRETTY_NAME=\"Fedora Linux 40\"\n");
               })
            << QStringList{"passed", "passed", "warning"}
            << QStringList{"", "",
                           "Halvane is made for Debian 12 or later; this is Fedora Linux 40. The package names Halvane "
                           "suggests are Debian's."};
        // An ID_LIKE of debian is enough for the system check to pass, even though ID is ubuntu.
        QTest::newRow("ubuntu is based on debian")
            << OnboardingHostSetup([](test::FakeHostRoot &host) {
                   host.file(QStringLiteral("/etc/os-release"), "ID=ubuntu\nID_LIKE=debian\n");
               })
            << QStringList{"passed", "passed", "passed"} << QStringList{"", "", ""};
    }

    void hostChecks()
    {
        QFETCH(OnboardingHostSetup, setup);
        QFETCH(QStringList, statuses);
        QFETCH(QStringList, messages);
        QTemporaryDir dir;
        OnboardingModelFixture f(dir.path(), setup);
        for (const QString &key : {QStringLiteral("virtualization"), QStringLiteral("engine"), QStringLiteral("system")})
            QVERIFY(!f.model->hostCheckMessage(key)); // nothing while running
        // performChecks finishes all checks before it returns, so the statuses can be read right
        // after it.
        f.model->performChecks();
        QStringList shown;
        QStringList explained;
        for (const QString &key : {QStringLiteral("virtualization"), QStringLiteral("engine"), QStringLiteral("system")}) {
            shown.append(toString(*f.model->checkStatus(key)));
            // A check with no message becomes "", matching the empty entries in the data rows.
            explained.append(f.model->hostCheckMessage(key).value_or(QString()));
        }
        QCOMPARE(shown, statuses);
        QCOMPARE(explained, messages);
        // A failed host check, and not a warning, is what sets hasCheckFailures.
        QCOMPARE(f.model->hasCheckFailures(), statuses.contains(QStringLiteral("failed")));
    }

    void diskCheck_data()
    {
        QTest::addColumn<std::optional<qint64>>("space");
        QTest::addColumn<QString>("status");
        QTest::addColumn<qint64>("shown");
        QTest::addColumn<QStringList>("message");
        // "@" stands for the temporary directory, which is not known when rows are built;
        // diskCheck replaces it before comparing.
        const QString folder = QStringLiteral("@/VMs");
        // 53,687,091,199 bytes is one byte short of 50 GiB, so the check warns. Both figures
        // appear in decimal gigabytes rounded to two places, 53.69 GB, and the warning adds a
        // fourth line suggesting another location.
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
        // A whole number of gigabytes is shown without decimals: 120,000,000,000 bytes reads as
        // "120 GB".
        QTest::newRow("120 GB") << std::optional<qint64>(120'000'000'000) << "passed" << qint64(120'000'000'000)
                                << QStringList{"Checking storage location: " + folder, "Available now: 120 GB",
                                               "Recommended free space: at least 53.69 GB."};
        const QStringList unknown{"Halvane could not determine the available space for " + folder
                                  + ". Please verify that location manually before creating your first VM."};
        // A failed query and a negative figure are handled alike: a warning, a shown figure of 0,
        // and the single "could not determine" line.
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
        OnboardingModelFixture f(dir.path(), {}, space);
        f.model->performChecks();
        QCOMPARE(toString(*f.model->checkStatus("disk")), status);
        QCOMPARE(f.model->availableSpace(), shown);
        // Status and figure come from one measurement.
        QCOMPARE(f.measuredPaths, QStringList{dir.path() + QStringLiteral("/VMs")});
        // The disk message is one string with lines split by '\n'; this test only runs rows that
        // produce a message, so dereferencing the optional is expected to succeed.
        QCOMPARE(f.model->diskSpaceCompatibilityMessage()->split(u'\n'),
                 message.replaceInStrings(QStringLiteral("@"), dir.path()));
    }

    void summaryFlags_data()
    {
        QTest::addColumn<bool>("qemu");
        QTest::addColumn<qint64>("space");
        QTest::addColumn<bool>("allPassed");
        QTest::addColumn<bool>("failures");
        // 60,000,000,000 bytes clears the 53.69 GB line, so with QEMU present all five checks
        // pass.
        QTest::newRow("all passed") << true << qint64(60'000'000'000) << true << false;
        // 1,000 bytes makes the disk check warn: allChecksPassed goes false while hasCheckFailures
        // stays false.
        QTest::newRow("one warning, four passed") << true << qint64(1'000) << false << false;
        QTest::newRow("one failure") << false << qint64(60'000'000'000) << false << true;
    }

    void summaryFlags()
    {
        QFETCH(bool, qemu);
        QFETCH(qint64, space);
        QFETCH(bool, allPassed);
        QFETCH(bool, failures);
        QTemporaryDir dir;
        // Removing only the QEMU binary, with the firmware file left, is already enough for an
        // engine failure.
        const OnboardingHostSetup noQemu = [](test::FakeHostRoot &host) {
            host.remove(QStringLiteral("/usr/bin/qemu-system-aarch64"));
        };
        OnboardingModelFixture f(dir.path(), qemu ? OnboardingHostSetup() : noQemu, space);
        f.model->performChecks();
        QCOMPARE(f.model->allChecksPassed(), allPassed);
        QCOMPARE(f.model->hasCheckFailures(), failures);
    }

    // runCompatibilityChecks does not finish in the same call. Checks still read running right
    // after it, and QTRY_VERIFY spins the event loop until they have all passed or the wait times
    // out.
    void checksRunOnALaterTurn()
    {
        QTemporaryDir dir;
        OnboardingModelFixture f(dir.path());
        f.model->runCompatibilityChecks();
        QCOMPARE(toString(*f.model->checkStatus("virtualization")), QStringLiteral("running"));
        QTRY_VERIFY(f.model->allChecksPassed());
    }

    void permissionCheckCreatesTheFolderAndLeavesNoProbe()
    {
        QTemporaryDir dir;
        OnboardingModelFixture f(dir.path());
        const QString folder = dir.path() + QStringLiteral("/VMs");
        // The folder is deleted first so the check has to create it. The probe file .write_test
        // must then be gone again.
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
        // A symbolic link sits where the probe file goes, pointing at a file outside the folder.
        // The check must still pass, leave the target's content untouched, and leave no link at
        // that name.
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
        // A path below a regular file can never become a directory, so the permission check fails
        // and the location is flagged unwritable.
        f.panelAnswers.append(file + QStringLiteral("/VMs"));
        f.model->selectStorageLocation();
        QCOMPARE(toString(*f.model->checkStatus("permissions")), QStringLiteral("failed"));
        QVERIFY(f.model->isStorageLocationUnwritable());
        // The folder's two checks ran; the host's were left alone.
        QCOMPARE(toString(*f.model->checkStatus("virtualization")), QStringLiteral("running"));
        QVERIFY(f.model->hasCheckFailures());
    }

    void cancelledPanelChangesNothing()
    {
        QTemporaryDir dir;
        OnboardingModelFixture f(dir.path());
        // Checks run first so there is a settled snapshot to compare against after the cancelled
        // pick.
        f.model->performChecks();
        const auto checks = f.model->compatibilityChecks();
        QSignalSpy changed(f.model.get(), &OnboardingViewModel::stateChanged);
        f.panelAnswers.append(std::nullopt);
        f.model->selectStorageLocation();
        // The panel is asked exactly once, with this prompt. A std::nullopt reply emits no
        // stateChanged and leaves path, error and checks as they were.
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
        // A relative answer is refused with this message and the stored path is kept.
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
        // Three picks, A then B then A again, leave two bookmarks and A as the current path.
        f.panelAnswers = {a, b, a};
        for (int i = 0; i < 3; ++i)
            f.model->selectStorageLocation();
        QCOMPARE(f.model->pickedStorageBookmarks().size(), size_t(2));
        QCOMPARE(f.model->storagePath(), a);

        // Finishing writes the last pick's path under vmStoragePath, together with a bookmark that
        // resolves back to that same folder.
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
        // The bookmark is stored by hand and the path key cleared, to show what finishing does
        // when no folder was picked in this run.
        f.defaults.setValue(QStringLiteral("vmStoragePathBookmark"), *bookmark);
        f.defaults.removeValue(QStringLiteral("vmStoragePath"));
        f.settings.setStoragePath(dir.path() + QStringLiteral("/VMs"));

        // With no pick, finishing writes the settings path to vmStoragePath and leaves the earlier
        // bookmark bytes exactly as they were.
        f.model->completeOnboarding();
        QCOMPARE(f.defaults.text(QStringLiteral("vmStoragePath")),
                 std::optional<QString>(dir.path() + QStringLiteral("/VMs")));
        QCOMPARE(f.defaults.bytes(QStringLiteral("vmStoragePathBookmark")), bookmark);
    }

    void requirementEntriesCarryTheChecks()
    {
        QTemporaryDir dir;
        // An x86_64 host makes virtualization warn, and 2,000,000,000 bytes makes disk warn. The
        // disk detail shows this as "2 GB" against the 53.69 GB minimum.
        OnboardingModelFixture f(dir.path(), [](test::FakeHostRoot &host) { host.architecture("x86_64"); },
                                 qint64(2'000'000'000));
        f.model->performChecks();
        const QList<RequirementStatusEntry> first = f.model->requirementEntries();
        const QList<RequirementStatusEntry> second = f.model->requirementEntries();
        QCOMPARE(first.size(), 5);
        QStringList titles;
        for (qsizetype i = 0; i < first.size(); ++i) {
            titles.append(first.at(i).title);
            QVERIFY(!first.at(i).id.isNull());
            // Ids differ between two calls, so each call to requirementEntries builds new entries
            // rather than returning stored ones.
            QVERIFY(first.at(i).id != second.at(i).id);
        }
        QCOMPARE(titles,
                 (QStringList{"Virtualization", "QEMU and Tools", "Debian 12+", "Disk Space", "Directory Access"}));
        QVERIFY(first.at(0).status == CheckStatus::warning);
        QVERIFY(first.at(1).status == CheckStatus::passed);
        QCOMPARE(first.at(3).detail,
                 QStringLiteral("Available space at the current storage path: 2 GB. Recommended minimum: 53.69 GB."));
        QVERIFY(first.at(4).status == CheckStatus::passed);
    }

    void checkStatusRawValues()
    {
        // Each of the four raw status names converts to a status and back to the same text.
        for (const char *raw : {"running", "passed", "failed", "warning"})
            QCOMPARE(toString(*checkStatusFromString(QString::fromLatin1(raw))), QString::fromLatin1(raw));
        // Parsing is case-sensitive, and an empty string gives no status.
        QVERIFY(!checkStatusFromString(QStringLiteral("Passed")));
        QVERIFY(!checkStatusFromString(QString()));
    }
};

// The test class is declared in this .cpp with Q_OBJECT, so the generated moc file has to be
// included at the end.
HALVANE_TEST_MAIN(TestOnboardingViewModel)
#include "tst_onboardingviewmodel.moc"
