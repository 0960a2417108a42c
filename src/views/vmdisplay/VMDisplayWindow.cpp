/*
 * A main window for one VM that shows either a placeholder page or the guest's live screen, with a
 * stop-wait line, a firmware notice, a toolbar and menus. observeVM polls the engine for a display
 * handle and a status stream and calls setActive, which rebuilds the display view only when the
 * wanted state changes. refresh runs on changes from the VM service, the operation gate, the
 * activity registry and firmware notices, and derives the title, placeholder, toolbar, power menu
 * and menu-bar commands from the current record. Power and screenshot work runs in coroutines that
 * check a QPointer to the window after each await.
 */
#include "views/vmdisplay/VMDisplayWindow.h"

#include "core/async/AsyncStream.h"
#include "core/async/Clock.h"
#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "core/settings/UserDefaults.h"
#include "engine/FirmwareBootReport.h"
#include "engine/VMBundle.h"
#include "engine/VMEngineProtocol.h"
#include "models/VMRecord.h"
#include "services/app/AppDialogs.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMServiceProtocol.h"
#include "services/provisioning/WindowsSetupStore.h"
#include "viewmodels/VMActivityRegistry.h"
#include "viewmodels/VMPowerActionCoordinator.h"
#include "viewmodels/VMStateWording.h"
#include "viewmodels/VMStopWording.h"
#include "views/components/FilePanel.h"
#include "views/components/FirmwareBootNoticeView.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvIcons.h"
#include "views/vmdisplay/USBPassthroughButton.h"
#include "views/vmdisplay/VMDisplayView.h"
#include "views/vmdisplay/VNCDisplayView.h"
#include "views/vmmanagement/VMMenuBar.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvane {

namespace {

// runPower takes this as an int and casts it back with VMDisplayWindowPower(which).
enum class VMDisplayWindowPower { start, pause, resume };

// refreshPlaceholder later finds the title, description and Start button by their object names, so
// those names must stay the same in both places.
QWidget *vmDisplayWindowPlaceholder(QWidget *parent)
{
    auto *page = new QWidget(parent);
    page->setObjectName(QStringLiteral("placeholder"));
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(8);
    column->addStretch();
    auto *icon = new QLabel(page);
    hvShowSymbol(icon, QStringLiteral("display.slash"), 48, hvSymbolColor(QPalette::PlaceholderText));
    column->addWidget(icon, 0, Qt::AlignHCenter);
    auto *title = new QLabel(VMDisplayWindow::tr("The virtual machine is not running."), page);
    title->setObjectName(QStringLiteral("placeholderTitle"));
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    font.setBold(true);
    title->setFont(font);
    title->setAlignment(Qt::AlignHCenter);
    title->setWordWrap(true);
    column->addWidget(title);
    auto *description = new QLabel(VMDisplayWindow::tr("Start the VM from the main window to see its display here."), page);
    description->setObjectName(QStringLiteral("placeholderDescription"));
    description->setForegroundRole(QPalette::PlaceholderText);
    description->setAlignment(Qt::AlignHCenter);
    description->setWordWrap(true);
    column->addWidget(description);
    auto *start = new QPushButton(VMDisplayWindow::tr("Start"), page);
    start->setObjectName(QStringLiteral("placeholderStart"));
    hvProminentButtonStyle(start);
    // The button stays hidden until refreshPlaceholder finds the VM down and not busy.
    start->setVisible(false);
    column->addSpacing(8);
    column->addWidget(start, 0, Qt::AlignHCenter);
    column->addStretch();
    return page;
}

// This is the default chooser used when no chooseSaveFile is injected; an empty result makes
// runScreenshot stop without writing anything.
std::optional<QString> vmDisplayWindowChooseFile(QWidget *parent, const QString &proposedName)
{
    FilePanel::Options options;
    options.kind = FilePanelFolders::Kind::screenshots;
    options.mode = FilePanel::Mode::saveFile;
    options.title = VMDisplayWindow::tr("Save Screenshot");
    options.message = VMDisplayWindow::tr("Choose where to save the screenshot.");
    options.nameFilter = VMDisplayWindow::tr("PNG image (*.png)");
    options.defaultSuffix = QStringLiteral("png");
    options.proposedName = proposedName;
    return FilePanel::run(parent, options);
}

} // namespace

VMDisplayWindow::VMDisplayWindow(std::optional<QUuid> vmID, Dependencies dependencies, QWidget *parent)
    : QMainWindow(parent), m_vmID(std::move(vmID)), m_dependencies(std::move(dependencies))
{
    // Missing dependencies fall back to defaults here, so the rest of the class calls
    // operationGate, activityRegistry and chooseSaveFile without null checks.
    if (!m_dependencies.chooseSaveFile)
        m_dependencies.chooseSaveFile = vmDisplayWindowChooseFile;
    if (!m_dependencies.operationGate)
        m_dependencies.operationGate = &VMOperationGate::shared();
    if (!m_dependencies.activityRegistry)
        m_dependencies.activityRegistry = &VMActivityRegistry::shared();
    setMinimumSize(480, 320);
    resize(1024, 768);

    // The firmware's notice, when there is one, stands above the guest's screen.
    auto *central = new QWidget(this);
    m_centralLayout = new QVBoxLayout(central);
    m_centralLayout->setContentsMargins(0, 0, 0, 0);
    m_centralLayout->setSpacing(0);
    m_stack = new QStackedWidget(central);
    // The placeholder is the stack's first page and stays in it; rebuildDisplay adds and removes
    // only the guest view.
    m_placeholder = vmDisplayWindowPlaceholder(m_stack);
    m_stack->addWidget(m_placeholder);
    // A graceful stop waits for the guest, a suspend saves its memory: the line says which,
    // and for a stop when Halvane powers the VM off.
    m_stopWait = new QLabel(central);
    m_stopWait->setObjectName(QStringLiteral("stopWait"));
    m_stopWait->setTextFormat(Qt::PlainText);
    // The window may be as narrow as its minimum width.
    m_stopWait->setWordWrap(true);
    m_stopWait->setContentsMargins(12, 6, 12, 6);
    m_stopWait->setVisible(false);
    m_centralLayout->addWidget(m_stopWait);
    m_centralLayout->addWidget(m_stack, 1);
    // The timer runs only while refreshStopWait shows a countdown, and each tick calls
    // refreshStopWait again.
    m_stopWaitTimer = new QTimer(this);
    m_stopWaitTimer->setInterval(1000);
    connect(m_stopWaitTimer, &QTimer::timeout, this, &VMDisplayWindow::refreshStopWait);
    if (auto *start = m_placeholder->findChild<QPushButton *>(QStringLiteral("placeholderStart"))) {
        connect(start, &QPushButton::clicked, this, [this] {
            if (const std::shared_ptr<VMRecord> record = vm())
                runPower(QPointer<VMDisplayWindow>(this), record, int(VMDisplayWindowPower::start));
        });
    }
    setCentralWidget(central);

    m_toolBar = addToolBar(tr("Display"));
    m_toolBar->setObjectName(QStringLiteral("displayToolBar"));
    m_toolBar->setMovable(false);
    m_toolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_screenshotAction = m_toolBar->addAction(hvSymbolIcon(QStringLiteral("camera")), tr("Screenshot"));
    m_screenshotAction->setToolTip(tr("Screenshot"));
    connect(m_screenshotAction, &QAction::triggered, this, &VMDisplayWindow::captureScreenshot);
    m_powerMenu = new QMenu(tr("Power"), this);
    m_powerAction = new QAction(hvSymbolIcon(QStringLiteral("power")), tr("Power"), this);
    m_powerAction->setMenu(m_powerMenu);
    // When refresh ran while the menu was open, the rebuild waits for the menu to close. The
    // zero-delay timer lets the menu finish closing and any chosen action run before its actions
    // are deleted, and the second check skips the refresh if one already ran in between.
    connect(m_powerMenu, &QMenu::aboutToHide, this, [this] {
        if (m_powerMenuStale)
            QTimer::singleShot(0, this, [this] {
                if (m_powerMenuStale)
                    refresh();
            });
    });
    m_toolBar->addAction(m_powerAction);
    // InstantPopup makes one click open the power menu instead of needing the arrow.
    if (auto *button = qobject_cast<QToolButton *>(m_toolBar->widgetForAction(m_powerAction)))
        button->setPopupMode(QToolButton::InstantPopup);

    installVMMenu(m_menuCommands, menuBar());
    if (m_dependencies.openSettingsTab)
        installHelpMenu(menuBar(), m_dependencies.openSettingsTab);

    // m_restoringFrame makes saveFrame write nothing while restoreGeometry applies the saved
    // frame.
    if (m_dependencies.defaults && m_vmID) {
        if (const std::optional<QByteArray> geometry = m_dependencies.defaults->bytes(autosaveKey(*m_vmID))) {
            m_restoringFrame = true;
            restoreGeometry(*geometry);
            m_restoringFrame = false;
        }
    }
    if (m_dependencies.vmService)
        m_dependencies.vmService->observeVms(this, [this](const VMServiceProtocol::VMList &) { refresh(); });
    connect(m_dependencies.operationGate, &VMOperationGate::busyVMIDsChanged, this, &VMDisplayWindow::refresh);
    connect(m_dependencies.activityRegistry, &VMActivityRegistry::changed, this, &VMDisplayWindow::refresh);
    connect(&FirmwareBootNotices::shared(), &FirmwareBootNotices::changed, this, [this](const QUuid &id) {
        if (m_vmID && *m_vmID == id)
            refresh();
    });
    // The first refresh runs before the watch reports anything, so the window starts out with the
    // placeholder and the record's state.
    refresh();
    // Without an ID or an engine there is no watch, so the window only ever shows the placeholder.
    if (m_vmID && m_dependencies.engine)
        m_watch = observeVM(QPointer<VMDisplayWindow>(this));
}

VMDisplayWindow *VMDisplayWindow::shownFor(const QUuid &vmID)
{
    // Only visible windows count, so a closed but not yet deleted window for the same VM is passed
    // over.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *window = qobject_cast<VMDisplayWindow *>(widget);
        if (window && window->isVisible() && window->vmID() == vmID)
            return window;
    }
    return nullptr;
}

VMDisplayWindow::~VMDisplayWindow()
{
    // The watch is cancelled first so observeVM cannot resume into a window being torn down: its
    // QPointer clears only in QObject's destructor, which runs after this body.
    m_watch.cancel();
    delete m_display;
    m_display = nullptr;
}

QString VMDisplayWindow::autosaveKey(const QUuid &vmID)
{
    // The key is the prefix followed by the ID in upper case without braces, so one VM's saved
    // frame is found again whatever case the ID is given in.
    return AutosavePrefix + vmID.toString(QUuid::WithoutBraces).toUpper();
}

QString VMDisplayWindow::screenshotTimestamp(const QDateTime &localTime)
{
    // The C locale keeps the digits and the fixed format the same in any user locale, so
    // screenshot names sort by time.
    return QLocale::c().toString(localTime, QStringLiteral("yyyyMMdd-HHmmss"));
}

USBPassthroughButton *VMDisplayWindow::usbButton() const
{
    // The button is reached through the widget the toolbar made for m_usbAction; with no action
    // there is none.
    return m_usbAction ? qobject_cast<USBPassthroughButton *>(m_toolBar->widgetForAction(m_usbAction)) : nullptr;
}

VNCDisplayView *VMDisplayWindow::vncDisplayView() const
{
    return qobject_cast<VNCDisplayView *>(m_display);
}

std::shared_ptr<VMRecord> VMDisplayWindow::vm() const
{
    // No ID, no service, no matching record, or a record still listed but detached from the store
    // all give null, and every caller treats null as "no VM".
    if (!m_vmID || !m_dependencies.vmService)
        return nullptr;
    for (const std::shared_ptr<VMRecord> &record : m_dependencies.vmService->vms()) {
        if (record && record->id() == *m_vmID)
            return record->isDetachedFromStore() ? nullptr : record;
    }
    return nullptr;
}

QString VMDisplayWindow::titleText() const
{
    // The title falls back from the live record to the running handle's name, then to the last
    // name seen, and only then to a generic title.
    if (const std::shared_ptr<VMRecord> record = vm())
        return record->name();
    if (m_handle)
        return m_handle->name;
    if (m_lastName)
        return *m_lastName;
    return tr("Virtual Machine");
}

Task<void> VMDisplayWindow::observeVM(QPointer<VMDisplayWindow> self)
{
    // The ID, engine and clock are read while self is known to be valid; after any await only self
    // is checked.
    const QUuid id = *self->m_vmID;
    VMEngineProtocol *engine = self->m_dependencies.engine;
    Clock &clock = self->m_dependencies.clock ? *self->m_dependencies.clock : Clock::system();
    while (self) {
        std::optional<GuestDisplayHandle> handle = engine->displayHandle(id);
        std::optional<AsyncStream<VMStatus>> stream;
        // A status stream is asked for only when there is a handle, and both are needed to follow
        // a run.
        if (handle)
            stream = engine->statusUpdates(id);
        if (handle && stream) {
            self->m_handle = handle;
            // m_lastName keeps the name for the title after the handle is dropped.
            self->m_lastName = handle->name;
            self->refresh();
            while (true) {
                const std::optional<VMStatus> status = co_await stream->next();
                // The window went away while waiting, so the coroutine ends without touching it.
                if (!self)
                    co_return;
                // A null status means the stream ended, that is, the run is over.
                if (!status)
                    break;
                // Every status other than stopped and error, paused included, keeps the guest's
                // screen shown.
                self->setActive(*status != VMStatus::stopped && *status != VMStatus::error);
            }
            self->setActive(false);
            // An ended run's stream ends at once; asking again without a pause would spin
            // until the engine forgets the run.
        } else {
            // With no run, the handle is forgotten so rebuildDisplay shows the placeholder.
            self->m_handle.reset();
            self->setActive(false);
            self->refresh();
        }
        // The loop sleeps pollMilliseconds after each run ends or each failed attempt before
        // asking the engine again.
        co_await clock.sleep(Milliseconds(pollMilliseconds));
    }
}

void VMDisplayWindow::setActive(bool active)
{
    m_isGuestActive = active;
    // The display is rebuilt only when "should show" differs from "is showing", so repeated
    // running updates leave the view and its connection alone.
    const bool wantsDisplay = active && m_handle;
    if (wantsDisplay != (m_display != nullptr))
        rebuildDisplay();
    refresh();
}

void VMDisplayWindow::rebuildDisplay()
{
    // Everything the last view put on the toolbar and in the menu bar is removed first, so a
    // rebuild never leaves another view's buttons or commands behind.
    for (QAction *action : std::as_const(m_displayActions))
        m_toolBar->removeAction(action);
    m_displayActions.clear();
    if (m_usbAction) {
        m_toolBar->removeAction(m_usbAction);
        delete m_usbAction; // and its button, with the popover and its model
        m_usbAction = nullptr;
    }
    // The menu-bar display commands are cleared before the view they point at is deleted.
    m_menuCommands.setDisplay(std::nullopt);
    if (m_display) {
        m_stack->removeWidget(m_display);
        delete m_display; // the guest view lets go of every key and disconnects
        m_display = nullptr;
    }
    if (m_isGuestActive && m_handle) {
        const GuestDisplaySource &source = m_handle->source;
        if (source.kind() == GuestDisplaySource::Kind::virtualization) {
            UserDefaults &defaults = m_dependencies.defaults ? *m_dependencies.defaults : UserDefaults::standard();
            // The display reconfigures for macOS guests, for handles that follow the window size,
            // or when the setting is on, which is off by default.
            const bool reconfigures = m_handle->os == VMOSType::macOS || m_handle->followsWindowSize
                                      || defaults.boolean(VMDisplayView::AutoReconfigureKey, false);
            // The third argument keeps the host cursor visible for Linux guests only.
            m_display = new VMDisplayView(source.virtualMachine(), reconfigures, m_handle->os == VMOSType::linux,
                                          defaults, m_stack);
            m_display->setFocus();
            if (m_vmID)
                m_usbAction = m_toolBar->addWidget(new USBPassthroughButton(*m_vmID, nullptr, m_toolBar));
        } else {
            VNCDisplayView::Arguments arguments;
            const bool dbus = source.kind() == GuestDisplaySource::Kind::dbus;
            // A D-Bus source connects through its QMP socket path; any other non-virtualization
            // source is treated as VNC on its socket path.
            arguments.channel = dbus ? GuestDisplayChannel::dbus(source.qmpSocketPath())
                                     : GuestDisplayChannel::vnc(source.socketPath());
            arguments.vmID = m_vmID;
            arguments.agentSocketPath = source.agentSocketPath();
            arguments.sharesClipboard = m_handle->sharesClipboard;
            arguments.acceptsFileDrops = m_handle->acceptsFileDrops;
            // The accelerated-driver status is passed only for D-Bus displays.
            if (dbus)
                arguments.acceleratedDriverStatus = m_handle->acceleratedDriverStatus;
            arguments.followsWindowSize = m_handle->followsWindowSize;
            // A pending setup request is what "Install Windows automatically" leaves behind, and
            // only an installer boot reads it. Without an edition Windows Setup asks for one.
            // Without an installer there is no setup to follow and no Complete Install.
            if (const std::shared_ptr<VMRecord> record = vm(); record && record->hasPendingInstallerImage()) {
                // With an installer pending, a stored request with an edition gives automatic
                // setup, and one without an edition gives setup that asks for it. With no stored
                // request, setupMode keeps its default.
                if (const std::optional<WindowsSetupRequest> request =
                        WindowsSetupStore::pendingRequest(VMBundle(record->vmPath())))
                    arguments.setupMode = request->editionIndex ? WindowsSetupMode::automatic
                                                                : WindowsSetupMode::automaticAskingEdition;
            } else if (record) {
                // A record without a pending installer gets withoutInstaller; with no record at
                // all, setupMode keeps its default.
                arguments.setupMode = WindowsSetupMode::withoutInstaller;
            }
            arguments.os = m_handle->os;
            auto *view = new VNCDisplayView(std::move(arguments),
                                            m_dependencies.defaults ? *m_dependencies.defaults : UserDefaults::standard(),
                                            m_stack);
            // The list is kept so the next rebuild removes exactly these actions from the toolbar.
            m_displayActions = {view->sendKeysAction(), view->controlAltDeleteAction()};
            // Windows' setup steps (drivers disc, guest tools) mean nothing to a Linux guest,
            // whose screen comes through the same view.
            if (const std::shared_ptr<VMRecord> record = vm(); record && record->osType() == VMOSType::windows)
                m_displayActions.append(view->setupStepsAction());
            m_toolBar->addActions(m_displayActions);
            if (auto *button = qobject_cast<QToolButton *>(m_toolBar->widgetForAction(view->sendKeysAction())))
                button->setPopupMode(QToolButton::InstantPopup);
            // publish runs once now and again on each connection change, so the menu bar always
            // has the view's current connected state. The guarded pointer makes Control-Alt-Delete
            // do nothing once the view is deleted.
            const auto publish = [this, view] {
                GuestDisplayActions actions;
                actions.isConnected = view->session().isConnected();
                QPointer<VNCDisplayView> guarded(view);
                actions.sendControlAltDelete = [guarded] {
                    if (guarded)
                        guarded->sendControlAltDelete();
                };
                m_menuCommands.setDisplay(actions);
            };
            connect(view, &VNCDisplayView::connectedChanged, this, publish);
            publish();
            m_display = view;
            // Host USB devices for the running guest; the popover says why when its QEMU
            // cannot take them.
            if (m_vmID)
                m_usbAction = m_toolBar->addWidget(new USBPassthroughButton(*m_vmID, nullptr, m_toolBar));
        }
        // The new view joins the stack only here and is removed again at the start of the next
        // rebuild.
        m_stack->addWidget(m_display);
        m_stack->setCurrentWidget(m_display);
    } else {
        m_stack->setCurrentWidget(m_placeholder);
    }
    // displayChanged is emitted after every rebuild, including one that only shows the placeholder
    // again.
    Q_EMIT displayChanged();
}

void VMDisplayWindow::refresh()
{
    setWindowTitle(titleText());
    const std::shared_ptr<VMRecord> record = vm();
    // With no record, the status counts as stopped, so the screenshot action and the firmware
    // notice stay off.
    const VMStatus status = record ? record->status() : VMStatus::stopped;
    // Screenshots are offered only for a Windows VM that is running or paused.
    m_screenshotAction->setVisible(record && record->osType() == VMOSType::windows
                                   && (status == VMStatus::running || status == VMStatus::paused));
    m_powerAction->setVisible(record != nullptr);
    const bool busy = record && m_dependencies.activityRegistry->isBusy(record->id(), m_dependencies.operationGate);
    const bool byItself = record && m_dependencies.activityRegistry->isShuttingDownByItself(record->id());
    refreshPlaceholder(record.get(), busy);
    refreshStopWait();

    // The status can be running or paused only when there is a record, so record is non-null
    // wherever stuck is set.
    const std::optional<FirmwareBootProblem> stuck =
        m_vmID && (status == VMStatus::running || status == VMStatus::paused)
            ? FirmwareBootNotices::shared().problem(*m_vmID)
            : std::nullopt;
    // The notice is created once at the top of the layout, updated in place while the problem
    // lasts, and deleted when it clears.
    if (stuck && !m_firmwareNotice) {
        m_firmwareNotice = new FirmwareBootNoticeView(*stuck, record->osType(), record->hasPendingInstallerImage(),
                                                      centralWidget());
        m_centralLayout->insertWidget(0, m_firmwareNotice);
    } else if (stuck) {
        m_firmwareNotice->setProblem(*stuck, record->osType(), record->hasPendingInstallerImage());
    } else if (m_firmwareNotice) {
        delete m_firmwareNotice;
        m_firmwareNotice = nullptr;
    }

    // An open menu keeps its actions until it has closed: it and its timers still point at
    // them, and the one being chosen may be what changed the VM. It is redrawn afterwards.
    m_powerMenuStale = m_powerMenu->isVisible();
    if (!m_powerMenuStale) {
        // Actions are removed and deleted later, not at once, because refresh may run from inside
        // one of their own slots.
        for (QAction *action : m_powerMenu->actions()) {
            m_powerMenu->removeAction(action);
            action->deleteLater();
        }
    }
    if (record && !m_powerMenuStale) {
        QPointer<VMDisplayWindow> self(this);
        // While another power action runs (a stop waiting for its guest, a suspend, the quit),
        // nothing here may fight it: the same rule as every other menu's.
        const VMPowerCommands power = VMPowerCommands::of(status, busy, byItself);
        if (status == VMStatus::paused) {
            m_powerMenu->addAction(tr("Resume"), this, [self, record] { runPower(self, record, int(VMDisplayWindowPower::resume)); })
                ->setEnabled(power.resume);
        } else if (status == VMStatus::stopped || status == VMStatus::error) {
            // A suspended VM's start resumes it from its saved state.
            m_powerMenu->addAction(record->hasSuspendedState() ? tr("Resume") : tr("Start"), this,
                                   [self, record] { runPower(self, record, int(VMDisplayWindowPower::start)); })
                ->setEnabled(power.start);
        } else {
            QAction *pause = m_powerMenu->addAction(tr("Pause"), this, [self, record] {
                runPower(self, record, int(VMDisplayWindowPower::pause));
            });
            pause->setEnabled(power.pause);
        }
        m_powerMenu->addSeparator();
        // Restart, Shut Down and Force Stop go through requestPower, which asks for confirmation
        // first; Start, Pause and Resume run at once.
        m_powerMenu->addAction(tr("Restart\u2026"), this, [this] { requestPower(VMPowerAction::restart); })
            ->setEnabled(power.restart);
        m_powerMenu->addAction(tr("Shut Down\u2026"), this, [this] { requestPower(VMPowerAction::stop); })
            ->setEnabled(power.shutDown);
        m_powerMenu->addAction(tr("Force Stop\u2026"), this, [this] { requestPower(VMPowerAction::forceStop); })
            ->setEnabled(power.forceStop);
    }
    if (record) {
        QPointer<VMDisplayWindow> self(this);
        VMCommandActions actions;
        actions.name = record->name();
        actions.status = status;
        actions.isBusy = busy;
        actions.isShuttingDownByItself = byItself;
        actions.hasSuspendedState = record->hasSuspendedState();
        // The display window has no tabs, so tab selection and "show display" are no-ops here.
        actions.canSelectTabs = false;
        actions.start = [self, record] { runPower(self, record, int(VMDisplayWindowPower::start)); };
        actions.pause = [self, record] { runPower(self, record, int(VMDisplayWindowPower::pause)); };
        actions.resume = [self, record] { runPower(self, record, int(VMDisplayWindowPower::resume)); };
        actions.stop = [self] {
            if (self)
                self->requestPower(VMPowerAction::stop);
        };
        actions.forceStop = [self] {
            if (self)
                self->requestPower(VMPowerAction::forceStop);
        };
        actions.restart = [self] {
            if (self)
                self->requestPower(VMPowerAction::restart);
        };
        actions.showDisplay = [] {};
        actions.selectTab = [](int) {};
        // With no record the menu-bar VM commands are cleared, so they cannot act on a VM that is
        // gone.
        m_menuCommands.setVM(actions);
    } else {
        m_menuCommands.setVM(std::nullopt);
    }
}

void VMDisplayWindow::refreshPlaceholder(const VMRecord *record, bool busy)
{
    const VMStatus status = record ? record->status() : VMStatus::stopped;
    // down needs a record, so with no record the Start button stays hidden and the description
    // points to the main window.
    const bool down = record && (status == VMStatus::stopped || status == VMStatus::error);
    // A suspended VM is named so and resumed, as in the main window; its start restores the
    // saved state.
    const bool suspended = down && record->hasSuspendedState();
    // For example, a stopped VM with saved state and nothing busy shows "suspended", a visible
    // Resume button and the resume text.
    const bool startable = down && !busy;
    if (auto *title = m_placeholder->findChild<QLabel *>(QStringLiteral("placeholderTitle")))
        title->setText(suspended ? tr("The virtual machine is suspended.") : tr("The virtual machine is not running."));
    if (auto *start = m_placeholder->findChild<QPushButton *>(QStringLiteral("placeholderStart"))) {
        start->setText(suspended ? tr("Resume") : tr("Start"));
        start->setVisible(startable);
    }
    if (auto *description = m_placeholder->findChild<QLabel *>(QStringLiteral("placeholderDescription"))) {
        // With the button beside it, the way to start is here; a deleted VM's window has none.
        if (suspended)
            description->setText(startable ? tr("Resume the VM to continue where it left off.")
                                           : tr("Resume the VM from the main window to continue where it left off."));
        else
            description->setText(startable ? tr("Start the VM to see its display here.")
                                           : tr("Start the VM from the main window to see its display here."));
    }
}

void VMDisplayWindow::refreshStopWait()
{
    // Suspending takes precedence over waiting in quit, which takes precedence over a
    // graceful-stop wait line; the first two stop the timer because their text never changes by
    // itself.
    if (m_vmID && m_dependencies.activityRegistry->isSuspending(*m_vmID)) {
        m_stopWaitTimer->stop();
        m_stopWait->setText(tr("%1 %2").arg(VMStateWording::suspendingText(), VMStateWording::suspendingDetail()));
        m_stopWait->setVisible(true);
        return;
    }
    if (m_vmID && m_dependencies.activityRegistry->isWaitingInQuit(*m_vmID)) {
        m_stopWaitTimer->stop();
        m_stopWait->setText(
            tr("%1 %2").arg(VMStateWording::waitingToSuspendText(), VMStateWording::waitingToSuspendDetail()));
        m_stopWait->setVisible(true);
        return;
    }
    const std::optional<QDateTime> forcedAt =
        m_vmID ? m_dependencies.activityRegistry->gracefulStopForcedAt(*m_vmID) : std::nullopt;
    const std::optional<QString> line = VMStopWording::waitLine(
        m_vmID ? m_dependencies.activityRegistry->shutdownWait(*m_vmID) : std::nullopt, forcedAt,
        QDateTime::currentDateTimeUtc());
    m_stopWait->setVisible(line.has_value());
    m_stopWait->setText(line.value_or(QString()));
    // Only a countdown changes by itself.
    if (!line || !forcedAt) {
        m_stopWaitTimer->stop();
        return;
    }
    if (!m_stopWaitTimer->isActive())
        m_stopWaitTimer->start();
}

Task<void> VMDisplayWindow::runPower(QPointer<VMDisplayWindow> self, std::shared_ptr<VMRecord> vm, int which)
{
    // The service pointer is read while self is valid, and self is checked again before any report
    // after the await.
    if (!self || !self->m_dependencies.vmService)
        co_return;
    VMServiceProtocol *service = self->m_dependencies.vmService;
    try {
        switch (VMDisplayWindowPower(which)) {
        case VMDisplayWindowPower::start: {
            co_await service->startVM(vm);
            // A suspended VM whose state could not be used lost what ran in it: say so here.
            const std::optional<QString> notice = service->freshStartNotice(*vm);
            // freshStartNotice is asked only after a start succeeds, and it is reported only while
            // the window still exists.
            if (notice && self)
                self->report(*notice, tr("The VM Started Afresh"));
            break;
        }
        case VMDisplayWindowPower::pause:
            co_await service->pauseVM(vm);
            break;
        case VMDisplayWindowPower::resume:
            co_await service->resumeVM(vm);
            break;
        }
    } catch (const CancelledError &) {
        co_return;
    } catch (...) {
        // A saved state that cannot be resumed says how to start afresh, as it does elsewhere.
        const QString message = VMPowerActionCoordinator::failureMessage(std::current_exception());
        if (self)
            self->report(message, vm->name());
    }
}

void VMDisplayWindow::requestPower(VMPowerAction action)
{
    const std::shared_ptr<VMRecord> record = vm();
    // Without a record or dialogs nothing happens, since the confirmation cannot be asked.
    if (!record || !m_dependencies.dialogs)
        return;
    const VMPowerActionRequest request(record, action);
    if (!VMPowerActionCoordinator::confirmModally(request, *m_dependencies.dialogs))
        return;
    runRequest(QPointer<VMDisplayWindow>(this), record, action);
}

Task<void> VMDisplayWindow::runRequest(QPointer<VMDisplayWindow> self, std::shared_ptr<VMRecord> vm,
                                       VMPowerAction action)
{
    if (!self || !self->m_dependencies.vmService)
        co_return;
    const VMPowerActionRequest request(vm, action);
    VMPowerActionCoordinator coordinator(self->m_dependencies.activityRegistry);
    const VMPowerActionOutcome outcome =
        co_await coordinator.perform(request, self->m_dependencies.vmService, [](const QUuid &) {});
    if (!self)
        co_return;
    // A forced stop and a failure each get an alert; any other outcome says nothing.
    if (const auto *forced = std::get_if<VMPowerActionOutcome::ForcedStop>(&outcome.value))
        self->report(forced->notice, tr("The VM Was Powered Off"));
    else if (const auto *failed = std::get_if<VMPowerActionOutcome::Failed>(&outcome.value))
        self->report(failed->message, request.vmName);
}

void VMDisplayWindow::report(const QString &message, const QString &title)
{
    // Without dialogs the message is dropped without any alert.
    if (!m_dependencies.dialogs)
        return;
    AppDialogs::Alert alert;
    alert.style = AppDialogs::AlertStyle::warning;
    alert.messageText = title;
    alert.informativeText = message;
    m_dependencies.dialogs->runModal(alert);
}

void VMDisplayWindow::captureScreenshot()
{
    if (const std::shared_ptr<VMRecord> record = vm())
        runScreenshot(QPointer<VMDisplayWindow>(this), record);
}

Task<void> VMDisplayWindow::runScreenshot(QPointer<VMDisplayWindow> self, std::shared_ptr<VMRecord> vm)
{
    if (!self || !self->m_dependencies.vmService)
        co_return;
    std::optional<QByteArray> data;
    try {
        // The capture is awaited first, and the save dialog opens only after the image is in hand.
        data = co_await self->m_dependencies.vmService->captureHostFramebuffer(vm);
    } catch (const CancelledError &) {
        co_return;
    } catch (...) {
        const QString message = ErrorInfo::from(std::current_exception()).description;
        if (self)
            self->report(message, tr("Screenshot"));
        co_return;
    }
    if (!self)
        co_return;
    // An empty result means the service had no framebuffer to capture, which is explained to the
    // user instead of treated as an error.
    if (!data) {
        self->report(tr("Screenshots are available for Windows VMs while the display window is open."), tr("Screenshot"));
        co_return;
    }
    // The proposed name is the VM's name, a hyphen, the local timestamp and ".png".
    const QString proposed = vm->name() + QLatin1Char('-') + screenshotTimestamp(QDateTime::currentDateTime())
                             + QStringLiteral(".png");
    const std::optional<QString> path = self->m_dependencies.chooseSaveFile(self, proposed);
    // A cancelled dialog, or the window closing while it was open, ends the screenshot without
    // writing.
    if (!path || !self)
        co_return;
    try {
        // An exception from writing the file is shown as a Screenshot alert.
        files::writeAtomically(*path, *data);
    } catch (const std::exception &) {
        self->report(ErrorInfo::from(std::current_exception()).description, tr("Screenshot"));
    }
}

void VMDisplayWindow::saveFrame()
{
    // Nothing is saved while restoring, without an ID or settings, or while hidden.
    if (m_restoringFrame || !m_vmID || !m_dependencies.defaults || !isVisible())
        return;
    m_dependencies.defaults->setValue(autosaveKey(*m_vmID), saveGeometry());
}

void VMDisplayWindow::moveEvent(QMoveEvent *event)
{
    QMainWindow::moveEvent(event);
    saveFrame();
}

void VMDisplayWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    saveFrame();
}

void VMDisplayWindow::closeEvent(QCloseEvent *event)
{
    // The frame is saved before teardown, while the window is still visible.
    saveFrame();
    // Closing never stops the VM: the watch ends and the display lets go.
    m_watch.cancel();
    // With m_isGuestActive false, rebuildDisplay deletes the guest view and shows the placeholder,
    // whatever state the VM is in.
    m_isGuestActive = false;
    rebuildDisplay();
    QMainWindow::closeEvent(event);
}

} // namespace halvane
