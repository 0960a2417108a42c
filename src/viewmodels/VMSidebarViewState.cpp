/*
 * Holds everything the VM library sidebar decides apart from drawing, on top of a
 * VMSidebarViewModel. That state is the selected record, the listing criteria, the open sheet and
 * its fields, the install-completion prompt and the address-lookup notice, each announced by its
 * own signal. Row buttons, double clicks, Return, Delete and context-menu items become closures or
 * direct calls that select the VM and pass the work to the view model or to the Environment's
 * services. Every closure and coroutine holds a QPointer to this object and checks it after each
 * wait, so work outliving the state stops there. The constructor ties vmsChanged to
 * keepSelectionValid so the selection follows the store's records.
 */
#include "viewmodels/VMSidebarViewState.h"

#include "core/async/Clock.h"
#include "core/errors/Error.h"
#include "core/settings/UserDefaults.h"
#include "models/VMRecord.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "services/storage/ModelContext.h"
#include "viewmodels/SidebarDesktopServices.h"
#include "viewmodels/VMCommandActions.h"
#include "viewmodels/VMSidebarViewModel.h"

namespace halvane {

namespace {

// Builds a plain command; kind keeps its default of action, so dividers and sub-menus are built
// separately.
SidebarMenuItem sidebarItem(const QString &title, bool enabled, std::function<void()> action)
{
    SidebarMenuItem item;
    item.title = title;
    item.enabled = enabled;
    item.action = std::move(action);
    return item;
}

// The two statuses in which a display can be opened and an IP address asked for; double click,
// Return and the context menu all use this test.
bool sidebarRunsOrPaused(const VMRecord &vm)
{
    return vm.status() == VMStatus::running || vm.status() == VMStatus::paused;
}

} // namespace

VMSidebarViewState::VMSidebarViewState(VMSidebarViewModel &viewModel, Environment environment, QObject *parent)
    : QObject(parent), m_viewModel(&viewModel), m_env(std::move(environment))
{
    // sortOrderRaw, setSortOrderRaw and opensDisplayOnStart dereference userDefaults without a
    // check, so construction requires it.
    Q_ASSERT(m_env.userDefaults);
    // Each change to the view model's list revalidates the selection, because the selected record
    // may have left the store or been replaced by a fresh object.
    connect(m_viewModel, &VMSidebarViewModel::vmsChanged, this, &VMSidebarViewState::keepSelectionValid);
}

VMSidebarViewState::~VMSidebarViewState() = default;

// --- Selection ------------------------------------------------------------------------------

void VMSidebarViewState::setSelectedVM(std::shared_ptr<VMRecord> vm)
{
    // Compares pointers, not ids, so a fresh object for the same VM still counts as a change and
    // is announced.
    if (vm == m_selectedVM)
        return;
    m_selectedVM = std::move(vm);
    Q_EMIT selectedVMChanged();
}

std::optional<QUuid> VMSidebarViewState::selectedVMID() const
{
    // A detached record still carries an id in memory, but it no longer names a listed row, so
    // there is no selection to report.
    if (!m_selectedVM || m_selectedVM->isDetachedFromStore())
        return std::nullopt;
    return m_selectedVM->id();
}

void VMSidebarViewState::selectVMID(const std::optional<QUuid> &id)
{
    // An empty id clears the selection; an id that no listed record has falls through the loop and
    // leaves the selection as it was.
    if (!id) {
        setSelectedVM(nullptr);
        return;
    }
    // Linear search over the view model's records; the first record with a matching id wins.
    for (const std::shared_ptr<VMRecord> &vm : m_viewModel->vms()) {
        if (vm->id() == *id) {
            setSelectedVM(vm);
            return;
        }
    }
}

// Three outcomes: a detached selection is cleared, a still-listed id switches to the listed
// object, and an id no longer listed is cleared at the end.
void VMSidebarViewState::keepSelectionValid()
{
    if (!m_selectedVM)
        return;
    if (m_selectedVM->isDetachedFromStore()) {
        setSelectedVM(nullptr);
        return;
    }
    const QUuid id = m_selectedVM->id();
    for (const std::shared_ptr<VMRecord> &vm : m_viewModel->vms()) {
        if (vm->id() == id) {
            // The store may hand out a fresh object for the same VM; the detail pane must
            // follow that one.
            setSelectedVM(vm);
            return;
        }
    }
    // No listed record has the id any more, for example after the VM was deleted elsewhere.
    setSelectedVM(nullptr);
}

// --- Refresh token --------------------------------------------------------------------------

void VMSidebarViewState::setRefreshTrigger(const QUuid &token)
{
    // The first token is only remembered; a repeat of the stored token is ignored, so only a
    // genuinely new token rescans.
    const bool first = !m_refreshTrigger.has_value();
    if (!first && *m_refreshTrigger == token)
        return;
    m_refreshTrigger = token;
    if (first)
        return; // showing the sidebar refreshes by itself
    // The rescan is started and not awaited, so this setter returns at once.
    Task<void> refreshing = m_viewModel->refreshVMs(false);
    Q_UNUSED(refreshing);
}

// --- Listing --------------------------------------------------------------------------------

void VMSidebarViewState::setSearchText(const QString &text)
{
    // Each listing setter emits listingChanged only on a real change, so the view re-reads
    // listing() only then.
    if (text == m_searchText)
        return;
    m_searchText = text;
    Q_EMIT listingChanged();
}

void VMSidebarViewState::setSelectedTag(const std::optional<QString> &tag)
{
    if (tag == m_selectedTag)
        return;
    m_selectedTag = tag;
    Q_EMIT listingChanged();
}

QString VMSidebarViewState::sortOrderRaw() const
{
    // "name" is returned when nothing is stored under the key.
    return m_env.userDefaults->text(SortOrderKey, QStringLiteral("name"));
}

void VMSidebarViewState::setSortOrderRaw(const QString &raw)
{
    // Compares with the stored value without a default: with nothing stored, even "name" is
    // written and announced once.
    if (m_env.userDefaults->text(SortOrderKey) == std::optional(raw))
        return;
    m_env.userDefaults->setValue(SortOrderKey, raw);
    Q_EMIT listingChanged();
}

bool VMSidebarViewState::opensDisplayOnStart() const
{
    // Defaults to true when the key was never written.
    return m_env.userDefaults->boolean(OpensDisplayOnStartKey, true);
}

SidebarListing VMSidebarViewState::listing() const
{
    // Gathers the records and the criteria into one value; no filtering or sorting is done here.
    SidebarListing listing;
    listing.vms = m_viewModel->vms();
    listing.sortKey = sortOrderRaw();
    listing.selectedTag = m_selectedTag;
    listing.searchText = m_searchText;
    return listing;
}

// --- Rows, double click and keys ------------------------------------------------------------

bool VMSidebarViewState::isBusy(const VMRecord &vm) const
{
    // Busy means the view model is running an action for this VM; several commands refuse or
    // disable on it.
    return m_viewModel->isPerformingAction(vm);
}

std::function<void()> VMSidebarViewState::primaryAction(const std::shared_ptr<VMRecord> &vm)
{
    // The status is read now to choose the closure, while the closures themselves run later, so
    // each guards against this object being gone.
    QPointer<VMSidebarViewState> self(this);
    switch (vm->status()) {
    case VMStatus::stopped:
        // For a stopped VM the button selects it and starts it, opening the display when the
        // setting allows.
        return [self, vm] {
            if (!self)
                return;
            self->setSelectedVM(vm);
            Task<void> starting = self->startAndShowDisplay(vm);
            Q_UNUSED(starting);
        };
    case VMStatus::running:
        return [self, vm] {
            if (!self)
                return;
            self->setSelectedVM(vm);
            // A guest finishing a shutdown by itself is not asked again.
            if (vm->isDetachedFromStore() || self->isBusy(*vm) || self->m_viewModel->isShuttingDownByItself(*vm))
                return;
            // The stop is not performed here; it is handed to the view model as a pending request.
            self->m_viewModel->setPendingPowerRequest(VMPowerActionRequest(vm, VMPowerAction::stop));
        };
    case VMStatus::starting:
    case VMStatus::paused:
    case VMStatus::error:
        break;
    }
    return {};
}

std::optional<QString> VMSidebarViewState::primaryActionIcon(const VMRecord &vm) const
{
    // Matches primaryAction: a symbol exactly where an action exists, nullopt for starting, paused
    // and error.
    switch (vm.status()) {
    case VMStatus::stopped:
        return QStringLiteral("play.fill");
    case VMStatus::running:
        return QStringLiteral("stop.fill");
    case VMStatus::starting:
    case VMStatus::paused:
    case VMStatus::error:
        break;
    }
    return std::nullopt;
}

void VMSidebarViewState::doubleClicked(const std::shared_ptr<VMRecord> &vm)
{
    // Null, detached, stopped, starting and failed VMs ignore the double click.
    if (vm && !vm->isDetachedFromStore() && sidebarRunsOrPaused(*vm))
        openDisplay(vm->id());
}

bool VMSidebarViewState::returnPressed()
{
    // Returning false when nothing was opened lets the key reach other handlers.
    if (!m_selectedVM || m_selectedVM->isDetachedFromStore() || !sidebarRunsOrPaused(*m_selectedVM))
        return false;
    openDisplay(m_selectedVM->id());
    return true;
}

void VMSidebarViewState::deleteCommand()
{
    // Delete is honoured only for a selection whose bundle files may be modified; otherwise the
    // key does nothing.
    if (!m_selectedVM || m_selectedVM->isDetachedFromStore() || !m_selectedVM->canModifyBundleFiles())
        return;
    openDeleteSheet(m_selectedVM);
}

// --- Context menu ---------------------------------------------------------------------------

QList<SidebarMenuItem> VMSidebarViewState::contextMenu(const std::shared_ptr<VMRecord> &vm)
{
    QList<SidebarMenuItem> menu;
    // A null or detached VM gets an empty menu.
    if (!vm || vm->isDetachedFromStore())
        return menu;
    QPointer<VMSidebarViewState> self(this);
    // Busy and modifiability are sampled once when the menu is built; the enabled flags reflect
    // that moment.
    const bool busy = isBusy(*vm);
    const bool canModify = vm->canModifyBundleFiles();

    // isFavorite is optional and only an explicit true counts, so both nullopt and false offer
    // "Add to Favorites".
    const bool favorite = vm->isFavorite() == std::optional(true);
    menu.append(sidebarItem(favorite ? tr("Remove from Favorites") : tr("Add to Favorites"), true, [self, vm] {
        if (self)
            self->toggleFavorite(*vm);
    }));
    // The address can only be asked of a guest that is running or paused.
    if (sidebarRunsOrPaused(*vm)) {
        menu.append(sidebarItem(tr("Copy IP Address"), true, [self, vm] {
            if (!self)
                return;
            Task<void> copying = self->copyAddress(vm);
            Q_UNUSED(copying);
        }));
    }
    // The bundle is revealed in whatever file manager the desktop has.
    menu.append(sidebarItem(tr("Show in File Manager"), true, [self, vm] {
        if (self)
            self->reveal(*vm);
    }));
    // Layout: favorite, copy and reveal; divider; the status-specific group; divider; rename,
    // clone and sandbox commands; divider; delete.
    menu.append(SidebarMenuItem::divider());
    menu.append(stateGroup(vm, busy));
    menu.append(SidebarMenuItem::divider());

    menu.append(sidebarItem(tr("Rename\u2026"), true, [self, vm] {
        if (self)
            self->openRenameSheet(vm);
    }));
    // Clone and Delete need modifiable bundle files; Rename is always enabled.
    menu.append(sidebarItem(tr("Clone\u2026"), canModify, [self, vm] {
        if (self)
            self->openCloneSheet(vm);
    }));
    // An ephemeral VM gets keep and extend commands; any other VM gets the sub-menu for making a
    // sandbox from it.
    if (vm->isEphemeral()) {
        menu.append(sidebarItem(tr("Keep as Regular VM"), true, [self, vm] {
            if (self)
                self->keepSandbox(*vm);
        }));
        menu.append(sidebarItem(tr("Extend Sandbox by 24 Hours"), true, [self, vm] {
            if (self)
                self->extendSandbox(*vm);
        }));
    } else {
        SidebarMenuItem sandbox;
        sandbox.kind = SidebarMenuItem::Kind::submenu;
        sandbox.title = tr("New Sandbox from This VM");
        // The sub-menu is disabled until a service exists and the bundle is modifiable; its items
        // stay enabled, and createSandbox returns early without a service.
        sandbox.enabled = canModify && sandboxService() != nullptr;
        // false comes first, so "Same Network as This VM" is listed above "Offline".
        for (const bool isolates : {false, true}) {
            sandbox.items.append(sidebarItem(isolates ? tr("Offline") : tr("Same Network as This VM"), true,
                                             [self, vm, isolates] {
                                                 if (!self)
                                                     return;
                                                 Task<void> creating = self->createSandbox(vm, isolates);
                                                 Q_UNUSED(creating);
                                             }));
        }
        menu.append(sandbox);
    }
    menu.append(SidebarMenuItem::divider());
    menu.append(sidebarItem(tr("Delete\u2026"), canModify, [self, vm] {
        if (self)
            self->openDeleteSheet(vm);
    }));
    return menu;
}

QList<SidebarMenuItem> VMSidebarViewState::stateGroup(const std::shared_ptr<VMRecord> &vm, bool busy)
{
    QPointer<VMSidebarViewState> self(this);
    // Shared by Start, Start Installer and Retry Start.
    const auto start = [self, vm] {
        if (!self)
            return;
        self->setSelectedVM(vm);
        Task<void> starting = self->startAndShowDisplay(vm);
        Q_UNUSED(starting);
    };
    // Stop and force stop go through requestPowerAction, which adds the busy check and the
    // force-stop exception.
    const auto powerRequest = [self, vm](VMPowerAction action) {
        return [self, vm, action] {
            if (self)
                self->requestPowerAction(action, vm);
        };
    };
    // Restart goes straight to the view model after selecting, without this object's busy check;
    // its enabled flag from power.restart is the only gate here.
    const auto restart = [self, vm] {
        if (!self)
            return;
        self->setSelectedVM(vm);
        self->m_viewModel->requestPowerAction(VMPowerAction::restart, vm);
    };
    // Builds either a pause or a resume closure; both select the VM first and leave the task
    // unawaited.
    const auto pauseOrResume = [self, vm](bool pause) {
        return [self, vm, pause] {
            if (!self)
                return;
            self->setSelectedVM(vm);
            Task<void> running = pause ? self->m_viewModel->pauseVM(vm) : self->m_viewModel->resumeVM(vm);
            Q_UNUSED(running);
        };
    };

    // The same rule as every other menu's: nothing here fights what already runs.
    const VMPowerCommands power = VMPowerCommands::of(vm->status(), busy, m_viewModel->isShuttingDownByItself(*vm));
    QList<SidebarMenuItem> group;
    switch (vm->status()) {
    case VMStatus::stopped:
        // A stopped VM with a pending installer image offers both installer commands, each gated
        // by power.start.
        if (vm->hasPendingInstallerImage()) {
            group.append(sidebarItem(tr("Start Installer"), power.start, start));
            group.append(sidebarItem(tr("Complete Install"), power.start, [self, vm] {
                if (self)
                    self->requestCompleteInstallConfirmation(vm);
            }));
        } else {
            group.append(sidebarItem(tr("Start"), power.start, start));
        }
        break;
    case VMStatus::starting:
        // A disabled label with no action, shown only to state the status.
        group.append(sidebarItem(tr("Starting\u2026"), false, {}));
        group.append(sidebarItem(tr("Force Stop"), power.forceStop, powerRequest(VMPowerAction::forceStop)));
        break;
    case VMStatus::running:
        // Show Display is always enabled for a running VM.
        group.append(sidebarItem(tr("Show Display"), true, [self, vm] {
            if (self)
                self->openDisplay(vm->id());
        }));
        group.append(sidebarItem(tr("Restart"), power.restart, restart));
        group.append(sidebarItem(tr("Pause"), power.pause, pauseOrResume(true)));
        group.append(sidebarItem(tr("Stop"), power.shutDown, powerRequest(VMPowerAction::stop)));
        group.append(sidebarItem(tr("Force Stop"), power.forceStop, powerRequest(VMPowerAction::forceStop)));
        break;
    case VMStatus::paused:
        group.append(sidebarItem(tr("Resume"), power.resume, pauseOrResume(false)));
        group.append(sidebarItem(tr("Restart"), power.restart, restart));
        group.append(sidebarItem(tr("Stop"), power.shutDown, powerRequest(VMPowerAction::stop)));
        group.append(sidebarItem(tr("Force Stop"), power.forceStop, powerRequest(VMPowerAction::forceStop)));
        break;
    case VMStatus::error:
        // A failed VM offers only a retry, which uses the same start closure.
        group.append(sidebarItem(tr("Retry Start"), power.start, start));
        break;
    }
    return group;
}

Task<void> VMSidebarViewState::startAndShowDisplay(std::shared_ptr<VMRecord> vm)
{
    QPointer<VMSidebarViewState> self(this);
    // The status is read after the start finishes: a VM that ends up stopped or failed gets no
    // display.
    Task<void> starting = m_viewModel->startVM(vm);
    co_await starting;
    // The QPointer check covers this object being destroyed during the wait.
    if (!self || !self->opensDisplayOnStart())
        co_return;
    // Starting counts too, so the display opens while the guest is still booting.
    if (vm->status() == VMStatus::running || vm->status() == VMStatus::starting)
        self->openDisplay(vm->id());
}

void VMSidebarViewState::requestCompleteInstallConfirmation(const std::shared_ptr<VMRecord> &vm)
{
    // A busy VM gets no prompt; otherwise the VM is remembered and the flag raised for the view to
    // show the confirmation.
    if (isBusy(*vm))
        return;
    setSelectedVM(vm);
    m_vmToCompleteInstall = vm;
    m_showingCompleteInstall = true;
    Q_EMIT completeInstallConfirmationChanged();
}

Task<void> VMSidebarViewState::createSandbox(std::shared_ptr<VMRecord> vm, bool isolatesNetwork)
{
    EphemeralSandboxServicing *service = sandboxService();
    // Without a service nothing happens and nothing is reported.
    if (!service)
        co_return;
    QPointer<VMSidebarViewState> self(this);
    std::shared_ptr<VMRecord> sandbox;
    // The error text is kept and reported after the try block, once the check on self has passed.
    std::optional<QString> failure;
    try {
        Task<std::shared_ptr<VMRecord>> creating =
            service->createSandbox(vm, sandboxLifetimeSeconds, isolatesNetwork, m_env.modelContext);
        sandbox = co_await creating;
    } catch (...) {
        failure = ErrorInfo::from(std::current_exception()).description;
    }
    if (!self)
        co_return;
    if (failure) {
        self->m_viewModel->setErrorMessage(failure);
        co_return;
    }
    // The list is rescanned and awaited before selecting, so the sandbox is listed by the time it
    // becomes the selection.
    Task<void> refreshing = self->m_viewModel->refreshVMs(false);
    co_await refreshing;
    if (self)
        self->setSelectedVM(sandbox);
}

Task<void> VMSidebarViewState::copyAddress(std::shared_ptr<VMRecord> vm)
{
    QPointer<VMSidebarViewState> self(this);
    Task<std::optional<VMDisplayInfo>> asking = m_viewModel->displayInfo(vm);
    // What is known answers at once; asking the guest takes a while, so say that Halvane is
    // looking rather than leave the menu's choice without an answer.
    const bool waits = !asking.isDone();
    // Only waiting lookups are numbered; an answer ready at once takes 0 and never touches the
    // notice. Example: lookups numbered 1 and 2 overlap; when 1 finishes the counter reads 2, so
    // its answer is dropped without copying or error.
    const quint64 lookup = waits ? ++m_addressLookupNumber : 0;
    if (waits) {
        m_addressLookup = tr("Looking up the IP address of \u201c%1\u201d\u2026").arg(vm->name());
        Q_EMIT addressLookupChanged();
    }
    const std::optional<VMDisplayInfo> info = co_await asking;
    if (!self)
        co_return;
    if (waits) {
        // Cancelled, or another lookup took its place: this answer is no longer wanted.
        if (self->m_addressLookupNumber != lookup || !self->m_addressLookup)
            co_return;
        // The notice is cleared before the result is reported, so an error or a copy never sits
        // beside it.
        self->m_addressLookup.reset();
        Q_EMIT self->addressLookupChanged();
    }
    // An empty address is treated like none; the error text depends on the answer and the guest's
    // OS type.
    if (!info || !info->ipAddress || info->ipAddress->isEmpty()) {
        self->m_viewModel->setErrorMessage(VMDisplayInfo::noAddressToCopyText(info, vm->osType()));
        co_return;
    }
    // Without a clipboard the address is silently not copied.
    if (self->m_env.clipboard)
        self->m_env.clipboard->replaceWithPlainText(*info->ipAddress);
}

void VMSidebarViewState::cancelAddressLookup()
{
    // Only the notice is cleared; the pending coroutine sees it gone at its check and drops the
    // answer, while the counter stays as it was.
    if (!m_addressLookup)
        return;
    m_addressLookup.reset();
    Q_EMIT addressLookupChanged();
}

void VMSidebarViewState::toggleFavorite(VMRecord &vm)
{
    // Unfavoriting stores nullopt rather than false, and either direction stamps the update time
    // from now().
    if (vm.isFavorite() == std::optional(true))
        vm.setIsFavorite(std::nullopt);
    else
        vm.setIsFavorite(true);
    vm.setUpdatedAt(now());
    // Without a model context the change stays in memory only.
    if (!m_env.modelContext)
        return;
    try {
        m_env.modelContext->save();
    } catch (...) {
        // The flag stays in memory; the next save of the store writes it.
    }
}

void VMSidebarViewState::reveal(const VMRecord &vm)
{
    if (m_env.revealer)
        m_env.revealer->reveal(vm.vmPath());
}

void VMSidebarViewState::keepSandbox(VMRecord &vm)
{
    // Errors from the service become the view model's error message instead of escaping into the
    // menu.
    EphemeralSandboxServicing *service = sandboxService();
    if (!service)
        return;
    try {
        service->keep(vm, m_env.modelContext);
    } catch (...) {
        m_viewModel->setErrorMessage(ErrorInfo::from(std::current_exception()).description);
    }
}

void VMSidebarViewState::extendSandbox(VMRecord &vm)
{
    EphemeralSandboxServicing *service = sandboxService();
    if (!service)
        return;
    try {
        // The lifetime constant and the current time from now(), which honours the Environment's
        // clock, go to the service.
        service->extend(vm, sandboxLifetimeSeconds, now(), m_env.modelContext);
    } catch (...) {
        m_viewModel->setErrorMessage(ErrorInfo::from(std::current_exception()).description);
    }
}

void VMSidebarViewState::requestPowerAction(VMPowerAction action, const std::shared_ptr<VMRecord> &vm)
{
    // A busy VM is not selected; only force stop is still forwarded.
    if (isBusy(*vm)) {
        // A force stop that is still offered while the VM is busy must not vanish without a
        // word; the view model says why nothing happens.
        if (action == VMPowerAction::forceStop)
            m_viewModel->requestPowerAction(action, vm);
        return;
    }
    // Selection happens only on the non-busy path, just before forwarding.
    setSelectedVM(vm);
    m_viewModel->requestPowerAction(action, vm);
}

Task<void> VMSidebarViewState::performConfirmed(VMPowerActionRequest request)
{
    QPointer<VMSidebarViewState> self(this);
    // The callback holds a QPointer, so a display requested after this object is gone is not
    // opened.
    return m_viewModel->perform(std::move(request), [self](const QUuid &id) {
        if (self)
            self->openDisplay(id);
    });
}

// --- Installation-completion confirmation ---------------------------------------------------

void VMSidebarViewState::cancelCompleteInstall()
{
    // Cancelling clears both the flag and the remembered VM.
    m_showingCompleteInstall = false;
    m_vmToCompleteInstall.reset();
    Q_EMIT completeInstallConfirmationChanged();
}

Task<void> VMSidebarViewState::confirmCompleteInstall()
{
    // The prompt is hidden at once, but the VM stays in m_vmToCompleteInstall until the work
    // finishes, so vmToCompleteInstall() still names it meanwhile.
    std::shared_ptr<VMRecord> vm = m_vmToCompleteInstall;
    m_showingCompleteInstall = false;
    Q_EMIT completeInstallConfirmationChanged();
    if (!vm)
        co_return;
    QPointer<VMSidebarViewState> self(this);
    Task<void> completing = m_viewModel->completeInstallation(vm);
    co_await completing;
    if (!self)
        co_return;
    // Cleared only when this object outlived the wait.
    self->m_vmToCompleteInstall.reset();
    Q_EMIT self->completeInstallConfirmationChanged();
}

// --- Sheets ---------------------------------------------------------------------------------

void VMSidebarViewState::setActiveSheet(std::optional<SidebarSheet> sheet)
{
    // Closing clears the sheet's error; opening keeps it, which is why the rename and clone
    // openers clear it themselves.
    const bool closing = !sheet.has_value();
    m_activeSheet = std::move(sheet);
    if (closing)
        m_viewModel->setSheetErrorMessage(std::nullopt);
    // Emitted even when the same sheet is set again.
    Q_EMIT activeSheetChanged();
}

void VMSidebarViewState::setDeletesPermanently(bool permanently)
{
    // The three sheet-field setters announce sheetFieldsChanged only on a real change.
    if (permanently == m_deletesPermanently)
        return;
    m_deletesPermanently = permanently;
    Q_EMIT sheetFieldsChanged();
}

void VMSidebarViewState::setCloneName(const QString &name)
{
    if (name == m_cloneName)
        return;
    m_cloneName = name;
    Q_EMIT sheetFieldsChanged();
}

void VMSidebarViewState::setRenameText(const QString &text)
{
    if (text == m_renameText)
        return;
    m_renameText = text;
    Q_EMIT sheetFieldsChanged();
}

void VMSidebarViewState::openRenameSheet(const std::shared_ptr<VMRecord> &vm)
{
    // The rename field starts with the current name.
    setRenameText(vm->name());
    m_viewModel->setSheetErrorMessage(std::nullopt);
    setActiveSheet(SidebarSheet(SidebarSheet::Kind::rename, vm));
}

void VMSidebarViewState::openCloneSheet(const std::shared_ptr<VMRecord> &vm)
{
    // The clone field starts with the view model's suggested name.
    setCloneName(m_viewModel->suggestedCloneName(*vm));
    m_viewModel->setSheetErrorMessage(std::nullopt);
    setActiveSheet(SidebarSheet(SidebarSheet::Kind::clone, vm));
}

void VMSidebarViewState::openDeleteSheet(const std::shared_ptr<VMRecord> &vm)
{
    // A delete sheet always opens with permanent deletion off.
    setDeletesPermanently(false);
    setActiveSheet(SidebarSheet(SidebarSheet::Kind::delete_, vm));
}

void VMSidebarViewState::dismissSheet()
{
    setActiveSheet(std::nullopt);
}

Task<void> VMSidebarViewState::confirmDelete()
{
    if (!m_activeSheet || m_activeSheet->kind != SidebarSheet::Kind::delete_)
        co_return;
    // Both values are copied before the sheet is closed, because setActiveSheet replaces
    // m_activeSheet.
    const bool permanently = m_deletesPermanently;
    const std::shared_ptr<VMRecord> vm = m_activeSheet->vm;
    setActiveSheet(std::nullopt);
    // Compared by id, so a fresh object for the same VM is also deselected.
    if (m_selectedVM && m_selectedVM->id() == vm->id())
        setSelectedVM(nullptr);
    Task<void> deleting = m_viewModel->deleteVM(vm, permanently);
    co_await deleting;
}

Task<void> VMSidebarViewState::confirmRename()
{
    if (!m_activeSheet || m_activeSheet->kind != SidebarSheet::Kind::rename)
        co_return;
    // The sheet id is kept so that, after the wait, only this same sheet is closed.
    const QString sheetID = m_activeSheet->id;
    QPointer<VMSidebarViewState> self(this);
    // The text is passed untrimmed; for example "  Dev " goes to the view model as typed.
    Task<bool> renaming = m_viewModel->renameVM(m_activeSheet->vm, m_renameText);
    const bool renamed = co_await renaming;
    // A sheet the user replaced meanwhile is not this rename's to close.
    if (self && renamed && self->m_activeSheet && self->m_activeSheet->id == sheetID)
        self->setActiveSheet(std::nullopt);
}

Task<void> VMSidebarViewState::confirmClone()
{
    if (!m_activeSheet || m_activeSheet->kind != SidebarSheet::Kind::clone)
        co_return;
    const QString sheetID = m_activeSheet->id;
    QPointer<VMSidebarViewState> self(this);
    // Unlike rename, the clone name is trimmed before it is sent.
    Task<std::shared_ptr<VMRecord>> cloning = m_viewModel->cloneVM(m_activeSheet->vm, m_cloneName.trimmed());
    const std::shared_ptr<VMRecord> clone = co_await cloning;
    // A null clone means cloning failed, so the sheet stays open and the selection unchanged.
    if (!self || !clone)
        co_return;
    self->setSelectedVM(clone);
    if (self->m_activeSheet && self->m_activeSheet->id == sheetID)
        self->setActiveSheet(std::nullopt);
}

bool VMSidebarViewState::canSubmitName(const QString &name, bool isBusy)
{
    // Whitespace counts as empty: "   " gives false even when not busy.
    return !name.trimmed().isEmpty() && !isBusy;
}

// --- Helpers --------------------------------------------------------------------------------

void VMSidebarViewState::openDisplay(const QUuid &id) const
{
    // Without an opener the request is silently dropped.
    if (m_env.openDisplay)
        m_env.openDisplay(id);
}

EphemeralSandboxServicing *VMSidebarViewState::sandboxService() const
{
    // The source is asked each time, so a service that appears after construction is picked up.
    return m_env.sandboxService ? m_env.sandboxService() : nullptr;
}

QDateTime VMSidebarViewState::now() const
{
    // Falls back to the system clock when the Environment has none.
    return (m_env.clock ? *m_env.clock : Clock::system()).now();
}

} // namespace halvane
