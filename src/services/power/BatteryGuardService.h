#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/ForcedStopHold.h"
#include "models/RecordValueTypes.h"
#include "services/power/BatteryGuardNotifier.h"
#include "services/power/HostPower.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <memory>
#include <optional>
#include <vector>

namespace halvane {

class SettingsService;
class VMRecord;

// The VMs the battery guard protects and the operations it protects them with; the VM service
// implements it.
class BatteryProtectableVMs
{
public:
    virtual ~BatteryProtectableVMs() = default;
    // The current records in the library's order.
    virtual QList<std::shared_ptr<VMRecord>> vms() const = 0;
    virtual Task<void> refreshVMList() = 0;
    virtual bool canSaveStateNow(VMOSType osType) = 0;
    // Why the engine cannot save this running VM's state (VMEngineProtocol::saveStateBlocker);
    // nothing when it can. The default, for lists whose engine does not tell, is nothing.
    virtual std::optional<QString> saveStateBlocker(const QUuid &vmID) const
    {
        Q_UNUSED(vmID);
        return std::nullopt;
    }
    // Throws the refusal when the VM cannot be suspended now (VMServiceProtocol::
    // checkSuspendable): a refusal is no failure. The default refuses nothing.
    virtual Task<void> checkSuspendable(std::shared_ptr<VMRecord> vm);
    virtual Task<void> suspendVM(std::shared_ptr<VMRecord> vm) = 0;
    virtual Task<void> stopVM(std::shared_ptr<VMRecord> vm, bool force) = 0;
    // Whoever began the VM's graceful stop called it off: the guest, already asked, goes on
    // shutting down by itself and is not powered off when the stop's grace ends
    // (VMEngineProtocol::withdrawForcedStop). The default, for lists that cannot, does nothing.
    virtual void withdrawForcedStop(const QUuid &vmID) { Q_UNUSED(vmID); }
    // While the returned hold lives, no graceful stop of the VM is forced when its grace ends
    // (VMEngineProtocol::holdForcedStop): for as long as whoever began the stop asks the user
    // whether to go on with it. The default, for lists that cannot, holds nothing.
    virtual ForcedStopHold holdForcedStop(const QUuid &vmID)
    {
        Q_UNUSED(vmID);
        return {};
    }
};

// The facts about one VM that a protection plan needs.
struct GuestPowerSnapshot
{
    QUuid vmID;
    QString name;
    VMOSType osType = VMOSType::linux;
    VMStatus status = VMStatus::stopped;
    bool hasPendingInstallerImage = false;
    bool isGraphicsAccelerated = false;
    // The engine cannot save this run's state (BatteryProtectableVMs::saveStateBlocker).
    bool isUnsavable = false;

    bool operator==(const GuestPowerSnapshot &) const = default;

    // Reads the bundle's configuration for Windows guests (acceleration); a failed read
    // counts as not accelerated.
    static GuestPowerSnapshot of(const VMRecord &vm);
};

enum class BatteryProtectionAction { SuspendToDisk, GracefulShutdown };

struct BatteryProtectionPlan
{
    struct Item
    {
        QUuid vmID;
        QString name;
        BatteryProtectionAction action = BatteryProtectionAction::GracefulShutdown;
        bool operator==(const Item &) const = default;
    };

    QList<Item> items;

    bool operator==(const BatteryProtectionPlan &) const = default;

    QList<Item> itemsWith(BatteryProtectionAction action) const;
    QList<Item> suspendItems() const { return itemsWith(BatteryProtectionAction::SuspendToDisk); }
    QList<Item> shutdownItems() const { return itemsWith(BatteryProtectionAction::GracefulShutdown); }

    // Running and paused guests only: suspended when their OS type is in `suspendable` and
    // nothing (a pending installer, 3D acceleration, a run the engine cannot save) stands in
    // the way, otherwise shut down.
    static BatteryProtectionPlan make(const QList<GuestPowerSnapshot> &guests,
                                      const QList<VMOSType> &suspendable);
};

// Protects running guests when the host's battery runs low: once a poll interval it samples
// the power state; the second consecutive sample at or below the trigger on battery power
// suspends every VM that can be suspended and, after a grace period the user can cancel, shuts
// the others down. Lives on the GUI thread for the whole run.
class BatteryGuardService final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY isEnabledChanged)

public:
    static inline const QString EnabledKey = QStringLiteral("batteryGuardEnabled");
    static inline const QString TriggerPercentKey = QStringLiteral("batteryGuardTriggerPercent");
    static inline const QString GraceSecondsKey = QStringLiteral("batteryGuardGraceSeconds");

    struct Notice
    {
        QString message;
        bool isCancellable = false; // shutdowns are pending and can still be cancelled
        bool operator==(const Notice &) const = default;
    };

    // `settingsService` and `clock` must outlive the service. Without a notifier the factory's
    // is used. Creation starts nothing.
    BatteryGuardService(SettingsService &settingsService, std::shared_ptr<HostPowerProbing> powerProbe,
                        std::unique_ptr<BatteryGuardNotifying> notifier = nullptr,
                        Milliseconds pollInterval = std::chrono::seconds(60),
                        Clock &clock = Clock::system(), QObject *parent = nullptr);
    ~BatteryGuardService() override;

    bool isEnabled() const { return m_isEnabled; }
    const std::optional<Notice> &activeNotice() const { return m_activeNotice; }
    BatteryGuardNotifying &notifier() const { return *m_notifier; }
    const HostPowerAdvisor::GuardState &guardState() const { return m_guardState; }
    // Back to the initial trigger state: no low samples counted, armed, not suppressed. The
    // settings do this when the trigger percentage changes, so the next sample judges the
    // battery against the new level from scratch.
    void resetTriggerState() { m_guardState = {}; }
    SettingsService &settingsService() const { return m_settingsService; }
    bool isStarted() const { return bool(m_timer); }
    bool hasPendingGracePeriod() const { return m_gracePeriodTask.isValid() && !m_gracePeriodTask.isDone(); }

    // The effective settings: the stored value inside its range, else the default.
    int triggerPercent() const;
    int graceSeconds() const;

    // Binds the VMs to protect (held weakly), prepares the notifier, then starts or stops by
    // the stored setting.
    Task<void> configure(std::weak_ptr<BatteryProtectableVMs> vmService);
    void setEnabled(bool enabled);
    void start();
    void stop();
    // The user's cancel from the notice or the banner: pending shutdowns are dropped and low
    // samples ignored until power returns.
    void cancelPendingProtection();
    // One sample; the poll timer calls it.
    Task<void> tick();

    static QString noticeBody(const QStringList &suspended, const QStringList &shuttingDown, int graceSeconds);

Q_SIGNALS:
    void isEnabledChanged();
    void activeNoticeChanged();

private:
    static Task<void> askForAuthorization(QPointer<BatteryGuardService> self);
    static Task<void> runTick(QPointer<BatteryGuardService> self);
    static Task<void> protectRunningVMs(QPointer<BatteryGuardService> self);
    static Task<void> runGracePeriod(QPointer<BatteryGuardService> self, QList<BatteryProtectionPlan::Item> items,
                                     quint64 generation, Milliseconds grace, Clock *clock);
    static Task<void> gracePeriodElapsed(QPointer<BatteryGuardService> self,
                                         QList<BatteryProtectionPlan::Item> items);
    static Task<void> performShutdowns(QPointer<BatteryGuardService> self, QList<BatteryProtectionPlan::Item> items);

    void keep(Task<void> task);
    void beginGracePeriod(const QList<BatteryProtectionPlan::Item> &items);
    void cancelGracePeriod();
    bool stillNeedsProtection(const HostPowerSnapshot &snapshot) const;
    void setActiveNotice(std::optional<Notice> notice);
    void clearNotice();
    std::shared_ptr<VMRecord> findRecord(BatteryProtectableVMs &vms, const QUuid &id) const;

    SettingsService &m_settingsService;
    std::shared_ptr<HostPowerProbing> m_powerProbe;
    std::unique_ptr<BatteryGuardNotifying> m_notifier;
    Milliseconds m_pollInterval;
    Clock &m_clock;
    Logger m_logger{QStringLiteral("BatteryGuard")};
    bool m_isEnabled = false;
    std::optional<Notice> m_activeNotice;
    std::weak_ptr<BatteryProtectableVMs> m_vmService;
    HostPowerAdvisor::GuardState m_guardState;
    std::unique_ptr<ClockTimer> m_timer;
    Task<void> m_gracePeriodTask;
    // Bumped whenever a grace period is cancelled or replaced; a grace period that wakes up to
    // a newer generation does nothing.
    quint64 m_graceGeneration = 0;
    bool m_isProtecting = false;
    // Ticks and shutdown runs that nobody awaits; cancelled when the service goes.
    std::vector<Task<void>> m_backgroundTasks;
};

} // namespace halvane
