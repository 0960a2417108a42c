/*
 * Tests the presenters behind three VM detail tabs: Snapshots, Logs and Display. Each presenter is
 * driven through a hand-written fake of its model interface, which returns public fields and
 * records what the presenter asked for, either as readable strings or as stored callbacks. The
 * snapshot fixture builds a VMRecord attached to a QObject store, plus a presenter with an
 * injectable clock; resetting the store makes the presenters treat the record as deleted.
 * Configuration reloads and VM starts are held by the fakes and completed by the test, so reply
 * order, stale replies and errors at completion can be checked. The German locale set for the
 * whole run fixes how dates and sizes appear in expected strings.
 */
#include "core/files/FileIO.h"
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "support/OptionalTextMetaType.h"
#include "support/TestSupport.h"
#include "viewmodels/VMDisplayTabPresenter.h"
#include "viewmodels/VMLogsTabPresenter.h"
#include "viewmodels/VMSnapshotsTabPresenter.h"

#include <QLocale>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

namespace {

// The current row's value of `column`, inside an expression.
template<typename T>
T detailTabsFetch(const char *column)
{
    // QTest::qData returns an untyped pointer to the cell, which is cast straight to T. T must
    // therefore be the type the column was declared with.
    return *static_cast<T *>(QTest::qData(column, qMetaTypeId<T>()));
}

// The tab's view of the detail model, recording what the tab asked of it.
class SnapshotsTabFakeModel final : public SnapshotsTabModel
{
public:
    // Every query returns a public field the test sets directly. A presenter that reads state on
    // each call therefore sees edits made between its calls.
    SnapshotList liveSnapshots() const override { return snapshots; }
    QHash<QUuid, qint64> snapshotSizes() const override { return sizes; }
    QHash<QUuid, SnapshotDiskProblem> damagedSnapshots() const override { return damaged; }
    bool isSnapshotBusy() const override { return busy; }
    bool canCompactSnapshots() const override { return compactable; }
    std::optional<double> compactionProgress() const override { return progress; }
    bool offersCompactionAfterDelete() const override { return offersCompaction; }
    void setOffersCompactionAfterDelete(bool offers) override { offersCompaction = offers; }
    bool hostSupportsLayeredSnapshots() const override { return layered; }
    std::optional<QString> saveStateBlocker() const override { return blocker; }
    // Commands only append a readable line to calls, so a test can compare the exact order and
    // arguments the presenter sent. The memory flag becomes the trailing word memory or disk.
    void takeSnapshot(const QString &name, bool withMemory) override
    {
        calls << QStringLiteral("take %1 %2").arg(name, withMemory ? QStringLiteral("memory") : QStringLiteral("disk"));
    }
    void restoreSnapshot(const std::shared_ptr<VMSnapshot> &snapshot) override
    {
        calls << QStringLiteral("restore ") + snapshot->name();
    }
    void deleteSnapshot(const std::shared_ptr<VMSnapshot> &snapshot) override
    {
        calls << QStringLiteral("delete ") + snapshot->name();
    }
    void compactSnapshots() override { calls << QStringLiteral("compact"); }
    void cancelCompaction() override { calls << QStringLiteral("cancel compaction"); }
    void renameSnapshot(const std::shared_ptr<VMSnapshot> &snapshot, const QString &name) override
    {
        calls << QStringLiteral("rename %1 to [%2]").arg(snapshot->name(), name);
    }
    // An empty note is logged as [] and an absent note as the word absent, so the two stay
    // distinguishable in expectations.
    void setSnapshotNote(const std::shared_ptr<VMSnapshot> &snapshot, const std::optional<QString> &note) override
    {
        calls << QStringLiteral("note %1 %2").arg(snapshot->name(), note ? QStringLiteral("[%1]").arg(*note)
                                                                         : QStringLiteral("absent"));
    }
    // Replies are stored rather than answered, so a test can deliver them later, out of order, or
    // not at all.
    void reloadConfig(ConfigReply reply) override { replies.append(std::move(reply)); }

    SnapshotList snapshots;
    QHash<QUuid, qint64> sizes;
    QHash<QUuid, SnapshotDiskProblem> damaged;
    bool busy = false;
    bool compactable = false;
    std::optional<double> progress;
    bool offersCompaction = false;
    // Layered snapshot support defaults to on; storageExplanation overrides it per row.
    bool layered = true;
    std::optional<QString> blocker;
    QStringList calls;
    QList<ConfigReply> replies;
};

struct SnapshotsTabPresenterFixture
{
    // The presenter is declared last in the fixture, so the model and the clock value already
    // exist when it is constructed. The clock lambda captures this and reads now on every call, so
    // tests can move time after building the presenter.
    explicit SnapshotsTabPresenterFixture(VMOSType os = VMOSType::linux, VMStatus status = VMStatus::stopped)
        : store(new QObject),
          vm(std::make_shared<VMRecord>(QUuid::createUuid(), QStringLiteral("db"), os, std::nullopt,
                                        BackendMode::native, QStringLiteral("/vms/db.halvane"), 1, 1024, 1,
                                        status, std::nullopt, QList<SharedFolder>{}, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt)),
          presenter(vm, model, [this] { return now; })
    {
        // Attaching the record to store is what lets a test later reset store and watch the
        // presenters fall back to their empty states.
        vm->setModelContext(store.get());
    }

    // Creates a manual, layered, disk-only snapshot of the fixture's VM with a fixed taken time.
    // It attaches the snapshot to the same store and appends it to the fake's list, so rows and
    // confirmations see it.
    std::shared_ptr<VMSnapshot> addSnapshot(const QString &name)
    {
        auto snapshot = std::make_shared<VMSnapshot>(QUuid::createUuid(), vm->id(), name, false, vm->osType(),
                                                     QString(), 1, std::nullopt,
                                                     QDateTime(QDate(2026, 3, 4), QTime(9, 5)), VMSnapshotKind::manual,
                                                     VMSnapshotStorage::layered, std::nullopt, false);
        snapshot->setModelContext(store.get());
        model.snapshots.append(snapshot);
        return snapshot;
    }

    std::unique_ptr<QObject> store;
    std::shared_ptr<VMRecord> vm;
    SnapshotsTabFakeModel model;
    // Fixed clock value; the take-prompt tests expect it formatted in the German short date-time
    // form.
    QDateTime now = QDateTime(QDate(2026, 12, 15), QTime(8, 30));
    VMSnapshotsTabPresenter presenter;
};

// Explanation shown for a running Linux guest, whose snapshot includes memory without offering a
// choice.
const QString snapshotsTabLiveLinuxText = QStringLiteral(
    "Taking a snapshot now also captures the VM's memory, so you can roll back to this running state. Restoring "
    "requires shutting the VM down first.");
// Explanation for a guest where both a memory snapshot and a disk-only snapshot are offered.
const QString snapshotsTabMemoryChoiceText = QStringLiteral(
    "This VM is running. A snapshot with memory lets you roll back to this exact running state, but the VM freezes "
    "while its memory is written to disk (about half a minute for 4 GB, longer for more) and the snapshot takes "
    "about as much space as the VM's memory. A disk-only snapshot is instant, but acts as if the power had been "
    "cut. Restoring requires shutting the VM down first.");
// Explanation for a running guest whose memory cannot be included. It is always followed by a
// second text giving the reason.
const QString snapshotsTabDiskOnlyText = QStringLiteral(
    "This VM is running. A snapshot taken now captures the disk only, as if the power had been cut: anything the "
    "guest has not yet written to disk is not included. Restoring requires shutting the VM down first.");
const QString snapshotsTabUSBText = QStringLiteral(
    "Memory can't be included while a USB storage device is attached. Detach it to take a snapshot with memory.");
// Reason text used when Windows graphics acceleration blocks the memory snapshot; USB storage,
// when also present, is reported instead.
const QString snapshotsTabAcceleratedText = QStringLiteral("Memory can't be included while graphics acceleration is on.");

// A configuration document that claims the accelerated Windows adapter (or the basic one).
HalvaneVMConfig snapshotsTabConfig(bool accelerated)
{
    // The stored OS is always Windows. stateTable also hands this configuration to non-Windows
    // guests, and isGraphicsAccelerated still reads false for them.
    HalvaneVMConfig config;
    config.os = VMOSType::windows;
    config.windowsGraphics = accelerated ? WindowsGraphicsMode::accelerated : WindowsGraphicsMode::basic;
    return config;
}

// The Logs tab's view of the detail model, with the real crash detector over the text.
class LogsTabFakeModel final : public LogsTabModel
{
public:
    QString logs() const override { return text; }
    bool isLoadingLogs() const override { return loading; }
    std::optional<QString> logsErrorMessage() const override { return error; }
    std::optional<GuestCrashDetector::Finding> guestCrash() const override { return crash; }
    void refreshLogs() override { ++refreshes; }

    // Mirrors a successful load: runs the real crash detector over the text and clears any earlier
    // error.
    void load(const QString &loaded)
    {
        text = loaded;
        crash = GuestCrashDetector::detect(loaded);
        error.reset();
    }

    QString text;
    bool loading = false;
    std::optional<QString> error;
    std::optional<GuestCrashDetector::Finding> crash;
    int refreshes = 0;
};

// Advice expected for both the panic and the oops findings; memory corruption gets its own advice.
const QString logsTabRestartAdvice = QStringLiteral(
    "This happens inside the guest operating system, not in Halvane. Restarting the VM is usually the only way out. "
    "If it keeps happening during installation, try giving the VM more memory or a different kernel.");

// The Display tab's view of the detail model; a start ends when the test says so.
class DisplayTabFakeModel final : public DisplayTabModel
{
public:
    bool isLoadingDisplay() const override { return loading; }
    std::optional<VMDisplayInfo> displayInfo() const override { return info; }
    std::optional<QString> displayErrorMessage() const override { return displayError; }
    std::optional<QString> errorMessage() const override { return error; }
    bool isSuspending() const override { return suspending; }
    // The done callback is kept instead of run, so the test decides when the start finishes and
    // what the error looks like at that moment.
    void startVM(std::function<void()> done) override { starts.append(std::move(done)); }
    void refreshDisplayInfo() override { ++refreshes; }

    bool loading = false;
    bool suspending = false;
    std::optional<VMDisplayInfo> info;
    std::optional<QString> displayError;
    std::optional<QString> error;
    QList<std::function<void()>> starts;
    int refreshes = 0;
};

// Windows installer guidance, shown in place of the plain start description when an installer
// image is pending.
const QString displayTabWindowsText = QStringLiteral(
    "Next boot will mount the Windows installer ISO. Once Windows is installed, shut it down and click \"Complete "
    "Install\". That step switches the "
    "display from the basic install-time framebuffer to the virtio-gpu adapter, which is what gives Windows its full "
    "resolution.");
// Installer guidance expected for Linux and also for macOS guests.
const QString displayTabLinuxText = QStringLiteral(
    "Next boot will mount the Linux installer image first. Halvane usually auto-detects when installation is "
    "complete after shutdown; click \"Complete Install\" only if auto-detection did not work.");

} // namespace

class TestVMDetailTabPresenters : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The German locale gives the dd.MM.yy date form and the decimal comma that the expected row
    // strings use.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany)); }
    // Puts the system locale back so later test classes in the same process are unaffected.
    void cleanupTestCase() { QLocale::setDefault(QLocale::system()); }

    // What the VM's state makes of the explanation, the prompt and the buttons.
    void stateTable_data()
    {
        QTest::addColumn<VMStatus>("status");
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<bool>("usb");
        QTest::addColumn<bool>("accelerated");
        QTest::addColumn<QStringList>("explanation");
        QTest::addColumn<bool>("warning");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("memoryChoice");
        QTest::addColumn<bool>("takeEnabled");
        QTest::addColumn<bool>("restoreEnabled");

        const QString disk = QStringLiteral("The VM keeps running. This snapshot captures the disk only, as if the "
                                            "power had been cut.");
        const QString still = QStringLiteral("Snapshots capture the disk as it is right now.");
        // A stopped guest gets no explanation, a single Take button, and both take and restore
        // enabled.
        QTest::newRow("stopped linux") << VMStatus::stopped << VMOSType::linux << false << false << QStringList()
                                       << false << still << false << true << true;
        // The error state behaves like stopped even with USB storage and acceleration present,
        // because neither matters when the VM is not running.
        QTest::newRow("error counts as stopped") << VMStatus::error << VMOSType::windows << true << true
                                                 << QStringList() << false << still << false << true << true;
        // While starting, both take and restore are disabled, and the only explanation is a
        // warning to shut down.
        QTest::newRow("starting") << VMStatus::starting << VMOSType::macOS << false << false
                                  << QStringList{QStringLiteral("Shut down the VM to take or restore snapshots.")}
                                  << true << still << false << false << false;
        // A running Linux guest includes memory automatically and needs no choice, but restore is
        // disabled because restoring needs a shut-down VM.
        QTest::newRow("running linux")
            << VMStatus::running << VMOSType::linux << false << false << QStringList{snapshotsTabLiveLinuxText}
            << false
            << QStringLiteral("The VM keeps running. Its memory is saved with the snapshot, so restoring returns to "
                              "this running state.")
            << false << true << false;
        // Attached USB storage forces a disk-only snapshot and appends the USB reason to the
        // disk-only explanation.
        QTest::newRow("running linux with usb")
            << VMStatus::running << VMOSType::linux << true << false
            << QStringList{snapshotsTabDiskOnlyText, snapshotsTabUSBText} << false << disk << false << true << false;
        // A paused macOS guest is offered the choice between With Memory and Disk Only.
        QTest::newRow("paused macos") << VMStatus::paused << VMOSType::macOS << false << false
                                      << QStringList{snapshotsTabMemoryChoiceText} << false
                                      << QStringLiteral("Choose whether to include the VM's memory. Either way the "
                                                        "VM keeps running afterwards.")
                                      << true << true << false;
        QTest::newRow("running windows accelerated")
            << VMStatus::running << VMOSType::windows << false << true
            << QStringList{snapshotsTabDiskOnlyText, snapshotsTabAcceleratedText} << false << disk << false << true
            << false;
        // With both USB storage and acceleration present, only the USB reason is listed.
        QTest::newRow("running windows accelerated with usb")
            << VMStatus::running << VMOSType::windows << true << true
            << QStringList{snapshotsTabDiskOnlyText, snapshotsTabUSBText} << false << disk << false << true << false;
    }

    void stateTable()
    {
        QFETCH(VMStatus, status);
        QFETCH(VMOSType, os);
        QFETCH(bool, usb);
        QFETCH(bool, accelerated);
        SnapshotsTabPresenterFixture f(os, status);
        if (usb)
            f.vm->setUsbStorageDevices(QStringList{QStringLiteral("/images/stick.img")});
        // Exactly one reload request goes out. The test answers it with the row's configuration
        // before checking, because acceleration is only known after the reply.
        f.presenter.refreshConfiguration();
        QCOMPARE(f.model.replies.size(), 1);
        f.model.replies.first()(snapshotsTabConfig(accelerated));
        // The configuration claims Windows in every row, yet acceleration counts only when the
        // guest itself is Windows.
        QCOMPARE(f.presenter.isGraphicsAccelerated(), accelerated && os == VMOSType::windows);

        const auto explanation = f.presenter.stateExplanation();
        QCOMPARE(explanation ? explanation->texts : QStringList(), detailTabsFetch<QStringList>("explanation"));
        QCOMPARE(explanation && explanation->isWarning, detailTabsFetch<bool>("warning"));
        QCOMPARE(f.presenter.takeMessage(), detailTabsFetch<QString>("message"));
        const auto buttons = f.presenter.takeButtons();
        using Button = VMSnapshotsTabPresenter::TakeButton;
        // The memory-choice rows expect the two-button pair in that order; every other row expects
        // the single Take button.
        const QList<Button> expectedButtons = detailTabsFetch<bool>("memoryChoice")
                                                  ? QList<Button>{Button::withMemory, Button::diskOnly}
                                                  : QList<Button>{Button::take};
        QCOMPARE(buttons, expectedButtons);
        QCOMPARE(f.presenter.isTakeEnabled(), detailTabsFetch<bool>("takeEnabled"));
        QCOMPARE(f.presenter.isRestoreEnabled(), detailTabsFetch<bool>("restoreEnabled"));
        // Compacting follows the same rule as restoring in every row.
        QCOMPARE(f.presenter.isCompactEnabled(), f.presenter.isRestoreEnabled());
        QVERIFY(f.presenter.isRowMenuEnabled());

        // A busy snapshot operation disables every action, including the row menu, whatever the
        // VM's state.
        f.model.busy = true;
        QVERIFY(!f.presenter.isTakeEnabled());
        QVERIFY(!f.presenter.isRestoreEnabled());
        QVERIFY(!f.presenter.isCompactEnabled());
        QVERIFY(!f.presenter.isRowMenuEnabled());
    }

    // A running guest whose engine cannot save its memory (a Windows guest's NVMe system disk on
    // QEMU 7.2, a Linux guest's virtiofs share) is offered a disk-only snapshot, and told why.
    void memoryNotOfferedWhereTheEngineCannotSaveIt_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<QString>("blocker");
        QTest::newRow("windows") << VMOSType::windows
                                 << QStringLiteral("its system disk is an NVMe drive, which QEMU cannot save");
        QTest::newRow("linux") << VMOSType::linux << QStringLiteral("a shared folder is attached");
    }

    // A blocker string from the model is enough to drop the memory snapshot, even for an
    // unaccelerated guest with no USB.
    void memoryNotOfferedWhereTheEngineCannotSaveIt()
    {
        QFETCH(VMOSType, os);
        QFETCH(QString, blocker);
        SnapshotsTabPresenterFixture f(os, VMStatus::running);
        f.model.blocker = blocker;
        f.presenter.refreshConfiguration();
        f.model.replies.first()(snapshotsTabConfig(false));
        QCOMPARE(f.presenter.takeButtons(), QList<VMSnapshotsTabPresenter::TakeButton>{VMSnapshotsTabPresenter::TakeButton::take});
        QCOMPARE(f.presenter.takeMessage(), QStringLiteral("The VM keeps running. This snapshot captures the disk only, as "
                                                           "if the power had been cut."));
        const auto explanation = f.presenter.stateExplanation();
        QVERIFY(explanation);
        // The blocker appears after a fixed prefix and gains a final period.
        QCOMPARE(explanation->texts,
                 (QStringList{snapshotsTabDiskOnlyText, QStringLiteral("Memory can't be included: ") + blocker + u'.'}));
        f.presenter.confirmTake(VMSnapshotsTabPresenter::TakeButton::take);
        // Confirming the single button sends a disk-only take.
        QCOMPARE(f.model.calls.last().endsWith(QStringLiteral(" disk")), true);
    }

    // A Windows guest counts as unaccelerated until its configuration arrives, and only the
    // newest read counts.
    void configurationRefresh()
    {
        // Before any reply, a running Windows guest counts as unaccelerated, so it gets the
        // two-button memory choice.
        SnapshotsTabPresenterFixture f(VMOSType::windows, VMStatus::running);
        QVERIFY(f.presenter.takeButtons().size() == 2);
        f.presenter.refreshConfiguration();
        f.presenter.refreshConfiguration();
        QCOMPARE(f.model.replies.size(), 2);
        const HalvaneVMConfig accelerated = snapshotsTabConfig(true);
        // The first of two outstanding replies is stale: applying it changes nothing, and only the
        // reply to the latest request takes effect.
        f.model.replies.at(0)(accelerated);
        QVERIFY(!f.presenter.isGraphicsAccelerated());
        f.model.replies.at(1)(accelerated);
        QVERIFY(f.presenter.isGraphicsAccelerated());
        QCOMPARE(f.presenter.takeButtons().size(), 1);
        f.presenter.refreshConfiguration();
        // A reply with no configuration resets the guest to unaccelerated rather than keeping the
        // earlier value.
        f.model.replies.at(2)(std::nullopt);
        QVERIFY(!f.presenter.isGraphicsAccelerated());
    }

    void storageExplanation_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<bool>("layered");
        QTest::addColumn<QString>("text");
        // Expected storage texts. The Windows row reads the layer text even with layered support
        // off, macOS with it off reads the clone text, and only layered Linux adds the compaction
        // sentence.
        const QString base = QStringLiteral("Snapshots capture the VM's disk so you can roll back later. Each one is "
                                            "kept as a read-only layer the VM builds on, so taking one is instant and "
                                            "its size stops growing the moment it is taken.");
        const QString clones = QStringLiteral("Snapshots capture the VM's disk so you can roll back later. They start "
                                              "as copy-on-write clones that cost almost nothing, then grow toward the "
                                              "full disk size as the VM keeps writing.");
        QTest::newRow("windows") << VMOSType::windows << false << base;
        QTest::newRow("linux layered")
            << VMOSType::linux << true
            << base + QStringLiteral(" Deleting a snapshot may not free its space until you compact snapshots.");
        QTest::newRow("macos clones") << VMOSType::macOS << false << clones;
    }

    void storageExplanation()
    {
        QFETCH(VMOSType, os);
        SnapshotsTabPresenterFixture f(os);
        f.model.layered = detailTabsFetch<bool>("layered");
        QCOMPARE(f.presenter.storageExplanation(), detailTabsFetch<QString>("text"));
    }

    void rows()
    {
        SnapshotsTabPresenterFixture f;
        auto plain = f.addSnapshot(QStringLiteral("plain"));
        // An empty note counts as no note and yields nullopt in the row.
        plain->setNote(QString());
        VMSnapshot::Fields fields = plain->fields();
        fields.id = QUuid::createUuid();
        fields.name = QStringLiteral("all badges");
        fields.note = QStringLiteral("before the upgrade");
        fields.includesRAMState = true;
        fields.takenWhileRunningRaw = true;
        fields.kindRaw = rawValue(VMSnapshotKind::automatic);
        auto badged = std::make_shared<VMSnapshot>(fields);
        badged->setModelContext(f.store.get());
        f.model.snapshots.append(badged);
        auto gone = f.addSnapshot(QStringLiteral("gone"));
        // Detached from the store, this snapshot is dropped from the rows; five snapshots give
        // four rows.
        gone->setModelContext(nullptr);
        // Only the badged snapshot has a size entry, so every other row shows no size.
        f.model.sizes.insert(badged->id(), 1500000);
        auto lost = f.addSnapshot(QStringLiteral("lost in a conversion"));
        f.model.damaged.insert(lost->id(), {SnapshotDiskProblem::Kind::notCarriedOver, QStringLiteral("not converted")});
        auto missing = f.addSnapshot(QStringLiteral("disk gone"));
        f.model.damaged.insert(missing->id(), {SnapshotDiskProblem::Kind::missing, QStringLiteral("gone")});

        const auto rows = f.presenter.rows();
        QCOMPARE(rows.size(), 4);
        QCOMPARE(rows.at(0).name, QStringLiteral("plain"));
        QCOMPARE(rows.at(0).note, std::nullopt);
        QCOMPARE(rows.at(0).size, std::nullopt);
        QCOMPARE(rows.at(0).badges, QStringList());
        // The taken time formatted in the German short form under the locale set in initTestCase.
        QCOMPARE(rows.at(0).date, QStringLiteral("04.03.26 09:05"));
        QCOMPARE(rows.at(1).note, QStringLiteral("before the upgrade"));
        QCOMPARE(rows.at(1).size, std::optional<QString>(QStringLiteral("1,5 MB"))); // German decimal comma
        // Badges come in this fixed order: running, memory, then automatic kind.
        QCOMPARE(rows.at(1).badges, (QStringList{QStringLiteral("Taken while running"),
                                                 QStringLiteral("Includes memory"), QStringLiteral("Auto")}));
        QCOMPARE(rows.at(0).restoreRefusal, std::nullopt);
        QCOMPARE(rows.at(1).restoreRefusal, std::nullopt);
        QCOMPARE(rows.at(2).badges, QStringList{QStringLiteral("Disk not carried over")});
        // A damaged disk adds a badge by problem kind, and restoring is refused with the problem's
        // own message.
        QCOMPARE(rows.at(2).restoreRefusal, QStringLiteral("not converted"));
        QCOMPARE(rows.at(3).badges, QStringList{QStringLiteral("Disk missing")});
        QCOMPARE(rows.at(3).restoreRefusal, QStringLiteral("gone"));
    }

    // The default name is the time of the press; a take sends the name as typed and clears it.
    void takePrompt_data()
    {
        // The button is stored as an int and converted back with TakeButton(int) when used.
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("call");
        QTest::newRow("default name") << VMOSType::linux << int(VMSnapshotsTabPresenter::TakeButton::take)
                                      << QString() << QStringLiteral("take 15.12.26 08:30 disk");
        // Typed names are sent as typed, surrounding blanks included.
        QTest::newRow("typed with blanks") << VMOSType::macOS << int(VMSnapshotsTabPresenter::TakeButton::withMemory)
                                           << QStringLiteral("  before  ") << QStringLiteral("take   before   memory");
        // An empty but non-null string is typed over the default, so the take goes out with an
        // empty name; the null string in the first row skips typing entirely.
        QTest::newRow("erased") << VMOSType::windows << int(VMSnapshotsTabPresenter::TakeButton::diskOnly)
                                << QStringLiteral("") << QStringLiteral("take  disk");
    }

    void takePrompt()
    {
        QFETCH(VMOSType, os);
        QFETCH(QString, typed);
        SnapshotsTabPresenterFixture f(os, VMStatus::running);
        QSignalSpy changed(&f.presenter, &VMSnapshotsTabPresenter::changed);
        f.presenter.pressTake();
        QVERIFY(f.presenter.isShowingTakeAlert());
        // Pressing Take shows the prompt and emits changed exactly once.
        QCOMPARE(changed.size(), 1);
        // The clock moves on after the press, yet the default-name row still sends the time of the
        // press, so the name is fixed when Take is pressed.
        f.now = f.now.addSecs(3600);
        if (!typed.isNull())
            f.presenter.setSnapshotName(typed);
        f.presenter.confirmTake(VMSnapshotsTabPresenter::TakeButton(detailTabsFetch<int>("button")));
        QCOMPARE(f.model.calls, QStringList{detailTabsFetch<QString>("call")});
        QVERIFY(!f.presenter.isShowingTakeAlert());
        QCOMPARE(f.presenter.snapshotName(), QString());

        f.presenter.pressTake();
        // A fresh press names the snapshot after the clock at that moment, now one hour later than
        // the first.
        QCOMPARE(f.presenter.snapshotName(), QStringLiteral("15.12.26 09:30"));
        f.presenter.cancelTake();
        QCOMPARE(f.presenter.snapshotName(), QString());
        // Cancelling clears the name and sends nothing, so only the first take is logged.
        QCOMPARE(f.model.calls.size(), 1);
    }

    void confirmations()
    {
        SnapshotsTabPresenterFixture f;
        auto snapshot = f.addSnapshot(QStringLiteral("clean \"install\""));
        f.presenter.pressRestore(snapshot);
        // Quotes inside the snapshot name are inserted as they are, without escaping.
        QCOMPARE(f.presenter.restoreMessage(),
                 QStringLiteral("Restoring \"clean \"install\"\" discards changes made since it was taken. This "
                                "cannot be undone."));
        f.presenter.cancelRestore();
        QVERIFY(!f.presenter.snapshotPendingRestore());
        // Cancelling a restore clears it without asking the model for anything.
        QVERIFY(f.model.calls.isEmpty());

        f.presenter.pressDelete(snapshot);
        QCOMPARE(f.presenter.deleteMessage(), QStringLiteral("Delete \"clean \"install\"\"? This cannot be undone."));
        f.presenter.confirmDelete();
        // Confirming a delete sends it and clears the pending snapshot.
        QVERIFY(!f.presenter.snapshotPendingDelete());

        // The record went away while the confirmation was up: the name reads empty and the
        // model is still asked (it reports the missing snapshot).
        f.presenter.pressRestore(snapshot);
        snapshot->setModelContext(nullptr);
        QCOMPARE(f.presenter.restoreMessage(), QStringLiteral("Restoring \"\" discards changes made since it was "
                                                              "taken. This cannot be undone."));
        f.presenter.pressDelete(snapshot);
        QCOMPARE(f.presenter.deleteMessage(), QStringLiteral("Delete \"\"? This cannot be undone."));
        f.presenter.confirmRestore();
        // Only the first delete and this restore are logged; pressing Delete on the detached
        // record sent nothing, because no delete was confirmed.
        QCOMPARE(f.model.calls, (QStringList{QStringLiteral("delete clean \"install\""),
                                             QStringLiteral("restore clean \"install\"")}));
    }

    void renameAndNote()
    {
        SnapshotsTabPresenterFixture f;
        auto snapshot = f.addSnapshot(QStringLiteral("first"));
        snapshot->setNote(QStringLiteral("old note"));
        f.presenter.pressRename(snapshot);
        // The rename field starts from the current name.
        QCOMPARE(f.presenter.snapshotRenameText(), QStringLiteral("first"));
        // Whitespace-only text is sent unchanged; the presenter does not trim or reject it.
        f.presenter.setSnapshotRenameText(QStringLiteral("   "));
        f.presenter.confirmRename();
        QVERIFY(!f.presenter.snapshotBeingRenamed());

        f.presenter.pressEditNote(snapshot);
        QCOMPARE(f.presenter.snapshotNoteText(), QStringLiteral("old note"));
        // Clearing the text sends an empty note, logged as [], not an absent one.
        f.presenter.setSnapshotNoteText(QString());
        f.presenter.confirmNote();
        QVERIFY(!f.presenter.snapshotBeingAnnotated());

        snapshot->setNote(std::nullopt);
        f.presenter.pressEditNote(snapshot);
        // An absent note opens the editor with empty text.
        QCOMPARE(f.presenter.snapshotNoteText(), QString());
        f.presenter.cancelNote();
        QCOMPARE(f.model.calls,
                 (QStringList{QStringLiteral("rename first to [   ]"), QStringLiteral("note first []")}));
    }

    void spaceNotFreed_data()
    {
        QTest::addColumn<VMStatus>("status");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("calls");
        // A stopped VM can compact at once, so it gets two buttons, and choosing compact sends the
        // compaction.
        QTest::newRow("stopped") << VMStatus::stopped
                                 << QStringList{QStringLiteral("Later"), QStringLiteral("Compact Now")}
                                 << QStringLiteral("Other snapshots or the VM's disk are still built on the deleted "
                                                   "snapshot's data, so its space hasn't been freed. Compact the "
                                                   "snapshots to free it.")
                                 << QStringList{QStringLiteral("compact")};
        // A running VM cannot compact, so it gets only OK and the same dismissal sends nothing.
        QTest::newRow("running") << VMStatus::running << QStringList{QStringLiteral("OK")}
                                 << QStringLiteral("Other snapshots or the VM's disk are still built on the deleted "
                                                   "snapshot's data, so its space hasn't been freed. Shut down the "
                                                   "VM, then choose Compact Snapshots to free it.")
                                 << QStringList();
    }

    void spaceNotFreed()
    {
        SnapshotsTabPresenterFixture f(VMOSType::linux, detailTabsFetch<VMStatus>("status"));
        QVERIFY(!f.presenter.showsSpaceNotFreed());
        f.model.offersCompaction = true;
        QVERIFY(f.presenter.showsSpaceNotFreed());
        QCOMPARE(f.presenter.spaceNotFreedButtons(), detailTabsFetch<QStringList>("buttons"));
        QCOMPARE(f.presenter.spaceNotFreedMessage(), detailTabsFetch<QString>("message"));
        // Dismissing always clears the model's offer through its setter, whichever button was
        // meant.
        f.presenter.dismissSpaceNotFreed(true);
        QVERIFY(!f.model.offersCompaction);
        QCOMPARE(f.model.calls, detailTabsFetch<QStringList>("calls"));
    }

    void compaction()
    {
        SnapshotsTabPresenterFixture f;
        // The button needs the model to report compactable snapshots.
        QVERIFY(!f.presenter.showsCompactButton());
        f.model.compactable = true;
        QVERIFY(f.presenter.showsCompactButton());
        QCOMPARE(f.presenter.compactHelp(), QStringLiteral("Merge the disk layers all snapshots share to free space"));
        f.presenter.pressCompact();
        QVERIFY(f.presenter.isShowingCompactConfirm());
        f.presenter.confirmCompact();
        QVERIFY(!f.presenter.isShowingCompactConfirm());
        // While progress is reported, the progress row replaces the button even though compaction
        // is still possible.
        f.model.progress = 0.25;
        QVERIFY(!f.presenter.showsCompactButton());
        QVERIFY(f.presenter.showsCompactionRow());
        QCOMPARE(f.presenter.compactionProgress(), 0.25);
        f.presenter.cancelRunningCompaction();
        QCOMPARE(f.model.calls, (QStringList{QStringLiteral("compact"), QStringLiteral("cancel compaction")}));

        // Only the help text changes with a running VM; it explains why compacting is unavailable.
        f.vm->setStatus(VMStatus::running);
        QCOMPARE(f.presenter.compactHelp(), QStringLiteral("Shut down the VM before compacting its snapshots."));
    }

    void deletedRecordShowsNothing()
    {
        SnapshotsTabPresenterFixture f;
        QVERIFY(!f.presenter.showsNothing());
        // Destroying the store removes the record's context, which the presenter reads as a
        // deleted record.
        f.store.reset();
        QVERIFY(f.presenter.showsNothing());
    }

    // Real kernel output; the kind decides before the line order, whatever the letter case.
    void logsBanner_data()
    {
        QTest::addColumn<QString>("log");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("advice");
        QTest::addColumn<QString>("evidence");
        // The panic line comes after a call trace, yet the panic is what is reported.
        QTest::newRow("panic after a call trace")
            << QStringLiteral("=== Guest console (console.log) ===\n[    2.104512] Call Trace:\n[    2.104530]  "
                              "<TASK>\n[    2.118001] Kernel panic - not syncing: VFS: Unable to mount root fs on "
                              "unknown-block(0,0)\n")
            << QStringLiteral("The guest kernel panicked.") << logsTabRestartAdvice
            << QStringLiteral("[    2.118001] Kernel panic - not syncing: VFS: Unable to mount root fs on "
                              "unknown-block(0,0)");
        // The oops line is chosen over the earlier BUG line. The evidence also loses the leading
        // tab and trailing blanks.
        QTest::newRow("oops")
            << QStringLiteral("[   41.002211] BUG: kernel NULL pointer dereference, address: 0000000000000008\n"
                              "\t[   41.002290] Oops: 0000 [#1] PREEMPT SMP NOPTI  \n")
            << QStringLiteral("The guest kernel hit a fatal error.") << logsTabRestartAdvice
            << QStringLiteral("[   41.002290] Oops: 0000 [#1] PREEMPT SMP NOPTI");
        // Matched in upper case, and given its own summary and advice.
        QTest::newRow("bad page state, upper case")
            << QStringLiteral("[  812.551002] BUG: BAD PAGE STATE in process kswapd0  pfn:1a2b3\n")
            << QStringLiteral("The guest kernel reported memory corruption.")
            << QStringLiteral("The guest may keep running for a while but is no longer reliable. Restart it, and "
                              "consider giving the VM more memory.")
            << QStringLiteral("[  812.551002] BUG: BAD PAGE STATE in process kswapd0  pfn:1a2b3");
    }

    void logsBanner()
    {
        LogsTabFakeModel model;
        VMLogsTabPresenter presenter(model);
        QFETCH(QString, log);
        model.load(log);
        // The banner comes from the model's detector finding, re-read on each call.
        const auto banner = presenter.banner();
        QVERIFY(banner);
        QCOMPARE(banner->summary, detailTabsFetch<QString>("summary"));
        QCOMPARE(banner->advice, detailTabsFetch<QString>("advice"));
        QCOMPARE(banner->evidence, detailTabsFetch<QString>("evidence"));
        QCOMPARE(presenter.text(), log);
        QCOMPARE(presenter.failureText(), std::nullopt);

        // A clean log clears the banner on the next query.
        model.load(QStringLiteral("[    0.000000] Linux version 6.1.0-18-amd64\n"));
        QCOMPARE(presenter.banner(), std::nullopt);
    }

    // Loading hides the text and the banner; Copy keeps the previous text; a failure shows its
    // description and the failure text without a banner.
    void logsLoadingAndFailure()
    {
        LogsTabFakeModel model;
        VMLogsTabPresenter presenter(model);
        QVERIFY(!presenter.showsProgress());
        QCOMPARE(presenter.text(), QString());
        model.load(QStringLiteral("first\nKernel panic - not syncing: Attempted to kill init!"));
        // The presenter forwards a refresh to the model and does nothing else.
        presenter.refresh();
        QCOMPARE(model.refreshes, 1);
        // While loading, the text and the banner are hidden, but Copy still offers the last loaded
        // text.
        model.loading = true;
        QVERIFY(presenter.showsProgress());
        QCOMPARE(presenter.banner(), std::nullopt);
        QCOMPARE(presenter.text(), QString());
        QCOMPARE(presenter.copyText(), QStringLiteral("first\nKernel panic - not syncing: Attempted to kill init!"));

        model.loading = false;
        // The failure text sits in the model's text and the error carries the description; with no
        // crash finding there is no banner.
        model.text = QStringLiteral("Failed to load logs.");
        model.crash.reset();
        model.error = QStringLiteral("The file \"console.log\" couldn't be opened.");
        QCOMPARE(presenter.failureText(), model.error);
        QCOMPARE(presenter.text(), QStringLiteral("Failed to load logs."));
        QCOMPARE(presenter.banner(), std::nullopt);
        QCOMPARE(presenter.copyText(), QStringLiteral("Failed to load logs."));
        QCOMPARE(VMLogsTabPresenter::headerText(),
                 QStringLiteral("Guest console output (when serial logging is on) and app log lines mentioning this "
                                "VM. Full logs are in the diagnostics bundle."));
    }

    void displayLayout_data()
    {
        QTest::addColumn<VMStatus>("status");
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<bool>("installer");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<bool>("loading");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<int>("layout");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("button");
        using L = VMDisplayTabPresenter::Layout;
        const QString down = QStringLiteral("The virtual machine is not running");
        const QString start = QStringLiteral("Start With Display");
        const QString installer = QStringLiteral("Start Installer With Display");
        const QString plain = QStringLiteral("Start the VM to open its display.");
        QTest::newRow("stopped") << VMStatus::stopped << VMOSType::linux << false << false << false << false
                                 << int(L::notRunning) << down << plain << start;
        // The error state shows the not-running layout even while loading with a usable display,
        // so loading only takes over when the VM is running.
        QTest::newRow("error counts as stopped") << VMStatus::error << VMOSType::macOS << false << false << true << true
                                                 << int(L::notRunning) << down << plain << start;
        QTest::newRow("windows installer") << VMStatus::stopped << VMOSType::windows << true << false << false << false
                                           << int(L::notRunning) << down << displayTabWindowsText << installer;
        QTest::newRow("linux installer") << VMStatus::stopped << VMOSType::linux << true << false << false << false
                                         << int(L::notRunning) << down << displayTabLinuxText << installer;
        // macOS installers get the same guidance text as Linux.
        QTest::newRow("macos installer") << VMStatus::stopped << VMOSType::macOS << true << false << false << false
                                         << int(L::notRunning) << down << displayTabLinuxText << installer;
        // Named and resumed as the detail header names it; the start restores the saved run.
        QTest::newRow("suspended") << VMStatus::stopped << VMOSType::linux << false << true << false << false
                                   << int(L::notRunning) << QStringLiteral("The virtual machine is suspended")
                                   << QStringLiteral("Resume the VM to continue where it left off.")
                                   << QStringLiteral("Resume With Display");
        // Loading outranks a usable display for a running VM.
        QTest::newRow("loading wins") << VMStatus::running << VMOSType::linux << false << false << true << true
                                      << int(L::loading) << QString() << QString() << QString();
        // A starting VM without a usable display shows the no-display layout.
        QTest::newRow("starting, not usable") << VMStatus::starting << VMOSType::linux << false << false << false
                                              << false << int(L::noDisplay) << QString() << QString() << QString();
        // A paused VM with a usable display counts as ready.
        QTest::newRow("paused, usable") << VMStatus::paused << VMOSType::windows << false << false << false << true
                                        << int(L::ready) << QString() << QString() << QString();
    }

    void displayLayout()
    {
        QFETCH(VMStatus, status);
        QFETCH(VMOSType, os);
        SnapshotsTabPresenterFixture f(os, status);
        if (detailTabsFetch<bool>("installer"))
            f.vm->setPendingInstallerImagePath(QStringLiteral("/isos/install.iso"));
        // The temporary bundle is only used as the VM path when the row wants a saved state.
        QTemporaryDir bundle;
        if (detailTabsFetch<bool>("saved")) {
            f.vm->setVmPath(bundle.path());
            // A state file named state.vzvmsave in the VM's folder is what marks the VM as
            // suspended here.
            files::writeInPlace(bundle.filePath(QStringLiteral("state.vzvmsave")), "saved");
        }
        DisplayTabFakeModel model;
        model.loading = detailTabsFetch<bool>("loading");
        VMDisplayInfo info;
        info.hasUsableDisplay = detailTabsFetch<bool>("usable");
        info.ipAddress = QStringLiteral("192.168.64.7");
        model.info = info;
        QList<QUuid> opened;
        VMDisplayTabPresenter presenter(f.vm, model, [&](const QUuid &id) { opened.append(id); });
        QCOMPARE(int(presenter.layout()), detailTabsFetch<int>("layout"));
        QFETCH(QString, description);
        // Title, description and button are checked only on rows with an expected description,
        // which are the not-running rows.
        if (!description.isEmpty()) {
            QCOMPARE(presenter.notRunningTitle(), detailTabsFetch<QString>("title"));
            QCOMPARE(presenter.notRunningDescription(), description);
            QCOMPARE(presenter.startButtonTitle(), detailTabsFetch<QString>("button"));
        }
        // Resetting the store makes the presenter show nothing, whatever the row set.
        f.store.reset();
        QCOMPARE(presenter.layout(), VMDisplayTabPresenter::Layout::nothing);
    }

    // An address is not enough without a usable display; the description falls back.
    void displayUnavailable()
    {
        SnapshotsTabPresenterFixture f(VMOSType::linux, VMStatus::running);
        DisplayTabFakeModel model;
        VMDisplayTabPresenter presenter(f.vm, model, {});
        // With no display information at all, a running VM shows the no-display layout.
        QCOMPARE(presenter.layout(), VMDisplayTabPresenter::Layout::noDisplay);
        VMDisplayInfo info;
        info.ipAddress = QStringLiteral("10.0.2.15");
        model.info = info;
        QCOMPARE(presenter.layout(), VMDisplayTabPresenter::Layout::noDisplay);
        QCOMPARE(presenter.noDisplayDescription(),
                 QStringLiteral("The VM is running, but its display is not ready yet. Please try refreshing."));
        model.displayError = QStringLiteral("The current VM did not report display information.");
        QCOMPARE(presenter.noDisplayDescription(), *model.displayError);
        // Paused on its way to disk, not running.
        model.suspending = true;
        // Suspending outranks the display error and the default text.
        QCOMPARE(presenter.noDisplayDescription(),
                 QStringLiteral("The guest's memory is being saved to disk; the VM powers off when it is done."));
        presenter.refresh();
        QCOMPARE(model.refreshes, 1);
    }

    void displayRows_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<std::optional<QString>>("address");
        QTest::addColumn<bool>("network");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("ssh");
        // The network row reuses the NAT summary's own label, so expectations follow it.
        const QString nat = NetworkSummary::nat().label();
        QTest::newRow("linux with address")
            << VMOSType::linux << std::optional<QString>(QStringLiteral("192.168.64.5")) << true
            << QStringList{QStringLiteral("Resolution=1920 × 1080"), QStringLiteral("Network=") + nat,
                           QStringLiteral("IP Address=192.168.64.5 (copy)")}
            << QStringLiteral("ssh 192.168.64.5");
        // IPv6 addresses get the ssh command just as IPv4 ones do.
        QTest::newRow("linux with ipv6") << VMOSType::linux << std::optional<QString>(QStringLiteral("fd00::5"))
                                         << false
                                         << QStringList{QStringLiteral("Resolution=1920 × 1080"),
                                                        QStringLiteral("IP Address=fd00::5 (copy)")}
                                         << QStringLiteral("ssh fd00::5");
        // A value that is not an address is still shown and copyable, but no ssh command is
        // offered for it.
        QTest::newRow("linux, not an address")
            << VMOSType::linux << std::optional<QString>(QStringLiteral("x; touch /tmp/owned")) << false
            << QStringList{QStringLiteral("Resolution=1920 × 1080"), QStringLiteral("IP Address=x; touch /tmp/owned (copy)")}
            << QString();
        // macOS guests get no ssh command even with an address.
        QTest::newRow("macos") << VMOSType::macOS << std::optional<QString>(QStringLiteral("192.168.64.9")) << false
                               << QStringList{QStringLiteral("Resolution=1920 × 1080"),
                                              QStringLiteral("IP Address=192.168.64.9 (copy)")}
                               << QString();
        // Without an address, the row shows the network's missing-address hint and is not
        // copyable.
        QTest::newRow("windows without address")
            << VMOSType::windows << std::optional<QString>() << true
            << QStringList{QStringLiteral("Resolution=1920 × 1080"), QStringLiteral("Network=") + nat,
                           QStringLiteral("IP Address=") + NetworkSummary::nat().missingAddressHint()}
            << QString();
    }

    void displayRows()
    {
        QFETCH(VMOSType, os);
        SnapshotsTabPresenterFixture f(os, VMStatus::running);
        DisplayTabFakeModel model;
        VMDisplayInfo info;
        info.hasUsableDisplay = true;
        info.resolution = QStringLiteral("1920 × 1080");
        info.ipAddress = detailTabsFetch<std::optional<QString>>("address");
        if (detailTabsFetch<bool>("network"))
            info.network = NetworkSummary::nat();
        model.info = info;
        VMDisplayTabPresenter presenter(f.vm, model, {});
        QStringList rows;
        QString ssh;
        for (const VMDisplayTabPresenter::Row &row : presenter.rows()) {
            // Each row is flattened to label=value, with a marker when it can be copied, so the
            // whole card compares as one list.
            rows << row.label + QLatin1Char('=') + row.value + (row.isCopyable ? QStringLiteral(" (copy)") : QString());
            // Only the ssh command travels as a secondary copy, with a fixed button title.
            if (row.secondaryCopy) {
                QCOMPARE(row.secondaryCopy->first, QStringLiteral("Copy ssh command"));
                ssh = row.secondaryCopy->second;
            }
        }
        QCOMPARE(rows, detailTabsFetch<QStringList>("rows"));
        QCOMPARE(ssh, detailTabsFetch<QString>("ssh"));

        // A card without any fact keeps the layout (and so both buttons).
        model.info = VMDisplayInfo{std::nullopt, std::nullopt, true, std::nullopt, std::nullopt};
        // Empty facts still leave a usable display, so the layout stays ready and simply lists no
        // rows.
        QCOMPARE(presenter.layout(), VMDisplayTabPresenter::Layout::ready);
        QVERIFY(presenter.rows().isEmpty());
    }

    // A guest on QEMU's NAT network: the usable way in is its forwarded SSH port on 127.0.0.1,
    // and its own address is shown as the NAT network's.
    void displayRowsOfForwardedGuests_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<std::optional<QString>>("address");
        QTest::addColumn<int>("forward");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("ssh");
        const QString shared = QStringLiteral("Network=Shared (NAT)");
        // With a forward, SSH to the host loopback comes first, and the guest's own address
        // follows under the NAT label.
        QTest::newRow("linux with forward and agent address")
            << VMOSType::linux << std::optional<QString>(QStringLiteral("10.0.2.15")) << 47123
            << QStringList{shared, QStringLiteral("SSH=127.0.0.1:47123 (copy)"),
                           QStringLiteral("Guest Address (NAT)=10.0.2.15 (copy)")}
            << QStringLiteral("ssh -p 47123 127.0.0.1");
        QTest::newRow("linux with forward, address unknown")
            << VMOSType::linux << std::optional<QString>() << 47100
            << QStringList{shared, QStringLiteral("SSH=127.0.0.1:47100 (copy)")} << QStringLiteral("ssh -p 47100 127.0.0.1");
        // Without a forward there is no SSH row, and the address row shows this network's
        // missing-address hint.
        QTest::newRow("linux without forward")
            << VMOSType::linux << std::optional<QString>() << 0
            << QStringList{shared, QStringLiteral("IP Address=") + NetworkSummary::sharedWithoutHostVisibleAddress().missingAddressHint()}
            << QString();
        // Windows gets the SSH row but no ssh command.
        QTest::newRow("windows with forward") << VMOSType::windows << std::optional<QString>() << 47101
                                              << QStringList{shared, QStringLiteral("SSH=127.0.0.1:47101 (copy)")}
                                              << QString();
    }

    void displayRowsOfForwardedGuests()
    {
        QFETCH(VMOSType, os);
        SnapshotsTabPresenterFixture f(os, VMStatus::running);
        DisplayTabFakeModel model;
        VMDisplayInfo info;
        info.hasUsableDisplay = true;
        info.ipAddress = detailTabsFetch<std::optional<QString>>("address");
        info.network = NetworkSummary::sharedWithoutHostVisibleAddress();
        // A zero in the table means no forward, so the port is left unset.
        if (const int forward = detailTabsFetch<int>("forward"))
            info.sshForwardPort = forward;
        model.info = info;
        VMDisplayTabPresenter presenter(f.vm, model, {});
        QStringList rows;
        QString ssh;
        for (const VMDisplayTabPresenter::Row &row : presenter.rows()) {
            rows << row.label + QLatin1Char('=') + row.value + (row.isCopyable ? QStringLiteral(" (copy)") : QString());
            if (row.secondaryCopy)
                ssh = row.secondaryCopy->second;
        }
        QCOMPARE(rows, detailTabsFetch<QStringList>("rows"));
        QCOMPARE(ssh, detailTabsFetch<QString>("ssh"));
    }

    // The window opens after a start only when the start left no error; "Show Display" opens it
    // at once.
    void displayStart()
    {
        SnapshotsTabPresenterFixture f(VMOSType::linux, VMStatus::stopped);
        DisplayTabFakeModel model;
        QList<QUuid> opened;
        VMDisplayTabPresenter presenter(f.vm, model, [&](const QUuid &id) { opened.append(id); });
        // Starting only queues the start; the window is not opened yet.
        presenter.startWithDisplay();
        QCOMPARE(model.starts.size(), 1);
        QVERIFY(opened.isEmpty());
        // The error is set before the start completes, and the presenter reads it at completion,
        // so the window stays closed.
        model.error = QStringLiteral("The disk image is missing.");
        model.starts.takeFirst()();
        QVERIFY(opened.isEmpty());

        presenter.startWithDisplay();
        model.error.reset();
        model.starts.takeFirst()();
        // A start that completes without an error opens the window once, for this VM's id.
        QCOMPARE(opened, QList<QUuid>{f.vm->id()});
        // Show Display opens the window at once, with no start involved.
        presenter.showDisplay();
        QCOMPARE(opened.size(), 2);
    }
};

HALVANE_TEST_MAIN(TestVMDetailTabPresenters)
#include "tst_vmdetailtabpresenters.moc"
