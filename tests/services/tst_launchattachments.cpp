/*
 * Tests VMLaunchAttachmentsBuilder, which turns a VMRecord into the VMAttachments a start hands to
 * the engine. It trims and checks shared folders, installer, mounted and USB images, stages a
 * guest agent payload for Linux guests, builds a cloud-init seed disc from a pending Linux setup
 * and renders Windows setup files from a pending draft. LaunchAttachmentsFixture wires real setup
 * stores over an in-memory keychain into a temporary bundle. Each test fills the fixture's fields,
 * calls build() and runs the returned Task to completion with test::runTask. Recording stores
 * check which thread loads run on. The drivers-disc and seed-disc tests also need xorriso at its
 * fixed path.
 */
#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "core/logging/Logger.h"
#include "engine/VMBundle.h"
#include "engine/vsock/GuestAgentPayload.h"
#include "engine/vsock/GuestAgentPayloadStore.h"
#include "models/HalvaneError.h"
#include "models/HalvaneVMConfig.h"
#include "models/VMRecord.h"
#include "services/guest/GuestKeyStore.h"
#include "services/lifecycle/VMLaunchAttachmentsBuilder.h"
#include "services/provisioning/CloudInitSeedDisc.h"
#include "services/provisioning/LinuxCloudSetupStore.h"
#include "services/provisioning/WindowsSetupStore.h"
#include "services/provisioning/WindowsUnattend.h"
#include "support/InMemoryKeychain.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <algorithm>

using namespace halvane;

namespace {

// Used both to build a drivers disc in windowsSetupFiles and to read user-data back out of a seed
// disc; cloudInitSeed fails at once when the file is absent.
const QString LaunchAttachmentsXorriso = QStringLiteral("/usr/bin/xorriso");

// A store that answers like the real ones and notes the thread each load ran on.
class RecordingWindowsStore final : public WindowsSetupStoring
{
public:
    void save(const WindowsSetupDraft &, const QUuid &, const VMBundle &) override {}
    // Records the calling thread so storesLoadOffTheCallingThread can compare it with the test
    // thread, then hands back whatever draft the test set.
    std::optional<WindowsSetupDraft> load(const QUuid &, const VMBundle &) override
    {
        loadThread = QThread::currentThread();
        return draft;
    }
    void discard(const QUuid &, const VMBundle &) override {}

    // Left empty, the builder sees no pending Windows setup.
    std::optional<WindowsSetupDraft> draft;
    QThread *loadThread = nullptr;
};

// Like RecordingWindowsStore, but load always answers "nothing pending", so a Linux build with it
// never carries a seed disc; only the thread is of interest.
class LaunchAttachmentsRecordingCloudStore final : public LinuxCloudSetupStoring
{
public:
    void save(const LinuxCloudSetupDraft &, const QUuid &, const VMBundle &) override {}
    std::optional<PendingLinuxCloudSetup> load(const QUuid &, const VMBundle &) override
    {
        loadThread = QThread::currentThread();
        return std::nullopt;
    }
    void discard(const QUuid &, const VMBundle &) override {}

    QThread *loadThread = nullptr;
};

// The password holds '<' and '&' so windowsSetupFiles can check XML escaping in the answer file
// ("p&lt;ss&amp;word"). The flag decides whether the first logon script writes a DefaultPassword
// value; the test expects that value only when automatic sign-in is off.
WindowsSetupDraft windowsDraft(bool logsInAutomatically)
{
    WindowsSetupDraft draft;
    draft.request.username = QStringLiteral("ada");
    draft.request.editionIndex = 6;
    draft.request.computerName = QStringLiteral("ADA-PC");
    draft.request.logsInAutomatically = logsInAutomatically;
    draft.password = QStringLiteral("p<ss&word");
    return draft;
}

// The guest agent is requested, and cloudInitSeed looks for the username "alice" in the generated
// user-data.
LinuxCloudSetupDraft cloudDraft()
{
    LinuxCloudSetupDraft draft;
    draft.request.username = QStringLiteral("alice");
    draft.request.hostname = QStringLiteral("dev-box");
    draft.request.installsGuestAgent = true;
    draft.password = QStringLiteral("s3cret");
    return draft;
}

// One VM bundle with real stores over an in-memory keychain, and a few host files.
struct LaunchAttachmentsFixture
{
    // Owns the bundle folder, so the bundle and every file made by existing() go when the fixture
    // is destroyed.
    QTemporaryDir folder;
    // Members are built in declaration order, so the keychain exists before the stores that hold
    // it and both stores exist before the builder that takes them.
    InMemoryKeychain items;
    KeychainHelper keychain{items};
    WindowsSetupStore windowsStore{keychain};
    LinuxCloudSetupStore cloudStore{keychain};
    VMLaunchAttachmentsBuilder builder{windowsStore, cloudStore};
    // A fresh id per fixture keeps the per-VM staging and seed folders of two fixtures apart, as
    // linuxAgentIsStagedPerVM relies on.
    QUuid vmID = QUuid::createUuid();
    VMBundle bundle;

    // Only fills fields; the VMRecord is made in build(), so tests can still change fields after
    // construction.
    explicit LaunchAttachmentsFixture(VMOSType os = VMOSType::linux)
    {
        const QString bundlePath = folder.filePath(QStringLiteral("vm.halvane"));
        // The bundle folder must exist before stores save into it and before writeConfig writes
        // the config file.
        QDir().mkpath(bundlePath);
        bundle = VMBundle(bundlePath);
        fields.id = vmID;
        fields.name = QStringLiteral("Test VM");
        fields.osType = os;
        fields.vmPath = bundlePath;
    }

    // An existing file (or folder, when the name ends in "/") inside the fixture.
    QString existing(const QString &name) const
    {
        // Creates the item on disk: a folder when the name ends in "/", else a small file holding
        // "image".
        const QString path = folder.filePath(name);
        if (name.endsWith(u'/'))
            QDir().mkpath(path);
        else
            files::writeInPlace(path, "image");
        // cleanPath drops the trailing slash, so "shared/" comes back as ".../shared", the form
        // the builder reports after trimming.
        return QDir::cleanPath(path);
    }
    // Never created; the exact path is what error messages are expected to quote.
    QString missing(const QString &name) const { return folder.filePath(name); }

    // An empty optional leaves linuxCloudInit unset in the written config; cloudInitSeed shows
    // that only an explicit true puts an SSH key into the seed.
    void writeConfig(std::optional<bool> linuxCloudInit) const
    {
        HalvaneVMConfig config;
        config.linuxCloudInit = linuxCloudInit;
        config.write(bundle.filePath(VMBundle::configFileName));
    }

    // Makes a new VMRecord from the current fields on every call, so field changes between builds
    // take effect. The record stays in the member after build returns, where tests read it back.
    Task<VMAttachments> build()
    {
        record = std::make_unique<VMRecord>(fields);
        return builder.attachments(*record);
    }

    // The per-VM seed folder under the default root; a seed build puts seed.iso there.
    QString seedFolder() const { return CloudInitSeedDisc::seedFolder(vmID, CloudInitSeedDisc::defaultRoot()); }

    VMRecord::Fields fields;
    std::unique_ptr<VMRecord> record;
};

// The "user-data" file inside a seed disc.
QString seedUserData(const QString &disc)
{
    // Pulls /user-data out of the ISO into a temporary folder. A timeout after 30 seconds or a
    // nonzero exit gives an empty string, so the callers' startsWith checks then fail.
    QTemporaryDir out;
    const QString target = out.filePath(QStringLiteral("user-data"));
    QProcess process;
    process.start(LaunchAttachmentsXorriso, {QStringLiteral("-osirrox"), QStringLiteral("on"), QStringLiteral("-indev"),
                            disc, QStringLiteral("-extract"), QStringLiteral("/user-data"), target});
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return {};
    return QString::fromUtf8(files::read(target));
}

} // namespace

class LaunchAttachmentsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Which item a start complains about when several are missing, and how it says so.
    void missingItems_data()
    {
        // Each row marks some items missing and names the one the error must quote. Checks run in
        // the order shared folder, installer, mounted images, USB storage, so the first missing
        // item in that order is reported. The macOS row shows that the installer and mounted
        // images are not checked for macOS guests.
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<QStringList>("missingItems");
        QTest::addColumn<QString>("reported");
        QTest::addColumn<QString>("description");

        static const struct
        {
            const char *name;
            VMOSType os;
            QStringList missingItems;
            const char *reported;
            const char *description;
        } cases[] = {
            {"shared folder first", VMOSType::linux, {"shared", "installer", "mounted", "usb"},
             "shared", "Shared folder does not exist"},
            {"installer before mounted images", VMOSType::windows, {"installer", "mounted", "usb"},
             "installer", "Installer image does not exist"},
            {"mounted images before USB storage", VMOSType::linux, {"mounted", "usb"},
             "mounted", "Mounted image does not exist"},
            {"USB storage", VMOSType::windows, {"usb"}, "usb", "USB storage image does not exist"},
            {"macOS checks only folders and USB storage", VMOSType::macOS,
             {"installer", "mounted", "usb"}, "usb", "USB storage image does not exist"},
        };
        // The Latin-1 C strings of the table become the QString columns declared above.
        for (const auto &c : cases)
            QTest::newRow(c.name) << c.os << c.missingItems << QString::fromLatin1(c.reported)
                                  << QString::fromLatin1(c.description);
    }

    void missingItems()
    {
        QFETCH(VMOSType, os);
        QFETCH(QStringList, missingItems);
        QFETCH(QString, reported);
        QFETCH(QString, description);

        LaunchAttachmentsFixture f(os);
        // A missing item gets a "-gone" path that is never created. A present item gets a real
        // file; the shared folder gets a real folder.
        auto path = [&](const QString &item) {
            return missingItems.contains(item) ? f.missing(item + QStringLiteral("-gone"))
                                               : f.existing(item + (item == u"shared" ? "/" : ""));
        };
        // The leading spaces here, the newline after the installer and the tab before the USB path
        // must all be trimmed before the existence check; the expected message quotes the bare
        // path.
        f.fields.sharedFolders = {{QUuid::createUuid(), QStringLiteral("  ") + path(QStringLiteral("shared")),
                                   QStringLiteral("share"), false}};
        f.fields.pendingInstallerImagePath = path(QStringLiteral("installer")) + QStringLiteral("\n");
        // The first mounted image exists, so the check has to go past it to find the missing
        // second one.
        f.fields.mountedImages = QStringList{f.existing(QStringLiteral("first.iso")), path(QStringLiteral("mounted"))};
        f.fields.usbStorageDevices = QStringList{QStringLiteral("\t") + path(QStringLiteral("usb"))};

        try {
            test::runTask(f.build());
            QFAIL("the build succeeded");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.kind(), HalvaneError::Kind::invalidConfiguration);
            // For the first row the text reads "Invalid configuration: Shared folder does not
            // exist: <temp>/shared-gone".
            QCOMPARE(error.errorDescription(), QStringLiteral("Invalid configuration: %1: %2")
                                                   .arg(description, f.missing(reported + QStringLiteral("-gone"))));
        }
        // Nothing else was attempted.
        QVERIFY(!QFileInfo::exists(GuestAgentPayloadStore::stagingFolder(f.vmID)));
    }

    // Whitespace-only or empty entries vanish from the attachments, while every other entry is
    // trimmed and kept in order, duplicates included. The record itself is left as it was.
    void blankEntriesAreDropped()
    {
        LaunchAttachmentsFixture f(VMOSType::windows);
        const QString shared = f.existing(QStringLiteral("shared/"));
        const QString image = f.existing(QStringLiteral("disc one.iso"));
        const QString usb = f.existing(QStringLiteral("stick.img"));
        const SharedFolder folder{QUuid::createUuid(), QStringLiteral(" ") + shared + QStringLiteral("\n"),
                                  QStringLiteral("projects"), true};
        // A whitespace-only local path drops this shared folder, even though it has a name and id.
        f.fields.sharedFolders = {{QUuid::createUuid(), QStringLiteral("   "), QStringLiteral("blank"), false},
                                  folder};
        // Trims to nothing, so the VM counts as having no installer: installerImagePath stays
        // empty and no Windows setup files are made.
        f.fields.pendingInstallerImagePath = QStringLiteral(" \n ");
        // The same image appears twice with different padding, and both copies survive once
        // trimmed.
        f.fields.mountedImages = QStringList{QStringLiteral("  ") + image + QStringLiteral("  "),
                                             QStringLiteral("    "), image};
        f.fields.usbStorageDevices = QStringList{QString(), usb};
        // A pending setup without an installer image stays pending and yields no files.
        f.windowsStore.save(windowsDraft(false), f.vmID, f.bundle);

        // A default VMAttachments, so the comparison also demands no installer, no setup files, no
        // agent folder and no seed.
        VMAttachments expected;
        SharedFolder trimmed = folder;
        trimmed.localPath = shared;
        expected.sharedFolders = {trimmed};
        expected.mountedImages = {image, image};
        expected.usbStorageDevices = {usb};
        QCOMPARE(test::runTask(f.build()), expected);
        // The saved draft is still in the bundle, so it is not consumed by a start that lacks an
        // installer.
        QVERIFY(QFile::exists(f.bundle.filePath(VMBundle::windowsSetupFileName)));
        // The record keeps what it held.
        QCOMPARE(f.record->mountedImages()->size(), 3);
        QCOMPARE(f.record->sharedFolders().size(), 2);
    }

    // For macOS guests a missing installer and a missing mounted image raise no error and appear
    // nowhere in the result; only USB storage passes through.
    void macOSIgnoresInstallerAndMountedImages()
    {
        LaunchAttachmentsFixture f(VMOSType::macOS);
        const QString usb = f.existing(QStringLiteral("stick.img"));
        f.fields.pendingInstallerImagePath = f.missing(QStringLiteral("old-installer.iso"));
        f.fields.mountedImages = QStringList{f.existing(QStringLiteral("present.iso")),
                                             f.missing(QStringLiteral("gone.iso"))};
        f.fields.usbStorageDevices = QStringList{usb};

        VMAttachments expected;
        expected.usbStorageDevices = {usb};
        QCOMPARE(test::runTask(f.build()), expected);
    }

    void windowsSetupFiles_data()
    {
        QTest::addColumn<bool>("hasInstaller");
        QTest::addColumn<bool>("hasDraft");
        QTest::addColumn<bool>("logsInAutomatically");
        QTest::addColumn<QString>("driversDisc"); // the label of a disc in the Drivers folder, "" for none
        // The default label for rows that have a drivers disc.
        const QString halvane = QStringLiteral("HALVANE-DRIVERS");
        QTest::newRow("installer and draft") << true << true << false << halvane;
        QTest::newRow("installer and draft, automatic sign-in") << true << true << true << halvane;
        QTest::newRow("installer and draft, a virtio-win disc")
            << true << true << false << QStringLiteral("virtio-win-0.1.262");
        QTest::newRow("installer and draft, no drivers disc") << true << true << false << QString();
        // Installer without a draft: the installer is attached but no setup files are made.
        QTest::newRow("installer, no draft") << true << false << false << halvane;
        // Draft without installer, as for an installed system: no setup files, and the draft
        // stays.
        QTest::newRow("draft, installed system") << false << true << false << halvane;
    }

    void windowsSetupFiles()
    {
        QFETCH(bool, hasInstaller);
        QFETCH(bool, hasDraft);
        QFETCH(bool, logsInAutomatically);
        QFETCH(QString, driversDisc);

        // The disc the engine will put in the drive, made by the system's own tool.
        const QString disc = QDir(Directories::applicationData()).filePath(QStringLiteral("Drivers/drivers.iso"));
        // Clears a disc left by an earlier row, so the "no drivers disc" row really sees none; the
        // disc lives in the shared application data folder, not in a temporary one.
        QFile::remove(disc);
        if (!driversDisc.isEmpty()) {
            // An empty tree gives a disc whose only notable trait is its volume label (-V), the
            // text the answer file is expected to search for.
            QTemporaryDir tree;
            QVERIFY(QDir().mkpath(QFileInfo(disc).absolutePath()));
            QProcess xorriso;
            xorriso.start(LaunchAttachmentsXorriso, {QStringLiteral("-as"), QStringLiteral("mkisofs"), QStringLiteral("-V"),
                                                     driversDisc, QStringLiteral("-o"), disc, tree.path()});
            QVERIFY(xorriso.waitForFinished(60000) && xorriso.exitCode() == 0);
        }
        // Removes the disc on every exit, including an early return from a failed QVERIFY, so
        // later rows and tests start without it.
        const auto removeDisc = qScopeGuard([disc] { QFile::remove(disc); });

        LaunchAttachmentsFixture f(VMOSType::windows);
        const QString installer = f.existing(QStringLiteral("Win11.iso"));
        if (hasInstaller)
            f.fields.pendingInstallerImagePath = installer;
        const WindowsSetupDraft draft = windowsDraft(logsInAutomatically);
        if (hasDraft)
            f.windowsStore.save(draft, f.vmID, f.bundle);

        const VMAttachments attachments = test::runTask(f.build());
        // The installer path is passed through only when one is pending.
        QCOMPARE(attachments.installerImagePath, hasInstaller ? std::optional(installer) : std::nullopt);
        if (hasInstaller && hasDraft) {
            QVERIFY(attachments.windowsSetupFiles);
            const QString &answers = attachments.windowsSetupFiles->autounattendXML;
            const QString &firstLogon = attachments.windowsSetupFiles->firstLogonScript;
            // The drivers step only with a disc, fitted to the disc; no disc brings a guest
            // tools installer for the first logon to run.
            QCOMPARE(answers.contains(QStringLiteral("pnputil /add-driver")), !driversDisc.isEmpty());
            // The answer file looks for the disc by its volume label with findstr; the quotes
            // appear XML-escaped because the command sits inside XML.
            QCOMPARE(answers.contains(QStringLiteral("findstr /i /c:&quot; ") + driversDisc + QStringLiteral("&quot;")),
                     !driversDisc.isEmpty());
            // The password is written into the XML with '<' and '&' escaped.
            QVERIFY(answers.contains(QStringLiteral("<Value>p&lt;ss&amp;word</Value>")));
            // The first logon script never has a driver-install step, with or without a disc.
            QVERIFY(!firstLogon.contains(QStringLiteral("Install-Halvane-Drivers")));
            QCOMPARE(firstLogon.contains(QStringLiteral("/v DefaultPassword")), !logsInAutomatically);
        } else {
            QVERIFY(!attachments.windowsSetupFiles);
        }
        // Windows guests get neither an agent folder nor a seed; the draft stays pending.
        QVERIFY(!attachments.guestAgentPayloadPath);
        QVERIFY(!attachments.cloudInitSeedPath);
        QCOMPARE(QFile::exists(f.bundle.filePath(VMBundle::windowsSetupFileName)), hasDraft);
        // The answer file travels in memory only: nothing new in the bundle.
        QCOMPARE(QDir(f.bundle.directoryPath()).entryList(QDir::Files | QDir::Hidden).size(), hasDraft ? 1 : 0);
    }

    // Uses the recording stores so the thread of each load can be checked. One set of fields
    // serves both VMs, with only the OS type changed between the two builds.
    void storesLoadOffTheCallingThread()
    {
        QTemporaryDir folder;
        RecordingWindowsStore windows;
        windows.draft = windowsDraft(true);
        LaunchAttachmentsRecordingCloudStore cloud;
        // attachments() is called on a const builder here.
        const VMLaunchAttachmentsBuilder builder(windows, cloud);
        const QString installer = folder.filePath(QStringLiteral("setup.iso"));
        files::writeInPlace(installer, "image");

        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.osType = VMOSType::windows;
        fields.vmPath = folder.path();
        fields.pendingInstallerImagePath = installer;
        VMRecord windowsVM(fields);
        // An installer plus a draft yields Windows setup files even with a store that writes
        // nothing to disk.
        QVERIFY(test::runTask(builder.attachments(windowsVM)).windowsSetupFiles);
        QVERIFY(windows.loadThread && windows.loadThread != QThread::currentThread());

        fields.osType = VMOSType::linux;
        VMRecord linuxVM(fields);
        // The recording cloud store reports nothing pending, so the Linux build has no seed, but
        // its load must still have run off the test thread.
        QVERIFY(!test::runTask(builder.attachments(linuxVM)).cloudInitSeedPath);
        QVERIFY(cloud.loadThread && cloud.loadThread != QThread::currentThread());
    }

    // Two fixtures in one test show that each VM gets its own staging folder, keyed by its id,
    // holding the installer and agent scripts. A Linux VM with no pending setup gets no seed.
    void linuxAgentIsStagedPerVM()
    {
        LaunchAttachmentsFixture f(VMOSType::linux);
        LaunchAttachmentsFixture other(VMOSType::linux);
        const VMAttachments attachments = test::runTask(f.build());
        const VMAttachments otherAttachments = test::runTask(other.build());

        QCOMPARE(attachments.guestAgentPayloadPath, GuestAgentPayloadStore::stagingFolder(f.vmID));
        QCOMPARE(otherAttachments.guestAgentPayloadPath, GuestAgentPayloadStore::stagingFolder(other.vmID));
        const QDir staged(*attachments.guestAgentPayloadPath);
        QCOMPARE(files::read(staged.filePath(GuestAgentPayload::installerFileName)),
                 GuestAgentPayload::installerScript());
        QCOMPARE(files::read(staged.filePath(GuestAgentPayload::agentFileName)),
                 GuestAgentPayload::agentScript());
        QVERIFY(!attachments.cloudInitSeedPath);
    }

    void failedAgentStagingDoesNotStopTheStart()
    {
        LaunchAttachmentsFixture f(VMOSType::linux);
        f.writeConfig(std::nullopt);
        f.cloudStore.save(cloudDraft(), f.vmID, f.bundle);
        // A file where the staging folders belong.
        const QString staging = QDir(Directories::applicationData()).filePath(GuestAgentPayloadStore::stagingFolderName);
        // An earlier test may have left the staging folder behind; it must be removed before a
        // file can take its name.
        QDir(staging).removeRecursively();
        files::writeInPlace(staging, "in the way");

        LogCapture capture;
        const VMAttachments attachments = test::runTask(f.build());
        // Removed before the assertions, so a failing check does not leave the file in the way of
        // later tests.
        QFile::remove(staging);

        QVERIFY(!attachments.guestAgentPayloadPath);
        // The seed is still built although staging failed, so a staging failure costs only the
        // agent folder.
        QVERIFY(attachments.cloudInitSeedPath); // the build went on
        const QList<LogEntry> entries = capture.entries();
        // The failure is logged under the "VMService" category with a fixed prefix followed by the
        // reason.
        const auto logged = std::find_if(entries.begin(), entries.end(), [](const LogEntry &entry) {
            return entry.category == u"VMService"
                && entry.message.startsWith(QStringLiteral("Could not stage the guest agent payload: "));
        });
        QVERIFY(logged != entries.end());
        QCOMPARE(logged->level, LogLevel::Error);
    }

    // A seed is built in every row; only linuxCloudInit set to true adds the VM's SSH public key.
    // A config that cannot be parsed is treated like an absent setting instead of stopping the
    // start.
    void cloudInitSeed_data()
    {
        QTest::addColumn<bool>("writesConfig");
        QTest::addColumn<std::optional<bool>>("linuxCloudInit");
        QTest::addColumn<bool>("carriesKey");
        QTest::newRow("cloud image with cloud-init") << true << std::optional<bool>(true) << true;
        QTest::newRow("linuxCloudInit false") << true << std::optional<bool>(false) << false;
        QTest::newRow("linuxCloudInit absent") << true << std::optional<bool>() << false;
        // writesConfig false writes broken JSON to the config file, and the linuxCloudInit column
        // is then ignored.
        QTest::newRow("config.json unreadable") << false << std::optional<bool>(true) << false;
    }

    void cloudInitSeed()
    {
        QFETCH(bool, writesConfig);
        QFETCH(std::optional<bool>, linuxCloudInit);
        QFETCH(bool, carriesKey);
        QVERIFY2(QFile::exists(LaunchAttachmentsXorriso), "xorriso is needed to build seed discs");

        LaunchAttachmentsFixture f(VMOSType::linux);
        if (writesConfig)
            f.writeConfig(linuxCloudInit);
        else
            files::writeInPlace(f.bundle.filePath(VMBundle::configFileName), "{not json");
        f.cloudStore.save(cloudDraft(), f.vmID, f.bundle);

        const VMAttachments attachments = test::runTask(f.build());
        // The seed disc is always seed.iso in the VM's seed folder.
        QCOMPARE(attachments.cloudInitSeedPath, f.seedFolder() + QStringLiteral("/seed.iso"));
        // Among the bits this mask keeps, only owner read and write may be set: the disc holds a
        // password and, in some rows, a key.
        QCOMPARE(QFileInfo(*attachments.cloudInitSeedPath).permissions() & 0x7077,
                 QFile::ReadOwner | QFile::WriteOwner);
        const QString userData = seedUserData(*attachments.cloudInitSeedPath);
        QVERIFY(userData.startsWith(QStringLiteral("#cloud-config\n")));
        // User-data is YAML with quoted, two-space-indented list entries; the username comes from
        // cloudDraft.
        QVERIFY(userData.contains(QStringLiteral("  - name: \"alice\"\n")));
        QCOMPARE(userData.contains(QStringLiteral("ssh_authorized_keys:")), carriesKey);
        if (carriesKey) {
            // The key pair for this VM id; its public key must appear as a six-space-indented
            // quoted list item under ssh_authorized_keys.
            const GuestKeyStore::KeyPair pair = test::runTask(GuestKeyStore::keyPair(f.vmID));
            QVERIFY(userData.contains(QStringLiteral("      - \"%1\"\n").arg(pair.publicKey)));
        }
        // The request stays pending for the next start; the clear files are gone.
        QVERIFY(QFile::exists(f.bundle.filePath(VMBundle::cloudInitFileName)));
        QVERIFY(!QFileInfo::exists(f.seedFolder() + QStringLiteral("/src")));
    }

    // Once the pending request is discarded, the next start has no seed and its whole seed folder
    // is removed, while the agent folder is still staged.
    void seedOnlyWhileARequestIsPending()
    {
        LaunchAttachmentsFixture f(VMOSType::linux);
        f.writeConfig(std::nullopt);
        f.cloudStore.save(cloudDraft(), f.vmID, f.bundle);
        const VMAttachments first = test::runTask(f.build());
        QVERIFY(first.cloudInitSeedPath && QFile::exists(*first.cloudInitSeedPath));

        // The guest finished its setup: the next start carries no seed, and the old one goes.
        f.cloudStore.discard(f.vmID, f.bundle);
        // Same fixture and VM id, so this build sees the seed left by the first one.
        const VMAttachments second = test::runTask(f.build());
        QVERIFY(!second.cloudInitSeedPath);
        QVERIFY(!QFileInfo::exists(f.seedFolder()));
        QVERIFY(second.guestAgentPayloadPath);
    }

    // Two failure paths, each in its own scope with a fresh fixture: a keychain read error and a
    // failing seed image tool. Both stop the start.
    void setupFailuresEndTheStart()
    {
        {
            // A keychain that cannot be read now keeps the request and stops the start.
            LaunchAttachmentsFixture f(VMOSType::linux);
            f.cloudStore.save(cloudDraft(), f.vmID, f.bundle);
            // The next copyMatching query on the in-memory keychain fails with this status, which
            // the builder reports as vmStartupFailed. The request file stays, and no seed folder
            // is made.
            f.items.failNext(InMemoryKeychain::Operation::copyMatching, -25308);
            try {
                test::runTask(f.build());
                QFAIL("the build succeeded");
            } catch (const HalvaneError &error) {
                QCOMPARE(error.kind(), HalvaneError::Kind::vmStartupFailed);
            }
            QVERIFY(QFile::exists(f.bundle.filePath(VMBundle::cloudInitFileName)));
            QVERIFY(!QFileInfo::exists(f.seedFolder()));
        }
        {
            // The disc tool fails.
            LaunchAttachmentsFixture f(VMOSType::linux);
            f.writeConfig(std::nullopt);
            f.cloudStore.save(cloudDraft(), f.vmID, f.bundle);
            // Programs lets the seed image tool be swapped; the helper writes the text in
            // HALVANE_FAKE_TOOL_STDERR to stderr and fails.
            VMLaunchAttachmentsBuilder::Programs programs;
            programs.seedImageTool = test::helperProgram(QStringLiteral("fake_image_tool"));
            const VMLaunchAttachmentsBuilder failing(f.windowsStore, f.cloudStore, Logger(QStringLiteral("VMService")),
                                                     programs);
            // The tool's stderr, without its trailing newline, ends the error text expected below.
            qputenv("HALVANE_FAKE_TOOL_STDERR", "cannot write the image\n");
            VMRecord vm(f.fields);
            try {
                test::runTask(failing.attachments(vm));
                QFAIL("the build succeeded");
            } catch (const HalvaneError &error) {
                QCOMPARE(error.errorDescription(),
                         QStringLiteral("Failed to start VM: Could not prepare the Linux setup disk: "
                                        "cannot write the image"));
            }
            // Cleared so later tests that run the helper get its default behaviour.
            qunsetenv("HALVANE_FAKE_TOOL_STDERR");
        }
    }
};

HALVANE_TEST_MAIN(LaunchAttachmentsTest)
#include "tst_launchattachments.moc"
