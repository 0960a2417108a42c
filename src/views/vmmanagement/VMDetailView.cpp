/*
 * Builds and keeps current the detail pane for one VM: a header, a divider, a tab bar and a stack
 * of tab pages made on first use, plus banners under the header and window-modal alerts. The pane
 * owns its VMDetailViewModel. Record changes, model announcements, operation-gate changes and
 * store changes all go through scheduleSync, which merges a burst of them into one sync pass.
 * Showing the pane binds the model to the service and the record. Coroutines that start the VM or
 * open the editor check a QPointer after awaiting before they touch the view.
 */
#include "views/vmmanagement/VMDetailView.h"

#include "core/async/Clock.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/lifecycle/EphemeralSandboxService.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMServiceProtocol.h"
#include "services/storage/ModelContext.h"
#include "services/storage/SettingsService.h"
#include "viewmodels/VMActivityRegistry.h"
#include "viewmodels/VMDetailViewModel.h"
#include "viewmodels/VMMenuCommands.h"
#include "views/components/AlertSizing.h"
#include "views/components/FirmwareBootNoticeView.h"
#include "views/components/ScheduleOnce.h"
#include "views/designsystem/HvTabBar.h"
#include "views/vmdisplay/VMDisplayWindow.h"
#include "views/vmmanagement/DesktopFileRevealer.h"
#include "views/vmmanagement/VMPowerConfirmationDialog.h"

#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace halvane {

namespace {

// Read in detailViewStart. When the setting is absent, the display opens on start (the default is
// true).
const QString detailViewDisplayOnStartKey = QStringLiteral("HalvaneOpensDisplayOnStart");

// An alert whose texts stay literal: VM names, error texts and reasons come from outside.
QMessageBox *detailViewMessageBox(QWidget *host, const QString &objectName, const QString &title,
                                  const QString &message)
{
    // Parented to `host`, so it goes with it. Window modality blocks only the host's window.
    auto *box = new QMessageBox(host);
    box->setObjectName(objectName);
    box->setWindowModality(Qt::WindowModal);
    box->setTextFormat(Qt::PlainText);
    box->setText(title);
    box->setInformativeText(message);
    // The informative text's label follows its own (automatic) format; make every label plain.
    fitAlertToText(box);
    return box;
}

// Starts the VM through the model. If the pane still exists and the setting allows it, the VM's
// display then opens, but only when the VM is running or starting once the start has finished.
Task<void> detailViewStart(QPointer<VMDetailView> self, VMDetailViewModel *model, std::shared_ptr<VMRecord> vm,
                           UserDefaults *defaults, std::function<void(const QUuid &)> openDisplay)
{
    Task<void> starting = model->startVM();
    co_await starting;
    if (!self || !defaults->boolean(detailViewDisplayOnStartKey, true))
        co_return;
    if ((vm->status() == VMStatus::running || vm->status() == VMStatus::starting) && openDisplay)
        openDisplay(vm->id());
}

// Reads a fresh copy of the configuration and hands it to `present` only if the pane survived the
// read. An absent config is passed on as it is.
Task<void> detailViewOpenEditor(QPointer<VMDetailView> self, VMDetailViewModel *model,
                                std::function<void(std::optional<HalvaneVMConfig>)> present)
{
    Task<std::optional<HalvaneVMConfig>> reading = model->reloadConfigSnapshot();
    const std::optional<HalvaneVMConfig> config = co_await reading;
    if (self)
        present(config);
}

} // namespace

// A null `vm` gives an empty ID and a pane with no content, because build() is skipped.
VMDetailView::VMDetailView(std::shared_ptr<VMRecord> vm, Dependencies dependencies, QWidget *parent)
    : QWidget(parent), m_vmID(vm ? vm->id() : QUuid()), m_deps(std::move(dependencies)), m_vm(std::move(vm))
{
    // The settings service and user defaults are required. The gate, the activity registry and the
    // clock fall back to shared instances below.
    Q_ASSERT(m_deps.settingsService && m_deps.userDefaults);
    setObjectName(QStringLiteral("vmDetailView"));
    if (!m_deps.operationGate)
        m_deps.operationGate = &VMOperationGate::shared();
    if (!m_deps.activityRegistry)
        m_deps.activityRegistry = &VMActivityRegistry::shared();
    if (!m_deps.clock)
        m_deps.clock = &Clock::system();
    m_viewModel = std::make_unique<VMDetailViewModel>(*m_deps.settingsService, 5, Milliseconds(1000),
                                                      m_deps.guestAgentService, m_deps.guestAgentInstaller,
                                                      m_deps.reviewPromptRecorder,
                                                      m_deps.activityRegistry, *m_deps.clock);
    m_viewModel->setOperationGate(m_deps.operationGate);
    // Runs after the gate is set, so a caller can adjust a fully configured model before any
    // widget is built.
    if (m_deps.prepareViewModel)
        m_deps.prepareViewModel(*m_viewModel);

    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    if (m_vm) {
        // Remembers whether the record started out in a store, so that a later detachment can be
        // read as deletion. A record that was never stored is never treated as deleted.
        m_vmWasStored = m_vm->modelContext() != nullptr;
        build();
    }
}

// Tears down in a fixed order: the power confirmation and any open alerts first, because closing
// them calls into the model, then the hero, then every remaining direct child. m_viewModel is
// destroyed only after this body has run.
VMDetailView::~VMDetailView()
{
    // The dialogs call into the model while they close.
    delete m_powerConfirmation;
    m_powerConfirmation = nullptr;
    for (QMessageBox *box : {m_alert.data(), m_completeInstall.data(), m_conflictDialog.data()}) {
        if (box) {
            // Disconnected first so its finished handler does not run against a pane that is being
            // destroyed.
            box->disconnect(this);
            delete box;
        }
    }
    delete m_hero;
    m_hero = nullptr;
    qDeleteAll(findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
}

// Lays out, top to bottom, the hero, the divider, the tab bar and the page stack. The banners are
// inserted later, just below the hero.
void VMDetailView::build()
{
    VMDetailHero::Environment heroEnvironment;
    heroEnvironment.controls.viewModel = m_viewModel.get();
    heroEnvironment.controls.userDefaults = m_deps.userDefaults;
    heroEnvironment.controls.operationGate = m_deps.operationGate;
    heroEnvironment.controls.openDisplay = m_deps.openDisplay;
    heroEnvironment.controls.backupSavePanel = m_deps.backupSavePanel;
    heroEnvironment.clock = m_deps.clock;
    heroEnvironment.diskUsage = m_deps.diskUsage;
    VMPowerControls::Callbacks callbacks;
    // Header actions route back into this pane. Stop and force stop only request the action, so
    // the confirmation dialog decides whether it happens.
    callbacks.onEditConfigurationRequested = [this] { presentConfigurationEditor(); };
    callbacks.onCompleteInstallRequested = [this] { showCompleteInstallConfirmation(); };
    callbacks.onStopRequested = [this] { m_viewModel->requestPowerAction(VMPowerAction::stop); };
    callbacks.onForceStopRequested = [this] { m_viewModel->requestPowerAction(VMPowerAction::forceStop); };
    m_hero = new VMDetailHero(m_vm, std::move(heroEnvironment), std::move(callbacks), this);
    m_layout->addWidget(m_hero);

    auto *divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("detailDivider"));
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setFixedHeight(1);
    m_layout->addWidget(divider);

    QList<HvTabBar::Item> items;
    // Tabs start with no badge. sync() fills in the snapshot count on tab 4.
    for (const VMDetailTabs::Tab &tab : VMDetailTabs::all())
        items.append({tab.id, tab.title, std::nullopt});
    m_tabBar = new HvTabBar(items, m_selectedTab, this);
    m_tabBar->setObjectName(QStringLiteral("detailTabBar"));
    m_layout->addWidget(m_tabBar);
    connect(m_tabBar, &HvTabBar::tabPressed, this, &VMDetailView::setSelectedTab);

    m_pages = new QStackedWidget(this);
    m_pages->setObjectName(QStringLiteral("detailTabContent"));
    m_emptyPage = new QWidget(m_pages);
    m_emptyPage->setObjectName(QStringLiteral("emptyTabPage"));
    // The empty page is shown for tab identifiers that VMDetailTabs does not list.
    m_pages->addWidget(m_emptyPage);
    m_layout->addWidget(m_pages, 1);

    // The dialog reads and writes the model's pending power request through the first two lambdas
    // and runs a confirmed request through the third. A display opened by that action goes through
    // the shared opener, if there is one.
    m_powerConfirmation = new VMPowerConfirmationDialog(
        this,
        {[this] { return m_viewModel->pendingPowerRequest(); },
         [this](const std::optional<VMPowerActionRequest> &value) { m_viewModel->setPendingPowerRequest(value); }},
        [this](const VMPowerActionRequest &request) {
            Task<void> performing = m_viewModel->perform(request, [this](const QUuid &id) {
                if (m_deps.openDisplay)
                    m_deps.openDisplay(id);
            });
        });

    VMDetailViewModel *model = m_viewModel.get();
    // Each source of change goes through scheduleSync, so a burst of signals ends in a single
    // sync.
    connect(model, &VMDetailViewModel::aboutToChange, this, &VMDetailView::scheduleSync);
    // The dialog follows its own request directly, without waiting for the deferred sync.
    connect(model, &VMDetailViewModel::pendingPowerRequestChanged, m_powerConfirmation,
            &VMPowerConfirmationDialog::sync);
    connect(m_deps.operationGate, &VMOperationGate::busyVMIDsChanged, this, &VMDetailView::scheduleSync);
    connect(m_vm.get(), &VMRecord::changed, this, [this](VMRecord::Field field) { recordChanged(int(field)); });
    if (m_deps.modelContext)
        connect(m_deps.modelContext, &ModelContext::contentsChanged, this, &VMDetailView::scheduleSync);
    // Selects Overview (id 0) so its page exists before the first sync.
    setSelectedTab(0);
    sync();
}

// Binding happens on show rather than in construction, and again on each show. A record that was
// stored but is now detached is left unbound.
void VMDetailView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_vm || (m_vmWasStored && m_vm->isDetachedFromStore()))
        return;
    // Each time the pane is shown: the shared service, then the binding, then the snapshots.
    m_viewModel->configure(m_deps.vmService ? m_deps.vmService() : nullptr);
    m_viewModel->setVM(m_vm, m_deps.modelContext);
    m_viewModel->refreshSnapshots();
    // Refreshes the menu for this pane once it is visible, since publishMenu skips hidden panes.
    publishMenu();
}

// Only timestamp and status changes point the model at the record again, and a status change also
// rereads the display info. Every field change ends in a sync.
void VMDetailView::recordChanged(int field)
{
    switch (VMRecord::Field(field)) {
    case VMRecord::Field::updatedAt:
        m_viewModel->updateVMReference(m_vm);
        break;
    case VMRecord::Field::status: {
        m_viewModel->updateVMReference(m_vm);
        Task<void> refreshing = m_viewModel->refreshDisplayInfo();
        break;
    }
    default:
        break;
    }
    scheduleSync();
}

// Records the selection even before the UI exists (m_pages still null), so build() opens on it.
// Each known id gets its page made once and cached in m_tabPages. When the factory returns null, a
// placeholder is made and cached instead, so the factory is not asked again. Refreshes run only
// when the selection really changes: display info for 1, snapshots for 4, logs for 3.
void VMDetailView::setSelectedTab(int id)
{
    const bool changed = id != m_selectedTab;
    m_selectedTab = id;
    if (!m_pages)
        return;
    // Keeps the bar in step when the selection comes from elsewhere, such as the menu's selectTab.
    if (m_tabBar->selection() != id)
        m_tabBar->setSelection(id);
    // Unknown ids, e.g. 9, show the shared empty page and are not cached.
    const bool known = std::any_of(VMDetailTabs::all().cbegin(), VMDetailTabs::all().cend(),
                                   [id](const VMDetailTabs::Tab &tab) { return tab.id == id; });
    QWidget *page = m_emptyPage;
    if (known) {
        page = m_tabPages.value(id);
        if (!page) {
            page = m_deps.tabFactory ? m_deps.tabFactory(id, m_vm, *m_viewModel, m_pages) : nullptr;
            if (!page) {
                page = new QWidget(m_pages);
                page->setObjectName(QStringLiteral("placeholderTabPage"));
            }
            m_pages->addWidget(page);
            m_tabPages.insert(id, page);
        }
    }
    m_pages->setCurrentWidget(page);
    if (!changed)
        return;
    switch (id) {
    case 1: {
        m_viewModel->updateVMReference(m_vm);
        Task<void> refreshing = m_viewModel->refreshDisplayInfo();
        break;
    }
    case 4:
        m_viewModel->updateVMReference(m_vm);
        m_viewModel->refreshSnapshots();
        break;
    case 3: {
        Task<void> refreshing = m_viewModel->refreshLogs();
        break;
    }
    default:
        break;
    }
    publishMenu();
}

QWidget *VMDetailView::currentTabPage() const
{
    return m_pages ? m_pages->currentWidget() : nullptr;
}

// Busy while a power action, a snapshot operation or a backup runs in the model, or while the
// shared gate holds this VM.
bool VMDetailView::isBusy() const
{
    if (m_viewModel->isPerformingPowerAction())
        return true;
    if (m_viewModel->isSnapshotBusy())
        return true;
    if (m_viewModel->isBackingUp())
        return true;
    return m_vm && m_deps.operationGate->isBusy(m_vm->id());
}

// Returns empty actions without a record. Otherwise each action captures a QPointer and a copy of
// the record, so it stays callable after the pane is gone and then does nothing.
VMCommandActions VMDetailView::menuActions() const
{
    VMCommandActions actions;
    if (!m_vm)
        return actions;
    actions.name = m_vm->name();
    actions.status = m_vm->status();
    actions.isBusy = isBusy();
    actions.isShuttingDownByItself = m_viewModel->isShuttingDownByItself();
    actions.hasSuspendedState = m_vm->hasSuspendedState();
    actions.canSelectTabs = true;
    // const_cast only to build the guarded pointer. The pane is changed later, when an action
    // runs, not during this call.
    QPointer<VMDetailView> self(const_cast<VMDetailView *>(this));
    const std::shared_ptr<VMRecord> vm = m_vm;
    actions.start = [self, vm] {
        if (self)
            detailViewStart(self, self->m_viewModel.get(), vm, self->m_deps.userDefaults, self->m_deps.openDisplay);
    };
    auto power = [self](VMPowerAction action) {
        return [self, action] {
            if (self)
                self->m_viewModel->requestPowerAction(action);
        };
    };
    actions.stop = power(VMPowerAction::stop);
    actions.forceStop = power(VMPowerAction::forceStop);
    actions.restart = power(VMPowerAction::restart);
    actions.pause = [self] {
        if (self)
            Task<void> pausing = self->m_viewModel->pauseVM();
    };
    actions.resume = [self] {
        if (self)
            Task<void> resuming = self->m_viewModel->resumeVM();
    };
    actions.showDisplay = [self, vm] {
        if (self && self->m_deps.openDisplay)
            self->m_deps.openDisplay(vm->id());
    };
    actions.selectTab = [self](int id) {
        if (self)
            self->setSelectedTab(id);
    };
    return actions;
}

void VMDetailView::publishMenu()
{
    // Only a visible pane with a record feeds the menu commands.
    if (m_deps.menuCommands && m_vm && isVisible())
        m_deps.menuCommands->setVM(menuActions());
}

void VMDetailView::scheduleSync()
{
    // The view model announces changes before it makes them; look once they are made.
    scheduleOnce(this, m_syncScheduled, [this] { sync(); });
}

// Refreshes in order: banners, the snapshot badge, the alert, the conflict dialog, the power
// confirmation, then the menu. A stored record that is now detached instead hides every direct
// child.
void VMDetailView::sync()
{
    if (!m_vm)
        return;
    if (m_vmWasStored && m_vm->isDetachedFromStore()) {
        // Deleted from the library: the pane draws nothing.
        for (QWidget *child : findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            child->hide();
        return;
    }
    syncBanners();
    QList<HvTabBar::Item> items = m_tabBar->items();
    const int snapshotCount = int(m_viewModel->liveSnapshots().size());
    bool badgeChanged = false;
    // Only tab 4 carries a badge: the number of live snapshots.
    for (HvTabBar::Item &item : items) {
        if (item.id == 4 && item.badge != snapshotCount) {
            item.badge = snapshotCount;
            badgeChanged = true;
        }
    }
    // A changed count is applied by swapping in a new bar built from the edited items. For
    // example, going from 2 to 3 snapshots replaces the bar, while an unchanged count keeps it.
    if (badgeChanged) {
        auto *bar = new HvTabBar(items, m_selectedTab, this);
        bar->setObjectName(QStringLiteral("detailTabBar"));
        connect(bar, &HvTabBar::tabPressed, this, &VMDetailView::setSelectedTab);
        delete m_layout->replaceWidget(m_tabBar, bar); // the layout item is handed back to us
        // The old bar is hidden at once and deleted on a later event-loop pass.
        m_tabBar->deleteLater();
        m_tabBar->hide();
        m_tabBar = bar;
    }
    syncAlert();
    syncConflict();
    m_powerConfirmation->sync();
    publishMenu();
}

// Each banner is created when its condition appears, updated while it lasts and deleted when it
// goes away. The failure banner sits below the firmware notice, or below the hero when there is no
// notice.
void VMDetailView::syncBanners()
{
    // A guest whose firmware found nothing to boot "runs" in its boot menu: say so under the
    // header, with what to do.
    const std::optional<FirmwareBootProblem> stuck = m_viewModel->firmwareBootProblem();
    if (stuck && !m_firmwareNotice) {
        m_firmwareNotice = new FirmwareBootNoticeView(*stuck, m_vm->osType(), m_vm->hasPendingInstallerImage(), this);
        m_layout->insertWidget(m_layout->indexOf(m_hero) + 1, m_firmwareNotice);
    } else if (stuck) {
        m_firmwareNotice->setProblem(*stuck, m_vm->osType(), m_vm->hasPendingInstallerImage());
    } else if (m_firmwareNotice) {
        delete m_firmwareNotice;
        m_firmwareNotice = nullptr;
    }

    const std::optional<QString> reason = m_viewModel->lastFailureReason();
    if (reason && !m_failureBanner) {
        // The banner's logs action selects tab 3, the Logs page.
        m_failureBanner = new VMFailureBanner(*reason, [this] { setSelectedTab(3); }, this);
        m_layout->insertWidget(m_layout->indexOf(m_firmwareNotice ? static_cast<QWidget *>(m_firmwareNotice) : m_hero) + 1,
                               m_failureBanner);
    } else if (reason) {
        m_failureBanner->setReason(*reason);
    } else if (m_failureBanner) {
        delete m_failureBanner;
        m_failureBanner = nullptr;
    }

    const std::optional<EphemeralInfo> ephemeral = m_vm->ephemeral();
    // Skips the rebuild when the sandbox info is unchanged and the banner is already as it should
    // be: shown, or not wanted because there is no info or no banner factory.
    if (ephemeral == m_sandboxShown && (m_sandboxBanner || !ephemeral || !m_deps.sandboxBanner))
        return;
    delete m_sandboxBanner;
    m_sandboxBanner = nullptr;
    m_sandboxShown = ephemeral;
    // With no sandbox info or no factory, the banner stays deleted, and `m_sandboxShown` records
    // the new value.
    if (!ephemeral || !m_deps.sandboxBanner)
        return;
    std::optional<QString> sourceName;
    // Looks up the source VM's name among the service's records. With no service or no match, the
    // banner gets no name.
    if (ephemeral->sourceVMID) {
        if (VMServiceProtocol *service = m_deps.vmService ? m_deps.vmService() : nullptr) {
            for (const std::shared_ptr<VMRecord> &record : service->vms()) {
                if (record && record->id() == *ephemeral->sourceVMID) {
                    sourceName = record->name();
                    break;
                }
            }
        }
    }
    m_sandboxBanner = m_deps.sandboxBanner(*ephemeral, sourceName, [this] { sandboxAction(false); },
                                           [this] { sandboxAction(true); }, this);
    if (m_sandboxBanner) {
        // Goes below the failure banner, or directly below the hero when there is none, ahead of
        // any firmware notice.
        const int after = m_failureBanner ? m_layout->indexOf(m_failureBanner) : m_layout->indexOf(m_hero);
        m_layout->insertWidget(after + 1, m_sandboxBanner);
    }
}

// Extends the sandbox when `extend` is set and keeps it otherwise. A thrown Error becomes the
// model's error message, which syncAlert then shows as Action Failed.
void VMDetailView::sandboxAction(bool extend)
{
    EphemeralSandboxServicing *service = m_deps.sandboxService ? m_deps.sandboxService() : nullptr;
    if (!service || !m_vm)
        return;
    try {
        if (extend)
            service->extend(*m_vm, 86400, m_deps.clock->now(), m_deps.modelContext);
        else
            service->keep(*m_vm, m_deps.modelContext);
    } catch (const Error &error) {
        m_viewModel->setErrorMessage(error.description());
    }
    scheduleSync();
}

// Shows at most one alert at a time. An open alert stays while its model value is present.
// Otherwise the first present value is shown, checked in the order action failed, forced stop,
// fresh start, backup saved. Closing an alert clears its value and schedules a sync, which brings
// up the next one.
void VMDetailView::syncAlert()
{
    // Returns a reference into the model. The last branch covers backupSaved.
    const auto valueOf = [this](AlertKind kind) -> const std::optional<QString> & {
        if (kind == AlertKind::actionFailed)
            return m_viewModel->errorMessage();
        if (kind == AlertKind::forcedStop)
            return m_viewModel->forcedStopNotice();
        if (kind == AlertKind::freshStart)
            return m_viewModel->freshStartNotice();
        return m_viewModel->savedBackupPackage();
    };
    if (m_alert) {
        // The open alert stays while its value is there.
        if (valueOf(m_alertKind).has_value())
            return;
        m_alert->disconnect(this);
        m_alert->close();
        m_alert->deleteLater();
        m_alert = nullptr;
    }
    std::optional<AlertKind> due;
    for (const AlertKind kind :
         {AlertKind::actionFailed, AlertKind::forcedStop, AlertKind::freshStart, AlertKind::backupSaved}) {
        if (!due && valueOf(kind))
            due = kind;
    }
    if (!due)
        return;
    const QString value = *valueOf(*due);
    QMessageBox *box = nullptr;
    switch (*due) {
    case AlertKind::actionFailed:
        box = detailViewMessageBox(this, QStringLiteral("actionFailedAlert"), tr("Action Failed"),
                                   value.isEmpty() ? tr("Unknown error") : value);
        box->setIcon(QMessageBox::Warning);
        break;
    case AlertKind::forcedStop:
        box = detailViewMessageBox(this, QStringLiteral("forcedStopAlert"), tr("The VM Was Powered Off"), value);
        box->setIcon(QMessageBox::Information);
        break;
    case AlertKind::freshStart: {
        // In front of the display window the start opened, where the user now looks.
        QWidget *display = VMDisplayWindow::shownFor(m_vm->id());
        box = detailViewMessageBox(display ? display : static_cast<QWidget *>(this), QStringLiteral("freshStartAlert"),
                                   tr("The VM Started Afresh"), value);
        box->setIcon(QMessageBox::Information);
        break;
    }
    case AlertKind::backupSaved: {
        box = detailViewMessageBox(this, QStringLiteral("backupSavedAlert"), tr("Backup Saved"),
                                   tr("The backup of \u201C%1\u201D was saved to %2.").arg(m_vm->name(), value));
        box->setIcon(QMessageBox::Information);
        QPushButton *reveal = box->addButton(tr("Show in File Manager"), QMessageBox::ActionRole);
        // When no revealer was supplied, one is made on the first click, kept in m_ownRevealer and
        // reused after that.
        connect(reveal, &QPushButton::clicked, this, [this, value] {
            if (!m_deps.revealer) {
                m_ownRevealer = std::make_unique<DesktopFileRevealer>();
                m_deps.revealer = m_ownRevealer.get();
            }
            m_deps.revealer->reveal(value);
        });
        break;
    }
    }
    m_alertKind = *due;
    // OK is both the default and the escape button, so Return and Escape each dismiss the alert
    // and clear its value.
    QPushButton *ok = box->addButton(tr("OK"), QMessageBox::AcceptRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    const AlertKind kind = *due;
    // However the alert goes away, its message goes with it.
    connect(box, &QMessageBox::finished, this, [this, box, kind] {
        box->deleteLater();
        m_alert = nullptr;
        switch (kind) {
        case AlertKind::actionFailed:
            m_viewModel->setErrorMessage(std::nullopt);
            break;
        case AlertKind::forcedStop:
            m_viewModel->setForcedStopNotice(std::nullopt);
            break;
        case AlertKind::freshStart:
            m_viewModel->setFreshStartNotice(std::nullopt);
            break;
        case AlertKind::backupSaved:
            m_viewModel->setSavedBackupPackage(std::nullopt);
            break;
        }
        scheduleSync();
    });
    m_alert = box;
    box->open();
}

// A failed restore quotes the error's second text. Any other conflict kind gets the message about
// changed folders or disks.
QString VMDetailView::suspendedStateConflictMessage(const HalvaneError &conflict, const QString &currentName)
{
    if (conflict.kind() == HalvaneError::Kind::suspendedStateRestoreFailed) {
        return tr("\"%1 could not resume where it left off: %2\n\nThe suspended state has been kept. Cancel and "
                  "press Start to try again, or discard it to start fresh. Discarding loses anything unsaved "
                  "inside the VM.")
            .arg(currentName, conflict.secondText());
    }
    return tr("\"%1 was suspended with different shared folders or attached disks. Undo those changes to resume "
              "it with everything as you left it, or discard the suspended state to start fresh. Discarding "
              "loses anything unsaved inside the VM.")
        .arg(currentName);
}

// Keeps the conflict dialog in step with the model: it closes when the conflict clears and is made
// only once while the conflict lasts. Discard starts the VM without its suspended state, while
// Cancel or Escape clears the conflict.
void VMDetailView::syncConflict()
{
    const std::optional<HalvaneError> &conflict = m_viewModel->suspendedStateConflict();
    if (!conflict) {
        if (m_conflictDialog) {
            m_conflictDialog->disconnect(this);
            m_conflictDialog->close();
            m_conflictDialog->deleteLater();
            m_conflictDialog = nullptr;
        }
        return;
    }
    if (m_conflictDialog)
        return;
    QMessageBox *box = detailViewMessageBox(this, QStringLiteral("suspendedStateConflict"),
                                            tr("Can't Resume Where You Left Off"),
                                            suspendedStateConflictMessage(*conflict, m_vm->name()));
    box->setIcon(QMessageBox::Warning);
    QPushButton *discard = box->addButton(tr("Discard Suspended State and Start"), QMessageBox::DestructiveRole);
    QPushButton *cancel = box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    box->setEscapeButton(cancel);
    box->setDefaultButton(cancel);
    connect(box, &QMessageBox::finished, this, [this, box, discard] {
        const bool confirmed = box->clickedButton() == discard;
        box->deleteLater();
        m_conflictDialog = nullptr;
        if (confirmed) {
            Task<void> starting = m_viewModel->discardSuspendedStateAndStart();
        } else {
            m_viewModel->setSuspendedStateConflict(std::nullopt);
        }
        scheduleSync();
    });
    m_conflictDialog = box;
    box->open();
}

// Allows one confirmation at a time, so a request made while it is open is ignored. Only the
// Complete Install button reaches the model. Cancel and Escape do nothing further.
void VMDetailView::showCompleteInstallConfirmation()
{
    if (m_completeInstall)
        return;
    QMessageBox *box = detailViewMessageBox(
        this, QStringLiteral("completeInstallConfirmation"), tr("Complete Installation?"),
        tr("Halvane will no longer automatically mount the installer image on subsequent boots. Please confirm "
           "that the system installation is complete."));
    box->setIcon(QMessageBox::Question);
    QPushButton *cancel = box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    QPushButton *confirm = box->addButton(tr("Complete Install"), QMessageBox::DestructiveRole);
    box->setEscapeButton(cancel);
    box->setDefaultButton(cancel);
    connect(box, &QMessageBox::finished, this, [this, box, confirm] {
        const bool confirmed = box->clickedButton() == confirm;
        box->deleteLater();
        m_completeInstall = nullptr;
        if (confirmed)
            Task<void> completing = m_viewModel->completeInstallation();
    });
    m_completeInstall = box;
    box->open();
}

// Only a VM shut down for editing gets the editor. The config is read fresh first, and the editor
// opens only if the pane survived the read and a configurationEditor was supplied.
void VMDetailView::presentConfigurationEditor()
{
    if (!m_vm || !m_vm->isShutDownForEditing())
        return;
    detailViewOpenEditor(QPointer<VMDetailView>(this), m_viewModel.get(),
                         [this](std::optional<HalvaneVMConfig> config) {
                             if (m_deps.configurationEditor)
                                 m_deps.configurationEditor(this, m_vm, config, *m_viewModel);
                         });
}

} // namespace halvane
