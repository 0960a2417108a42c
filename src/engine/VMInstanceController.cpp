#include "engine/VMInstanceController.h"

#include "core/async/Shielded.h"
#include "core/host/HostSystem.h"
#include "engine/MacGuestProvisioningSupport.h"
#include "engine/usb/USBAccessoryBrowser.h"
#include "engine/vsock/GuestAgentConnection.h"
#include "models/HalvaneError.h"
#include "platform/usb/UsbAccessoryManager.h"
#include "platform/virtualization/VZVirtioSocketDevice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>

#include <fcntl.h>

namespace halvane {

namespace {

using State = VZVirtualMachine::State;

constexpr Milliseconds gracefulStopPollInterval{250};

bool isDown(State state)
{
    return state == State::stopped || state == State::error;
}

// The graceful wait in milliseconds: nothing for a negative or unusable time, at most a year.
qint64 graceMilliseconds(double seconds)
{
    if (!(seconds > 0))
        return 0;
    constexpr double longest = 365.0 * 24 * 60 * 60;
    return qint64(std::min(seconds, longest) * 1000.0);
}

QString descriptionOf(const std::exception &error)
{
    return ErrorInfo::from(error).description;
}

// What a failed start reports. A start that already failed with vmStartupFailed keeps its
// reason, so the message does not say "Failed to start VM" twice.
QString startFailureDescription(const std::exception &error)
{
    if (const auto *halvane = dynamic_cast<const HalvaneError *>(&error);
        halvane && halvane->kind() == HalvaneError::Kind::vmStartupFailed)
        return halvane->text();
    return descriptionOf(error);
}

// A guest agent channel over a virtio socket connection. The exchange runs on a duplicate of
// the connection's descriptor, while the connection itself stays with the machine's device,
// so a guest that goes away ends an exchange in flight at once instead of at its time limit.
class VirtioGuestAgentChannel final : public GuestAgentChannel
{
public:
    VirtioGuestAgentChannel(std::unique_ptr<VZVirtioSocketConnection> connection, int duplicate,
                            Clock &clock)
        : m_connection(std::move(connection)), m_agent(duplicate, clock)
    {
    }

    Task<GuestAgentReply> send(GuestAgentProtocol::Request request, double timeoutSeconds) override
    {
        return m_agent.send(std::move(request), timeoutSeconds);
    }

private:
    std::unique_ptr<VZVirtioSocketConnection> m_connection;
    GuestAgentConnection m_agent;
};

} // namespace

VMInstanceController::VMInstanceController(QUuid id, HalvaneVMConfig config, VMBundle bundle,
                                           std::shared_ptr<VZVirtualMachine> virtualMachine,
                                           Clock &clock, QObject *parent)
    : QObject(parent), m_id(id),
      m_name(QFileInfo(QDir::cleanPath(bundle.directoryPath())).fileName()),
      m_config(std::move(config)), m_bundle(std::move(bundle)),
      m_virtualMachine(std::move(virtualMachine)), m_clock(clock)
{
    Q_ASSERT(m_virtualMachine);
    m_statusBroadcaster.send(m_status);

    m_virtualMachine->setDelegate(this);
    const QList<VZUSBController *> usbControllers = m_virtualMachine->usbControllers();
    if (HostSystem::current()->isPlatformAtLeast(27) && !usbControllers.isEmpty())
        usbControllers.first()->setDelegate(this);

    // New values only. Queued even on this thread, so a change is applied after the machine's
    // call that made it, and never once this controller is gone.
    m_stateObservation = connect(
        m_virtualMachine.get(), &VZVirtualMachine::stateChanged, this,
        [this](VZVirtualMachine::State state) { handleStateChange(int(state)); },
        Qt::QueuedConnection);
}

VMInstanceController::~VMInstanceController()
{
    disconnect(m_stateObservation);
    // Subscribers would otherwise wait for a status that never comes.
    m_statusBroadcaster.finish();
    if (m_virtualMachine->delegate() == static_cast<VZVirtualMachineDelegate *>(this))
        m_virtualMachine->setDelegate(nullptr);
    for (VZUSBController *controller : m_virtualMachine->usbControllers()) {
        if (controller->delegate() == static_cast<VZUSBControllerDelegate *>(this))
            controller->setDelegate(nullptr);
    }
    // Normally the VM ended first and this is empty; otherwise the devices would stay held
    // and claimed for a VM nobody controls any more.
    if (!m_passthroughDevices.empty()) {
        const QSet<quint64> previous = passthroughAccessoryIDs();
        m_passthroughDevices.clear();
        passthroughDevicesChanged(previous);
    }
}

VMStatus VMInstanceController::mapState(int rawState)
{
    switch (rawState) {
    case 0: return VMStatus::stopped;  // stopped
    case 1: return VMStatus::running;  // running
    case 2: return VMStatus::paused;   // paused
    case 3: return VMStatus::error;    // error
    case 4: return VMStatus::starting; // starting
    case 5: return VMStatus::paused;   // pausing
    case 6: return VMStatus::running;  // resuming
    case 7: return VMStatus::running;  // stopping
    case 8: return VMStatus::paused;   // saving
    case 9: return VMStatus::starting; // restoring
    default: return VMStatus::error;
    }
}

void VMInstanceController::handleStateChange(int rawState)
{
    // Changes already queued when the observation ended are of no interest any more.
    if (m_isTerminated)
        return;
    const VMStatus mapped = mapState(rawState);
    m_logger.info(QStringLiteral("VM %1 VZ state → %2 (mapped: %3)")
                      .arg(m_name)
                      .arg(rawState)
                      .arg(rawValue(mapped)));
    if (mapped != m_status) {
        m_status = mapped;
        m_statusBroadcaster.send(mapped);
    }
    if (rawState == int(State::stopped) || rawState == int(State::error))
        terminate();
}

AsyncStream<VMStatus> VMInstanceController::statusUpdates()
{
    // The broadcaster gives the current status first and ends the stream at once after
    // termination.
    return m_statusBroadcaster.subscribe();
}

void VMInstanceController::terminate()
{
    if (m_isTerminated)
        return;
    m_isTerminated = true;
    m_statusBroadcaster.finish();
    disconnect(m_stateObservation);
    m_stateObservation = {};

    if (!m_passthroughDevices.empty()) {
        const QSet<quint64> previous = passthroughAccessoryIDs();
        m_passthroughDevices.clear();
        passthroughDevicesChanged(previous);
        notifyUSBChange();
    }
}

void VMInstanceController::setStopReason(std::optional<VMStopReason> reason)
{
    if (reason == m_stopReason)
        return;
    m_stopReason = std::move(reason);
    // A copy: the callback may replace itself or end this controller.
    if (StopReasonCallback callback = m_onStopReasonChange)
        callback(m_stopReason);
}

Task<void> VMInstanceController::start(std::optional<MacGuestProvisioning> provisioning)
{
    QPointer<VMInstanceController> self(this);
    const std::shared_ptr<VZVirtualMachine> machine = m_virtualMachine;
    std::optional<QString> failure;
    try {
        std::shared_ptr<VZVirtualMachineStartOptions> options;
        if (provisioning && m_config.os == VMOSType::macOS
            && HostSystem::current()->isPlatformAtLeast(27))
            options = MacGuestProvisioningSupport::makeStartOptions(*provisioning);
        Task<void> starting = machine->start(std::move(options));
        co_await starting;
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &error) {
        failure = startFailureDescription(error);
    }
    if (!failure)
        co_return;
    if (self)
        setStopReason(VMStopReason::failure(*failure));
    throw HalvaneError::vmStartupFailed(*failure);
}

Task<void> VMInstanceController::stop(bool force, double gracefulTimeoutSeconds)
{
    QPointer<VMInstanceController> self(this);
    const std::shared_ptr<VZVirtualMachine> machine = m_virtualMachine;
    Clock &clock = m_clock;
    m_wasStopRequested = true;
    if (force || !machine->canRequestStop()) {
        Task<void> stopping = hardStop();
        co_await stopping;
        co_return;
    }

    setStopReason(VMStopReason::requested());
    bool asked = true;
    try {
        machine->requestStop();
    } catch (const std::exception &) {
        asked = false; // the hard stop below is the answer; the request's error is not
    }
    if (!asked) {
        Task<void> stopping = hardStop();
        co_await stopping;
        co_return;
    }

    const QDateTime deadline = clock.now().addMSecs(graceMilliseconds(gracefulTimeoutSeconds));
    while (!isDown(machine->state()) && clock.now() < deadline) {
        // Shielded: the graceful stop keeps waiting for the guest even when its caller gave up.
        co_await shielded(clock.sleep(gracefulStopPollInterval));
        if (!self)
            throw CancelledError();
    }
    if (isDown(machine->state()))
        co_return;
    m_logger.error(QStringLiteral("VM %1 ignored graceful stop; forcing.").arg(m_name));
    Task<void> stopping = hardStop();
    co_await stopping;
}

Task<void> VMInstanceController::hardStop()
{
    const std::shared_ptr<VZVirtualMachine> machine = m_virtualMachine;
    if (isDown(machine->state()))
        co_return;
    setStopReason(VMStopReason::forced());
    std::optional<QString> failure;
    try {
        Task<void> stopping = machine->stop();
        co_await stopping;
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &error) {
        failure = descriptionOf(error);
    }
    if (failure)
        throw HalvaneError::vmStopFailed(*failure);
}

void VMInstanceController::requestShutdown()
{
    if (!m_virtualMachine->canRequestStop())
        throw HalvaneError::vmStopFailed(QStringLiteral("This VM cannot be asked to shut down."));
    m_virtualMachine->requestStop();
}

Task<void> VMInstanceController::pause()
{
    const std::shared_ptr<VZVirtualMachine> machine = m_virtualMachine;
    if (!machine->canPause())
        throw HalvaneError::vmNotRunning(m_name);
    Task<void> pausing = machine->pause();
    co_await pausing;
}

Task<void> VMInstanceController::resume()
{
    const std::shared_ptr<VZVirtualMachine> machine = m_virtualMachine;
    if (!machine->canResume())
        throw HalvaneError::vmNotRunning(m_name);
    Task<void> resuming = machine->resume();
    co_await resuming;
}

Task<void> VMInstanceController::saveState(QString path)
{
    const std::shared_ptr<VZVirtualMachine> machine = m_virtualMachine;
    if (machine->state() != State::paused)
        throw HalvaneError::vmSnapshotFailed(
            QStringLiteral("The VM must be paused before saving its state."));
    QFile::remove(path); // a file that cannot be removed makes the save fail below
    std::optional<QString> failure;
    try {
        Task<void> saving = machine->saveMachineStateTo(path);
        co_await saving;
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &error) {
        failure = descriptionOf(error);
    }
    if (failure)
        throw HalvaneError::vmSnapshotFailed(*failure);
}

Task<void> VMInstanceController::restoreAndResume(QString path)
{
    const std::shared_ptr<VZVirtualMachine> machine = m_virtualMachine;
    if (machine->state() != State::stopped)
        throw HalvaneError::vmSnapshotRestoreFailed(
            QStringLiteral("The VM must be stopped before restoring its state."));

    std::optional<ErrorInfo> failure;
    try {
        Task<void> restoring = machine->restoreMachineStateFrom(path);
        co_await restoring;
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &error) {
        failure = ErrorInfo::from(error);
    }
    if (failure)
        throw RestoreFailure(RestoreFailure::Stage::restore, failure->domain, failure->code,
                             failure->description);

    try {
        Task<void> resuming = machine->resume();
        co_await resuming;
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &error) {
        failure = ErrorInfo::from(error);
    }
    if (failure)
        throw RestoreFailure(RestoreFailure::Stage::resume, failure->domain, failure->code,
                             failure->description);
}

Task<std::unique_ptr<GuestAgentChannel>> VMInstanceController::connectToGuestAgent(quint32 port)
{
    const std::shared_ptr<VZVirtualMachine> machine = m_virtualMachine;
    Clock &clock = m_clock;
    // The device is the machine's child, alive as long as the machine held here.
    auto *device = qobject_cast<VZVirtioSocketDevice *>(machine->socketDevices().value(0));
    if (!device)
        throw HalvaneError::guestAgentNotEnabled(m_name);

    std::unique_ptr<VZVirtioSocketConnection> connection;
    std::optional<QString> failure;
    try {
        Task<std::unique_ptr<VZVirtioSocketConnection>> connecting = device->connectToPort(port);
        connection = co_await connecting;
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &error) {
        failure = descriptionOf(error);
    }
    if (failure)
        throw HalvaneError::guestAgentUnavailable(*failure);

    const int descriptor = connection ? connection->fileDescriptor() : -1;
    const int duplicate = descriptor >= 0 ? ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : -1;
    if (duplicate < 0)
        throw HalvaneError::guestAgentUnavailable(
            QStringLiteral("The guest agent connection dropped."));
    co_return std::make_unique<VirtioGuestAgentChannel>(std::move(connection), duplicate, clock);
}

void VMInstanceController::guestDidStop(VZVirtualMachine *)
{
    QMetaObject::invokeMethod(this, [this] { handleGuestDidStop(); }, Qt::QueuedConnection);
}

void VMInstanceController::virtualMachineDidStopWithError(VZVirtualMachine *,
                                                          const PlatformError &error)
{
    const QString description = error.description();
    QMetaObject::invokeMethod(
        this, [this, description] { handleStopWithError(description); }, Qt::QueuedConnection);
}

void VMInstanceController::handleGuestDidStop()
{
    QPointer<VMInstanceController> self(this);
    if (!m_stopReason)
        setStopReason(VMStopReason::guestInitiated());
    if (!self)
        return;
    m_logger.info(QStringLiteral("VM %1 guest stopped (reason: %2)")
                      .arg(m_name, m_stopReason ? m_stopReason->text() : QStringLiteral("none")));
}

void VMInstanceController::handleStopWithError(const QString &description)
{
    QPointer<VMInstanceController> self(this);
    setStopReason(VMStopReason::failure(description));
    if (!self)
        return;
    m_logger.error(QStringLiteral("VM %1 stopped with error: %2").arg(m_name, description));
}

QString VMInstanceController::usbRestartRequiredText()
{
    return QStringLiteral("Shut down and start this VM again to use USB devices. It was resumed from "
                          "a state saved by an earlier version of Halvane.");
}

Task<void> VMInstanceController::attachUSBAccessory(UsbAccessory accessory, USBAccessoryInfo info)
{
    QPointer<VMInstanceController> self(this);
    const std::shared_ptr<VZVirtualMachine> machine = m_virtualMachine;
    const QList<VZUSBController *> usbControllers = machine->usbControllers();
    if (m_status != VMStatus::running || usbControllers.isEmpty())
        throw HalvaneError::usbPassthroughFailed(usbRestartRequiredText());
    // A child of the machine, which this frame keeps alive.
    VZUSBController *usb = usbControllers.first();
    const quint64 registryID = accessory.registryID;
    if (!m_usbAttachLedger.begin(registryID, m_passthroughDevices.contains(registryID)))
        co_return;

    if (!m_accessoryBrowser)
        m_accessoryBrowser = &USBAccessoryBrowser::shared();
    const QPointer<USBAccessoryBrowser> browser = m_accessoryBrowser;
    const QString owner = claimOwner();
    // Another VM's hold on the device is not this attach's to drop when it fails.
    const bool heldBefore = browser->heldAccessoryIDs().contains(registryID);
    browser->holdAccessory(registryID);

    std::shared_ptr<VZUSBPassthroughDevice> device;
    std::optional<QString> failure;
    try {
        // Fails for a device that is gone or that another VM holds.
        (void)browser->accessoryManager().claim(accessory, owner, info.name);
        device = std::make_shared<VZUSBPassthroughDevice>(VZUSBPassthroughDeviceConfiguration(
            VZUSBHostDevice{registryID, info.vendorID, info.productID, info.name}));
    } catch (const std::exception &error) {
        failure = descriptionOf(error);
    }
    if (!failure) {
        try {
            // Shielded: the machine's USB operations finish whatever the caller does, and what
            // they did must be recorded, or a device would stay in the guest that nobody tracks.
            co_await shielded(usb->attach(device));
        } catch (const std::exception &error) {
            failure = descriptionOf(error);
        }
    }

    if (!self) {
        // Nobody tracks the device any more: it goes back to the host.
        if (browser) {
            browser->accessoryManager().release(registryID, owner);
            if (!heldBefore)
                browser->releaseAccessory(registryID);
        }
        throw CancelledError();
    }

    if (!failure) {
        const bool stoppedMeanwhile = m_isTerminated || isDown(machine->state())
            || (m_status != VMStatus::running && m_status != VMStatus::paused);
        if (stoppedMeanwhile) {
            m_logger.info(QStringLiteral("VM %1 stopped while USB device %2 was being attached; not tracking it")
                              .arg(m_name)
                              .arg(registryID));
        } else {
            const QSet<quint64> previous = passthroughAccessoryIDs();
            m_passthroughDevices[registryID] = PassthroughDevice(device, info);
            passthroughDevicesChanged(previous);
            m_logger.info(QStringLiteral("VM %1 captured USB device %2").arg(m_name).arg(registryID));
            notifyUSBChange();
            if (!self)
                co_return;
        }
    }

    m_usbAttachLedger.inFlight.remove(registryID);
    if (!m_passthroughDevices.contains(registryID)) {
        releaseClaims({registryID});
        if (!heldBefore && browser)
            browser->releaseAccessory(registryID);
    }
    if (failure)
        throw HalvaneError::usbPassthroughFailed(*failure);
}

Task<void> VMInstanceController::detachUSBAccessory(quint64 registryID)
{
    QPointer<VMInstanceController> self(this);
    const std::shared_ptr<VZVirtualMachine> machine = m_virtualMachine;
    const QList<VZUSBController *> usbControllers = machine->usbControllers();
    const auto entry = m_passthroughDevices.find(registryID);
    if (HostSystem::current()->isPlatformAtLeast(27) && entry != m_passthroughDevices.end()
        && entry->second.first && !usbControllers.isEmpty()) {
        const std::shared_ptr<VZUSBPassthroughDevice> device = entry->second.first;
        std::optional<QString> failure;
        try {
            co_await shielded(usbControllers.first()->detach(device)); // as in attaching
        } catch (const std::exception &error) {
            failure = descriptionOf(error);
        }
        if (!self)
            throw CancelledError();
        if (failure)
            throw HalvaneError::usbPassthroughFailed(*failure);
        const QSet<quint64> previous = passthroughAccessoryIDs();
        // Unless the device left meanwhile (unplugged, or the VM ended) and the entry is gone.
        if (const auto it = m_passthroughDevices.find(registryID);
            it != m_passthroughDevices.end() && it->second.first == device)
            m_passthroughDevices.erase(it);
        passthroughDevicesChanged(previous);
        m_logger.info(QStringLiteral("VM %1 released USB device %2").arg(m_name).arg(registryID));
        notifyUSBChange();
        co_return;
    }

    // Nothing the machine could be asked: the record is dropped, and observers still hear so
    // they can show the true state.
    const QSet<quint64> previous = passthroughAccessoryIDs();
    m_passthroughDevices.erase(registryID);
    passthroughDevicesChanged(previous);
    notifyUSBChange();
}

USBPassthroughAvailability VMInstanceController::usbPassthroughAvailability() const
{
    if (m_isTerminated || !HostSystem::current()->isPlatformAtLeast(27))
        return USBPassthroughAvailability::unsupported;
    return m_virtualMachine->usbControllers().isEmpty() ? USBPassthroughAvailability::needsRestart
                                                        : USBPassthroughAvailability::available;
}

QList<USBAccessoryInfo> VMInstanceController::passthroughAccessories() const
{
    QList<USBAccessoryInfo> list;
    for (const auto &[id, device] : m_passthroughDevices)
        list.append(device.second);
    return list;
}

QSet<quint64> VMInstanceController::passthroughAccessoryIDs() const
{
    QSet<quint64> ids;
    for (const auto &[id, device] : m_passthroughDevices)
        ids.insert(id);
    return ids;
}

QUuid VMInstanceController::addUSBChangeObserver(std::function<void()> onChange)
{
    const QUuid token = QUuid::createUuid();
    m_usbChangeObservers[token] = std::move(onChange);
    return token;
}

bool VMInstanceController::removeUSBChangeObserver(const QUuid &token)
{
    return m_usbChangeObservers.erase(token) > 0;
}

void VMInstanceController::usbPassthroughDeviceDidDisconnect(
    VZUSBController *, const std::shared_ptr<VZUSBPassthroughDevice> &device)
{
    std::shared_ptr<VZUSBPassthroughDevice> lost = device;
    QMetaObject::invokeMethod(this, [this, lost] { handleUSBDeviceLost(lost); }, Qt::QueuedConnection);
}

void VMInstanceController::handleUSBDeviceLost(const std::shared_ptr<VZUSBPassthroughDevice> &device)
{
    // The very device object: a device of the same ID attached again since is another one.
    const auto entry = std::find_if(m_passthroughDevices.begin(), m_passthroughDevices.end(),
                                    [&device](const auto &candidate) { return candidate.second.first == device; });
    if (entry == m_passthroughDevices.end())
        return;
    const quint64 registryID = entry->first;
    const QSet<quint64> previous = passthroughAccessoryIDs();
    m_passthroughDevices.erase(entry);
    passthroughDevicesChanged(previous);
    m_logger.info(QStringLiteral("USB device %1 disconnected from VM %2").arg(registryID).arg(m_name));
    notifyUSBChange();
}

void VMInstanceController::syncPassthroughHolds(const QSet<quint64> &previous)
{
    if (!HostSystem::current()->isPlatformAtLeast(27) || !m_accessoryBrowser)
        return;
    const QPointer<USBAccessoryBrowser> browser = m_accessoryBrowser;
    const QSet<quint64> current = passthroughAccessoryIDs();
    for (quint64 id : current) {
        if (!previous.contains(id))
            browser->holdAccessory(id);
    }
    for (quint64 id : previous) {
        // Releasing may unregister the browser's listener, which never reaches back here.
        if (!current.contains(id) && browser)
            browser->releaseAccessory(id);
    }
}

void VMInstanceController::passthroughDevicesChanged(const QSet<quint64> &previous)
{
    syncPassthroughHolds(previous);
    releaseClaims(previous - passthroughAccessoryIDs());
}

void VMInstanceController::releaseClaims(const QSet<quint64> &registryIDs)
{
    if (!m_accessoryBrowser)
        return; // nothing was ever claimed
    UsbAccessoryManager &manager = m_accessoryBrowser->accessoryManager();
    const QString owner = claimOwner();
    for (quint64 id : registryIDs)
        manager.release(id, owner);
}

QString VMInstanceController::claimOwner() const
{
    return m_id.toString(QUuid::WithoutBraces);
}

void VMInstanceController::notifyUSBChange()
{
    // An observer may remove itself or others, or end this controller: only observers still
    // registered when their turn comes are called.
    QList<QUuid> tokens;
    for (const auto &[token, observer] : m_usbChangeObservers)
        tokens.append(token);
    QPointer<VMInstanceController> self(this);
    for (const QUuid &token : std::as_const(tokens)) {
        if (!self)
            return;
        const auto it = m_usbChangeObservers.find(token);
        if (it == m_usbChangeObservers.end() || !it->second)
            continue;
        const std::function<void()> observer = it->second;
        observer();
    }
}

} // namespace halvane
