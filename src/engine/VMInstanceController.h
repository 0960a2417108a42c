#pragma once

#include "core/async/AsyncStream.h"
#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/errors/Error.h"
#include "core/logging/Logger.h"
#include "engine/FirmwareBootReport.h"
#include "engine/ForcedStopHold.h"
#include "engine/VMBundle.h"
#include "engine/VMStopReason.h"
#include "engine/usb/USBAccessoryInfo.h"
#include "engine/usb/USBAttachLedger.h"
#include "engine/usb/USBPassthroughAvailability.h"
#include "engine/usb/VMUSBPassthrough.h"
#include "engine/vsock/GuestAgentChannel.h"
#include "models/HalvaneVMConfig.h"
#include "models/MacProvisioningRequest.h"
#include "models/RecordValueTypes.h"
#include "platform/usb/UsbAccessory.h"
#include "platform/virtualization/VZVirtualMachine.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace halvane {

// One running macOS or Linux guest of the Virtualization-framework engine. It owns the
// guest's machine, is its delegate, turns the machine's states into VMStatus values streamed
// to any number of subscribers, carries out the operations on the machine, and records why
// the guest stopped.
//
// Lifecycle: created with status stopped, observing the machine's state. It terminates, once
// and for good, when the machine reaches the stopped or error state: every status stream
// ends, later subscribers get the last status and an ended stream, and the state is no longer
// observed, and the host USB devices passed through are given back. The engine then forgets
// the controller; a new launch builds a new one.
//
// Threading: lives on the machine's thread (the main thread) and is used only there. State
// changes and delegate calls are applied later, through the controller's event queue, in the
// order the machine reported them; nothing arrives once the controller is destroyed.
class VMInstanceController final : public QObject, private VZVirtualMachineDelegate
{
    Q_OBJECT

public:
    // Restoring a saved machine state failed. Its domain and code are those of the
    // virtualization layer's error; its description is that error's description.
    class RestoreFailure final : public Error
    {
    public:
        enum class Stage {
            restore, // reading the saved state
            resume,  // resuming the restored machine
        };

        RestoreFailure(Stage stage, QString domain, int code, QString reason)
            : m_stage(stage), m_domain(std::move(domain)), m_code(code), m_reason(std::move(reason))
        {
        }

        Stage stage() const { return m_stage; }
        const QString &reason() const { return m_reason; }

        QString domain() const override { return m_domain; }
        int code() const override { return m_code; }
        QString description() const override { return m_reason; }

        void raise() const override { throw *this; }
        RestoreFailure *clone() const override { return new RestoreFailure(*this); }

        bool operator==(const RestoreFailure &other) const
        {
            return m_stage == other.m_stage && m_domain == other.m_domain && m_code == other.m_code
                && m_reason == other.m_reason;
        }

    private:
        Stage m_stage;
        QString m_domain;
        int m_code;
        QString m_reason;
    };

    using StopReasonCallback = std::function<void(const std::optional<VMStopReason> &)>;

    // Takes shared ownership of `virtualMachine` (already built, on this thread) and becomes
    // its delegate, and the delegate of its first USB controller when it has one. `clock`
    // paces the graceful-stop wait and times guest agent exchanges; it must outlive the
    // controller.
    VMInstanceController(QUuid id, HalvaneVMConfig config, VMBundle bundle,
                         std::shared_ptr<VZVirtualMachine> virtualMachine,
                         Clock &clock = Clock::system(), QObject *parent = nullptr);
    // Ends the status streams that are still open, stops being the machine's delegate, and
    // gives back to the host the USB devices still passed through (without telling observers).
    ~VMInstanceController() override;

    const QUuid &id() const { return m_id; }
    // The bundle folder's name; used in log lines and in errors that name the VM.
    const QString &name() const { return m_name; }
    const HalvaneVMConfig &config() const { return m_config; }
    const VMBundle &bundle() const { return m_bundle; }
    const std::shared_ptr<VZVirtualMachine> &virtualMachine() const { return m_virtualMachine; }

    VMStatus status() const { return m_status; }
    bool isTerminated() const { return m_isTerminated; }
    // Set by every stop(); tells a stop request during a start or restore from a failure.
    bool wasStopRequested() const { return m_wasStopRequested; }
    // The engine has logged this run's end and let go of what it held for it: true for the
    // first caller only, so whichever notices the end first (the stop, or the status watch)
    // does it once.
    bool markRunConcluded() { return !std::exchange(m_runConcluded, true); }
    // Whether a host USB device is passed through to the guest now.
    bool hasPassthroughDevices() const { return m_usb->hasDevices(); }

    const std::optional<VMStopReason> &stopReason() const { return m_stopReason; }
    // Called with the new reason each time the reason changes (not for an equal value).
    void setOnStopReasonChange(StopReasonCallback callback)
    {
        m_onStopReasonChange = std::move(callback);
    }

    // A new stream: the current status at once, then every change; it ends when the
    // controller terminates (at once when it already has).
    AsyncStream<VMStatus> statusUpdates();
    // Subscribers still listening (a subscriber that dropped its stream no longer counts).
    std::size_t statusSubscriberCount() { return m_statusBroadcaster.subscriberCount(); }

    // Starts the machine. A provisioning request is used only for a macOS guest on a host
    // that supports it; otherwise it is ignored. Fails with vmStartupFailed carrying the
    // failure's description, which also becomes the failure stop reason.
    Task<void> start(std::optional<MacGuestProvisioning> provisioning = std::nullopt);
    // Forced, or when the guest cannot be asked: a hard stop. Otherwise asks the guest (stop
    // reason requested), checks every 250 ms until the machine is down, and stops it hard,
    // with an error log line, once `gracefulTimeoutSeconds` have passed and no hold lives
    // (holdForcedStop()). A failed request goes straight to the hard stop. Cancelling the
    // caller does not shorten the wait.
    Task<void> stop(bool force, double gracefulTimeoutSeconds);
    // The graceful stops waiting now end their wait without a hard stop; the guest was asked
    // and goes on shutting down by itself. Stops begun later wait as usual.
    void withdrawForcedStop();
    // While the hold lives, no graceful stop of this run stops the machine hard when its grace
    // ends; it goes on checking for the guest. When the last hold ends, each stop goes on with
    // what is left of its own grace, and one whose grace has run out stops the machine hard at
    // its next check. A hold that outlives the controller does nothing when it ends.
    ForcedStopHold holdForcedStop();
    // Asks the guest to shut down without waiting. Throws vmStopFailed when the machine
    // cannot be asked now, and the machine's own error when the request fails.
    void requestShutdown();
    // vmNotRunning when the machine cannot do it now; the machine's errors unchanged.
    Task<void> pause();
    Task<void> resume();
    // The machine must be paused (else vmSnapshotFailed); any file at `path` is replaced.
    // A failure is vmSnapshotFailed carrying the machine's description.
    Task<void> saveState(QString path);
    // The machine must be stopped (else vmSnapshotRestoreFailed). A failure to read the state
    // or to resume afterwards is a RestoreFailure of that stage; the stop reason stays.
    Task<void> restoreAndResume(QString path);
    // A channel to the guest agent listening on `port` of the machine's virtio socket device.
    // guestAgentNotEnabled without such a device; guestAgentUnavailable when connecting fails.
    // An answer that comes back on it is noted (guestAgentHasAnswered()).
    Task<std::unique_ptr<GuestAgentChannel>> connectToGuestAgent(quint32 port);
    // Whether an agent has answered on a channel of this run, or was said to have answered in
    // the run whose saved state this one resumed.
    bool guestAgentHasAnswered() const { return m_guestAgentHasAnswered; }
    // The first note of a run is published (GuestAgentAnswers).
    void noteGuestAgentAnswered();

    // --- USB passthrough ---------------------------------------------------------------
    // The text every refused attach carries (in usbPassthroughFailed): the VM does not run, or
    // its machine has no USB controller because it was resumed from an older saved state.
    static QString usbRestartRequiredText();

    // Passes a host device through to the running guest. The device must have been described
    // by the accessory browser (`info`). Fails with usbPassthroughFailed: the restart text when
    // the VM is not running or has no USB controller, the unsupported text when its emulator
    // cannot take host devices (nothing changes then), or the description of the failure when
    // the device cannot be claimed (unplugged, or held by another VM), this user may not open
    // it, or the machine refuses it (the emulator's own words). Attaching a device that is
    // attached, or whose attach is under way, succeeds at once without effect. A VM that stops
    // before the machine answers ends the attach successfully without keeping the device.
    // Observers hear of a device kept. Cancelling the caller does not abandon the machine's
    // attach: the outcome is still recorded.
    Task<void> attachUSBAccessory(UsbAccessory accessory, USBAccessoryInfo info);
    // Takes a device back from the guest. Fails with usbPassthroughFailed carrying the
    // machine's description when it refuses; the device then stays attached. A device this VM
    // does not have ends successfully. Observers are told in every successful case.
    Task<void> detachUSBAccessory(quint64 registryID);

    // The engine's answer for this live VM: unsupported once terminated or when its emulator
    // cannot take host devices, needsRestart without a USB controller, else available.
    USBPassthroughAvailability usbPassthroughAvailability() const { return m_usb->availability(); }
    // The devices passed through now, by registry ID.
    QList<USBAccessoryInfo> passthroughAccessories() const { return m_usb->accessories(); }
    QSet<quint64> passthroughAccessoryIDs() const { return m_usb->accessoryIDs(); }
    const USBAttachLedger &usbAttachLedger() const { return m_usb->attachLedger(); }

    // Called, on this thread, after every change of the devices passed through (and after
    // every successful detach). Returns the token that removes it; observers stay until
    // removed or the controller is destroyed, also after it terminated.
    QUuid addUSBChangeObserver(std::function<void()> onChange)
    {
        return m_usb->addChangeObserver(std::move(onChange));
    }
    // False for an unknown token.
    bool removeUSBChangeObserver(const QUuid &token) { return m_usb->removeChangeObserver(token); }
    int usbChangeObserverCount() const { return m_usb->changeObserverCount(); }

    // The machine's raw state as a status; values the table does not know are an error.
    static VMStatus mapState(int rawState);

private:
    void handleStateChange(int rawState);
    void terminate();
    void setStopReason(std::optional<VMStopReason> reason);
    Task<void> hardStop();

    // Called by the machine on its thread; applied later on the controller's queue.
    void guestDidStop(VZVirtualMachine *machine) override;
    void virtualMachineDidStopWithError(VZVirtualMachine *machine,
                                        const PlatformError &error) override;
    void handleGuestDidStop();
    void handleStopWithError(const QString &description);

    QUuid m_id;
    QString m_name;
    FirmwareBootMonitor m_firmwareBoot;
    HalvaneVMConfig m_config;
    VMBundle m_bundle;
    std::shared_ptr<VZVirtualMachine> m_virtualMachine;
    Clock &m_clock;
    VMStatus m_status = VMStatus::stopped;
    std::optional<VMStopReason> m_stopReason;
    StopReasonCallback m_onStopReasonChange;
    bool m_wasStopRequested = false;
    // Counts withdrawForcedStop() calls: a graceful stop that sees it change ends its wait.
    quint64 m_forcedStopWithdrawals = 0;
    // Holds alive (holdForcedStop()): while any does, no graceful stop forces the machine off.
    int m_forcedStopHolds = 0;
    bool m_runConcluded = false;
    // The machine's state was saved and it has not run since: powering it off now is the end
    // of a suspend, not a forced stop.
    bool m_holdsSavedState = false;
    bool m_guestAgentHasAnswered = false;
    Logger m_logger{QStringLiteral("VMInstanceController")};
    QMetaObject::Connection m_stateObservation;
    StreamBroadcaster<VMStatus> m_statusBroadcaster;
    bool m_isTerminated = false;

    // The host USB devices passed through; destroyed with the controller.
    std::unique_ptr<VMUSBPassthrough> m_usb;
};

} // namespace halvane
