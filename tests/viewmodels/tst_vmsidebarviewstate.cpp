/*
 * Tests the VM sidebar's view state against a fixture that wires a VM service, a power-action
 * registry, a clipboard, a revealer and a display opener around one VMSidebarViewState. Most tests
 * add VMs and call f.show(), then change status, installer or sandbox fields and read back the
 * context menu, selection, sheet or error message. Menus are compared as flat text made by a local
 * helper, and commands are found by title through sub-menus and invoked directly. Asynchronous
 * work returns Task objects that f.drive runs to completion, and f.settle lets list refreshes land
 * before the selection is checked.
 */
#include "core/files/FileIO.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "support/SidebarStateFixture.h"
#include "viewmodels/SidebarRowText.h"
#include "viewmodels/SidebarSheet.h"

#include <QSignalSpy>
#include <QTest>

using namespace halvane;

namespace {

// The menu as text: "Title" for an enabled command, "~Title" for a disabled one, "-" for a
// divider, and a sub-menu as "Title{child,child}" (with "~" in front when disabled).
QStringList viewStateMenuText(const QList<SidebarMenuItem> &items)
{
    QStringList lines;
    for (const SidebarMenuItem &item : items) {
        switch (item.kind) {
        case SidebarMenuItem::Kind::divider:
            lines.append(QStringLiteral("-"));
            break;
        case SidebarMenuItem::Kind::action:
            lines.append((item.enabled ? QString() : QStringLiteral("~")) + item.title);
            break;
        case SidebarMenuItem::Kind::submenu:
            // Children are rendered recursively and joined with commas, so a sub-menu of two
            // actions reads as Title{A,B}, and a disabled child keeps its own ~ inside the braces.
            lines.append((item.enabled ? QString() : QStringLiteral("~")) + item.title + u'{'
                         + viewStateMenuText(item.items).join(u',') + u'}');
            break;
        }
    }
    return lines;
}

// The command titled `title`, searched through sub-menus too.
std::optional<SidebarMenuItem> viewStateMenuItem(const QList<SidebarMenuItem> &items, const QString &title)
{
    // Depth-first in menu order: a matching action at this level is returned at once, otherwise
    // every item's children are searched, so the first match at any depth wins.
    for (const SidebarMenuItem &item : items) {
        if (item.kind == SidebarMenuItem::Kind::action && item.title == title)
            return item;
        if (std::optional<SidebarMenuItem> inner = viewStateMenuItem(item.items, title))
            return inner;
    }
    // No match gives nullopt; some tests check it with QVERIFY, others call action on the result
    // directly and rely on the title being present.
    return std::nullopt;
}

// The sandbox sub-menu in the helper's text form, shared by the expected menus; the rows prepend ~
// when the whole sub-menu is disabled.
const QString viewStateSandboxMenu = QStringLiteral("New Sandbox from This VM{Same Network as This VM,Offline}");

} // namespace

// Qt Test suite: each private slot is a test, and a slot named X_data supplies rows that QFETCH
// reads in slot X, so column names and types in the two must match.
class TestVMSidebarViewState : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // --- Context menu ----------------------------------------------------------------------

    void contextMenu_data()
    {
        // Columns: VM status, whether an installer image is pending, whether a power action is
        // already running, whether the VM is a sandbox, whether the fixture reports a sandbox
        // service, and the expected menu text.
        QTest::addColumn<VMStatus>("status");
        QTest::addColumn<bool>("installer");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("sandbox");
        QTest::addColumn<bool>("sandboxService");
        QTest::addColumn<QStringList>("menu");

        // Running and paused VMs gain Copy IP Address in the head. The tails differ in which of
        // Clone, the sandbox sub-menu and Delete are enabled: tailLocked disables all three while
        // the VM is live, tailNoService only the sandbox menu, and the sandbox tails replace that
        // menu with Keep and Extend.
        const QStringList head{"Add to Favorites", "Show in File Manager", "-"};
        const QStringList headRunning{"Add to Favorites", "Copy IP Address", "Show in File Manager", "-"};
        const QStringList tailModifiable{"-", "Rename\u2026", "Clone\u2026", viewStateSandboxMenu, "-", "Delete\u2026"};
        const QStringList tailNoService{"-", "Rename\u2026", "Clone\u2026", "~" + viewStateSandboxMenu, "-",
                                        "Delete\u2026"};
        const QStringList tailLocked{"-", "Rename\u2026", "~Clone\u2026", "~" + viewStateSandboxMenu, "-", "~Delete\u2026"};
        const QStringList tailSandboxLocked{"-", "Rename\u2026", "~Clone\u2026", "Keep as Regular VM",
                                            "Extend Sandbox by 24 Hours", "-", "~Delete\u2026"};
        const QStringList tailSandbox{"-", "Rename\u2026", "Clone\u2026", "Keep as Regular VM",
                                      "Extend Sandbox by 24 Hours", "-", "Delete\u2026"};

        // Across these rows a busy VM disables its power commands, a pending installer replaces
        // Start with two installer commands, and a sandbox VM shows its own commands with or
        // without the service.
        QTest::newRow("stopped") << VMStatus::stopped << false << false << false << true
                                 << head + QStringList{"Start"} + tailModifiable;
        QTest::newRow("stopped, no sandbox service") << VMStatus::stopped << false << false << false << false
                                                     << head + QStringList{"Start"} + tailNoService;
        QTest::newRow("stopped with installer, busy")
            << VMStatus::stopped << true << true << false << true
            << head + QStringList{"~Start Installer", "~Complete Install"} + tailModifiable;
        QTest::newRow("stopped with installer") << VMStatus::stopped << true << false << false << true
                                                << head + QStringList{"Start Installer", "Complete Install"}
                                                       + tailModifiable;
        // While starting, the power slot shows a disabled Starting… label and Force Stop, which is
        // disabled here because the VM is busy.
        QTest::newRow("starting, busy") << VMStatus::starting << false << true << false << true
                                        << head + QStringList{"~Starting\u2026", "~Force Stop"} + tailLocked;
        QTest::newRow("running")
            << VMStatus::running << false << false << false << true
            << headRunning + QStringList{"Show Display", "Restart", "Pause", "Stop", "Force Stop"} + tailLocked;
        QTest::newRow("running, busy")
            << VMStatus::running << false << true << false << true
            << headRunning + QStringList{"Show Display", "~Restart", "~Pause", "~Stop", "~Force Stop"} + tailLocked;
        // Paused offers Resume instead of Pause and drops Show Display, yet keeps the running head
        // with Copy IP Address and the locked Clone and Delete.
        QTest::newRow("paused sandbox")
            << VMStatus::paused << false << false << true << false
            << headRunning + QStringList{"Resume", "Restart", "Stop", "Force Stop"} + tailSandboxLocked;
        QTest::newRow("paused, busy")
            << VMStatus::paused << false << true << false << true
            << headRunning + QStringList{"~Resume", "~Restart", "~Stop", "~Force Stop"} + tailLocked;
        // An error VM is handled like a stopped one: it offers Retry Start and, not being live,
        // leaves Clone and Delete enabled.
        QTest::newRow("error sandbox without a service")
            << VMStatus::error << false << false << true << false
            << head + QStringList{"Retry Start"} + tailSandbox;
        QTest::newRow("error, busy") << VMStatus::error << false << true << false << true
                                     << head + QStringList{"~Retry Start"} + tailModifiable;
    }

    void contextMenu()
    {
        QFETCH(VMStatus, status);
        QFETCH(bool, installer);
        QFETCH(bool, busy);
        QFETCH(bool, sandbox);
        QFETCH(bool, sandboxService);
        QFETCH(QStringList, menu);
        // A fresh fixture per data row, so no status, busy flag or setting carries over between
        // rows.
        test::SidebarStateFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.show();
        // The fields are changed after f.show(); contextMenu reads the record and the registry at
        // the moment it is called.
        vm->setStatus(status);
        if (installer)
            vm->setPendingInstallerImagePath(QStringLiteral("/isos/debian.iso"));
        // A one-day window with no source VM is enough to make the record a sandbox.
        if (sandbox)
            vm->setEphemeral(EphemeralInfo{QDateTime(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC),
                                           QDateTime(QDate(2025, 6, 2), QTime(9, 0), Qt::UTC), std::nullopt});
        if (busy)
            QVERIFY(f.registry.beginPowerAction(vm->id(), false));
        // Set just before the menu is built; it decides whether the sandbox sub-menu of a
        // non-sandbox VM is enabled.
        f.hasSandboxService = sandboxService;

        QCOMPARE(viewStateMenuText(f.state->contextMenu(vm)), menu);
    }

    // Adding a favorite stores true, while removing stores nothing rather than false; both changes
    // are saved at once and stamp updatedAt with the fixture clock.
    void favoriteStoresTrueThenNothing()
    {
        test::SidebarStateFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.show();
        vm->setIsFavorite(false);
        // Saving first clears pending changes, so a false hasChanges afterwards shows that the
        // action saved on its own.
        f.service.context().save();
        // Moving the clock 60 seconds on makes the new updatedAt differ from the creation time.
        f.service.under->clock().advance(std::chrono::seconds(60));
        const QDateTime now = f.service.under->clock().now();

        const std::optional<SidebarMenuItem> add = viewStateMenuItem(f.state->contextMenu(vm), QStringLiteral("Add to Favorites"));
        QVERIFY(add);
        // The item's action runs synchronously; no drive call is needed before checking.
        add->action();
        QCOMPARE(vm->isFavorite(), std::optional(true));
        QCOMPARE(vm->updatedAt(), now);
        QVERIFY(!f.service.context().hasChanges()); // saved

        // A new menu is built because the old one still holds Add to Favorites; with the flag set
        // the item is titled Remove from Favorites.
        const std::optional<SidebarMenuItem> remove =
            viewStateMenuItem(f.state->contextMenu(vm), QStringLiteral("Remove from Favorites"));
        QVERIFY(remove);
        remove->action();
        QCOMPARE(vm->isFavorite(), std::optional<bool>());
        QVERIFY(!f.service.context().hasChanges());
        // Toggling a favorite does not select the row.
        QCOMPARE(f.state->selectedVM(), nullptr);
    }

    void copyAddress()
    {
        test::SidebarStateFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        // An isolated network config gives this VM no address to look up.
        auto offline = f.service.addVM(QStringLiteral("Offline"), VMOSType::linux, [](HalvaneVMConfig &config) {
            config.network = NetworkConfig{NetworkConfig::Mode::isolated, {}};
        });
        f.show();
        // The engine reports both VMs running, so copyAddress treats them as live.
        for (const auto &record : {vm, offline})
            f.service.engine.reportedStatus.insert(record->id(), VMStatus::running);
        // The guest's address as the kernel's neighbour table shows it.
        f.service.engine.macAddresses.insert(vm->id(), QStringLiteral("52:54:00:12:34:56"));
        // The lookup reads this arp file in the engine's folder and pairs the registered MAC with
        // its IP column; this entry maps the first VM's MAC to 192.168.122.45.
        files::writeInPlace(f.service.under->folder() + QStringLiteral("/arp"),
                            "IP address       HW type     Flags       HW address            Mask     Device\n"
                            "192.168.122.45   0x1         0x2         52:54:00:12:34:56     *        virbr0\n");

        // f.drive runs the returned task to completion before the clipboard is read.
        f.drive(f.state->copyAddress(vm));
        QCOMPARE(f.clipboard.texts, QStringList{QStringLiteral("192.168.122.45")});
        QCOMPARE(f.model->errorMessage(), std::nullopt);

        // The isolated VM yields an explanatory error and copies nothing.
        f.drive(f.state->copyAddress(offline));
        QCOMPARE(f.clipboard.texts.size(), 1); // the clipboard keeps the earlier address
        // What the Overview says of an isolated VM's address.
        QCOMPARE(f.model->errorMessage(),
                 std::optional(QStringLiteral("This VM is isolated, so it has no network address at all. Switch it to "
                                              "shared (NAT) if it needs one.")));
        QCOMPARE(f.state->selectedVM(), nullptr);

        // A Linux guest on QEMU's NAT network, whose own address never reaches the host: the
        // SSH port forwarded to it is named instead.
        f.model->setErrorMessage(std::nullopt);
        auto nat = f.service.addVM(QStringLiteral("NAT"));
        f.service.engine.reportedStatus.insert(nat->id(), VMStatus::running);
        f.service.engine.sshForwardPorts.insert(nat->id(), 47123);
        f.drive(f.state->copyAddress(nat));
        QCOMPARE(f.clipboard.texts.size(), 1);
        QCOMPARE(f.model->errorMessage(),
                 std::optional(QStringLiteral("This VM's address is private to its shared network, so this computer "
                                              "cannot look it up or reach it. Use its forwarded ports on 127.0.0.1, or "
                                              "run ip addr (Linux) or ipconfig (Windows) inside the guest to see it. "
                                              "Halvane forwards SSH to it at 127.0.0.1:47123.")));
    }

    // While the guest agent is asked, the sidebar says at once whose address it looks up; the
    // answer ends that, and after Cancel the answer is dropped.
    void copyAddressSaysItIsLooking_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("answered") << false;
        QTest::newRow("cancelled") << true;
    }
    void copyAddressSaysItIsLooking()
    {
        QFETCH(bool, cancel);
        test::SidebarStateFixture f;
        // With linuxGuestAgent on, copyAddress asks the guest agent, and the engine holds that
        // answer back while agentAddressHold is unresolved.
        auto vm = f.service.addVM(QStringLiteral("Debian"), VMOSType::linux,
                                  [](HalvaneVMConfig &config) { config.linuxGuestAgent = true; });
        f.show();
        f.service.engine.reportedStatus.insert(vm->id(), VMStatus::running);
        f.service.engine.macAddresses.insert(vm->id(), QStringLiteral("52:54:00:12:34:56"));
        // Left unresolved until the test releases it, which keeps the agent query pending so the
        // interim state can be checked.
        Completion<std::monostate> agent;
        f.service.engine.agentAddressHold = agent;
        // The address the agent returns once released.
        f.service.engine.nextAgentAddresses.insert(vm->id(), QStringLiteral("192.168.122.45"));
        // Counts addressLookup changes: one when the lookup starts and one when it ends, in both
        // rows.
        QSignalSpy lookups(f.state.get(), &VMSidebarViewState::addressLookupChanged);

        // Without driving, the task stops at the pending agent query, so it is not done yet.
        Task<void> copying = f.state->copyAddress(vm);
        QVERIFY(!copying.isDone());
        QCOMPARE(f.state->addressLookup(), std::optional(QStringLiteral("Looking up the IP address of \u201cDebian\u201d\u2026")));
        QCOMPARE(lookups.size(), 1);
        if (cancel) {
            // Cancel clears the text at once; the task still finishes later, but its answer is
            // then dropped and nothing reaches the clipboard.
            f.state->cancelAddressLookup();
            QCOMPARE(f.state->addressLookup(), std::nullopt);
        }
        agent.resolve({});
        // Releasing the agent and driving the task ends the lookup; the count is 2 in either row,
        // however the text got back to nullopt.
        f.drive(std::move(copying));
        QCOMPARE(f.state->addressLookup(), std::nullopt);
        QCOMPARE(lookups.size(), 2);
        QCOMPARE(f.clipboard.texts, cancel ? QStringList() : QStringList{QStringLiteral("192.168.122.45")});
        QCOMPARE(f.model->errorMessage(), std::nullopt);
    }

    void revealGivesTheBundlePath()
    {
        test::SidebarStateFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.show();
        // The reveal command hands the VM's bundle path to the revealer.
        viewStateMenuItem(f.state->contextMenu(vm), QStringLiteral("Show in File Manager"))->action();
        QCOMPARE(f.revealer.paths, QStringList{vm->vmPath()});
    }

    void startAndShowDisplay_data()
    {
        // opensDisplay is the stored setting, launchFails injects an engine fault, and
        // expectOpened holds only when the setting is on and the launch succeeds.
        QTest::addColumn<bool>("opensDisplay");
        QTest::addColumn<bool>("launchFails");
        QTest::addColumn<bool>("expectOpened");
        QTest::newRow("started") << true << false << true;
        QTest::newRow("setting off") << false << false << false;
        QTest::newRow("start failed") << true << true << false;
    }

    void startAndShowDisplay()
    {
        QFETCH(bool, opensDisplay);
        QFETCH(bool, launchFails);
        QFETCH(bool, expectOpened);
        test::SidebarStateFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.show();
        // The view state reads the setting from the defaults store under OpensDisplayOnStartKey.
        f.service.defaults.setValue(VMSidebarViewState::OpensDisplayOnStartKey, opensDisplay);
        if (launchFails)
            f.service.under->injectFault(vm->id(), test::EngineUnderTest::Fault::launch);

        // The row's play button: selects the VM, then starts it.
        const std::function<void()> play = f.state->primaryAction(vm);
        QVERIFY(play);
        QCOMPARE(f.state->primaryActionIcon(*vm), std::optional(QStringLiteral("play.fill")));
        play();
        QCOMPARE(f.state->selectedVM(), vm);
        // The start runs through the engine; driveUntil steps it until the registry no longer
        // lists the VM as busy, then settle lets status and display updates land.
        QVERIFY(f.service.under->driveUntil([&] { return !f.registry.isPerformingPowerAction(vm->id()); }));
        f.settle();

        // A failed launch leaves the VM in error with an error message, and no display opens.
        QCOMPARE(vm->status(), launchFails ? VMStatus::error : VMStatus::running);
        QCOMPARE(f.openedDisplays, expectOpened ? QList<QUuid>{vm->id()} : QList<QUuid>{});
        QCOMPARE(f.model->errorMessage().has_value(), launchFails);
    }

    // A menu opened before the VM got busy acts on what holds when the item is chosen.
    void staleMenuAfterTheVMGotBusy()
    {
        test::SidebarStateFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        auto other = f.service.addVM(QStringLiteral("Other"));
        f.show();
        // Another VM is selected so the test can see which commands move the selection.
        vm->setStatus(VMStatus::running);
        f.state->setSelectedVM(other);
        // The menu is built while the VM is not busy, so its Stop and Restart items are enabled;
        // the busy flag is set only afterwards.
        const QList<SidebarMenuItem> menu = f.state->contextMenu(vm);
        QVERIFY(f.registry.beginPowerAction(vm->id(), false));

        // Stop on a now-busy VM does nothing: no power request, the selection kept and no error.
        viewStateMenuItem(menu, QStringLiteral("Stop"))->action();
        QCOMPARE(f.model->pendingPowerRequest().has_value(), false);
        QCOMPARE(f.state->selectedVM(), other);
        QCOMPARE(f.model->errorMessage(), std::nullopt);

        // Restart makes no request either but selects the VM.
        viewStateMenuItem(menu, QStringLiteral("Restart"))->action();
        QCOMPARE(f.model->pendingPowerRequest().has_value(), false);
        QCOMPARE(f.state->selectedVM(), vm);

        // Force stop says why nothing happens.
        viewStateMenuItem(menu, QStringLiteral("Force Stop"))->action();
        QCOMPARE(f.model->pendingPowerRequest().has_value(), false);
        QCOMPARE(f.model->errorMessage(), std::optional(HalvaneError::vmBusy(vm->name()).errorDescription()));

        // The row's stop button of a busy VM only selects it.
        f.state->setSelectedVM(other);
        f.state->primaryAction(vm)();
        QCOMPARE(f.state->selectedVM(), vm);
        QCOMPARE(f.model->pendingPowerRequest().has_value(), false);

        // Once the registry releases the VM, Stop queues a pending power request naming the stop
        // action and this VM rather than acting directly.
        f.registry.endPowerAction(vm->id());
        viewStateMenuItem(f.state->contextMenu(vm), QStringLiteral("Stop"))->action();
        QVERIFY(f.model->pendingPowerRequest().has_value());
        QCOMPARE(f.model->pendingPowerRequest()->action, VMPowerAction::stop);
        QCOMPARE(f.model->pendingPowerRequest()->vm, vm);
    }

    void completeInstallConfirmation()
    {
        test::SidebarStateFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.show();
        vm->setPendingInstallerImagePath(QStringLiteral("/isos/debian.iso"));
        // While the VM is busy, the request for the confirmation is ignored.
        QVERIFY(f.registry.beginPowerAction(vm->id(), false));
        f.state->requestCompleteInstallConfirmation(vm);
        QVERIFY(!f.state->showingCompleteInstallConfirmation());
        f.registry.endPowerAction(vm->id());

        // Chosen from the menu once the VM is free, Complete Install opens the confirmation for
        // this VM and selects it.
        viewStateMenuItem(f.state->contextMenu(vm), QStringLiteral("Complete Install"))->action();
        QVERIFY(f.state->showingCompleteInstallConfirmation());
        QCOMPARE(f.state->vmToCompleteInstall(), vm);
        QCOMPARE(f.state->selectedVM(), vm);
        // Cancel clears the target but keeps the pending installer path, so the install is not
        // completed.
        f.state->cancelCompleteInstall();
        QCOMPARE(f.state->vmToCompleteInstall(), nullptr);
        QCOMPARE(vm->pendingInstallerImagePath(), std::optional(QStringLiteral("/isos/debian.iso")));
    }

    void newSandboxIsSelectedAfterTheRefresh()
    {
        test::SidebarStateFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.show();
        // Offline is the second entry of the New Sandbox sub-menu; the search helper finds it
        // inside.
        const std::optional<SidebarMenuItem> offline = viewStateMenuItem(f.state->contextMenu(vm), QStringLiteral("Offline"));
        QVERIFY(offline);
        offline->action();
        // The clone copies the bundle on a worker thread: wait in real time, not only in steps.
        QVERIFY(QTest::qWaitFor([&] {
            f.service.under->step();
            return f.state->selectedVM() != nullptr;
        }, 60'000));
        f.settle();

        const std::shared_ptr<VMRecord> sandbox = f.state->selectedVM();
        QVERIFY(sandbox != vm);
        QVERIFY(sandbox->isEphemeral());
        QCOMPARE(sandbox->ephemeral()->sourceVMID, std::optional(vm->id()));
        // The sandbox lives one day: 86400 seconds between creation and expiry.
        QCOMPARE(sandbox->ephemeral()->expiresAt.toSecsSinceEpoch() - sandbox->ephemeral()->createdAt.toSecsSinceEpoch(),
                 qint64(86400));
        QVERIFY(f.model->vms().contains(sandbox));

        // Extending adds a day to the expiry; keeping makes it a regular VM.
        const QDateTime expiry = sandbox->ephemeral()->expiresAt;
        // Each command comes from a newly built menu, since a sandbox's items depend on its
        // current state.
        viewStateMenuItem(f.state->contextMenu(sandbox), QStringLiteral("Extend Sandbox by 24 Hours"))->action();
        QCOMPARE(sandbox->ephemeral()->expiresAt, expiry.addSecs(86400));
        viewStateMenuItem(f.state->contextMenu(sandbox), QStringLiteral("Keep as Regular VM"))->action();
        QVERIFY(!sandbox->isEphemeral());
        QCOMPARE(f.model->errorMessage(), std::nullopt);
    }

    void failedSandboxSelectsNothing()
    {
        test::SidebarStateFixture f;
        // runningVM gives a live VM; createSandbox is called directly, bypassing the menu, and is
        // expected to fail for it.
        auto vm = f.service.runningVM(QStringLiteral("Debian"));
        f.show();
        const int listed = f.model->vms().size();
        f.drive(f.state->createSandbox(vm, false));
        QCOMPARE(f.state->selectedVM(), nullptr);
        QVERIFY(f.model->errorMessage().has_value());
        // A failed sandbox adds no row to the list.
        QCOMPARE(f.model->vms().size(), listed);
    }

    // --- Selection, Return and Delete --------------------------------------------------------

    void selectionFollowsTheList()
    {
        test::SidebarStateFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        auto other = f.service.addVM(QStringLiteral("Other"));
        f.show();
        // selectVMID looks the id up among the listed VMs.
        f.state->selectVMID(vm->id());
        QCOMPARE(f.state->selectedVM(), vm);
        // An id nobody has keeps the selection.
        f.state->selectVMID(QUuid::createUuid());
        QCOMPARE(f.state->selectedVM(), vm);

        // A fresh object for the same VM takes its place.
        auto fresh = std::make_shared<VMRecord>(vm->fields());
        fresh->setModelContext(&f.service.context());
        f.service.service->setVms({fresh, other});
        // settle lets the list change reach the view state before the selection is read.
        f.settle();
        QCOMPARE(f.state->selectedVM(), fresh);
        QCOMPARE(f.state->selectedVMID(), std::optional(vm->id()));

        // A list without it clears the selection.
        f.service.service->setVms({other});
        f.settle();
        QCOMPARE(f.state->selectedVM(), nullptr);

        // So does a record that left the store, even while the list still holds it.
        f.state->setSelectedVM(other);
        f.service.context().remove(other);
        QCOMPARE(f.state->selectedVMID(), std::nullopt);
        f.service.service->setVms({other});
        f.settle();
        QCOMPARE(f.state->selectedVM(), nullptr);
    }

    void keys_data()
    {
        QTest::addColumn<VMStatus>("status");
        // Return opens the display only for running and paused VMs; Delete opens the delete sheet
        // only for stopped and error VMs.
        QTest::addColumn<bool>("returnOpens");
        QTest::addColumn<bool>("deleteOpens");
        QTest::newRow("stopped") << VMStatus::stopped << false << true;
        QTest::newRow("starting") << VMStatus::starting << false << false;
        QTest::newRow("running") << VMStatus::running << true << false;
        QTest::newRow("paused") << VMStatus::paused << true << false;
        QTest::newRow("error") << VMStatus::error << false << true;
    }

    void keys()
    {
        QFETCH(VMStatus, status);
        QFETCH(bool, returnOpens);
        QFETCH(bool, deleteOpens);
        test::SidebarStateFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.show();
        vm->setStatus(status);
        // Nothing selected: neither key does anything.
        QVERIFY(!f.state->returnPressed());
        f.state->deleteCommand();
        QVERIFY(!f.state->activeSheet());

        f.state->setSelectedVM(vm);
        QCOMPARE(f.state->returnPressed(), returnOpens);
        QCOMPARE(f.openedDisplays, returnOpens ? QList<QUuid>{vm->id()} : QList<QUuid>{});
        // Double-click acts like Return, so an allowed open brings the count to 2.
        f.state->doubleClicked(vm);
        QCOMPARE(f.openedDisplays.size(), returnOpens ? 2 : 0);

        // The toggle is set true before the command to show that opening the delete sheet resets
        // it to false.
        f.state->setDeletesPermanently(true);
        f.state->deleteCommand();
        QCOMPARE(f.state->activeSheet().has_value(), deleteOpens);
        if (deleteOpens) {
            QCOMPARE(f.state->activeSheet()->kind, SidebarSheet::Kind::delete_);
            QVERIFY(!f.state->deletesPermanently());
        }
    }

    void refreshToken()
    {
        test::SidebarStateFixture f;
        f.show();
        QSignalSpy loading(f.model.get(), &VMSidebarViewModel::isLoadingChanged);
        const QUuid first = QUuid::createUuid();
        // Neither setting of the first token changes the loading state; only a token different
        // from the stored one starts a refresh, seen as at least one isLoadingChanged.
        f.state->setRefreshTrigger(first);
        f.state->setRefreshTrigger(first);
        QCOMPARE(loading.count(), 0);
        f.state->setRefreshTrigger(QUuid::createUuid());
        QVERIFY(loading.count() >= 1);
        // Lets the triggered refresh finish before the fixture is torn down.
        f.settle();
    }

    // --- Sheets ------------------------------------------------------------------------------

    void sheetIdentity()
    {
        // A bare record with a fixed id, so the expected sheet id can be written out.
        VMRecord::Fields fields;
        fields.id = QUuid(QStringLiteral("{0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a}"));
        fields.name = QStringLiteral("Ubuntu");
        auto record = std::make_shared<VMRecord>(fields);
        // The sheet id is the kind's raw name, a hyphen and the VM id in uppercase without braces.
        const SidebarSheet rename(SidebarSheet::Kind::rename, record);
        QCOMPARE(rename.id, QStringLiteral("rename-0F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A"));
        QCOMPARE(SidebarSheet(SidebarSheet::Kind::delete_, record).id.left(7), QStringLiteral("delete-"));
        // The sheet copies the name when made; renaming the record later leaves vmName unchanged.
        record->setName(QStringLiteral("Renamed"));
        QCOMPARE(rename.vmName, QStringLiteral("Ubuntu"));
        // kindFromRawValue matches raw names exactly, so a different case gives nullopt.
        QCOMPARE(SidebarSheet::kindFromRawValue(QStringLiteral("clone")), std::optional(SidebarSheet::Kind::clone));
        QCOMPARE(SidebarSheet::kindFromRawValue(QStringLiteral("Clone")), std::nullopt);
    }

    void canSubmit_data()
    {
        // Names are trimmed of spaces, tabs and newlines before the emptiness check, and busy
        // blocks submission even for a valid name.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("expected");
        QTest::newRow("name") << "Ubuntu" << false << true;
        QTest::newRow("surrounded by blanks") << "  Ubuntu \n" << false << true;
        QTest::newRow("empty") << "" << false << false;
        QTest::newRow("spaces and newlines") << " \n\t " << false << false;
        QTest::newRow("busy") << "Ubuntu" << true << false;
    }

    void canSubmit()
    {
        QFETCH(QString, name);
        QFETCH(bool, busy);
        QFETCH(bool, expected);
        QCOMPARE(VMSidebarViewState::canSubmitName(name, busy), expected);
    }

    void cloneTrimsAndSelectsTheClone()
    {
        test::SidebarStateFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.show();
        // A leftover sheet error is set first to show that opening the clone sheet clears it.
        f.model->setSheetErrorMessage(QStringLiteral("left over"));
        viewStateMenuItem(f.state->contextMenu(vm), QStringLiteral("Clone\u2026"))->action();
        // The suggested name is the source name followed by " Copy".
        QCOMPARE(f.state->cloneName(), QStringLiteral("Debian Copy"));
        QCOMPARE(f.model->sheetErrorMessage(), std::nullopt);
        QCOMPARE(f.state->activeSheet()->kind, SidebarSheet::Kind::clone);

        // A name that is taken keeps the sheet open with the error.
        f.state->setCloneName(QStringLiteral(" debian "));
        f.drive(f.state->confirmClone());
        QVERIFY(f.state->activeSheet().has_value());
        QVERIFY(f.model->sheetErrorMessage().has_value());
        QCOMPARE(f.state->selectedVM(), nullptr);

        // Surrounding blanks are trimmed to Debian Two; on success the sheet closes, the error
        // clears and the new VM, with its own id, is selected.
        f.state->setCloneName(QStringLiteral("  Debian Two \n"));
        f.drive(f.state->confirmClone());
        QVERIFY(!f.state->activeSheet().has_value());
        QVERIFY(f.state->selectedVM());
        QCOMPARE(f.state->selectedVM()->name(), QStringLiteral("Debian Two"));
        QVERIFY(f.state->selectedVM()->id() != vm->id());
        QCOMPARE(f.model->sheetErrorMessage(), std::nullopt);
    }

    void renameClosesOnlyOnSuccess()
    {
        test::SidebarStateFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.service.addVM(QStringLiteral("Fedora"));
        f.show();
        viewStateMenuItem(f.state->contextMenu(vm), QStringLiteral("Rename\u2026"))->action();
        QCOMPARE(f.state->renameText(), QStringLiteral("Debian"));

        // FEDORA collides with Fedora ignoring case; the sheet stays open, the VM keeps its name
        // and the typed text stays for editing.
        f.state->setRenameText(QStringLiteral("FEDORA"));
        f.drive(f.state->confirmRename());
        QVERIFY(f.state->activeSheet().has_value());
        QVERIFY(f.model->sheetErrorMessage().has_value());
        QCOMPARE(vm->name(), QStringLiteral("Debian"));
        QCOMPARE(f.state->renameText(), QStringLiteral("FEDORA")); // kept for correcting

        // Trimmed to Debian Work, the rename succeeds and closes the sheet.
        f.state->setRenameText(QStringLiteral("  Debian Work  "));
        f.drive(f.state->confirmRename());
        QVERIFY(!f.state->activeSheet().has_value());
        QCOMPARE(vm->name(), QStringLiteral("Debian Work"));
        QCOMPARE(f.model->sheetErrorMessage(), std::nullopt);
    }

    void deletingTheSelectedVMClearsTheSelectionFirst()
    {
        test::SidebarStateFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        auto other = f.service.addVM(QStringLiteral("Other"));
        f.show();

        // Deleting another VM leaves the selection alone.
        f.state->setSelectedVM(vm);
        f.state->openDeleteSheet(other);
        f.drive(f.state->confirmDelete());
        QCOMPARE(f.state->selectedVM(), vm);
        // The other VM's record has left the store once its deletion task has run.
        QVERIFY(other->isDetachedFromStore());

        f.state->openDeleteSheet(vm);
        f.state->setDeletesPermanently(true);
        QList<bool> selectedWhenDeletionStarted;
        // Records at each vmsChanged whether a VM was still selected; the first entry shows the
        // state at the first list change during deletion.
        QObject::connect(f.model.get(), &VMSidebarViewModel::vmsChanged, f.model.get(), [&] {
            selectedWhenDeletionStarted.append(f.state->selectedVM() != nullptr);
        });
        // confirmDelete closes the sheet and clears the selection before handing back the task, so
        // the list change that follows never sees the deleted VM selected.
        Task<void> deleting = f.state->confirmDelete();
        QVERIFY(!f.state->activeSheet().has_value());
        QCOMPARE(f.state->selectedVM(), nullptr);
        // The default of true makes this check fail if vmsChanged never fired, so at least one
        // list change is required.
        QCOMPARE(selectedWhenDeletionStarted.value(0, true), false);
        f.drive(std::move(deleting));
        QVERIFY(vm->isDetachedFromStore());
        // The disposer's last call carries the permanently flag chosen on the sheet.
        QVERIFY(f.service.disposer->calls.last().permanently);
    }

    void dismissalClearsTheSheetError()
    {
        test::SidebarStateFixture f;
        auto vm = f.service.addVM(QStringLiteral("Debian"));
        f.show();
        f.state->openRenameSheet(vm);
        f.model->setSheetErrorMessage(QStringLiteral("That name is taken."));
        // Dismissing clears both the sheet and its error message.
        f.state->dismissSheet();
        QVERIFY(!f.state->activeSheet().has_value());
        QCOMPARE(f.model->sheetErrorMessage(), std::nullopt);

        // The delete sheet does not reset the error itself, but always starts with the toggle off.
        f.state->setDeletesPermanently(true);
        f.state->openDeleteSheet(vm);
        QVERIFY(!f.state->deletesPermanently());
        QCOMPARE(f.state->activeSheet()->vmName, QStringLiteral("Debian"));
    }

    // --- Row texts ---------------------------------------------------------------------------

    void rowTexts_data()
    {
        QTest::addColumn<VMStatus>("status");
        QTest::addColumn<bool>("installer");
        QTest::addColumn<QString>("hint");
        // The hint follows the primary action: Start VM or Start Installer when stopped, a
        // starting notice, and Stop VM for running, paused and error, where a pending installer
        // makes no difference.
        QTest::newRow("stopped") << VMStatus::stopped << false << "Start VM";
        QTest::newRow("stopped with installer") << VMStatus::stopped << true << "Start Installer";
        QTest::newRow("starting") << VMStatus::starting << false << "VM is starting";
        QTest::newRow("running") << VMStatus::running << false << "Stop VM";
        QTest::newRow("paused") << VMStatus::paused << true << "Stop VM";
        QTest::newRow("error") << VMStatus::error << false << "Stop VM";
    }

    void rowTexts()
    {
        QFETCH(VMStatus, status);
        QFETCH(bool, installer);
        QFETCH(QString, hint);
        // A plain record with no store; the row texts come from its fields alone.
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.osType = VMOSType::linux;
        fields.osVersionLabel = QStringLiteral("Ubuntu 24.04");
        fields.cpuCount = 4;
        fields.memoryMB = 4096;
        fields.status = status;
        if (installer)
            fields.pendingInstallerImagePath = QStringLiteral("/isos/ubuntu.iso");
        VMRecord vm(fields);
        QCOMPARE(SidebarRowText::primaryActionHint(vm), hint);
        // Parts are joined by middle dots, with memory in whole GB: 4096 MB reads 4 GB and 8192 MB
        // reads 8 GB. The Linux record shows Ubuntu from the label Ubuntu 24.04, but after the
        // type switch it shows Windows though the label is unchanged.
        QCOMPARE(SidebarRowText::specSummary(vm), QStringLiteral("Ubuntu \u00B7 4 cores \u00B7 4 GB"));
        vm.setMemoryMB(8192);
        vm.setOsType(VMOSType::windows);
        QCOMPARE(SidebarRowText::specSummary(vm), QStringLiteral("Windows \u00B7 4 cores \u00B7 8 GB"));
    }
};

HALVANE_TEST_MAIN(TestVMSidebarViewState)
#include "tst_vmsidebarviewstate.moc"
