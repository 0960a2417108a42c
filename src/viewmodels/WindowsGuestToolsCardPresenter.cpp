/*
 * Decides what the Guest Tools card of a Windows VM shows and keeps it current. The static
 * content() builds the card's lines from plain values. The instance content() gathers those values
 * from the VM record, both registries and two flags read from the VM's configuration. update()
 * runs when either registry or the record's status changes: it restarts the configuration read
 * when its key changes, arms or drops a one-shot driver timeout, then emits changed(). setVM()
 * clears every per-VM flag before reading again.
 */
#include "viewmodels/WindowsGuestToolsCardPresenter.h"

#include "engine/qemu/AcceleratedDriverRegistry.h"
#include "models/VMRecord.h"
#include "viewmodels/VMDetailViewModel.h"

#include <QCoreApplication>

namespace halvane {

namespace {

QString trGuestToolsCard(const char *text)
{
    return QCoreApplication::translate("WindowsGuestToolsCard", text);
}

// The application's own clipboard file-list capability: only an agent that announces it takes
// files pasted inside Windows.
constexpr quint32 guestToolsCardCurrentBit = 1u << 28;

} // namespace

// Null dependencies are replaced by the shared registries, the system clock and a reload through
// the detail model, so the rest of the class uses them without null checks.
WindowsGuestToolsCardPresenter::WindowsGuestToolsCardPresenter(VMDetailViewModel *viewModel,
                                                               Dependencies dependencies, QObject *parent)
    : QObject(parent), m_viewModel(viewModel), m_dependencies(std::move(dependencies))
{
    if (!m_dependencies.registry)
        m_dependencies.registry = &GuestToolsRegistry::shared();
    if (!m_dependencies.driverRegistry)
        m_dependencies.driverRegistry = &AcceleratedDriverRegistry::shared();
    if (!m_dependencies.clock)
        m_dependencies.clock = &Clock::system();
    if (!m_dependencies.reloadConfig) {
        // The reload captures a guarded pointer, so a detail model destroyed before a reload
        // yields no configuration.
        QPointer<VMDetailViewModel> model = viewModel;
        m_dependencies.reloadConfig = [model] { return reloadFrom(model); };
    }
    connect(m_dependencies.registry, &GuestToolsRegistry::statesChanged, this, &WindowsGuestToolsCardPresenter::update);
    connect(m_dependencies.driverRegistry, &AcceleratedDriverRegistry::statusesChanged, this,
            &WindowsGuestToolsCardPresenter::update);
    // Without a view model no VM is set here, and content() shows the stopped card until setVM()
    // is called.
    if (viewModel)
        setVM(viewModel->vm());
}

WindowsGuestToolsCardPresenter::~WindowsGuestToolsCardPresenter()
{
    // Cancels a configuration read still in flight. The read also checks its guarded pointer
    // before touching the presenter.
    if (m_refresh)
        m_refresh->cancel();
}

void WindowsGuestToolsCardPresenter::setVM(std::shared_ptr<VMRecord> vm)
{
    // The previous VM's status connection is dropped first, so its changes stop reaching this
    // presenter.
    disconnect(m_recordConnection);
    m_vm = std::move(vm);
    m_usesBasicDisplay = false;
    m_graphicsAutoDisabled = false;
    m_driverCheckTimedOut = false;
    // Clearing the key makes the update() below start a fresh read even when the new VM has the
    // same status and capability as the old one. Clearing the timer and its status lets a driver
    // timeout start over for the new VM.
    m_refreshKey.reset();
    m_driverCheck.reset();
    m_driverCheckStatus.reset();
    if (m_vm) {
        m_recordConnection = connect(m_vm.get(), &VMRecord::changed, this, [this](VMRecord::Field field) {
            if (field == VMRecord::Field::status)
                update();
        });
    }
    update();
}

bool WindowsGuestToolsCardPresenter::isRefreshing() const
{
    return m_refresh && !m_refresh->isDone();
}

WindowsGuestToolsCardPresenter::Content WindowsGuestToolsCardPresenter::content() const
{
    // Without a VM the card reads as stopped, with no agent, no driver status and no configuration
    // flags.
    if (!m_vm)
        return content(VMStatus::stopped, std::nullopt, false, std::nullopt, false, false, m_driverCheckTimedOut);
    return content(m_vm->status(), m_dependencies.registry->state(m_vm->id()),
                   m_dependencies.registry->isChannelOpen(m_vm->id()), m_dependencies.driverRegistry->status(m_vm->id()),
                   m_usesBasicDisplay, m_graphicsAutoDisabled, m_driverCheckTimedOut);
}

void WindowsGuestToolsCardPresenter::update()
{
    if (m_vm) {
        // The key pairs the status with whether the agent announces the file capability. A read
        // starts only when that pair differs from the last one, so registry signals that change
        // neither of them do not reload the configuration.
        const Key key{m_vm->status(), areCurrent(m_dependencies.registry->state(m_vm->id()))};
        if (key != m_refreshKey) {
            m_refreshKey = key;
            startRefresh();
        }
        // The driver check lives while its line is shown, keyed by the VM's status.
        const bool checking = content().isCheckingDriver;
        // Once the driver line stops saying it is checking, the timer is dropped and its status
        // forgotten, so a later check waits the full timeout again.
        if (!checking) {
            m_driverCheck.reset();
            m_driverCheckStatus.reset();
        } else if (!m_driverCheck || m_driverCheckStatus != m_vm->status()) {
            // A timeout is armed when none runs, and re-armed at full length when the status
            // differs from the one it was armed for.
            m_driverCheckStatus = m_vm->status();
            QPointer<WindowsGuestToolsCardPresenter> self(this);
            m_driverCheck = m_dependencies.clock->schedule(driverCheckTimeout, Clock::Repeat::Once, [self] {
                // The guarded pointer skips a destroyed presenter. The flag check means the
                // timeout emits changed() at most once until setVM() resets the flag.
                if (!self || self->m_driverCheckTimedOut)
                    return;
                self->m_driverCheckTimedOut = true;
                Q_EMIT self->changed();
            });
        }
    }
    Q_EMIT changed();
}

void WindowsGuestToolsCardPresenter::startRefresh()
{
    // Only the latest read may set the flags, so the earlier one is cancelled before the new one
    // replaces it.
    if (m_refresh)
        m_refresh->cancel();
    m_refresh = std::make_unique<Task<void>>(refresh(QPointer(this), m_dependencies.reloadConfig));
}

Task<void> WindowsGuestToolsCardPresenter::refresh(QPointer<WindowsGuestToolsCardPresenter> self,
                                                   std::function<Task<std::optional<HalvaneVMConfig>>()> reload)
{
    std::optional<HalvaneVMConfig> config = co_await reload();
    // The presenter may be destroyed while the read is awaited, so every step after it goes
    // through the guarded pointer.
    if (!self)
        co_return;
    // Needs a Windows configuration that records a missing display driver. An absent value counts
    // as false.
    self->m_usesBasicDisplay =
        config && config->os == VMOSType::windows && config->windowsDisplayDriverMissing.value_or(false);
    // Reported only while acceleration is still off, so a configuration that turned acceleration
    // back on clears it.
    self->m_graphicsAutoDisabled =
        config && config->windowsGraphicsAutoDisabled.value_or(false) && !config->isGraphicsAccelerated();
    Q_EMIT self->changed();
}

Task<std::optional<HalvaneVMConfig>> WindowsGuestToolsCardPresenter::reloadFrom(QPointer<VMDetailViewModel> model)
{
    // A detail model that is already gone reads as no configuration, which leaves both flags false
    // in refresh().
    if (!model)
        co_return std::nullopt;
    std::optional<HalvaneVMConfig> config = co_await model->reloadConfigSnapshot();
    co_return config;
}

bool WindowsGuestToolsCardPresenter::areCurrent(const std::optional<GuestToolsState> &state)
{
    return state && (state->capabilities & guestToolsCardCurrentBit) != 0;
}

WindowsGuestToolsCardPresenter::Content
WindowsGuestToolsCardPresenter::content(VMStatus status, const std::optional<GuestToolsState> &tools,
                                        bool agentChannelOpen, std::optional<AcceleratedDriverProbe::Status> driver,
                                        bool usesBasicDisplay, bool graphicsAutoDisabled, bool driverCheckTimedOut)
{
    // Halvane has no guest tools of its own for Windows: what the card can know is whether a
    // SPICE agent answers on the channel the display window opens, and what that gives.
    Content result;
    // Order of the agent line: an announced agent wins, then a VM that is not running, then a
    // running VM whose open channel has no agent, then a running VM with no display window.
    if (tools) {
        result.guestTools = {QStringLiteral("checkmark.circle"), false,
                             trGuestToolsCard("A SPICE agent answers inside Windows: the clipboard's text and "
                                              "pictures are shared, and files dropped on the display window are "
                                              "copied to the Windows desktop."),
                             {}};
        // An agent without the file capability still shares text and pictures, so the checkmark
        // stays and a second line is added.
        if (!areCurrent(tools))
            result.guestTools.secondText = trGuestToolsCard(
                "Pasting files inside Windows does nothing: the SPICE agent cannot take files from the clipboard.");
    } else if (status != VMStatus::running) {
        result.guestTools = {QStringLiteral("display"), false,
                             trGuestToolsCard("Start the VM and open its display window to see whether a SPICE "
                                              "agent answers inside Windows."),
                             {}};
    } else if (agentChannelOpen) {
        result.guestTools = {QStringLiteral("info.circle"), false,
                             trGuestToolsCard("No SPICE agent answers inside Windows, so the clipboard is not "
                                              "shared and files dropped on the display window are not taken."),
                             trGuestToolsCard("Halvane has no guest tools for Windows. A SPICE guest agent "
                                              "installed in Windows answers while the display window is open.")};
    } else {
        result.guestTools = {QStringLiteral("display"), false,
                             trGuestToolsCard("Open the display window to see whether a SPICE agent answers inside "
                                              "Windows; it connects together with the window."),
                             {}};
    }

    // Only Halvane's own guest tools would report the full display driver in place.
    if (usesBasicDisplay) {
        result.basicDisplay = Line{
            QStringLiteral("display"), true,
            trGuestToolsCard("This VM was imported and keeps a basic display: Halvane switches to the full display "
                             "only when its own guest tools report in, and it has none for Windows."),
            {}};
    }

    // The probe's status decides first. Unknown shows the checking line until the timeout flag
    // turns it into the undetermined line. The auto-disabled line shows only when the status is
    // none of these three.
    if (driver == AcceleratedDriverProbe::Status::active) {
        result.driver = Line{QStringLiteral("cube.transparent"), false,
                             trGuestToolsCard("Windows is using the graphics acceleration driver."), {}};
    } else if (driver == AcceleratedDriverProbe::Status::notInUse) {
        result.driver = Line{QStringLiteral("exclamationmark.triangle"), true,
                             trGuestToolsCard("Windows is not using the graphics acceleration driver, so the screen "
                                              "stays black."),
                             trGuestToolsCard("If this happens on two starts in a row, Halvane switches this VM back "
                                              "to standard graphics automatically.")};
    } else if (driver == AcceleratedDriverProbe::Status::unknown && driverCheckTimedOut) {
        result.driver = Line{QStringLiteral("questionmark.circle"), false,
                             trGuestToolsCard("Could not determine whether Windows is using the graphics "
                                              "acceleration driver."),
                             {}};
    } else if (driver == AcceleratedDriverProbe::Status::unknown) {
        result.driver = Line{QStringLiteral("cube.transparent"), false,
                             trGuestToolsCard("Checking whether Windows is using the graphics acceleration "
                                              "driver\u2026"),
                             {}};
        // update() watches this flag to arm and drop the driver timeout.
        result.isCheckingDriver = true;
    } else if (graphicsAutoDisabled) {
        result.driver = Line{QStringLiteral("exclamationmark.triangle"), true,
                             trGuestToolsCard("Graphics acceleration was turned off automatically: on two starts in "
                                              "a row, Windows did not use the acceleration driver and the screen "
                                              "stayed black."),
                             trGuestToolsCard("Windows needs a display driver for graphics acceleration, which "
                                              "Halvane does not provide.")};
    }
    return result;
}

} // namespace halvane
