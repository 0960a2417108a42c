/*
 * Builds the menu bar's VM menu as a list of plain items whose buttons carry closures, and runs
 * the start, resume, pause, address-copy and shut-down actions those closures begin. The model
 * listens to the VM service's list, the activity registry, the operation gate and the app state,
 * and re-emits changed for each of them. For every record it also follows name and status changes,
 * rebuilding those connections whenever the service's list changes. Closures and coroutines hold a
 * QPointer to the model, so a choice made after it is gone does nothing. Failures reach the user
 * as modal alerts through the injected dialogs.
 */
#include "viewmodels/MenuBarVMMenuModel.h"

#include "core/errors/Error.h"
#include "core/settings/UserDefaults.h"
#include "models/RecordValueTypes.h"
#include "models/VMDisplayInfo.h"
#include "models/VMRecord.h"
#include "services/app/AppDialogs.h"
#include "services/app/AppState.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMServiceProtocol.h"
#include "viewmodels/VMActivityRegistry.h"
#include "viewmodels/VMCommandActions.h"
#include "viewmodels/VMPowerActionCoordinator.h"
#include "viewmodels/VMStateWording.h"

namespace halvane {

namespace {

bool menuBarCountsAsRunning(VMStatus status)
{
    // A paused VM still counts, both for the running count and for the status symbol.
    return status == VMStatus::running || status == VMStatus::paused;
}

MenuBarMenuItem menuBarText(const QString &title)
{
    MenuBarMenuItem item;
    item.kind = MenuBarMenuItem::Kind::text;
    item.title = title;
    // Text rows are labels only: disabled, with no action.
    item.enabled = false;
    return item;
}

MenuBarMenuItem menuBarDivider()
{
    MenuBarMenuItem item;
    item.kind = MenuBarMenuItem::Kind::divider;
    return item;
}

MenuBarMenuItem menuBarButton(const QString &title, std::function<void()> action, bool enabled = true)
{
    MenuBarMenuItem item;
    item.kind = MenuBarMenuItem::Kind::button;
    item.title = title;
    item.enabled = enabled;
    item.action = std::move(action);
    return item;
}

QList<std::shared_ptr<VMRecord>> menuBarAttached(const QList<std::shared_ptr<VMRecord>> &vms)
{
    QList<std::shared_ptr<VMRecord>> listed;
    for (const std::shared_ptr<VMRecord> &vm : vms) {
        // A record deleted from the store goes at once, before the service's list catches up.
        if (vm && !vm->isDetachedFromStore())
            listed.append(vm);
    }
    return listed;
}

} // namespace

QString MenuBarStatusLabel::symbolName(const QList<std::shared_ptr<VMRecord>> &vms)
{
    // Any attached VM running or paused gives the running symbol; an empty list, or one of stopped
    // VMs only, gives the idle one.
    for (const std::shared_ptr<VMRecord> &vm : menuBarAttached(vms)) {
        if (menuBarCountsAsRunning(vm->status()))
            return runningSymbol;
    }
    return idleSymbol;
}

MenuBarVMMenuModel::MenuBarVMMenuModel(Dependencies dependencies, QObject *parent)
    : QObject(parent),
      m_dependencies(std::move(dependencies)),
      m_activity(m_dependencies.activity ? m_dependencies.activity : &VMActivityRegistry::shared()),
      m_gate(m_dependencies.operationGate ? m_dependencies.operationGate : &VMOperationGate::shared())
{
    // The VM service, dialogs and defaults are required; activity and gate fall back to the shared
    // instances above.
    Q_ASSERT(m_dependencies.vmService && m_dependencies.dialogs && m_dependencies.defaults);
    // Connections are rebuilt before changed is emitted, so records that just joined the list are
    // followed from then on.
    m_dependencies.vmService->observeVms(this, [this](const VMServiceProtocol::VMList &) {
        followRecords();
        Q_EMIT changed();
    });
    connect(m_activity, &VMActivityRegistry::changed, this, &MenuBarVMMenuModel::changed);
    connect(m_gate, &VMOperationGate::busyVMIDsChanged, this, &MenuBarVMMenuModel::changed);
    if (m_dependencies.appState) {
        connect(m_dependencies.appState, &AppState::vmListRevisionChanged, this, &MenuBarVMMenuModel::changed);
        connect(m_dependencies.appState, &AppState::hasCompletedOnboardingChanged, this, &MenuBarVMMenuModel::changed);
    }
    // Follows the records already listed at construction; later lists come through the observer
    // above.
    followRecords();
}

MenuBarVMMenuModel::~MenuBarVMMenuModel()
{
    // Ends the per-record connections kept apart in m_recordConnections.
    for (const QMetaObject::Connection &connection : std::as_const(m_recordConnections))
        disconnect(connection);
}

void MenuBarVMMenuModel::followRecords()
{
    // Old connections go first, so each record has exactly one and no change is reported twice.
    for (const QMetaObject::Connection &connection : std::as_const(m_recordConnections))
        disconnect(connection);
    m_recordConnections.clear();
    // The menu reads the name and the status of every record; other fields change nothing.
    for (const std::shared_ptr<VMRecord> &vm : m_dependencies.vmService->vms()) {
        if (!vm)
            continue;
        m_recordConnections.append(connect(vm.get(), &VMRecord::changed, this, [this](VMRecord::Field field) {
            if (field == VMRecord::Field::name || field == VMRecord::Field::status)
                Q_EMIT changed();
        }));
    }
}

QList<std::shared_ptr<VMRecord>> MenuBarVMMenuModel::listedVMs() const
{
    return menuBarAttached(m_dependencies.vmService->vms());
}

int MenuBarVMMenuModel::runningCount() const
{
    int count = 0;
    for (const std::shared_ptr<VMRecord> &vm : listedVMs()) {
        if (menuBarCountsAsRunning(vm->status()))
            ++count;
    }
    return count;
}

QString MenuBarVMMenuModel::statusSymbolName() const
{
    // Passes the service's raw list; symbolName drops detached records itself.
    return MenuBarStatusLabel::symbolName(m_dependencies.vmService->vms());
}

QList<MenuBarMenuItem> MenuBarVMMenuModel::items() const
{
    QList<MenuBarMenuItem> items;
    const QList<std::shared_ptr<VMRecord>> vms = listedVMs();
    // No VMs shows a placeholder; VMs with none running show no header or divider. For example
    // three VMs with one paused give "1 running" and a divider.
    if (vms.isEmpty()) {
        items.append(menuBarText(tr("No virtual machines yet")));
    } else if (const int running = runningCount(); running > 0) {
        items.append(menuBarText(tr("%1 running").arg(running)));
        items.append(menuBarDivider());
    }
    for (const std::shared_ptr<VMRecord> &vm : vms) {
        MenuBarMenuItem submenu;
        submenu.kind = MenuBarMenuItem::Kind::submenu;
        submenu.vmID = vm->id();
        // While its state is being saved, or its guest shuts down, the VM still runs (or is
        // held paused), but it is on its way out.
        submenu.title = vm->name() + QStringLiteral(" \u2014 ")
                        + VMStateWording::text(*vm, m_activity->isSuspending(vm->id()),
                                               m_activity->isShuttingDown(vm->id()),
                                               m_activity->isWaitingInQuit(vm->id()));
        submenu.children = vmActions(vm);
        items.append(submenu);
    }
    items.append(menuBarDivider());

    // The closures act on the model, so the const this is cast away and guarded by a QPointer.
    auto *self = const_cast<MenuBarVMMenuModel *>(this);
    const QPointer<MenuBarVMMenuModel> guarded(self);
    items.append(menuBarButton(tr("Open Halvane"), [guarded] {
        if (guarded && guarded->m_dependencies.openMainWindow)
            guarded->m_dependencies.openMainWindow();
    }));
    MenuBarMenuItem quit = menuBarButton(tr("Quit Halvane"), [guarded] {
        if (guarded && guarded->m_dependencies.quit)
            guarded->m_dependencies.quit();
    });
    quit.shortcut = MenuBarMenuItem::Shortcut::quit;
    items.append(quit);
    return items;
}

QList<MenuBarMenuItem> MenuBarVMMenuModel::vmActions(const std::shared_ptr<VMRecord> &vm) const
{
    QList<MenuBarMenuItem> items;
    const QPointer<MenuBarVMMenuModel> self(const_cast<MenuBarVMMenuModel *>(this));
    // A suspend under way is a power action too: its VM reads as paused meanwhile. What the
    // items offer is what every other menu offers.
    const VMPowerCommands power = VMPowerCommands::of(vm->status(), m_activity->isBusy(vm->id(), m_gate),
                                                      m_activity->isShuttingDownByItself(vm->id()));
    switch (vm->status()) {
    case VMStatus::starting:
        items.append(menuBarText(QStringLiteral("Starting\u2026")));
        break;
    case VMStatus::stopped:
    case VMStatus::error:
        // Stopped and errored VMs share one button; both labels run startFlow, while resumeFlow is
        // used only for a paused VM.
        items.append(menuBarButton(vm->hasSuspendedState() ? tr("Resume") : tr("Start"),
                                   [self, vm] {
                                       if (self)
                                           self->startFlow(vm);
                                   },
                                   power.start));
        break;
    case VMStatus::running:
    case VMStatus::paused: {
        const bool paused = vm->status() == VMStatus::paused;
        if (paused) {
            items.append(menuBarButton(tr("Resume"),
                                       [self, vm] {
                                           if (self)
                                               self->resumeFlow(vm);
                                       },
                                       power.resume));
        }
        // Showing the display and copying the address are always enabled while the VM runs or is
        // paused.
        items.append(menuBarButton(tr("Show Display"), [self, vm] {
            if (self && self->m_dependencies.openDisplay)
                self->m_dependencies.openDisplay(vm->id());
        }));
        items.append(menuBarButton(tr("Copy IP Address"), [self, vm] {
            if (self)
                self->copyAddressFlow(vm);
        }));
        // Not while another power action runs: a pause would hold back the guest that is
        // shutting down, or fight a suspend or the quit.
        if (!paused) {
            items.append(menuBarButton(tr("Pause"),
                                       [self, vm] {
                                           if (self)
                                               self->pauseFlow(vm);
                                       },
                                       power.pause));
        }
        items.append(menuBarButton(tr("Shut Down\u2026"),
                                   [self, vm] {
                                       if (self)
                                           self->shutDownFlow(vm);
                                   },
                                   power.shutDown));
        break;
    }
    }
    return items;
}

Task<void> MenuBarVMMenuModel::startFlow(std::shared_ptr<VMRecord> vm)
{
    return runExclusive(QPointer<MenuBarVMMenuModel>(this), std::move(vm), false);
}

Task<void> MenuBarVMMenuModel::resumeFlow(std::shared_ptr<VMRecord> vm)
{
    return runExclusive(QPointer<MenuBarVMMenuModel>(this), std::move(vm), true);
}

Task<void> MenuBarVMMenuModel::pauseFlow(std::shared_ptr<VMRecord> vm)
{
    return runPause(QPointer<MenuBarVMMenuModel>(this), std::move(vm));
}

Task<void> MenuBarVMMenuModel::copyAddressFlow(std::shared_ptr<VMRecord> vm)
{
    return runCopy(QPointer<MenuBarVMMenuModel>(this), std::move(vm));
}

Task<void> MenuBarVMMenuModel::shutDownFlow(std::shared_ptr<VMRecord> vm)
{
    return runShutDown(QPointer<MenuBarVMMenuModel>(this), std::move(vm));
}

// Start and resume share this body; resume only changes the call made and skips the display and
// fresh-start steps on success.
Task<void> MenuBarVMMenuModel::runExclusive(QPointer<MenuBarVMMenuModel> self, std::shared_ptr<VMRecord> vm, bool resume)
{
    if (!self || !vm)
        co_return;
    // The registry is process-wide: it outlives the menu, so the registration is always ended.
    QPointer<VMActivityRegistry> activity(self->m_activity);
    const QUuid id = vm->id();
    // Returns false when another power action on this VM already holds it, so the second choice
    // just ends.
    if (!activity->beginPowerAction(id, true))
        co_return; // a second choice that raced the first
    VMServiceProtocol *service = self->m_dependencies.vmService;
    std::exception_ptr failure;
    bool cancelled = false;
    try {
        if (resume)
            co_await service->resumeVM(vm);
        else
            co_await service->startVM(vm);
    } catch (const CancelledError &) {
        // A cancelled start or resume shows no alert.
        cancelled = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && !cancelled) {
        if (failure) {
            self->report(failure, *vm); // modal: the VM stays busy until it is dismissed
        } else if (!resume) {
            // Only a start, not a resume, opens the display, and only when the setting allows it.
            if (self->opensDisplayOnStart() && self->m_dependencies.openDisplay)
                self->m_dependencies.openDisplay(id);
            // A suspended VM whose state could not be used lost what ran in it.
            if (const std::optional<QString> notice = service->freshStartNotice(*vm); notice && self)
                self->alert(tr("The VM Started Afresh"), *notice);
        }
    }
    // Ended whether or not the model still lives, so the VM is never left marked busy.
    if (activity)
        activity->endPowerAction(id);
}

Task<void> MenuBarVMMenuModel::runPause(QPointer<MenuBarVMMenuModel> self, std::shared_ptr<VMRecord> vm)
{
    if (!self || !vm)
        co_return;
    try {
        // Pause does not register a power action; a failure only shows an alert, and a cancel
        // nothing.
        co_await self->m_dependencies.vmService->pauseVM(vm);
    } catch (const CancelledError &) {
    } catch (...) {
        const QString message = ErrorInfo::from(std::current_exception()).description;
        if (self)
            self->alert(vm->name(), message);
    }
}

Task<void> MenuBarVMMenuModel::runCopy(QPointer<MenuBarVMMenuModel> self, std::shared_ptr<VMRecord> vm)
{
    if (!self || !vm)
        co_return;
    const QUuid id = vm->id();
    // Its window is already up: a second choice while the guest is asked adds nothing.
    if (self->m_addressLookups.contains(id))
        co_return;
    Task<std::optional<VMDisplayInfo>> asking = self->m_dependencies.vmService->getVMDisplayInfo(vm);
    // What is known answers at once. Asking the guest takes a while, and the menu is gone by
    // then: show that Halvane is looking, so nobody takes the menu for dead and picks it again.
    std::function<void()> endLookup;
    // Shared between the progress window's Cancel closure and this coroutine, so both see the same
    // cancel.
    auto cancelled = std::make_shared<bool>(false);
    const quint64 lookup = ++self->m_lastAddressLookup;
    // Only this lookup's own entry goes: after a Cancel, a new one may have started.
    const auto forget = [self, id, lookup] {
        if (self && self->m_addressLookups.value(id) == lookup)
            self->m_addressLookups.remove(id);
    };
    // An answer already known takes no window and no entry; only a pending one shows progress and
    // registers its number.
    if (!asking.isDone()) {
        self->m_addressLookups.insert(id, lookup);
        if (self->m_dependencies.bringAlertWindowForward)
            self->m_dependencies.bringAlertWindowForward();
        endLookup = self->m_dependencies.dialogs->showProgress(
            tr("Looking up the IP address of \u201c%1\u201d\u2026").arg(vm->name()), [cancelled, forget] {
                *cancelled = true;
                forget();
            });
    }
    std::optional<VMDisplayInfo> info;
    std::optional<QString> failure;
    try {
        info = co_await asking;
    } catch (const CancelledError &) {
        *cancelled = true;
    } catch (...) {
        failure = ErrorInfo::from(std::current_exception()).description;
    }
    // The window is closed and the entry dropped once the answer arrives, unless Cancel already
    // dropped it.
    if (endLookup) {
        endLookup();
        forget();
    }
    // After a cancel the answer is ignored: no copy and no alert.
    if (!self || *cancelled)
        co_return;
    if (failure) {
        self->alert(vm->name(), *failure);
        co_return;
    }
    // An empty address counts as none, and the alert then explains why for the VM's OS type.
    if (info && info->ipAddress && !info->ipAddress->isEmpty()) {
        if (self->m_dependencies.copyText)
            self->m_dependencies.copyText(*info->ipAddress);
        co_return;
    }
    self->alert(vm->name(), VMDisplayInfo::noAddressToCopyText(info, vm->osType()));
}

Task<void> MenuBarVMMenuModel::runShutDown(QPointer<MenuBarVMMenuModel> self, std::shared_ptr<VMRecord> vm)
{
    if (!self || !vm)
        co_return;
    const VMPowerActionRequest request(vm, VMPowerAction::stop);
    // An injected confirm wins; otherwise the coordinator asks modally through the dialogs.
    const bool confirmed = self->m_dependencies.confirm
                               ? self->m_dependencies.confirm(request)
                               : VMPowerActionCoordinator::confirmModally(request, *self->m_dependencies.dialogs);
    if (!confirmed || !self)
        co_return;
    // The coordinator performs the stop; only a forced power-off and a failure raise an alert,
    // other outcomes stay silent.
    const VMPowerActionCoordinator coordinator(self->m_activity);
    const std::function<void(const QUuid &)> openDisplay = [self](const QUuid &id) {
        if (self && self->m_dependencies.openDisplay)
            self->m_dependencies.openDisplay(id);
    };
    const VMPowerActionOutcome outcome = co_await coordinator.perform(request, self->m_dependencies.vmService,
                                                                      openDisplay);
    if (!self)
        co_return;
    if (const auto *forced = std::get_if<VMPowerActionOutcome::ForcedStop>(&outcome.value))
        self->alert(tr("The VM Was Powered Off"), forced->notice);
    else if (const auto *failed = std::get_if<VMPowerActionOutcome::Failed>(&outcome.value))
        self->alert(tr("\u201c%1\u201d could not be changed.").arg(request.vmName), failed->message);
}

void MenuBarVMMenuModel::report(std::exception_ptr error, const VMRecord &vm)
{
    // Uses the same title wording as a failed shut down, with the error's description as detail.
    alert(tr("\u201c%1\u201d could not be changed.").arg(vm.name()), ErrorInfo::from(error).description);
}

void MenuBarVMMenuModel::alert(const QString &messageText, const QString &informativeText)
{
    // A window of the application comes first so the alert has one behind it: the one the
    // user is in, not the main window raised over it.
    if (m_dependencies.bringAlertWindowForward)
        m_dependencies.bringAlertWindowForward();
    // Every alert from this menu is a warning style modal run through the injected dialogs.
    AppDialogs::Alert alert;
    alert.style = AppDialogs::AlertStyle::warning;
    alert.messageText = messageText;
    alert.informativeText = informativeText;
    m_dependencies.dialogs->runModal(alert);
}

bool MenuBarVMMenuModel::opensDisplayOnStart() const
{
    // Only a stored false turns it off; a missing key or another type counts as on.
    return m_dependencies.defaults->boolean(AppState::OpensDisplayOnStartKey).value_or(true);
}

} // namespace halvane
