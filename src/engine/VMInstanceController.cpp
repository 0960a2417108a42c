#include "engine/VMInstanceController.h"

#include "core/async/Shielded.h"
#include "core/host/HostCapabilities.h"
#include "engine/MacGuestProvisioningSupport.h"
#include "engine/vsock/GuestAgentAnswers.h"
#include "engine/vsock/GuestAgentConnection.h"
#include "models/HalvaneError.h"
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
// An answer is noted on the controller of the run it came from.
class VirtioGuestAgentChannel final : public GuestAgentChannel
{
public:
    VirtioGuestAgentChannel(std::unique_ptr<VZVirtioSocketConnection> connection, int duplicate,
                            Clock &clock, QPointer<VMInstanceController> controller)
        : m_connection(std::move(connection)), m_agent(duplicate, clock), m_controller(std::move(controller))
    {
    }

    Task<GuestAgentReply> send(GuestAgentProtocol::Request request, double timeoutSeconds) override
    {
        return exchange(m_agent.send(std::move(request), timeoutSeconds), m_controller);
    }

private:
    static Task<GuestAgentReply> exchange(Task<GuestAgentReply> sending, QPointer<VMInstanceController> controller)
    {
        GuestAgentReply reply = co_await sending;
        if (controller)
            controller->noteGuestAgentAnswered();
        co_return reply;
    }

    std::unique_ptr<VZVirtioSocketConnection> m_connection;
    GuestAgentConnection m_agent;
    QPointer<VMInstanceController> m_controller;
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
    m_usb = std::make_unique<VMUSBPassthrough>(m_id, m_name, m_virtualMachine,
                                               [this] { return m_status; });

    // New values only. Queued even on this thread, so a change is applied after the machine's
    // call that made it, and never once this controller is gone.
    m_stateObservation = connect(
        m_virtualMachine.get(), &VZVirtualMachine::stateChanged, this,
        [this](VZVirtualMachine::State state) { handleStateChange(int(state)); },
        Qt::QueuedConnection);

    // A guest on an emulator reports its firmware's boot on the serial console: a firmware
    // that found nothing to start (or refused it) becomes a notice while the guest runs.
    FirmwareBootNotices::shared().publish(m_id, std::nullopt);
    connect(m_virtualMachine.get(), &VZVirtualMachine::serialOutput, this, [this](const QByteArray &bytes) {
        if (!m_isTerminated && m_firmwareBoot.feed(bytes)) {
            if (const std::optional<FirmwareBootProblem> &problem = m_firmwareBoot.problem())
                m_logger.error(QStringLiteral("VM %1 firmware: %2").arg(m_name, problem->evidence));
            FirmwareBootNotices::shared().publish(m_id, m_firmwareBoot.problem());
        }
    });
    connect(m_virtualMachine.get(), &VZVirtualMachine::hostNote, this,
            [this](const QString &text) { m_logger.info(QStringLiteral("VM %1: %2").arg(m_name, text)); });
}

VMInstanceController::~VMInstanceController()
{
    disconnect(m_stateObservation);
    // Subscribers would otherwise wait for a status that never comes.
    m_statusBroadcaster.finish();
    if (m_virtualMachine->delegate() == static_cast<VZVirtualMachineDelegate *>(this))
        m_virtualMachine->setDelegate(nullptr);
    // The USB part gives back the devices still passed through when it goes, with this
    // controller.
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
    FirmwareBootNotices::shared().publish(m_id, std::nullopt);
    m_statusBroadcaster.finish();
    disconnect(m_stateObservation);
    m_stateObservation = {};
    m_usb->vmTerminated();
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
        if (provisioning && m_config.os == VMOSType::macOS && HostCapabilities::current()->runsMacOSGuests())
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
    const quint64 withdrawals = m_forcedStopWithdrawals;
    bool toldHeld = false;
    // A hold keeps the wait going past the deadline; the deadline itself stays where it was, so
    // the stop goes on with what is left of its grace once the hold ends.
    while (!isDown(machine->state()) && (clock.now() < deadline || m_forcedStopHolds > 0)) {
        if (!toldHeld && m_forcedStopHolds > 0 && clock.now() >= deadline) {
            toldHeld = true;
            m_logger.info(QStringLiteral("VM %1: the graceful stop's grace has ended, but it is held: the guest is "
                                         "not powered off while the user is asked")
                              .arg(m_name));
        }
        // Shielded: the graceful stop keeps waiting for the guest even when its caller gave up.
        co_await shielded(clock.sleep(gracefulStopPollInterval));
        if (!self)
            throw CancelledError();
        if (m_forcedStopWithdrawals != withdrawals) {
            m_logger.info(QStringLiteral("VM %1: the graceful stop was called off; its guest goes on shutting down "
                                         "by itself, without a forced stop")
                              .arg(m_name));
            co_return;
        }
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
    setStopReason(m_holdsSavedState ? VMStopReason::suspended() : VMStopReason::forced());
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

void VMInstanceController::withdrawForcedStop()
{
    ++m_forcedStopWithdrawals;
}

ForcedStopHold VMInstanceController::holdForcedStop()
{
    ++m_forcedStopHolds;
    return ForcedStopHold([self = QPointer<VMInstanceController>(this)] {
        if (self)
            --self->m_forcedStopHolds;
    });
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
    QPointer<VMInstanceController> self(this);
    const std::shared_ptr<VZVirtualMachine> machine = m_virtualMachine;
    if (!machine->canResume())
        throw HalvaneError::vmNotRunning(m_name);
    Task<void> resuming = machine->resume();
    co_await resuming;
    if (self)
        m_holdsSavedState = false;
}

Task<void> VMInstanceController::saveState(QString path)
{
    QPointer<VMInstanceController> self(this);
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
    if (self)
        m_holdsSavedState = true;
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
    QPointer<VMInstanceController> self(this);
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
    co_return std::make_unique<VirtioGuestAgentChannel>(std::move(connection), duplicate, clock, self);
}

void VMInstanceController::noteGuestAgentAnswered()
{
    if (!std::exchange(m_guestAgentHasAnswered, true))
        GuestAgentAnswers::shared().publish(m_id);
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
    return VMUSBPassthrough::restartRequiredText();
}

Task<void> VMInstanceController::attachUSBAccessory(UsbAccessory accessory, USBAccessoryInfo info)
{
    return m_usb->attach(std::move(accessory), std::move(info));
}

Task<void> VMInstanceController::detachUSBAccessory(quint64 registryID)
{
    return m_usb->detach(registryID);
}

} // namespace halvane
