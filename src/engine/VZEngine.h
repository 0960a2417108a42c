#pragma once

#include "core/async/AsyncStream.h"
#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/RosettaSupport.h"
#include "engine/VMDeviceSpec.h"
#include "engine/VMEngineProtocol.h"
#include "engine/network/GuestAgentAddressQuery.h"
#include "engine/network/GuestIPResolver.h"
#include "engine/usb/USBPassthroughEngine.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace halvane {

class GuestAgentAddressCache;
class GuestProvisioningStoring;
class UserDefaults;
class VMInstanceController;
class VZPortForwarder;
class VZVirtualMachine;

// What the engine takes from its surroundings; tests replace any of it.
struct VZEngineEnvironment
{
    // Paces stops, guest agent exchanges, address deadlines and the address cache's
    // times. Must outlive the engine; now() is called from forwarder threads too.
    Clock *clock = &Clock::system();
    // Read by the device list (console log default). Must outlive the engine.
    UserDefaults *defaults = nullptr; // null: UserDefaults::standard()
    std::function<bool()> isHostSessionLocked;                        // empty: HostSessionLock
    std::function<RosettaSupport::Availability()> rosettaAvailability; // empty: RosettaSupport
    // Where the ARP table and the DHCP lease file are read (from forwarder threads).
    GuestIPResolver::HostSources addressSources;
    // The host's subnets for picking the guest agent's address; empty: the real ones.
    GuestAgentAddressQuery::HostSubnetSource hostSubnets;
};

// The engine of macOS and Linux guests: each runs in this process on the virtualization
// layer, wrapped by a VMInstanceController. The engine keeps per VM the controller, what the
// VM was launched with, why it last stopped, its port forwarder and its guest agent address
// queries, and decides at each launch whether a saved state is resumed or the VM boots fresh.
//
// Saved state. A suspended VM's state is "state.vzvmsave" in its bundle with three
// companions: ".hash" (the configuration hash, written by the suspend path before the save),
// ".devices" (the device fingerprint of the run that saved it) and ".media" (the identity of
// its writable USB disks; absent when it had none). The state takes its name only after its
// companions are on the disk (SavedStateFiles). A launch restores the state only when all of
// them still match; a changed or missing configuration hash discards it and boots fresh (the
// launch record says why), changed devices or media refuse the launch and keep it. A
// successful restore or cold boot removes the whole family.
//
// Threading: lives on the main thread; every member is called there and asynchronous members
// resume there. Only the address cache and the port forwarders' address callbacks are used
// from the forwarders' threads.
class VZEngine final : public QObject, public VMEngineProtocol, public USBPassthroughEngine
{
    Q_OBJECT

public:
    // What each running VM was launched with.
    struct LaunchRecord
    {
        QString deviceFingerprint;
        bool hasCloudInitSeed = false;
        bool hasInstallerImage = false;
        QStringList writableMediaPaths;
        // Resumed from the saved state; false after any cold boot.
        bool restoredSavedState = false;
        // Why a saved state the launch found was not resumed.
        std::optional<FreshStartReason> freshStartReason;

        bool operator==(const LaunchRecord &) const = default;
    };

    enum class SavedStateDecision {
        coldBoot,          // there is no usable saved state
        restoreSavedState, // the saved state may be restored
        hardwareChanged,   // the saved state was made with different devices
    };

    // Why a running VM's state may not be saved now, in the order they are checked.
    enum class SaveStateBlocker { cloudInitSetup, installerImage, usbPassthrough };
    static QString message(SaveStateBlocker blocker);

    using Environment = VZEngineEnvironment;

    // The guest agent's virtio socket port, and the address query's limits.
    static constexpr quint32 guestAgentPort = 59801;
    static constexpr double addressQueryDeadlineSeconds = 4.0;
    static constexpr double portForwardAddressWaitSeconds = 3.0;
    // How long a graceful stop waits for the guest before stopping it hard.
    static constexpr double gracefulStopTimeoutSeconds = 30.0;

    // `provisioningStore` must outlive the engine and be usable from worker threads.
    explicit VZEngine(GuestProvisioningStoring &provisioningStore, Environment environment = {},
                      QObject *parent = nullptr);
    // Stops every port forwarder, cancels the engine's tasks and releases its VMs' machines.
    ~VZEngine() override;

    // The application's engine over the store given to installAsRouterEngine(), built on first
    // use on the main thread and kept for the whole run.
    static VZEngine &shared();
    // Makes EngineRouter::shared() send macOS and Linux guests to shared(), which will keep
    // the application's account setups in `provisioningStore` (it must live for the whole run);
    // the application calls it once at start-up, before the router is first used.
    static void installAsRouterEngine(GuestProvisioningStoring &provisioningStore);

    // --- Launch and saved state ------------------------------------------------------

    // Refuses a VM whose controller is live (vmAlreadyRunning), reads the configuration,
    // decides between restoring the saved state and a cold boot, and starts the VM. Returns
    // once the VM runs, with its controller and launch record in the tables.
    Task<void> launch(QUuid id, VMBundle bundle, VMAttachments attachments) override;

    // SHA-256, lower-case hexadecimal, of the device lines that a saved state depends on.
    static QString deviceFingerprint(const VMDeviceSpec &spec,
                                     RosettaSupport::Availability rosettaAvailability);
    // The trimmed ".devices" companion; nothing when it cannot be read as UTF-8.
    static std::optional<QString> recordedDeviceFingerprint(const VMBundle &bundle);
    // Whether the ".hash" companion names this configuration; false when it cannot be read.
    static bool savedStateMatches(const VMBundle &bundle, const HalvaneVMConfig &config);
    static SavedStateDecision savedStateDecision(const VMBundle &bundle,
                                                 const HalvaneVMConfig &config,
                                                 const QString &deviceFingerprint);
    // The writable USB disks of the device description, in its order.
    static QStringList writableMediaPaths(const VMDeviceSpec &spec);
    // One "device:inode" line per path ("missing" when it cannot be examined).
    static QString writableMediaIdentity(const QStringList &paths);
    // Whether the ".media" companion still describes the device description's writable
    // disks; true when there is no readable companion.
    static bool writableMediaMatches(const VMBundle &bundle, const VMDeviceSpec &spec);

    // --- Control of running VMs ------------------------------------------------------

    Task<void> stop(QUuid id, bool force) override;
    void withdrawForcedStop(const QUuid &id) override;
    ForcedStopHold holdForcedStop(const QUuid &id) override;
    Task<void> requestShutdown(QUuid id) override;
    Task<void> pause(QUuid id) override;
    // Also discards a saved state still on disk: the guest has moved on from it.
    Task<void> resume(QUuid id) override;
    // Saves the paused VM's state under the pending name beside `path`, writes the ".devices"
    // and ".media" companions, then names it `path` (SavedStateFiles); refused
    // (invalidConfiguration) while a blocker holds. A failure leaves nothing at `path`.
    Task<void> saveState(QUuid id, QString path) override;
    bool canSaveStateNow(VMOSType os) override;
    // What stands in the way, in the order saveState() checks it: the first-time setup or an
    // installer attached this boot, a USB device from the host, then what QEMU cannot save.
    std::optional<QString> saveStateBlocker(const QUuid &id) override;
    Task<void> refreshSaveStateBlocker(QUuid id) override;
    bool isRunningWithCloudInitSeed(const QUuid &id) override;
    bool isRunningWithInstallerImage(const QUuid &id) override;
    std::optional<bool> launchRestoredSavedState(const QUuid &id) override;
    std::optional<FreshStartReason> launchFreshStartReason(const QUuid &id) override;
    // A Linux guest on the emulator's NAT network gets a forward from a port on 127.0.0.1
    // (GuestSSHForwardPorts) to its port 22 for every run.
    std::optional<int> guestSSHForwardPort(const QUuid &id) override;
    std::optional<VMStatus> status(const QUuid &id) override;
    std::optional<AsyncStream<VMStatus>> statusUpdates(const QUuid &id) override;
    std::optional<VMStopReason> stopReason(const QUuid &id) override;
    std::optional<QString> macAddress(const QUuid &id) override;
    std::optional<GuestDisplayHandle> displayHandle(const QUuid &id) override;
    QList<QUuid> runningVMIDs() override;
    bool hasRunningVMs() override;
    // Stops every live VM side by side (a paused one is resumed first), each with
    // `timeoutSeconds` of grace before a hard stop, then forgets them all, with their port
    // forwarders and address queries. Never fails; failures are logged.
    Task<void> shutdownAll(double timeoutSeconds) override;

    // --- Guest agent, addresses and port forwards ------------------------------------

    // guestAgentUnavailable ("The VM is not running.") without a live controller.
    Task<std::unique_ptr<GuestAgentChannel>> connectToGuestAgent(QUuid id) override;
    std::optional<QString> agentReportedAddress(const QUuid &id) override;
    bool guestAgentHasAnswered(const QUuid &id) override;
    // Asks the guest agent for the guest's address when the VM runs with the agent on and
    // the cache allows a new attempt; concurrent callers share one query. Never fails.
    Task<void> refreshAgentReportedAddress(QUuid id) override;

    // --- Host USB devices passed through to a running VM ---------------------------------

    bool hasUSBInstance(const QUuid &vmID) override;
    USBPassthroughAvailability usbPassthroughAvailability(const QUuid &vmID) override;
    QList<USBAccessoryInfo> passthroughAccessories(const QUuid &vmID) override;
    QSet<quint64> passthroughAccessoryIDs(const QUuid &ownedByVMsOtherThan) override;
    std::optional<QUuid> observeUSBChanges(const QUuid &vmID, std::function<void()> onChange) override;
    void removeUSBChangeObserver(const QUuid &token, const QUuid &vmID) override;
    // vmNotFound without a live controller; usbPassthroughFailed when the machine's emulator
    // cannot take host devices or for a device the accessory browser does not list now.
    Task<void> attachUSBAccessory(quint64 registryID, QUuid vmID) override;
    Task<void> detachUSBAccessory(quint64 registryID, QUuid vmID) override;

    // Runs `operation` against a deadline of `seconds` (finite, not negative) on `clock`:
    // its result when it finishes first, nothing when the deadline passes first (the
    // operation is then cancelled and its result dropped). Cancelling the caller cancels
    // both. Errors of the operation reach the caller.
    template<typename T>
    static Task<std::optional<T>> withDeadline(Clock &clock, double seconds,
                                               std::function<Task<T>()> operation);

    // --- Inspection (tests and diagnostics) -------------------------------------------

    std::optional<LaunchRecord> launchRecord(const QUuid &id) const;
    // The VM's port forwarder, when it has active port forwards.
    VZPortForwarder *portForwarder(const QUuid &id) const;
    bool hasAddressQuery(const QUuid &id) const;
    const std::shared_ptr<GuestAgentAddressCache> &agentAddresses() const { return m_agentAddresses; }
    // The controller of the VM, live or terminated, while the engine holds it.
    VMInstanceController *controller(const QUuid &id) const;

private:
    using ControllerPointer = std::shared_ptr<VMInstanceController>;

    // An address query in flight: later callers wait for `finished` to end.
    struct AddressQuery
    {
        quint64 serial = 0;
        std::optional<CancellationToken> token;
        std::shared_ptr<StreamBroadcaster<bool>> finished;
    };

    // Launch steps.
    ControllerPointer makeController(const QUuid &id, const HalvaneVMConfig &config,
                                     const VMBundle &bundle, VMDeviceSpec spec,
                                     bool usbController);
    void recordFailedLaunch(const QUuid &id, const ControllerPointer &controller,
                            const std::exception_ptr &error);
    void finishLaunch(const QUuid &id, const ControllerPointer &controller,
                      const HalvaneVMConfig &config, const VMAttachments &attachments,
                      const VMDeviceSpec &spec, const QString &fingerprint, bool restoredSavedState,
                      const std::optional<FreshStartReason> &freshStartReason = std::nullopt);
    // Starts the machine fresh, with the pending account provisioning when asked for and
    // possible; a failure is recorded as the launch's before it is thrown.
    Task<void> coldBoot(QUuid id, ControllerPointer controller, HalvaneVMConfig config,
                        VMBundle bundle, bool withProvisioning);

    // Termination.
    void watchForTermination(const QUuid &id, const ControllerPointer &controller);
    static Task<void> watchStatuses(QPointer<VZEngine> self, QUuid id,
                                    ControllerPointer controller, AsyncStream<VMStatus> stream);
    void setLastStopReason(const QUuid &id, const std::optional<VMStopReason> &reason);
    void forgetLaunch(const QUuid &id, const VMInstanceController *controller);
    // What the engine does once a run has ended, done once whoever notices first: records the
    // stop reason, logs the end and forgets the launch (its run folder, forwarder, agent).
    void concludeRun(const QUuid &id, const ControllerPointer &controller);
    // Stops the VM's forwarder and address query and forgets its agent address.
    void releaseGuestResources(const QUuid &id);
    void releaseSSHForwardPort(const QUuid &id);
    static Task<void> shutdownOne(ControllerPointer controller, double timeoutSeconds);

    // Guest agent and forwarding.
    void startPortForwarding(const QUuid &id, const HalvaneVMConfig &config, const QString &name);
    // Hands the forwards to the machine's emulator when it carries them itself.
    // A Linux guest on the NAT network also gets its SSH forward there.
    bool forwardPortsThroughEmulator(const QUuid &id, VZVirtualMachine &machine, const HalvaneVMConfig &config);
    void stopPortForwarder(const QUuid &id);
    void startBackgroundRefresh(const QUuid &id);
    static Task<void> refreshFromForwarder(QPointer<VZEngine> engine, QUuid id);
    static Task<void> runAddressQuery(QPointer<VZEngine> engine, QUuid id,
                                      ControllerPointer controller, QString macAddress,
                                      std::shared_ptr<GuestAgentAddressCache> cache, Clock *clock,
                                      GuestAgentAddressQuery::HostSubnetSource hostSubnets,
                                      quint64 serial, std::shared_ptr<StreamBroadcaster<bool>> finished);
    static Task<std::optional<QString>> queryGuestAgent(ControllerPointer controller,
                                                        QString macAddress,
                                                        GuestAgentAddressQuery::HostSubnetSource hostSubnets);

    bool isHostSessionLocked() const;
    RosettaSupport::Availability rosettaAvailability() const;
    const ControllerPointer *liveController(const QUuid &id) const;
    void keepTask(Task<void> task);

    Logger m_logger{QStringLiteral("VZEngine")};
    std::map<QUuid, ControllerPointer> m_controllers;
    std::map<QUuid, VMStopReason> m_lastStopReasons;
    std::map<QUuid, LaunchRecord> m_launchRecords;
    std::map<QUuid, std::unique_ptr<VZPortForwarder>> m_portForwarders;
    // The SSH forward port of each launched VM that has one (also held in GuestSSHForwardPorts).
    std::map<QUuid, int> m_sshForwardPorts;
    std::shared_ptr<GuestAgentAddressCache> m_agentAddresses;
    std::map<QUuid, AddressQuery> m_agentAddressQueries;
    // VMs whose last saved state was taken from a run in which their guest agent had answered
    // (in memory only: after a relaunch of the application the agent is asked afresh).
    std::set<QUuid> m_agentAnsweredInSavedRun;
    GuestProvisioningStoring &m_provisioningStore;
    Environment m_environment;
    quint64 m_nextQuerySerial = 0;
    // Termination watches and background refreshes, cancelled with the engine.
    std::vector<Task<void>> m_tasks;
};

} // namespace halvane

#include "engine/VZEngineDeadline.h"
