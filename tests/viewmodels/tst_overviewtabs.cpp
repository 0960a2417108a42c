/*
 * Tests the presenters behind a VM's Overview tab, its Shared Folders tab and the Windows shares
 * status card. Most cases call the presenters' static functions with plain inputs and compare the
 * exact rows, cards, states and texts they return. Other cases build a presenter around a record
 * that is held in a model context, then change the record, the context, the guest file server
 * registry, the operation gate, the activity log or a manual clock, and check that the presenter
 * follows. The file-backed store helper reopens the library file, so a test can tell what was
 * saved to disk from what is only in memory.
 */
#include "core/async/Clock.h"
#include "engine/qemu/VZQEMUSharedFolders.h"
#include "engine/qemu/fileserver/GuestFileServerRegistry.h"
#include "models/HalvaneVMConfig.h"
#include "models/VMRecord.h"
#include "services/automation/AgentActivityLog.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/storage/PersistenceStore.h"
#include "support/LibraryStoreFaults.h"
#include "support/OptionalTextMetaType.h"
#include "support/TestSupport.h"
#include "viewmodels/VMOverviewTabPresenter.h"
#include "viewmodels/VMSharedFoldersTabPresenter.h"
#include "viewmodels/WindowsSharesStatusCardPresenter.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

namespace {

using OverviewCard = VMOverviewTabPresenter::Card;
using SharesState = WindowsSharesStatusCardPresenter::State;

// Builds a VM record with fixed values so the row tests can expect exact text: 4 cores, 4096 MB of
// memory, a 64 GiB disk and a path that does not exist. updatedAt starts equal to createdAt, so
// the shares card's reload key starts at the creation time.
std::shared_ptr<VMRecord> overviewTabsRecord(VMOSType os, VMStatus status = VMStatus::stopped)
{
    VMRecord::Fields fields;
    fields.id = QUuid::createUuid();
    fields.name = QStringLiteral("work");
    fields.osType = os;
    fields.status = status;
    fields.vmPath = QStringLiteral("/nonexistent/work.halvane");
    fields.cpuCount = 4;
    fields.memoryMB = 4096;
    fields.diskSizeBytes = qint64(64) * 1024 * 1024 * 1024;
    fields.createdAt = QDateTime(QDate(2025, 6, 1), QTime(8, 0), Qt::UTC);
    fields.updatedAt = fields.createdAt;
    return std::make_shared<VMRecord>(fields);
}

// Builds an activity entry stamped the given number of minutes after a fixed base time. Its
// summary "call N" lets a test check which entries were kept and in what order.
AgentActivityEntry overviewTabsEntry(const QString &vm, int minute)
{
    AgentActivityEntry entry;
    entry.id = QUuid::createUuid();
    entry.date = QDateTime(QDate(2026, 2, 1), QTime(10, 0), Qt::UTC).addSecs(minute * 60);
    entry.tool = QStringLiteral("vm_status");
    entry.vm = vm;
    entry.summary = QStringLiteral("call %1").arg(minute);
    return entry;
}

// A library store on disk holding one VM, so that what the tab stored can be read back by a
// second opening of the file.
class OverviewTabsStore
{
public:
    // dir is declared before container, so the temporary directory already exists when path() is
    // used here. The save writes the VM to disk, so stored() can find it in a second opening of
    // the file.
    OverviewTabsStore()
    {
        container = ModelContainer::open(path());
        vm = overviewTabsRecord(VMOSType::linux);
        container->mainContext().insert(vm);
        container->mainContext().save();
    }

    // Every ModelContainer::open of this store goes through this path inside the temporary
    // directory.
    QString path() const { return dir.filePath(QStringLiteral("library.store")); }

    // Opens a separate container on the same file, so the record it returns shows only what
    // reached disk and none of the unsaved changes in the first container.
    std::shared_ptr<VMRecord> stored() const
    {
        std::unique_ptr<ModelContainer> reopened = ModelContainer::open(path());
        return reopened->mainContext().vmRecord(vm->id());
    }

    // Holds the library file, and QTemporaryDir removes the directory when the store is destroyed.
    QTemporaryDir dir;
    // A clock that moves only when a test advances it, so the updatedAt a save stamps can be
    // compared exactly with clock.now().
    ManualClock clock{QDateTime(QDate(2026, 3, 2), QTime(9, 30), Qt::UTC)};
    // The container the presenters under test write through. Its mainContext is the one passed to
    // them.
    std::unique_ptr<ModelContainer> container;
    // The one VM inserted by the constructor, shared with the presenters under test.
    std::shared_ptr<VMRecord> vm;
};

// Builds a running server status whose address includes the port actually used, with one published
// folder named Projects. preferred is the port the server asked for, so passing two different
// ports produces the busy-port notice.
GuestFileServerStatus overviewTabsRunning(int port, int preferred, QStringList skipped = {})
{
    return GuestFileServerStatus::running(port, QStringLiteral("http://10.0.2.2:%1/0123abcd/").arg(port),
                                          {QStringLiteral("Projects")}, preferred, std::move(skipped));
}

// Wraps a ready answer in a Task, with no await, so a card's reloadConfig dependency can hand back
// whatever config the test sets.
Task<std::optional<HalvaneVMConfig>> overviewTabsConfigAnswer(std::optional<HalvaneVMConfig> config)
{
    co_return config;
}

// With std::nullopt the config has no windowsShares section at all, which is a different case from
// a section whose flag is false. isEnabled treats those two cases differently.
HalvaneVMConfig overviewTabsWindowsConfig(std::optional<bool> sharesEnabled)
{
    HalvaneVMConfig config;
    config.os = VMOSType::windows;
    if (sharesEnabled)
        config.windowsShares = WindowsSharesConfig{*sharesEnabled, 47000, QStringLiteral("0123abcd")};
    return config;
}

} // namespace

// These declarations let QTest::addColumn and QFETCH carry these types in the data-driven tests
// below.
Q_DECLARE_METATYPE(QList<VMOverviewTabPresenter::Card>)
Q_DECLARE_METATYPE(std::optional<GuestFileServerStatus>)
Q_DECLARE_METATYPE(std::optional<HalvaneVMConfig>)
Q_DECLARE_METATYPE(VZQEMUSharedFolders::Road)

class TestOverviewTabs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // --- Overview ------------------------------------------------------------------------------

    void cardOrder_data()
    {
        // Each row gives the guest OS, whether the VM is a sandbox, whether the server is on, and
        // whether there is agent activity, together with the exact card list cards() must return.
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<bool>("ephemeral");
        QTest::addColumn<bool>("server");
        QTest::addColumn<bool>("activity");
        QTest::addColumn<QList<OverviewCard>>("cards");
        // Every list in this table starts with these five cards in this order. The cards that
        // depend on the OS, the server and activity follow them.
        const QList<OverviewCard> common{OverviewCard::machine, OverviewCard::storage, OverviewCard::network,
                                         OverviewCard::notes, OverviewCard::timeline};
        // On macOS with nothing extra, startup is the only card after the common five.
        QTest::newRow("macOS, server off")
            << VMOSType::macOS << false << false << false << (common + QList{OverviewCard::startup});
        // Turning the server on adds sshCredentials after startup.
        QTest::newRow("macOS, server on") << VMOSType::macOS << false << true << false
                                          << (common + QList{OverviewCard::startup, OverviewCard::sshCredentials});
        // Linux always adds linuxGuestIdentity, even with the server off.
        QTest::newRow("Linux, server off")
            << VMOSType::linux << false << false << false
            << (common + QList{OverviewCard::startup, OverviewCard::linuxGuestIdentity});
        // With the server on, Linux puts guestAgent before sshCredentials. The macOS and Windows
        // rows in this table have no guestAgent.
        QTest::newRow("Linux, server on")
            << VMOSType::linux << false << true << false
            << (common + QList{OverviewCard::startup, OverviewCard::linuxGuestIdentity, OverviewCard::guestAgent,
                               OverviewCard::sshCredentials});
        // Windows adds windowsGuestTools where Linux has linuxGuestIdentity.
        QTest::newRow("Windows, server off")
            << VMOSType::windows << false << false << false
            << (common + QList{OverviewCard::startup, OverviewCard::windowsGuestTools});
        // agentActivity, when present, is the last card.
        QTest::newRow("Windows, server on, activity")
            << VMOSType::windows << false << true << true
            << (common + QList{OverviewCard::startup, OverviewCard::windowsGuestTools, OverviewCard::sshCredentials,
                               OverviewCard::agentActivity});
        // A sandbox has no startup card. The other Linux cards keep their order.
        QTest::newRow("sandbox Linux, server on")
            << VMOSType::linux << true << true << false
            << (common + QList{OverviewCard::linuxGuestIdentity, OverviewCard::guestAgent, OverviewCard::sshCredentials});
        // agentActivity does not depend on the server switch.
        QTest::newRow("activity with the server off")
            << VMOSType::macOS << false << false << true
            << (common + QList{OverviewCard::startup, OverviewCard::agentActivity});
    }

    // The static cards() is checked twice: once with the flags given directly, and once with flags
    // read from a record.
    void cardOrder()
    {
        QFETCH(VMOSType, os);
        QFETCH(bool, ephemeral);
        QFETCH(bool, server);
        QFETCH(bool, activity);
        QFETCH(QList<OverviewCard>, cards);
        QCOMPARE(VMOverviewTabPresenter::cards(os, ephemeral, server, activity), cards);

        // The same through a record: a sandbox is a record with ephemeral data.
        auto vm = overviewTabsRecord(os);
        // setEphemeral is what makes isEphemeral() true. The times in EphemeralInfo do not affect
        // the card list.
        if (ephemeral)
            vm->setEphemeral(EphemeralInfo{vm->createdAt(), vm->createdAt().addDays(1), std::nullopt});
        // Same comparison as above, but the OS and sandbox flags come from the record, so cards()
        // must agree with how the record reports them.
        QCOMPARE(VMOverviewTabPresenter::cards(vm->osType(), vm->isEphemeral(), server, activity), cards);
    }

    void machineRows_data()
    {
        // Each row gives the record's OS-version label, image source and pending installer path,
        // plus the KVM flag. The expected values are the Guest System text, the Engine row's value
        // and detail, and the full list of row labels.
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<std::optional<QString>>("label");
        QTest::addColumn<std::optional<QString>>("imageSource");
        QTest::addColumn<std::optional<QString>>("installer");
        QTest::addColumn<QString>("guestSystem");
        QTest::addColumn<bool>("kvm");
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("engineDetail");
        QTest::addColumn<QStringList>("labels");
        // The five rows every case has, in order. An Installer ISO or Image Source row can follow
        // as the last row.
        const QStringList base{"Guest System", "Processor", "Memory", "Disk Size", "Engine"};
        // Used for the macOS row as well as the Linux one: only Windows has its own engine detail
        // text.
        const QString linuxEmulated = "Runs on QEMU, emulating the ARM64 processor because this computer has no KVM "
                                      "for it. Expect it to be slower than on ARM64 hardware.";
        // The label is shown as the Guest System. A non-empty installer path adds a copyable
        // Installer ISO row.
        QTest::newRow("Windows with its label and an installer, emulated")
            << VMOSType::windows << std::optional<QString>("Windows 11 Pro") << std::optional<QString>()
            << std::optional<QString>("/isos/win11.iso") << "Windows 11 Pro" << false << "QEMU, emulated"
            << "Windows guests run on Halvane's built-in engine: QEMU, emulating the ARM64 processor because "
               "this computer has no KVM for it."
            << (base + QStringList{"Installer ISO"});
        // With KVM the engine reads "QEMU with KVM". Without a pending installer no row is added.
        QTest::newRow("Windows on KVM")
            << VMOSType::windows << std::optional<QString>("Windows 11 Pro") << std::optional<QString>()
            << std::optional<QString>() << "Windows 11 Pro" << true << "QEMU with KVM"
            << "Windows guests run on Halvane's built-in engine: QEMU, accelerated by this computer's KVM."
            << base;
        // With no label, the Guest System comes from the image source (shown as Debian), and the
        // source itself becomes a last Image Source row.
        QTest::newRow("Linux named by its image source, on KVM")
            << VMOSType::linux << std::optional<QString>()
            << std::optional<QString>("https://cloud.debian.org/images/debian-12-genericcloud-arm64.qcow2")
            << std::optional<QString>() << "Debian" << true << "QEMU with KVM"
            << "Runs on QEMU, accelerated by this computer's KVM." << (base + QStringList{"Image Source"});
        // An empty image source and an installer path of only whitespace count as absent: no extra
        // row appears.
        QTest::newRow("blank installer path, empty image source")
            << VMOSType::macOS << std::optional<QString>() << std::optional<QString>("")
            << std::optional<QString>(" \t\n") << "macOS" << false << "QEMU, emulated" << linuxEmulated << base;
        // With no label and no image source, the Guest System falls back to the plain OS name.
        QTest::newRow("unrecognised Linux, emulated")
            << VMOSType::linux << std::optional<QString>() << std::optional<QString>() << std::optional<QString>()
            << "Linux" << false << "QEMU, emulated" << linuxEmulated << base;
    }

    // Applies the row's optional fields to a fresh record, then checks the row labels and each
    // row's value by index.
    void machineRows()
    {
        QFETCH(VMOSType, os);
        QFETCH(std::optional<QString>, label);
        QFETCH(std::optional<QString>, imageSource);
        QFETCH(std::optional<QString>, installer);
        QFETCH(QString, guestSystem);
        QFETCH(bool, kvm);
        QFETCH(QString, engine);
        QFETCH(QString, engineDetail);
        QFETCH(QStringList, labels);
        auto vm = overviewTabsRecord(os);
        vm->setOsVersionLabel(label);
        vm->setImageSource(imageSource);
        vm->setPendingInstallerImagePath(installer);
        // kvm is passed in rather than detected, so the Engine text can be tested for both cases
        // on any host.
        const QList<VMOverviewTabPresenter::Row> rows = VMOverviewTabPresenter::machineRows(*vm, kvm);
        QStringList shown;
        for (const VMOverviewTabPresenter::Row &row : rows)
            shown << row.label;
        QCOMPARE(shown, labels);
        QCOMPARE(rows[0].value, guestSystem);
        // The first row has no divider above it.
        QVERIFY(!rows[0].showsDivider);
        QCOMPARE(rows[1].value, QStringLiteral("4 cores"));
        // 4096 MiB = 4,294,967,296 bytes, in memory units.
        QCOMPARE(rows[2].value, QStringLiteral("4 GB"));
        // 64 GiB of disk shows as "64 GB".
        QCOMPARE(rows[3].value, QStringLiteral("64 GB"));
        QCOMPARE(rows[4].value, engine);
        QCOMPARE(rows[4].detail, engineDetail);
        // The extra rows are checked by their labels, because only the last row can be one of
        // them.
        if (labels.contains(QStringLiteral("Installer ISO"))) {
            QCOMPARE(rows.last().value, *installer);
            QVERIFY(rows.last().isCopyable);
        }
        if (labels.contains(QStringLiteral("Image Source")))
            QCOMPARE(rows.last().value, *imageSource);
    }

    // Storage rows change with the record's mounted images and USB devices. Timeline rows change
    // with the last launch time.
    void storageAndTimelineRows()
    {
        auto vm = overviewTabsRecord(VMOSType::linux);
        QList<VMOverviewTabPresenter::Row> storage = VMOverviewTabPresenter::storageRows(*vm);
        // A record with no mounted images and no USB devices shows only its location.
        QCOMPARE(storage.size(), 1);
        QCOMPARE(storage[0], (VMOverviewTabPresenter::Row{"Location", {}, "/nonexistent/work.halvane", false, true}));
        // An empty list of mounted images adds no row. Only the two USB devices add one, shown as
        // a count.
        vm->setMountedImages(QStringList{});
        vm->setUsbStorageDevices(QStringList{"/dev/a", "/dev/b"});
        storage = VMOverviewTabPresenter::storageRows(*vm);
        QCOMPARE(storage.size(), 2);
        QCOMPARE(storage[1].label, QStringLiteral("USB Storage"));
        QCOMPARE(storage[1].value, QStringLiteral("2"));
        // With three images, the Mounted Images row takes index 1, ahead of the USB row. Its
        // detail says the images are attached read-only.
        vm->setMountedImages(QStringList{"/a.iso", "/b.iso", "/c.iso"});
        storage = VMOverviewTabPresenter::storageRows(*vm);
        QCOMPARE(storage[1], (VMOverviewTabPresenter::Row{"Mounted Images", "Attached read-only when the guest starts.",
                                                          "3", true, false}));

        // Without a last launch time the timeline has two rows. Setting that time adds a third.
        QCOMPARE(VMOverviewTabPresenter::timelineRows(*vm).size(), 2);
        vm->setLastLaunchedAt(vm->createdAt().addDays(3));
        const QList<VMOverviewTabPresenter::Row> timeline = VMOverviewTabPresenter::timelineRows(*vm);
        QCOMPARE(timeline.size(), 3);
        QCOMPARE(timeline[2].label, QStringLiteral("Last Launched"));
        // Medium date, short time: the abbreviated month, the day, the year and the hour.
        const QString launched = timeline[2].value;
        // createdAt plus three days falls on the fourth of the same month, so the value must
        // contain the month, that day and the year. The exact wording depends on the locale, so
        // only these parts are checked.
        QVERIFY2(launched.contains(QStringLiteral("Jun")) && launched.contains(QStringLiteral("4"))
                     && launched.contains(QStringLiteral("2025")),
                 qPrintable(launched));
    }

    void reclaimReason_data()
    {
        // The four flags, in the order reclaimUnavailableReason takes them. The rows check which
        // reason wins when several flags are set.
        QTest::addColumn<bool>("shutDown");
        QTest::addColumn<bool>("snapshots");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("suspended");
        QTest::addColumn<QString>("reason");
        // A VM that is not shut down gets the shut-down reason, even when every other flag is set.
        QTest::newRow("running with snapshots")
            << false << true << true << true << "Shut down the VM before reclaiming disk space.";
        // Once shut down, existing snapshots win over busy and suspended.
        QTest::newRow("stopped with snapshots")
            << true << true << true << true << "Delete the snapshots before reclaiming disk space.";
        // Busy is checked before suspended.
        QTest::newRow("busy") << true << false << true << true << "Wait for the current operation on this VM to finish.";
        QTest::newRow("suspended")
            << true << false << false << true << "Discard the suspended state before reclaiming disk space.";
        // When no flag blocks the reclaim, the fallback says this build cannot do it.
        QTest::newRow("none of them") << true << false << false << false << "This build cannot reclaim disk space.";
    }

    void reclaimReason()
    {
        QFETCH(bool, shutDown);
        QFETCH(bool, snapshots);
        QFETCH(bool, busy);
        QFETCH(bool, suspended);
        QFETCH(QString, reason);
        QCOMPARE(VMOverviewTabPresenter::reclaimUnavailableReason(shutDown, snapshots, busy, suspended), reason);
    }

    void reclaimRowStates_data()
    {
        // A negative progress stands for "no reclaim running" and is turned into std::nullopt
        // before the call.
        QTest::addColumn<double>("progress"); // negative: no reclaim runs
        QTest::addColumn<bool>("canReclaim");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("percent");
        using State = VMOverviewTabPresenter::ReclaimRow::State;
        const QString compacting = QStringLiteral("Compacting the disk. Keep the VM shut down until this finishes.");
        // With no progress, canReclaim picks between offering the reclaim and refusing it. A
        // refusal shows the reason it was given.
        QTest::newRow("offer") << -1.0 << true << int(State::offer)
                               << "Frees host space taken by files deleted inside Windows. The VM must be shut down."
                               << "";
        QTest::newRow("refuse") << -1.0 << false << int(State::refuse) << "the reason" << "";
        // The percentage is truncated, not rounded: 0.999 × 100 = 99.9, which shows as 99%.
        QTest::newRow("0.999 is truncated") << 0.999 << false << int(State::compacting) << compacting
                                            << "99%";
        // Any progress value means compacting, even when canReclaim is true. The detail then tells
        // the user to keep the VM shut down.
        QTest::newRow("0.42") << 0.42 << true << int(State::compacting) << compacting << "42%";
        QTest::newRow("start") << 0.0 << false << int(State::compacting) << compacting << "0%";
        QTest::newRow("done") << 1.0 << false << int(State::compacting) << compacting << "100%";
    }

    void reclaimRowStates()
    {
        QFETCH(double, progress);
        QFETCH(bool, canReclaim);
        QFETCH(int, state);
        QFETCH(QString, detail);
        QFETCH(QString, percent);
        // Every row passes the same reason and notice, so the test also checks that the notice
        // passes through unchanged in every state. The last argument is always std::nullopt.
        const VMOverviewTabPresenter::ReclaimRow row = VMOverviewTabPresenter::reclaimRow(
            progress < 0 ? std::nullopt : std::optional(progress), canReclaim, QStringLiteral("the reason"), QStringLiteral("Reclaimed 2 GB."), std::nullopt);
        QCOMPARE(int(row.state), state);
        QCOMPARE(row.detail, detail);
        QCOMPARE(row.percentText, percent);
        QCOMPARE(row.notice, std::optional(QStringLiteral("Reclaimed 2 GB.")));
    }

    // Only Windows guests have the row; without a detail model it explains the state of the record.
    void reclaimRowFollowsTheRecord()
    {
        // Every presenter here gets this gate, so an operation begun on the VM makes it count as
        // busy.
        VMOperationGate gate;
        auto linux = overviewTabsRecord(VMOSType::linux);
        // A Linux record gets no reclaim row, even with no model context.
        QVERIFY(!VMOverviewTabPresenter(linux, {nullptr, nullptr, nullptr, nullptr, &gate}).reclaimRow());
        auto windows = overviewTabsRecord(VMOSType::windows, VMStatus::running);
        std::unique_ptr<ModelContainer> memory = ModelContainer::openInMemory();
        memory->mainContext().insert(windows);
        // A running Windows VM in a context gets a row, and its detail is the shut-down reason.
        VMOverviewTabPresenter presenter(windows, {nullptr, &memory->mainContext(), nullptr, nullptr, &gate});
        QCOMPARE(presenter.reclaimRow()->detail, QStringLiteral("Shut down the VM before reclaiming disk space."));
        QSignalSpy changes(&presenter, &VMOverviewTabPresenter::changed);
        // A status change on the record must emit changed, so the view can redraw the row.
        windows->setStatus(VMStatus::stopped);
        QVERIFY(!changes.isEmpty());
        // Beginning an operation on the gate makes the reclaim row show the busy reason.
        gate.begin(windows->id(), windows->name());
        QCOMPARE(presenter.reclaimRow()->detail,
                 QStringLiteral("Wait for the current operation on this VM to finish."));
    }

    // Shows the twenty newest entries for this VM, newest first. It also checks that the activity
    // card appears once there are any entries.
    void activityShowsTheTwentyNewest()
    {
        // This log is built with std::nullopt, and the test only records into it and reads it back
        // through the presenter.
        AgentActivityLog log(std::nullopt);
        auto vm = overviewTabsRecord(VMOSType::macOS);
        std::unique_ptr<ModelContainer> memory = ModelContainer::openInMemory();
        memory->mainContext().insert(vm);
        VMOperationGate gate;
        // Before anything is recorded there are no entries, and the card list leaves out
        // agentActivity.
        VMOverviewTabPresenter off(vm, {nullptr, &memory->mainContext(), nullptr, &log, &gate});
        QVERIFY(off.activityEntries().isEmpty());
        QVERIFY(!off.cards().contains(OverviewCard::agentActivity));

        QSignalSpy changes(&off, &VMOverviewTabPresenter::changed);
        // Odd minutes name the VM by its name. Even minutes use its id in upper case without
        // braces. Both forms must match, or fewer than twenty entries would be shown.
        for (int minute = 0; minute < 30; ++minute)
            log.record(overviewTabsEntry(
                minute % 2 ? vm->name() : vm->id().toString(QUuid::WithoutBraces).toUpper(), minute));
        // An entry for another VM is the newest in the log. It must be left out, or it would come
        // first.
        log.record(overviewTabsEntry(QStringLiteral("other"), 40));
        QVERIFY(!changes.isEmpty());
        const QList<AgentActivityEntry> shown = off.activityEntries();
        // Of minutes 0 to 29, the twenty newest are 29 down to 10, so the first entry is call 29
        // and the last is call 10.
        QCOMPARE(shown.size(), 20);
        QCOMPARE(shown.first().summary, QStringLiteral("call 29"));
        QCOMPARE(shown.last().summary, QStringLiteral("call 10"));
        // cards() now includes agentActivity because this VM has entries.
        QVERIFY(off.cards().contains(OverviewCard::agentActivity));
    }

    // Setting the switch saves at once: a second opening of the file sees the new value, stamped
    // with the manual clock's time.
    void startupSwitchIsStored()
    {
        OverviewTabsStore store;
        VMOverviewTabPresenter presenter(store.vm, {nullptr, &store.container->mainContext(), nullptr, nullptr,
                                                    nullptr, &store.clock});
        QVERIFY(!presenter.startsWithHalvane());
        presenter.setStartsWithHalvane(true);
        QVERIFY(presenter.startsWithHalvane());
        std::shared_ptr<VMRecord> stored = store.stored();
        // The record's flag is an optional. Once set it is stored as true, not left unset.
        QCOMPARE(stored->startsWithHalvane(), std::optional(true));
        QCOMPARE(stored->updatedAt(), store.clock.now());
    }

    void failedStartupSaveRestoresTheSwitch()
    {
        // Saves true first, so the value on disk is known before saves are made to fail.
        OverviewTabsStore store;
        store.vm->setStartsWithHalvane(true);
        store.container->mainContext().save();
        const QDateTime before = store.vm->updatedAt();
        // From here on, saves to this store's file fail until the fault is cleared below.
        test::failLibrarySaves(store.path(), true);
        VMOverviewTabPresenter presenter(store.vm, {nullptr, &store.container->mainContext(), nullptr, nullptr,
                                                    nullptr, &store.clock});
        QSignalSpy changes(&presenter, &VMOverviewTabPresenter::changed);
        // Moves the clock forward, so a changed updatedAt would show that a stamp was kept from
        // the failed save.
        store.clock.advance(Milliseconds(60000));
        // The failed save must log this critical message. Other critical messages would still fail
        // the test.
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression(QStringLiteral("Could not store the start-up choice of VM .*full")));
        // After the failed save the switch goes back to true in both the presenter and the record.
        // updatedAt keeps its old value, and changed is still emitted so a view can put its toggle
        // back.
        presenter.setStartsWithHalvane(false);
        QVERIFY(presenter.startsWithHalvane());
        QCOMPARE(store.vm->startsWithHalvane(), std::optional(true));
        QCOMPARE(store.vm->updatedAt(), before);
        QVERIFY(!changes.isEmpty());
        // The fault is cleared before reading back, so the second opening can read the file, which
        // still says true.
        test::failLibrarySaves(store.path(), false);
        QCOMPARE(store.stored()->startsWithHalvane(), std::optional(true));
    }

    void deletedRecordEmptiesTheTab()
    {
        // Starts with a VM that has one activity entry, so the tab has content before the record
        // is deleted.
        OverviewTabsStore store;
        AgentActivityLog log(std::nullopt);
        log.record(overviewTabsEntry(store.vm->name(), 1));
        // Passes no operation gate and no clock, which the tab tolerates.
        VMOverviewTabPresenter presenter(store.vm, {nullptr, &store.container->mainContext(), nullptr, &log});
        QVERIFY(presenter.isShown());
        QVERIFY(!presenter.cards().isEmpty());
        QSignalSpy changes(&presenter, &VMOverviewTabPresenter::changed);
        // Removing the record from the context must emit changed and empty every getter. After
        // that the setter does nothing, and the record's flag stays unset.
        store.container->mainContext().remove(store.vm);
        QVERIFY(!changes.isEmpty());
        QVERIFY(!presenter.isShown());
        QVERIFY(presenter.cards().isEmpty());
        QVERIFY(presenter.machineRows().isEmpty());
        QVERIFY(presenter.activityEntries().isEmpty());
        presenter.setStartsWithHalvane(true);
        QCOMPARE(store.vm->startsWithHalvane(), std::nullopt);
    }

    // --- Shared Folders ------------------------------------------------------------------------

    void sharedFoldersEditing_data()
    {
        // Each row gives a VM status, whether folders may be edited in it, and the text shown
        // while the list is empty.
        QTest::addColumn<VMStatus>("status");
        QTest::addColumn<bool>("editable");
        QTest::addColumn<QString>("emptyText");
        const QString stopped =
            QStringLiteral("Add a folder and Halvane shares it with the guest the next time this VM starts.");
        const QString running =
            QStringLiteral("Folders can only be added while the VM is shut down, so stop this one first.");
        QTest::newRow("stopped") << VMStatus::stopped << true << stopped;
        // The error status allows editing, like stopped.
        QTest::newRow("error counts as shut down") << VMStatus::error << true << stopped;
        QTest::newRow("running") << VMStatus::running << false << running;
        // Starting and paused block edits just like running, and show the same empty text.
        QTest::newRow("starting") << VMStatus::starting << false << running;
        QTest::newRow("paused") << VMStatus::paused << false << running;
    }

    // The constructor gets no context and empty dependencies. The getters read only the record's
    // status.
    void sharedFoldersEditing()
    {
        QFETCH(VMStatus, status);
        QFETCH(bool, editable);
        QFETCH(QString, emptyText);
        auto vm = overviewTabsRecord(VMOSType::linux, status);
        std::unique_ptr<ModelContainer> memory = ModelContainer::openInMemory();
        memory->mainContext().insert(vm);
        VMSharedFoldersTabPresenter presenter(vm, nullptr, {});
        QVERIFY(presenter.isEmpty());
        QCOMPARE(presenter.emptyDescription(), emptyText);
        QCOMPARE(presenter.canEdit(), editable);
        // While editing is blocked, both help texts say to shut down. The remove help becomes the
        // menu item's title once editing is allowed.
        QCOMPARE(presenter.addHelp(),
                 editable ? QString() : QStringLiteral("Shut down the VM to change its configuration."));
        QCOMPARE(presenter.removeHelp(), editable ? QStringLiteral("Remove from This VM")
                                                  : QStringLiteral("Shut down the VM to change its configuration."));
        // A save in progress disables every change, the rows' menu item included.
        QVERIFY(!VMSharedFoldersTabPresenter::canEdit(vm->isShutDownForEditing(), true));
    }

    // Only a Windows guest shows the shares card. Its folders appear under drive Z:, where the
    // other OSes show just the mount point.
    void sharedFolderRows_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<QString>("location");
        QTest::addColumn<bool>("card");
        QTest::newRow("Windows") << VMOSType::windows << QStringLiteral("\u2192 Z:\\Projects") << true;
        QTest::newRow("Linux") << VMOSType::linux << QStringLiteral("\u2192 Projects") << false;
        QTest::newRow("macOS") << VMOSType::macOS << QStringLiteral("\u2192 Projects") << false;
    }

    void sharedFolderRows()
    {
        QFETCH(VMOSType, os);
        QFETCH(QString, location);
        QFETCH(bool, card);
        auto vm = overviewTabsRecord(os);
        std::unique_ptr<ModelContainer> memory = ModelContainer::openInMemory();
        memory->mainContext().insert(vm);
        VMSharedFoldersTabPresenter presenter(vm, nullptr, {});
        // The status card depends only on the OS, so it is checked before any folder exists.
        QCOMPARE(presenter.showsStatusCard(), card); // also with no folders
        const QUuid first = QUuid::createUuid();
        const QUuid second = QUuid::createUuid();
        // The folders are set after the presenter was built, so rows() must read the record's
        // current list.
        vm->setSharedFolders({SharedFolder{first, QStringLiteral("/home/me/Projects"), QStringLiteral("Projects"), true},
                              SharedFolder{second, QStringLiteral("/srv/data"), QStringLiteral("data"), false}});
        const QList<VMSharedFoldersTabPresenter::Row> rows = presenter.rows();
        QCOMPARE(rows.size(), 2);
        // Each row keeps the folder's id, local path and read-only flag. The location is built
        // from the mount point.
        QCOMPARE(rows[0], (VMSharedFoldersTabPresenter::Row{first, QStringLiteral("/home/me/Projects"), location, true}));
        QCOMPARE(rows[1].localPath, QStringLiteral("/srv/data"));
        QVERIFY(!rows[1].readOnly);
        // Pins virtiofs for the explanation, so the instance text can be compared with the static
        // text for the OS.
        VZQEMUSharedFolders::Override virtiofs(VZQEMUSharedFolders::Road::virtiofs);
        QCOMPARE(presenter.explanation(), VMSharedFoldersTabPresenter::explanation(os));
        // Windows text says folders are published. The other OSes say they are shared.
        QVERIFY(presenter.explanation().startsWith(os == VMOSType::windows ? "Halvane publishes" : "Halvane shares"));
    }

    // A Linux guest is told the tags it gets on the road this host takes.
    void linuxSharedFolderTags_data()
    {
        // Each row gives the sharing road, the mount points of the folders and the exact text
        // explanation() must give.
        QTest::addColumn<VZQEMUSharedFolders::Road>("road");
        QTest::addColumn<QStringList>("mountPoints");
        QTest::addColumn<QString>("explanation");
        using Road = VZQEMUSharedFolders::Road;
        // Over virtiofs, one tag covers every folder, and each folder appears under its name.
        QTest::newRow("virtiofs") << Road::virtiofs << QStringList{"Projects", "data"}
                                  << "Halvane shares these folders with the guest when the VM starts. Mount them "
                                     "inside the guest with the 'halvane' VirtioFS tag (sudo mount -t virtiofs halvane "
                                     "/mnt/halvane); each folder is there under its name.";
        // Several folders over 9p: a tag each, in the order of their names.
        QTest::newRow("9p, two folders")
            << Road::ninePFallback << QStringList{"Projects", "data", "Projects"}
            << "Halvane shares these folders with the guest when the VM starts, over 9p because this computer cannot "
               "run virtiofsd, one 9p tag per folder: 'halvane0' for Projects, 'halvane1' for Projects 2, 'halvane2' "
               "for data. Mount each inside the guest (sudo mount -t 9p -o trans=virtio,version=9p2000.L halvane0 "
               "/mnt/halvane0).";
        // Over 9p with a single folder, the plain tag is used with no number, and the folder
        // itself is the mount.
        QTest::newRow("9p, one folder")
            << Road::ninePFallback << QStringList{"Projects"}
            << "Halvane shares this folder with the guest when the VM starts, over 9p because this computer cannot "
               "run virtiofsd. Mount it inside the guest with the 'halvane' 9p tag (sudo mount -t 9p -o "
               "trans=virtio,version=9p2000.L halvane /mnt/halvane); the folder itself is there.";
    }

    // The road is pinned before the presenter is built, and the folders are set on the record
    // before that too.
    void linuxSharedFolderTags()
    {
        QFETCH(VZQEMUSharedFolders::Road, road);
        QFETCH(QStringList, mountPoints);
        QFETCH(QString, explanation);
        auto vm = overviewTabsRecord(VMOSType::linux);
        std::unique_ptr<ModelContainer> memory = ModelContainer::openInMemory();
        memory->mainContext().insert(vm);
        QList<SharedFolder> folders;
        for (const QString &mountPoint : mountPoints)
            folders.append(SharedFolder{QUuid::createUuid(), QStringLiteral("/srv/") + mountPoint, mountPoint, false});
        vm->setSharedFolders(folders);
        VZQEMUSharedFolders::Override taken(road);
        VMSharedFoldersTabPresenter presenter(vm, nullptr, {});
        QCOMPARE(presenter.explanation(), explanation);
    }

    // Cancelling the folder picker must create no bookmark and add no folder. A running VM must
    // not open the picker at all.
    void cancelledPickerStartsNothing()
    {
        auto vm = overviewTabsRecord(VMOSType::linux);
        std::unique_ptr<ModelContainer> memory = ModelContainer::openInMemory();
        memory->mainContext().insert(vm);
        int picks = 0;
        int bookmarks = 0;
        VMSharedFoldersTabPresenter::Dependencies d;
        // Counts each call and returns no folder, the same as a user cancelling the picker.
        d.pickFolder = [&]() -> std::optional<QString> {
            ++picks;
            return std::nullopt;
        };
        // A bookmark must only be asked for after a folder was picked, so this count has to stay
        // zero.
        d.makeBookmark = [&](const QString &) -> std::optional<QByteArray> {
            ++bookmarks;
            return std::nullopt;
        };
        VMSharedFoldersTabPresenter presenter(vm, nullptr, d);
        presenter.addFolder();
        QCOMPARE(picks, 1);
        QCOMPARE(bookmarks, 0);
        QVERIFY(vm->sharedFolders().isEmpty());

        // A running VM does not even open the picker.
        vm->setStatus(VMStatus::running);
        presenter.addFolder();
        QCOMPARE(picks, 1);
    }

    // --- Windows shares card -------------------------------------------------------------------

    void sharesCardCases_data()
    {
        // Each row gives the sharing switch, the registry status, whether a restart is needed,
        // whether any folders exist, and the state, text and symbol expected.
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<std::optional<GuestFileServerStatus>>("status");
        QTest::addColumn<bool>("restart");
        QTest::addColumn<bool>("folders");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("symbol");
        // A switched-off config beats a running server and a pending restart.
        QTest::newRow("switched off whatever the registry says")
            << false << std::optional(overviewTabsRunning(47000, 47000)) << true << true << int(SharesState::switchedOff)
            << "Folder sharing is switched off in this VM's config.json." << "xmark.circle";
        // A failed status prefixes its message with a fixed lead-in.
        QTest::newRow("failed") << true
                                << std::optional(GuestFileServerStatus::failed(
                                       QStringLiteral("No shared folders could be published to this guest.")))
                                << false << true << int(SharesState::failed)
                                << "Folder sharing could not start: No shared folders could be published to this guest."
                                << "exclamationmark.triangle";
        QTest::newRow("running") << true << std::optional(overviewTabsRunning(47000, 47000)) << false << true
                                 << int(SharesState::running)
                                 << "Sharing is running. Run Connect-Halvane-Shares from the HALVANE drive inside "
                                    "Windows to connect it as drive Z."
                                 << "checkmark.circle";
        // With no status from the registry and nothing else pending, sharing starts with the VM.
        QTest::newRow("starts with the VM") << true << std::optional<GuestFileServerStatus>() << false << true
                                            << int(SharesState::startsWithVM) << "Folder sharing starts with the VM."
                                            << "info.circle";
        // With no folders, the card says no drive will appear, even though sharing is on.
        QTest::newRow("no folders") << true << std::optional<GuestFileServerStatus>() << false << false
                                    << int(SharesState::noFolders)
                                    << "Folder sharing is on, but this VM has no shared folders yet, so no drive will "
                                       "appear in Windows."
                                    << "folder.badge.questionmark";
        // A pending restart beats "starts with the VM" when there is no status.
        QTest::newRow("needs a restart")
            << true << std::optional<GuestFileServerStatus>() << true << true << int(SharesState::needsRestart)
            << "This VM started before these shared folders were set up, so Windows cannot see them yet."
            << "arrow.clockwise.circle";
    }

    void sharesCardCases()
    {
        QFETCH(bool, enabled);
        QFETCH(std::optional<GuestFileServerStatus>, status);
        QFETCH(bool, restart);
        QFETCH(bool, folders);
        QFETCH(int, state);
        QFETCH(QString, text);
        QFETCH(QString, symbol);
        // The last argument is always false here. Only the switch, status, restart and folder
        // flags vary.
        const WindowsSharesStatusCardPresenter::Content content =
            WindowsSharesStatusCardPresenter::content(enabled, status, restart, folders, false);
        QCOMPARE(int(content.state), state);
        QCOMPARE(content.text, text);
        QCOMPARE(content.symbol, symbol);
    }

    void sharesCardEnabledByConfig_data()
    {
        // Each row gives a loaded config, or none, and whether isEnabled() must say sharing is on.
        QTest::addColumn<std::optional<HalvaneVMConfig>>("config");
        QTest::addColumn<bool>("enabled");
        // A config that was not loaded counts as enabled.
        QTest::newRow("not loaded") << std::optional<HalvaneVMConfig>() << true;
        // A Windows config with no shares section also counts as enabled. Only an explicit false
        // turns sharing off.
        QTest::newRow("no shares section") << std::optional(overviewTabsWindowsConfig(std::nullopt)) << true;
        QTest::newRow("on") << std::optional(overviewTabsWindowsConfig(true)) << true;
        QTest::newRow("off") << std::optional(overviewTabsWindowsConfig(false)) << false;
        HalvaneVMConfig linux;
        linux.os = VMOSType::linux;
        // A config for another OS never enables Windows shares.
        QTest::newRow("not a Windows document") << std::optional(linux) << false;
    }

    void sharesCardEnabledByConfig()
    {
        QFETCH(std::optional<HalvaneVMConfig>, config);
        QFETCH(bool, enabled);
        QCOMPARE(WindowsSharesStatusCardPresenter::isEnabled(config), enabled);
    }

    void sharesCardRunningNotices_data()
    {
        // Each row gives a running status and the port and skipped-folder notices expected from
        // it.
        QTest::addColumn<GuestFileServerStatus>("status");
        QTest::addColumn<std::optional<QString>>("portNotice");
        QTest::addColumn<std::optional<QString>>("skipped");
        QTest::newRow("usual port, nothing skipped")
            << overviewTabsRunning(47000, 47000) << std::optional<QString>() << std::optional<QString>();
        // The server used port 47003 instead of the preferred 47000, so the notice names the port
        // actually in use.
        QTest::newRow("other port")
            << overviewTabsRunning(47003, 47000)
            << std::optional<QString>("The usual port was busy, so this session uses port 47003. Reconnect inside "
                                      "Windows if the drive is missing.")
            << std::optional<QString>();
        // Skipped names are joined with ", " in the order the server gave them, not sorted.
        QTest::newRow("skipped names in the server's order")
            << overviewTabsRunning(47000, 47000, {"con", "a:b", "Data."}) << std::optional<QString>()
            << std::optional<QString>("Skipped folders with names Windows cannot use: con, a:b, Data.");
    }

    void sharesCardRunningNotices()
    {
        QFETCH(GuestFileServerStatus, status);
        QFETCH(std::optional<QString>, portNotice);
        QFETCH(std::optional<QString>, skipped);
        const WindowsSharesStatusCardPresenter::Content content =
            WindowsSharesStatusCardPresenter::content(true, status, false, true, false);
        // A running card's address is the status URL unchanged. The static content never turns on
        // the setup hint.
        QCOMPARE(content.address, status.url);
        QCOMPARE(content.portNotice, portNotice);
        QCOMPARE(content.skippedNotice, skipped);
        QVERIFY(!content.showsSetupHint);
    }

    // The hint comes with the first tick at least 120 s after the server started, and never
    // once the guest has connected.
    void sharesCardSetupHint()
    {
        // The clock's time is read by the card and by the contact stamp below.
        ManualClock clock(QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC));
        GuestFileServerRegistry registry;
        auto vm = overviewTabsRecord(VMOSType::windows, VMStatus::running);
        vm->setSharedFolders({SharedFolder{QUuid::createUuid(), "/srv/p", "p", false}});
        std::unique_ptr<ModelContainer> memory = ModelContainer::openInMemory();
        memory->mainContext().insert(vm);
        registry.setStatus(vm->id(), overviewTabsRunning(47000, 47000));
        // The guest has been waiting for 10 s when the card is built.
        registry.setContact(vm->id(), GuestContact::waiting(clock.now().addSecs(-10)));
        WindowsSharesStatusCardPresenter::Dependencies d;
        d.registry = &registry;
        d.clock = &clock;
        d.reloadConfig = [] { return overviewTabsConfigAnswer(std::nullopt); };
        WindowsSharesStatusCardPresenter card(vm, nullptr, d);
        // The server is already running when the card is built, so the first content has no hint.
        QCOMPARE(card.content().state, SharesState::running);
        QVERIFY(!card.content().showsSetupHint);
        // Ticks come every 15 s after the card is built: seven ticks take 105 s, which is 115 s
        // after the wait began.
        clock.advance(Milliseconds(105000)); // 115 s after the start: seven ticks
        QVERIFY(!card.content().showsSetupHint);
        // 120 s have passed now, but the next tick is not due until 120 s after construction,
        // which is 130 s after the wait began.
        clock.advance(Milliseconds(5000)); // 120 s, but no tick yet
        QVERIFY(!card.content().showsSetupHint);
        clock.advance(Milliseconds(10000)); // the tick at 130 s
        QVERIFY(card.content().showsSetupHint);
        // Once the guest has connected, the hint goes away and no later tick brings it back.
        registry.markGuestContacted(vm->id());
        QVERIFY(!card.content().showsSetupHint);
        clock.advance(Milliseconds(15000));
        QVERIFY(!card.content().showsSetupHint);

        // With no contact recorded, there is never a suggestion.
        QVERIFY(!WindowsSharesStatusCardPresenter::shouldSuggestGuestSetup(std::nullopt, clock.now()));
    }

    // While the VM boots its installer no share server runs, whatever its status: the card says
    // so rather than asking for a restart that would not help; after Complete Install sharing
    // starts with the VM.
    void sharesCardReasonFollowsTheInstaller()
    {
        // Here the card has no clock dependency.
        GuestFileServerRegistry registry;
        auto vm = overviewTabsRecord(VMOSType::windows, VMStatus::running);
        // One folder is set, so without the installer a running VM with no server would ask for a
        // restart.
        vm->setSharedFolders({SharedFolder{QUuid::createUuid(), "/srv/p", "p", false}});
        vm->setPendingInstallerImagePath(QStringLiteral("/isos/Win11.iso"));
        std::unique_ptr<ModelContainer> memory = ModelContainer::openInMemory();
        memory->mainContext().insert(vm);
        WindowsSharesStatusCardPresenter::Dependencies d;
        d.registry = &registry;
        d.reloadConfig = [] { return overviewTabsConfigAnswer(std::nullopt); };
        WindowsSharesStatusCardPresenter card(vm, nullptr, d);
        const QString installing = QStringLiteral(
            "Folder sharing starts after Complete Install: Windows gets no shared folders while its installer is "
            "attached.");
        // A pending installer gives waitsForInstall while the VM runs with no server.
        QCOMPARE(card.content().state, SharesState::waitsForInstall);
        QCOMPARE(card.content().text, installing);
        QCOMPARE(card.content().symbol, QStringLiteral("info.circle"));
        // The installer text stays when the VM stops, because the installer is still attached.
        vm->setStatus(VMStatus::stopped);
        QCOMPARE(card.content().text, installing);

        // Complete Install: the next start shares the folders.
        vm->setPendingInstallerImagePath(std::nullopt);
        QCOMPARE(card.content().state, SharesState::startsWithVM);
        QCOMPARE(card.content().text, QStringLiteral("Folder sharing starts with the VM."));
        vm->setStatus(VMStatus::running);
        registry.setStatus(vm->id(), overviewTabsRunning(47000, 47000));
        // Once the VM runs and the registry holds a running status, the card shows running.
        QCOMPARE(card.content().state, SharesState::running);
    }

    void sharesCardRestartFollowsPowerActions()
    {
        GuestFileServerRegistry registry;
        auto vm = overviewTabsRecord(VMOSType::windows, VMStatus::running);
        std::unique_ptr<ModelContainer> memory = ModelContainer::openInMemory();
        memory->mainContext().insert(vm);
        // Both lambdas capture locals, so the test can stop and allow power actions and count
        // restart requests.
        bool performing = false;
        int restarts = 0;
        WindowsSharesStatusCardPresenter::Dependencies d;
        d.registry = &registry;
        d.reloadConfig = [] { return overviewTabsConfigAnswer(std::nullopt); };
        d.isPerformingPowerAction = [&] { return performing; };
        d.requestRestart = [&] { ++restarts; };
        WindowsSharesStatusCardPresenter card(vm, nullptr, d);
        // A running VM with no folders and no server is in the no-folders state.
        QCOMPARE(card.content().state, SharesState::noFolders); // running without folders
        vm->setSharedFolders({SharedFolder{QUuid::createUuid(), "/srv/p", "p", false}});
        // Adding a folder while the VM runs with no server calls for a restart.
        QCOMPARE(card.content().state, SharesState::needsRestart);
        QVERIFY(card.canRestart());
        // Any power action in progress disables the restart. restart() then does not call
        // requestRestart.
        performing = true;
        QVERIFY(!card.canRestart());
        card.restart();
        QCOMPARE(restarts, 0);
        performing = false;
        card.restart();
        QCOMPARE(restarts, 1);
        // A server status from the registry replaces needsRestart with running.
        registry.setStatus(vm->id(), overviewTabsRunning(47000, 47000));
        QCOMPARE(card.content().state, SharesState::running);
    }

    void sharesCardReloadsByStatusAndLastEdit()
    {
        GuestFileServerRegistry registry;
        auto vm = overviewTabsRecord(VMOSType::windows);
        std::unique_ptr<ModelContainer> memory = ModelContainer::openInMemory();
        memory->mainContext().insert(vm);
        // The next reloadConfig returns this value, and the test changes it between reloads.
        std::optional<HalvaneVMConfig> answer = overviewTabsWindowsConfig(false);
        int reads = 0;
        WindowsSharesStatusCardPresenter::Dependencies d;
        d.registry = &registry;
        d.reloadConfig = [&] {
            ++reads;
            return overviewTabsConfigAnswer(answer);
        };
        WindowsSharesStatusCardPresenter card(vm, nullptr, d);
        // The constructor reads the config once, and the switched-off answer shows at once.
        QCOMPARE(reads, 1);
        QCOMPARE(card.content().state, SharesState::switchedOff);
        // 2025-06-01 08:00 UTC is 770,457,600 s after 2001-01-01.
        QCOMPARE(card.reloadKey(), QStringLiteral("stopped-770457600"));

        answer = overviewTabsWindowsConfig(true);
        // A notes change leaves the reload key unchanged, so the config is not read again.
        vm->setNotes(QStringLiteral("no key change"));
        QCOMPARE(reads, 1);
        // Moving updatedAt forward by 5 s changes the key and causes a second read, which now
        // returns the enabled config.
        vm->setUpdatedAt(vm->updatedAt().addSecs(5));
        QCOMPARE(reads, 2);
        QCOMPARE(card.content().state, SharesState::noFolders);
        // No config counts as enabled, so the card stays at noFolders rather than switched off.
        answer = std::nullopt; // unreadable: counts as enabled
        vm->setStatus(VMStatus::starting);
        QCOMPARE(reads, 3);
        // The status change to starting causes the third read. The key is now status-seconds:
        // 770457600 + 5 = 770457605.
        QCOMPARE(card.reloadKey(), QStringLiteral("starting-770457605"));
        QCOMPARE(card.content().state, SharesState::noFolders);
    }

    // Copying the address does nothing until a status exists. Then it copies exactly the status
    // URL, with the port actually used.
    void sharesCardCopiesOnlyTheAddress()
    {
        GuestFileServerRegistry registry;
        auto vm = overviewTabsRecord(VMOSType::windows, VMStatus::running);
        std::unique_ptr<ModelContainer> memory = ModelContainer::openInMemory();
        memory->mainContext().insert(vm);
        QStringList copies;
        WindowsSharesStatusCardPresenter::Dependencies d;
        d.registry = &registry;
        d.reloadConfig = [] { return overviewTabsConfigAnswer(std::nullopt); };
        d.copyText = [&](const QString &text) { copies << text; };
        WindowsSharesStatusCardPresenter card(vm, nullptr, d);
        // The registry has no status yet, so nothing is copied.
        card.copyAddress();
        QVERIFY(copies.isEmpty());
        registry.setStatus(vm->id(), overviewTabsRunning(47001, 47000));
        card.copyAddress();
        // The copied text is the running status URL with port 47001, the port actually used, not
        // the preferred 47000.
        QCOMPARE(copies, QStringList{QStringLiteral("http://10.0.2.2:47001/0123abcd/")});
    }
};

HALVANE_TEST_MAIN(TestOverviewTabs)

#include "tst_overviewtabs.moc"
