/*
 * Shows the detail header's power controls: a fixed Edit Config button, then a state part that is
 * built again only when a signature of everything it shows changes. The view model's
 * aboutToChange, the operation gate's busy set and the record's own changes schedule a refresh. A
 * timer also refreshes directly, so a changed suspend blocker is noticed. content() picks one
 * state by a fixed priority, and rebuildState fills the row for it with buttons that call the view
 * model through a QPointer guard or the header's callbacks. Starting and reading the graphics
 * setting run as coroutines that check QPointers after each await.
 */
#include "views/vmmanagement/VMPowerControls.h"

#include "core/settings/UserDefaults.h"
#include "models/VMRecord.h"
#include "services/lifecycle/VMOperationGate.h"
#include "viewmodels/AppShortcuts.h"
#include "viewmodels/VMDetailViewModel.h"
#include "viewmodels/VMStopWording.h"
#include "views/components/BackupProgressIndicator.h"
#include "views/components/FilePanel.h"
#include "views/components/ScheduleOnce.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvTextLabel.h"
#include "views/vmmanagement/VMListRow.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

namespace halvane {

namespace {

// Read with a default of true, so the display opens after a start unless the setting is stored as
// false.
const QString powerControlsDisplayOnStartKey = QStringLiteral("HalvaneOpensDisplayOnStart");
const QString powerControlsBackupExtension = QStringLiteral("halvanebackup");

// The controls or the model may be gone by the time the start finishes, so both QPointers are
// checked after the await; the shared record stays alive through `vm`.
Task<void> powerControlsStart(QPointer<VMPowerControls> self, VMDetailViewModel *model,
                              std::shared_ptr<VMRecord> vm, UserDefaults *defaults,
                              std::function<void(const QUuid &)> openDisplay)
{
    // Made before the await: a raw pointer cannot tell afterwards whether the model was destroyed.
    QPointer<VMDetailViewModel> guard(model);
    Task<void> starting = model->startVM();
    co_await starting;
    if (!self || !guard)
        co_return;
    if (!defaults->boolean(powerControlsDisplayOnStartKey, true))
        co_return;
    // A start that failed leaves no window behind.
    if ((vm->status() == VMStatus::running || vm->status() == VMStatus::starting) && openDisplay)
        openDisplay(vm->id());
}

// A failed reload, which gives no config, counts as not accelerated, and `apply` runs only while
// the controls still exist.
Task<void> powerControlsReadAcceleration(QPointer<VMPowerControls> self, VMDetailViewModel *model,
                                         std::shared_ptr<VMRecord> vm, std::function<void(bool)> apply)
{
    // Taken before the await, so the answer pairs the OS at the time of the request with the
    // config that is read afterwards.
    const VMOSType os = vm->osType();
    Task<std::optional<HalvaneVMConfig>> reading = model->reloadConfigSnapshot();
    const std::optional<HalvaneVMConfig> config = co_await reading;
    if (!self)
        co_return;
    apply(os == VMOSType::windows && config && config->isGraphicsAccelerated());
}

} // namespace

VMPowerControls::VMPowerControls(std::shared_ptr<VMRecord> vm, Environment environment, Callbacks callbacks,
                                 QWidget *parent)
    : QWidget(parent), m_vm(std::move(vm)), m_env(std::move(environment)), m_callbacks(std::move(callbacks))
{
    Q_ASSERT(m_vm && m_env.viewModel && m_env.userDefaults && m_env.operationGate);
    setObjectName(QStringLiteral("vmPowerControls"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    m_edit = new QPushButton(tr("Edit Config"), this);
    m_edit->setObjectName(QStringLiteral("editConfigButton"));
    hvSecondaryButtonStyle(m_edit);
    connect(m_edit, &QPushButton::clicked, this, [this] {
        if (m_callbacks.onEditConfigurationRequested)
            m_callbacks.onEditConfigurationRequested();
    });
    layout->addWidget(m_edit);

    connect(m_env.viewModel, &VMDetailViewModel::aboutToChange, this, &VMPowerControls::scheduleRefresh);
    connect(m_env.operationGate, &VMOperationGate::busyVMIDsChanged, this, &VMPowerControls::scheduleRefresh);
    connect(m_vm.get(), &VMRecord::changed, this, &VMPowerControls::scheduleRefresh);
    // This calls refresh directly, because nothing signals when the engine's ability to save state
    // changes; the signature makes the row rebuild only when the blocker's text changes.
    auto *suspendCheck = new QTimer(this);
    suspendCheck->setInterval(suspendCheckMilliseconds);
    connect(suspendCheck, &QTimer::timeout, this, &VMPowerControls::refresh);
    suspendCheck->start();
    // m_signature starts empty, so this first refresh always builds the state part.
    refresh();
}

void VMPowerControls::readGraphicsAcceleration()
{
    // Recorded before the read starts, so the refreshes that run while it is pending do not start
    // another read.
    m_lastStatus = int(m_vm->status());
    // The callback refreshes because canSuspend feeds the signature; a changed answer adds or
    // removes the Suspend button.
    powerControlsReadAcceleration(QPointer<VMPowerControls>(this), m_env.viewModel, m_vm, [this](bool accelerated) {
        m_isGraphicsAccelerated = accelerated;
        refresh();
    });
}

bool VMPowerControls::canSuspend() const
{
    return !m_vm->hasPendingInstallerImage() && !m_isGraphicsAccelerated;
}

std::optional<QString> VMPowerControls::suspendBlocker() const
{
    return m_env.viewModel->saveStateBlocker();
}

QString VMPowerControls::editConfigurationHint() const
{
    // Empty when editing is possible, which leaves the button without a tooltip.
    return m_vm->isShutDownForEditing() ? QString() : tr("Shut down the VM to change its configuration.");
}

// The order decides the reason: a VM that is shut down but being backed up reports backingUp, and
// a power action outranks everything else.
VMPowerControls::EditBlocker VMPowerControls::editBlocker() const
{
    if (m_env.viewModel->isPerformingPowerAction())
        return EditBlocker::powerAction;
    if (m_env.viewModel->isSavingConfiguration())
        return EditBlocker::savingConfiguration;
    if (m_env.viewModel->isBackingUp())
        return EditBlocker::backingUp;
    if (m_env.operationGate->isBusy(m_vm->id()))
        return EditBlocker::operationGate;
    if (!m_vm->isShutDownForEditing())
        return EditBlocker::notShutDown;
    return EditBlocker::none;
}

// Busy states come before the status. For example, a running VM that is being backed up shows the
// backup indicator, and a stopped VM still marked as shutting down by itself shows stopped,
// because that case needs running or paused.
VMPowerControls::Content VMPowerControls::content() const
{
    if (m_env.viewModel->isBackingUp())
        return Content::backup;
    if (m_env.viewModel->isPerformingPowerAction())
        return Content::powerActionBusy;
    if (m_env.viewModel->isSnapshotBusy())
        return Content::snapshotBusy;
    if (m_env.operationGate->isBusy(m_vm->id()))
        return Content::operationBusy;
    if (m_env.viewModel->isShuttingDownByItself()
        && (m_vm->status() == VMStatus::running || m_vm->status() == VMStatus::paused))
        return Content::shuttingDownByItself;
    switch (m_vm->status()) {
    case VMStatus::stopped:
        return Content::stopped;
    case VMStatus::starting:
        return Content::starting;
    case VMStatus::running:
        return Content::running;
    case VMStatus::paused:
        return Content::paused;
    case VMStatus::error:
        // Falls through to the return below, which also covers any value outside the listed
        // statuses.
        break;
    }
    return Content::error;
}

void VMPowerControls::scheduleRefresh()
{
    // The view model announces changes before it makes them, so the controls look afterwards.
    scheduleOnce(this, m_refreshScheduled, [this] { refresh(); });
}

void VMPowerControls::refresh()
{
    // The configuration is read through the model's binding: first once it is bound, then again
    // at every change of status.
    if (m_env.viewModel->vm() && (!m_lastStatus || *m_lastStatus != int(m_vm->status())))
        readGraphicsAcceleration();
    // The Edit button is re-evaluated on every refresh; only the state part depends on the
    // signature.
    m_edit->setEnabled(editBlocker() == EditBlocker::none);
    m_edit->setToolTip(editConfigurationHint());
    const QString signature = stateSignature();
    // Rebuilding only on a change keeps the periodic refreshes from recreating the buttons and any
    // open Stop menu every two seconds.
    if (signature != m_signature) {
        m_signature = signature;
        rebuildState();
    }
    // Progress is not in the signature, so the existing indicator is updated in place rather than
    // rebuilt.
    if (m_backupIndicator)
        m_backupIndicator->setProgress(m_env.viewModel->backupProgress());
}

QString VMPowerControls::stateSignature() const
{
    // The blocker counts only while the VM is running or paused, the only states that show
    // Suspend, so its changes on a stopped VM cause no rebuild.
    const bool live = m_vm->status() == VMStatus::running || m_vm->status() == VMStatus::paused;
    const std::optional<VMStateWording::ShutdownWait> wait = m_env.viewModel->shutdownWait();
    // Each input the state part reads becomes one field, and a missing wait becomes -1. Equal
    // strings therefore mean the same buttons, titles and tooltips.
    return QStringLiteral("%1/%2/%3/%4/%5/%6/%7")
        .arg(int(content()))
        .arg(m_env.viewModel->gracefulStopForcedAt().has_value())
        .arg(wait ? int(*wait) : -1)
        .arg(m_vm->hasSuspendedState())
        .arg(m_vm->hasPendingInstallerImage())
        .arg(canSuspend())
        .arg(live ? suspendBlocker().value_or(QString()) : QString());
}

void VMPowerControls::addStopWait(QHBoxLayout *row)
{
    const std::optional<VMStateWording::ShutdownWait> wait = m_env.viewModel->shutdownWait();
    const std::optional<QDateTime> forcedAt = m_env.viewModel->gracefulStopForcedAt();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // No line at all when the wording has nothing to say for this wait at this moment.
    if (!VMStopWording::waitLine(wait, forcedAt, now))
        return;
    QLabel *label = hvTextLabel(QString(), Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, m_state);
    label->setObjectName(QStringLiteral("stopWait"));
    label->setTextFormat(Qt::PlainText);
    // Captures the wait and the forced time by value, so the label keeps the values it was built
    // with; a change to either changes the signature and replaces the label.
    const auto update = [label, wait, forcedAt] {
        label->setText(VMStopWording::waitLine(wait, forcedAt, QDateTime::currentDateTimeUtc()).value_or(QString()));
    };
    update();
    // Only a countdown changes by itself; the controls are rebuilt when the wait changes.
    if (forcedAt && wait == VMStateWording::ShutdownWait::timed) {
        // Parented to the label, so the countdown stops when the state part is rebuilt and the
        // label is deleted.
        auto *timer = new QTimer(label);
        timer->setInterval(1000);
        connect(timer, &QTimer::timeout, label, update);
        timer->start();
    }
    row->addWidget(label);
}

QPushButton *VMPowerControls::addButton(QHBoxLayout *layout, const QString &title, bool prominent,
                                        std::function<void()> action)
{
    // Parented to m_state, so every button goes when the state part is replaced; an empty action
    // makes the click do nothing.
    auto *button = new QPushButton(title, m_state);
    if (prominent)
        hvProminentButtonStyle(button);
    else
        hvSecondaryButtonStyle(button);
    connect(button, &QPushButton::clicked, this, [action = std::move(action)] {
        if (action)
            action();
    });
    layout->addWidget(button);
    return button;
}

void VMPowerControls::rebuildState()
{
    // The old part disappears at once but is destroyed only once control returns to the event
    // loop.
    if (m_state) {
        m_state->hide();
        m_state->deleteLater();
    }
    // The old indicator belongs to the part being discarded; clearing it keeps refresh from
    // updating it.
    m_backupIndicator = nullptr;
    m_state = new QWidget(this);
    m_state->setObjectName(QStringLiteral("powerState"));
    auto *row = new QHBoxLayout(m_state);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Appended after Edit Config, the only other item in the main row.
    static_cast<QHBoxLayout *>(layout())->addWidget(m_state);

    VMDetailViewModel *model = m_env.viewModel;
    // The action lambdas can run long after this rebuild, so they reach the model only through
    // this guard and skip when it is gone.
    QPointer<VMDetailViewModel> guard(model);
    // These helpers run only during this rebuild and add their widgets to the current row.
    auto spinner = [this, row] {
        auto *indicator = new SidebarActivityIndicator(14, m_state);
        indicator->setObjectName(QStringLiteral("powerSpinner"));
        row->addWidget(indicator);
    };
    auto showDisplay = [this, row] {
        QPushButton *button = addButton(row, tr("Show Display"), false, [this] {
            if (m_env.openDisplay)
                m_env.openDisplay(m_vm->id());
        });
        const QKeySequence keys(AppShortcuts::keys(AppShortcuts::Command::showDisplay));
        // The tooltip names the shortcut in the platform's own notation.
        button->setToolTip(tr("Also in the Virtual Machine menu (%1).").arg(keys.toString(QKeySequence::NativeText)));
    };
    auto restart = [guard] {
        if (guard)
            guard->requestPowerAction(VMPowerAction::restart);
    };
    // Suspend is left out when canSuspend is false; when a blocker exists it is shown disabled,
    // with the reason in its tooltip.
    auto suspend = [this, row, guard] {
        if (!canSuspend())
            return;
        QPushButton *button = addButton(row, tr("Suspend"), false, [guard] {
            if (guard)
                Task<void> running = guard->suspendVM();
        });
        button->setObjectName(QStringLiteral("suspendButton"));
        if (const std::optional<QString> blocker = suspendBlocker()) {
            button->setEnabled(false);
            button->setToolTip(tr("Suspend isn't available: %1.").arg(*blocker));
            return;
        }
        button->setToolTip(tr("Saves the guest's memory to disk and powers it off. Unlike Pause, the VM survives "
                              "quitting Halvane or restarting the computer, and picks up where it left off the next time "
                              "you start it. Writing the memory can take about half a minute for 4 GB, and longer "
                              "for more."));
    };
    // The main part of this split button asks for a graceful stop, and its menu offers Force Stop.
    auto stopMenu = [this, row] {
        auto *button = new QToolButton(m_state);
        button->setObjectName(QStringLiteral("stopMenu"));
        button->setText(tr("Stop"));
        button->setPopupMode(QToolButton::MenuButtonPopup);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        hvSecondaryButtonStyle(button);
        auto *menu = new QMenu(button);
        QAction *force = menu->addAction(tr("Force Stop"));
        connect(force, &QAction::triggered, this, [this] {
            if (m_callbacks.onForceStopRequested)
                m_callbacks.onForceStopRequested();
        });
        button->setMenu(menu);
        connect(button, &QToolButton::clicked, this, [this] {
            if (m_callbacks.onStopRequested)
                m_callbacks.onStopRequested();
        });
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        row->addWidget(button);
    };

    switch (content()) {
    case Content::backup:
        // Starts from the current progress; refresh keeps it moving without a rebuild.
        m_backupIndicator = new BackupProgressIndicator(model->backupProgress(), [guard] {
            if (guard)
                guard->cancelBackup();
        }, m_state);
        row->addWidget(m_backupIndicator);
        break;
    case Content::powerActionBusy:
        spinner();
        addStopWait(row);
        break;
    case Content::shuttingDownByItself:
        // Nothing will power it off: the one thing left to offer is doing so now.
        spinner();
        addStopWait(row);
        showDisplay();
        addButton(row, tr("Force Stop"), false, [this] {
            if (m_callbacks.onForceStopRequested)
                m_callbacks.onForceStopRequested();
        });
        break;
    case Content::snapshotBusy:
    case Content::operationBusy:
        spinner();
        break;
    // The order is Backup, then Complete Install, then Discard, then the start button. Its title
    // follows a priority: a VM with both a suspended state and a pending installer gets "Resume".
    case Content::stopped: {
        addButton(row, tr("Backup\u2026"), false, [this] { backup(); });
        if (m_vm->hasPendingInstallerImage()) {
            addButton(row, tr("Complete Install"), false, [this] {
                if (m_callbacks.onCompleteInstallRequested)
                    m_callbacks.onCompleteInstallRequested();
            });
        }
        if (m_vm->hasSuspendedState()) {
            addButton(row, tr("Discard Suspended State…"), false, [this, guard] {
                // Only one confirmation at a time. WA_DeleteOnClose deletes the box when it
                // closes, which clears the QPointer and lets the button ask again.
                if (m_discardConfirmation)
                    return;
                auto *box = new QMessageBox(this);
                box->setObjectName(QStringLiteral("discardConfirmation"));
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->setWindowModality(Qt::WindowModal);
                box->setIcon(QMessageBox::Warning);
                box->setText(tr("Discard the suspended state?"));
                box->setInformativeText(
                    tr("The next start will be a fresh boot. Anything unsaved inside the VM is lost."));
                QPushButton *discard = box->addButton(tr("Discard"), QMessageBox::DestructiveRole);
                box->addButton(tr("Cancel"), QMessageBox::RejectRole);
                // Only the Discard button acts; Cancel, Escape or closing the box leaves the state
                // alone.
                connect(box, &QMessageBox::finished, this, [box, discard, guard] {
                    if (box->clickedButton() == discard && guard)
                        Task<void> running = guard->discardSuspendedState();
                });
                m_discardConfirmation = box;
                box->open();
            });
        }
        const QString startTitle = m_vm->hasSuspendedState()          ? tr("Resume")
                                   : m_vm->hasPendingInstallerImage() ? tr("Start Installer")
                                                                      : tr("Start");
        addButton(row, startTitle, true, [this] { start(); });
        break;
    }
    case Content::starting:
        spinner();
        addButton(row, tr("Force Stop"), false, [this] {
            if (m_callbacks.onForceStopRequested)
                m_callbacks.onForceStopRequested();
        });
        break;
    case Content::running:
        showDisplay();
        // The restart goes through the model's power-action request instead of restarting
        // directly.
        addButton(row, tr("Restart"), true, restart);
        addButton(row, tr("Pause"), false, [guard] {
            if (guard)
                Task<void> running = guard->pauseVM();
        });
        suspend();
        stopMenu();
        break;
    case Content::paused:
        showDisplay();
        addButton(row, tr("Resume"), true, [guard] {
            if (guard)
                Task<void> running = guard->resumeVM();
        });
        addButton(row, tr("Restart"), false, restart);
        suspend();
        stopMenu();
        break;
    case Content::error:
        // Uses the same start path as Start, so the display may open afterwards.
        addButton(row, tr("Retry Start"), false, [this] { start(); });
        break;
    }
    m_state->show();
}

QStringList VMPowerControls::buttonTitles() const
{
    QStringList titles;
    if (!m_state)
        return titles;
    // Direct children are listed in creation order, which here is the order they were added to the
    // row; the spinner and labels are not buttons and are skipped.
    for (QAbstractButton *button : m_state->findChildren<QAbstractButton *>(Qt::FindDirectChildrenOnly))
        titles.append(button->text());
    return titles;
}

QAbstractButton *VMPowerControls::button(const QString &title) const
{
    if (!m_state)
        return nullptr;
    // Returns the first button whose text matches exactly.
    for (QAbstractButton *button : m_state->findChildren<QAbstractButton *>(Qt::FindDirectChildrenOnly)) {
        if (button->text() == title)
            return button;
    }
    return nullptr;
}

void VMPowerControls::start()
{
    powerControlsStart(QPointer<VMPowerControls>(this), m_env.viewModel, m_vm, m_env.userDefaults, m_env.openDisplay);
}

void VMPowerControls::backup()
{
    // An injected panel takes precedence over the desktop dialog; no choice means no backup
    // starts.
    const std::optional<QString> chosen = m_env.backupSavePanel ? m_env.backupSavePanel(this, m_vm->name())
                                                                : showBackupSavePanel(this, m_vm->name());
    if (chosen)
        m_env.viewModel->startBackup(*chosen);
}

// Examples: "Mac.HalvaneBackup" comes back unchanged, "Mac" becomes "Mac.halvanebackup", and
// "Mac.zip" becomes "Mac.zip.halvanebackup".
QString VMPowerControls::backupDestination(const QString &chosen)
{
    if (QFileInfo(chosen).suffix().compare(powerControlsBackupExtension, Qt::CaseInsensitive) == 0)
        return chosen;
    return chosen + u'.' + powerControlsBackupExtension;
}

std::optional<QString> VMPowerControls::showBackupSavePanel(QWidget *parent, const QString &name)
{
    FilePanel::Options options;
    options.kind = FilePanelFolders::Kind::backups;
    options.mode = FilePanel::Mode::saveFile;
    options.title = tr("Save Backup");
    options.message = tr("Choose where to save the VM backup.");
    options.prompt = tr("Backup");
    options.nameFilter = tr("Halvane backup (*.%1)").arg(powerControlsBackupExtension);
    options.proposedName = name;
    const std::optional<QString> picked = FilePanel::run(parent, options);
    if (!picked)
        return std::nullopt;
    const QString chosen = *picked;
    const QString destination = backupDestination(chosen);
    // The dialog asked about replacing the name it was given, not the one with the extension.
    if (destination != chosen && QFileInfo::exists(destination)) {
        // exec blocks until the user answers. Any answer other than Replace, such as Cancel,
        // Escape or closing the box, cancels the whole save.
        QMessageBox box(QMessageBox::Warning, tr("Replace Backup?"), QString(), QMessageBox::NoButton, parent);
        box.setTextFormat(Qt::PlainText);
        box.setText(tr("\"%1\" already exists. Do you want to replace it?").arg(QFileInfo(destination).fileName()));
        QPushButton *replace = box.addButton(tr("Replace"), QMessageBox::DestructiveRole);
        box.addButton(tr("Cancel"), QMessageBox::RejectRole);
        box.exec();
        if (box.clickedButton() != replace)
            return std::nullopt;
    }
    return destination;
}

} // namespace halvane
