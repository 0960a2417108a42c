/*
 * Tests a coordinator that carries out stop, force stop and restart requests for a VM, along with
 * the request objects that hold a confirmation dialog's texts and the messages shown for failures.
 * A VMPowerActionRequest is built from a record and an action. It is then either confirmed through
 * a recording dialog or passed to VMPowerActionCoordinator::perform with the VM service and a
 * callback that opens the VM's display. The fixture's engine drives the returned task until it
 * yields an Outcome. A VMActivityRegistry shared with the coordinator records which VMs have a
 * power action under way, and each test checks what that registry holds afterwards. Whether guests
 * ignore a shutdown request is set by a VZSimulation override, which must exist before the VM is
 * made.
 */
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "platform/virtualization/VZSimulation.h"
#include "support/RecordingAppDialogs.h"
#include "support/VMServiceFixture.h"
#include "viewmodels/VMActivityRegistry.h"
#include "viewmodels/VMPowerActionCoordinator.h"

#include <QTest>

using namespace halvane;

namespace {

using CoordinatorFixture = test::VMServiceFixture;
using Outcome = VMPowerActionOutcome;

// Builds a bare record with a fresh id that is not added to any store; the request tests read only
// its id, name and OS type.
std::shared_ptr<VMRecord> coordinatorRecord(const QString &name, VMOSType os)
{
    VMRecord::Fields fields;
    fields.id = QUuid::createUuid();
    fields.name = name;
    fields.osType = os;
    return std::make_shared<VMRecord>(fields);
}

// The simulated guests of machines made while it lives ignore the request to shut down.
std::unique_ptr<VZSimulation::Override> guestsIgnoringShutdown()
{
    // Starts from the current simulation settings so that every other simulated behaviour stays as
    // it is and only the stop-request flag changes.
    VZSimulation::Settings settings = VZSimulation::current();
    settings.guestHonoursStopRequests = false;
    return std::make_unique<VZSimulation::Override>(settings);
}

// Expected notice when a graceful stop is forced after the 30-second grace; the name sits in curly
// quotes, unlike the plain quotes of the not-running failure below.
const QString linuxForcedNotice = QStringLiteral(
    "\u201cDebian\u201d didn't respond to the shutdown request within 30 seconds, so it was powered off. "
    "Anything that wasn't saved inside the guest may be lost.");

// One row of the outcome table: the action, whether the VM is started before the action, whether
// its guest ignores shutdown, and the outcome expected.
struct OutcomeCase
{
    const char *name;
    VMPowerAction action;
    bool running;
    bool guestIgnoresShutdown;
    Outcome expected;
};

// outcomes_data and outcomes both walk this array by index, so a new case needs only a new entry
// here.
const OutcomeCase outcomeCases[] = {
    {"graceful stop completed", VMPowerAction::stop, true, false, Outcome::completed()},
    {"graceful stop forced after the grace", VMPowerAction::stop, true, true, Outcome::forcedStop(linuxForcedNotice)},
    {"force stop is never a forced stop", VMPowerAction::forceStop, true, true, Outcome::completed()},
    {"restart completed", VMPowerAction::restart, true, false, Outcome::completed()},
    // The VM runs again when the restart ends; its stop was still a forced one.
    {"restart whose stop was forced", VMPowerAction::restart, true, true, Outcome::forcedStop(linuxForcedNotice)},
    {"restart of a stopped VM", VMPowerAction::restart, false, false,
     Outcome::failed(QStringLiteral("VM 'Debian' is not running"))},
    {"stop of a stopped VM", VMPowerAction::stop, false, false,
     Outcome::failed(QStringLiteral("VM 'Debian' is not running"))},
};

// Flattens an Outcome's variant into text so that QCOMPARE can both compare two outcomes and print
// them readably when they differ; a forced stop carries its notice and a failure its message.
QString outcomeText(const Outcome &outcome)
{
    if (std::holds_alternative<Outcome::Completed>(outcome.value))
        return QStringLiteral("completed");
    if (std::holds_alternative<Outcome::Busy>(outcome.value))
        return QStringLiteral("busy");
    if (const auto *forced = std::get_if<Outcome::ForcedStop>(&outcome.value))
        return QStringLiteral("forcedStop: ") + forced->notice;
    return QStringLiteral("failed: ") + std::get<Outcome::Failed>(outcome.value).message;
}

} // namespace

class TestVMPowerActionCoordinator : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Only the macOS stop and restart rows expect the display to open first; a macOS force stop
    // and every Linux or Windows action do not.
    void opensDisplayFirst_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<VMPowerAction>("action");
        QTest::addColumn<bool>("opens");
        const struct
        {
            const char *name;
            VMOSType os;
            VMPowerAction action;
            bool opens;
        } cases[] = {
            {"macOS stop", VMOSType::macOS, VMPowerAction::stop, true},
            {"macOS restart", VMOSType::macOS, VMPowerAction::restart, true},
            {"macOS force stop", VMOSType::macOS, VMPowerAction::forceStop, false},
            {"Linux stop", VMOSType::linux, VMPowerAction::stop, false},
            {"Linux restart", VMOSType::linux, VMPowerAction::restart, false},
            {"Windows stop", VMOSType::windows, VMPowerAction::stop, false},
            {"Windows force stop", VMOSType::windows, VMPowerAction::forceStop, false},
        };
        for (const auto &c : cases)
            QTest::newRow(c.name) << c.os << c.action << c.opens;
    }

    void opensDisplayFirst()
    {
        QFETCH(VMOSType, os);
        QFETCH(VMPowerAction, action);
        QFETCH(bool, opens);
        // opensDisplayFirst is fixed when the request is constructed, from the record's OS type
        // and the action alone.
        const VMPowerActionRequest request(coordinatorRecord(QStringLiteral("Guest"), os), action);
        QCOMPARE(request.opensDisplayFirst, opens);
    }

    // Names are text, not markup or placeholders; each request is a request of its own.
    void requestTexts()
    {
        // The name holds HTML tags and a %1 placeholder, so any markup handling or QString::arg
        // substitution inside the request would change the compared texts.
        auto vm = coordinatorRecord(QStringLiteral("<b>Lab</b> %1"), VMOSType::linux);
        const VMPowerActionRequest stop(vm, VMPowerAction::stop);
        QCOMPARE(stop.title, QStringLiteral("Stop Virtual Machine?"));
        QCOMPARE(stop.confirmButtonTitle, QStringLiteral("Stop"));
        QCOMPARE(stop.message, QStringLiteral("Stopping \"<b>Lab</b> %1\" asks the guest to shut down. "
                                              "Unsaved work inside it may be lost."));
        QCOMPARE(stop.vmName, QStringLiteral("<b>Lab</b> %1"));
        // Two requests for the same VM and action still get distinct ids, so an id never
        // identifies a repeat of the same action.
        QVERIFY(VMPowerActionRequest(vm, VMPowerAction::stop).id != stop.id);

        const VMPowerActionRequest force(vm, VMPowerAction::forceStop);
        QCOMPARE(force.title, QStringLiteral("Force Stop Virtual Machine?"));
        QCOMPARE(force.message, QStringLiteral("Force stopping \"<b>Lab</b> %1\" is equivalent to unplugging it. "
                                               "Unsaved data inside the guest will be lost."));
        // The macOS restart text differs from the others: curly quotes, and advice to click Shut
        // Down inside the VM within the 30-second grace.
        auto mac = coordinatorRecord(QStringLiteral("Sonoma"), VMOSType::macOS);
        QCOMPARE(VMPowerActionRequest(mac, VMPowerAction::restart).message,
                 QStringLiteral("Restarting \u201cSonoma\u201d presses its power button. macOS then asks inside the VM "
                                "whether to shut down: click Shut Down in the VM's window. If nobody does within 30 "
                                "seconds, Halvane powers it off and unsaved work may be lost. The VM then starts again."));
        QCOMPARE(VMPowerActionRequest(mac, VMPowerAction::restart).confirmButtonTitle, QStringLiteral("Restart"));
    }

    // The answer is the index of the button chosen: 0 is the confirm button, 1 is Cancel and -1
    // stands for dismissal by Escape; only 0 confirms.
    void confirmModally_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("confirm") << 0 << true;
        QTest::newRow("Cancel") << 1 << false;
        QTest::newRow("Escape") << -1 << false;
    }

    void confirmModally()
    {
        QFETCH(int, answer);
        QFETCH(bool, confirmed);
        test::RecordingAppDialogs dialogs;
        dialogs.answers = {answer};
        const VMPowerActionRequest request(coordinatorRecord(QStringLiteral("Debian"), VMOSType::linux),
                                           VMPowerAction::forceStop);

        QCOMPARE(VMPowerActionCoordinator::confirmModally(request, dialogs), confirmed);
        // Exactly one alert is shown for each confirmation, with the confirm button first and
        // Cancel second.
        QCOMPARE(dialogs.alerts.size(), 1);
        QCOMPARE(dialogs.alerts.first().messageText, request.title);
        QCOMPARE(dialogs.alerts.first().informativeText, request.message);
        QCOMPARE(dialogs.alerts.first().buttons, (QStringList{QStringLiteral("Force Stop"), QStringLiteral("Cancel")}));
    }

    // The two suspended-state errors get their description followed by a blank line and advice on
    // undoing the change or discarding the saved state.
    void failureMessages()
    {
        const HalvaneError changed = HalvaneError::suspendedStateHardwareChanged(QStringLiteral("Debian"));
        QCOMPARE(VMPowerActionCoordinator::failureMessage(std::make_exception_ptr(changed)),
                 QStringLiteral("\"Debian\" was suspended with different shared folders or attached disks, so it "
                                "cannot resume where it left off.\n\nUndo the changes to shared folders and attached "
                                "disks to resume the VM. To start it fresh instead, press Start on the VM's page and "
                                "choose to discard the suspended state. Discarding loses anything unsaved inside the VM."));
        const HalvaneError locked = HalvaneError::suspendedStateRestoreFailed(QStringLiteral("Debian"),
                                                                              QStringLiteral("The host is locked."));
        QCOMPARE(VMPowerActionCoordinator::failureMessage(std::make_exception_ptr(locked)),
                 QStringLiteral("\"Debian\" could not resume where it left off: The host is locked.\n\nThe suspended "
                                "state has been kept. Press Start to try again. To start fresh instead, press Start on "
                                "the VM's page and choose to discard the suspended state. Discarding loses anything "
                                "unsaved inside the VM."));
        // Every other error gives its description alone, even one with advice of its own.
        const HalvaneError space = HalvaneError::diskSpaceInsufficient(qint64(10) << 30, qint64(1) << 30);
        // Checking first that a recovery suggestion exists makes the equality below prove that
        // failureMessage drops it.
        QVERIFY(space.recoverySuggestion().has_value());
        QCOMPARE(VMPowerActionCoordinator::failureMessage(std::make_exception_ptr(space)), space.errorDescription());
        QCOMPARE(VMPowerActionCoordinator::failureMessage(
                     std::make_exception_ptr(HalvaneError::vmBusy(QStringLiteral("Debian")))),
                 QStringLiteral("\"Debian\" is busy saving or restoring its state. Try again when it finishes."));
        // A PlatformError, which is not a HalvaneError, yields only its message text.
        QCOMPARE(VMPowerActionCoordinator::failureMessage(
                     std::make_exception_ptr(PlatformError(QStringLiteral("VZErrorDomain"), 2, QStringLiteral("No.")))),
                 QStringLiteral("No."));
    }

    void outcomes_data()
    {
        // Each row carries only an index into outcomeCases; outcomes() looks the case up again
        // from that index.
        QTest::addColumn<int>("index");
        int index = 0;
        for (const OutcomeCase &c : outcomeCases)
            QTest::newRow(c.name) << index++;
    }

    void outcomes()
    {
        QFETCH(int, index);
        const OutcomeCase &c = outcomeCases[index];
        CoordinatorFixture f;
        // Created before the VM, because the override governs only machines made while it lives.
        std::unique_ptr<VZSimulation::Override> ignoring;
        if (c.guestIgnoresShutdown)
            ignoring = guestsIgnoringShutdown();
        auto vm = c.running ? f.runningVM(QStringLiteral("Debian")) : f.addVM(QStringLiteral("Debian"));
        VMActivityRegistry registry;
        // The wait reaches the windows from the lifecycle core, as in the application.
        registry.followPowerProgress(f.powerProgress);
        // Another VM's action changes nothing for this one, and is left as it was.
        const QUuid other = QUuid::createUuid();
        // An action registered for an unrelated id; its count of 1 must still be there at the end
        // of the test.
        QVERIFY(registry.beginPowerAction(other, true));
        VMPowerActionCoordinator coordinator(&registry);
        QList<QUuid> opened;
        // What windows are told about the wait of a graceful stop, in seconds from its start.
        QList<qint64> waits;
        const QDateTime began = QDateTime::currentDateTimeUtc();
        // Each registry change that carries a forced-stop deadline for this VM adds that deadline
        // in whole seconds after began, rounded to the nearest second: 30 200 ms gives (30200 +
        // 500) / 1000 = 30. Because the expected list is {30}, the deadline may appear on only one
        // change.
        QObject::connect(&registry, &VMActivityRegistry::changed, &registry, [&] {
            if (const std::optional<QDateTime> forcedAt = registry.gracefulStopForcedAt(vm->id()))
                waits << (began.msecsTo(*forcedAt) + 500) / 1000;
        });

        // drive runs the coordinator's task to its end on the engine under test; the callback
        // records every VM whose display the coordinator asks to open.
        const Outcome outcome = f.under->drive(coordinator.perform(VMPowerActionRequest(vm, c.action), f.service.get(),
                                                                   [&](const QUuid &id) { opened.append(id); }));

        QCOMPARE(outcomeText(outcome), outcomeText(c.expected));
        // Stops and restarts of a running VM wait 30 seconds for the guest; a force stop does not.
        const bool waitsForTheGuest = c.running && c.action != VMPowerAction::forceStop;
        QCOMPARE(waits, waitsForTheGuest ? QList<qint64>{30} : QList<qint64>{});
        // Once the action ends, the deadline is cleared and the VM is no longer registered as
        // busy.
        QVERIFY(!registry.gracefulStopForcedAt(vm->id()));
        QVERIFY(!registry.isPerformingPowerAction(vm->id()));
        QCOMPARE(registry.powerActionCounts(), (QHash<QUuid, int>{{other, 1}}));
        // The VM is a Linux guest in every case, so no display is ever opened.
        QVERIFY(opened.isEmpty());
        // A restart of a running VM ends with it running again, even when its stop was forced; the
        // not-running cases have no status check.
        if (c.action == VMPowerAction::restart && c.running)
            QCOMPARE(vm->status(), VMStatus::running);
        else if (c.running)
            QCOMPARE(vm->status(), VMStatus::stopped);
        // Stops any VM still running so that the test ends with no live machine.
        if (vm->status() == VMStatus::running)
            f.under->drive(f.service->stopVM(vm, true));
    }

    void macOSStopOpensTheDisplayFirst()
    {
        CoordinatorFixture f;
        auto vm = f.runningVM(QStringLiteral("Sonoma"), VMOSType::macOS);
        VMActivityRegistry registry;
        VMPowerActionCoordinator coordinator(&registry);
        QList<int> stopsWhenOpened;
        QList<QUuid> opened;

        // The callback notes the engine's graceful stop count at the moment it runs: 0 proves the
        // display opens before the stop is sent, and the registry already counts the VM as busy at
        // that point.
        const Outcome outcome = f.under->drive(
            coordinator.perform(VMPowerActionRequest(vm, VMPowerAction::stop), f.service.get(), [&](const QUuid &id) {
                opened.append(id);
                stopsWhenOpened.append(f.engine.gracefulStops);
                QVERIFY(registry.isPerformingPowerAction(id));
            }));

        QCOMPARE(outcomeText(outcome), QStringLiteral("completed"));
        QCOMPARE(opened, QList<QUuid>{vm->id()});
        QCOMPARE(stopsWhenOpened, QList<int>{0});
        QCOMPARE(f.engine.gracefulStops, 1);
    }

    void busyVMIsLeftAlone()
    {
        CoordinatorFixture f;
        auto vm = f.runningVM(QStringLiteral("Sonoma"), VMOSType::macOS);
        VMActivityRegistry registry;
        // The VM is registered before perform runs, so the coordinator finds it busy.
        QVERIFY(registry.beginPowerAction(vm->id(), false));
        VMPowerActionCoordinator coordinator(&registry);
        int opened = 0;

        const Outcome outcome = f.under->drive(coordinator.perform(
            VMPowerActionRequest(vm, VMPowerAction::stop), f.service.get(), [&](const QUuid &) { ++opened; }));

        QCOMPARE(outcomeText(outcome), QStringLiteral("busy"));
        QCOMPARE(opened, 0);
        QCOMPARE(f.engine.gracefulStops, 0);
        // The earlier registration is still counted once, so a busy outcome does not end a
        // registration it did not make.
        QCOMPARE(registry.powerActionCounts().value(vm->id()), 1);
        QCOMPARE(vm->status(), VMStatus::running);
        f.under->drive(f.service->stopVM(vm, true));
    }

    // The record is deleted from the library while its stop waits for the guest: the action
    // completed, and nothing is asked of a record that is gone.
    void recordDeletedMidStopCompletes()
    {
        CoordinatorFixture f;
        auto ignoring = guestsIgnoringShutdown();
        auto vm = f.runningVM(QStringLiteral("Debian"));
        VMActivityRegistry registry;
        VMPowerActionCoordinator coordinator(&registry);

        // No display callback is passed, as a Linux stop never opens one; the task is started here
        // but not yet driven to its end.
        Task<Outcome> stopping = coordinator.perform(VMPowerActionRequest(vm, VMPowerAction::stop), f.service.get(), {});
        // Returns true once the engine has received the graceful stop, and the guest, which
        // ignores it, leaves the task waiting out the grace.
        QVERIFY(f.under->driveUntil([&] { return f.engine.gracefulStops == 1; }));
        QVERIFY(!stopping.isDone());
        f.context().remove(vm);
        const Outcome outcome = f.under->drive(stopping);

        // The stop was forced, yet the outcome is plain completed, and the registry is left with
        // no entries at all.
        QVERIFY(f.service->lastStopWasForced(*vm));
        QCOMPARE(outcomeText(outcome), QStringLiteral("completed"));
        QVERIFY(registry.powerActionCounts().isEmpty());
    }
};

HALVANE_TEST_MAIN(TestVMPowerActionCoordinator)
#include "tst_vmpoweractioncoordinator.moc"
