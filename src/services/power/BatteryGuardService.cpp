/*
 * Watches the host's battery on a repeating timer. When the advisor returns Protect, it suspends
 * to disk the running guests that can be saved, and shuts down the rest after a cancellable grace
 * period, with a notice shown both in the app and on the desktop. Control runs from configure or
 * setEnabled to start, then each timer tick to runTick, protectRunningVMs, beginGracePeriod,
 * runGracePeriod, gracePeriodElapsed and performShutdowns. The coroutines take a QPointer to the
 * service and check it after every await. m_isProtecting keeps overlapping ticks out of a
 * protection run, and m_graceGeneration tells a cancelled grace period from one that ran out.
 * Fire-and-forget tasks are kept so the destructor can cancel them.
 */
#include "services/power/BatteryGuardService.h"

#include "core/errors/Error.h"
#include "engine/VMBundle.h"
#include "models/VMRecord.h"
#include "services/storage/SettingsService.h"
#include "utilities/ListFormatter.h"

#include <QCoreApplication>

namespace halvane {

// The default accepts every VM by returning without throwing; only an override can refuse a
// suspend.
Task<void> BatteryProtectableVMs::checkSuspendable(std::shared_ptr<VMRecord> vm)
{
    (void)vm;
    co_return;
}

namespace {

QString batteryGuardServiceText(const char *source)
{
    return QCoreApplication::translate("BatteryGuardService", source);
}

QStringList namesOf(const QList<BatteryProtectionPlan::Item> &items)
{
    QStringList names;
    for (const BatteryProtectionPlan::Item &item : items)
        names << item.name;
    return names;
}

} // namespace

GuestPowerSnapshot GuestPowerSnapshot::of(const VMRecord &vm)
{
    // isUnsavable starts false; protectRunningVMs fills it in per VM.
    GuestPowerSnapshot snapshot{vm.id(), vm.name(), vm.osType(), vm.status(), vm.hasPendingInstallerImage(), false};
    if (vm.osType() == VMOSType::windows) {
        try {
            // Only Windows guests read their bundle config. A read failure counts as not
            // accelerated, which leaves suspend possible.
            snapshot.isGraphicsAccelerated = VMBundle(vm.vmPath()).readConfig().isGraphicsAccelerated();
        } catch (const std::exception &) {
            snapshot.isGraphicsAccelerated = false;
        }
    }
    return snapshot;
}

QList<BatteryProtectionPlan::Item> BatteryProtectionPlan::itemsWith(BatteryProtectionAction action) const
{
    QList<Item> result;
    for (const Item &item : items) {
        if (item.action == action)
            result << item;
    }
    return result;
}

BatteryProtectionPlan BatteryProtectionPlan::make(const QList<GuestPowerSnapshot> &guests,
                                                  const QList<VMOSType> &suspendable)
{
    BatteryProtectionPlan plan;
    for (const GuestPowerSnapshot &guest : guests) {
        // Only running or paused guests get a plan item; all others are left alone.
        if (guest.status != VMStatus::running && guest.status != VMStatus::paused)
            continue;
        BatteryProtectionAction action = BatteryProtectionAction::GracefulShutdown;
        // Suspend needs every blocker to be absent and the OS to be suspendable now. Example: a
        // running Linux guest with a pending installer image is shut down even when Linux can be
        // suspended.
        if (!guest.hasPendingInstallerImage && !guest.isGraphicsAccelerated && !guest.isUnsavable
            && suspendable.contains(guest.osType))
            action = BatteryProtectionAction::SuspendToDisk;
        plan.items << Item{guest.vmID, guest.name, action};
    }
    return plan;
}

BatteryGuardService::BatteryGuardService(SettingsService &settingsService,
                                         std::shared_ptr<HostPowerProbing> powerProbe,
                                         std::unique_ptr<BatteryGuardNotifying> notifier, Milliseconds pollInterval,
                                         Clock &clock, QObject *parent)
    : QObject(parent),
      m_settingsService(settingsService),
      m_powerProbe(std::move(powerProbe)),
      m_notifier(notifier ? std::move(notifier) : BatteryGuardNotifierFactory::make()),
      m_pollInterval(pollInterval),
      m_clock(clock)
{
    // Read from the settings at construction, but the timer only starts in configure or
    // setEnabled.
    m_isEnabled = m_settingsService.userDefaults().boolean(EnabledKey, false);
    QPointer<BatteryGuardService> self(this);
    // The guard matters because a cancel queued by the notifier can run after this service is
    // gone.
    m_notifier->setOnCancel([self] {
        if (self)
            self->cancelPendingProtection();
    });
}

BatteryGuardService::~BatteryGuardService()
{
    // The timer goes first, so no new tick starts while running tasks are cancelled.
    m_timer.reset();
    m_gracePeriodTask.cancel();
    for (const Task<void> &task : m_backgroundTasks)
        task.cancel();
}

int BatteryGuardService::triggerPercent() const
{
    const qint64 stored = m_settingsService.userDefaults().integer(TriggerPercentKey, 0);
    // Missing (read as 0) or out-of-range values fall back to 20. Example: 3 gives 20, 35 stays
    // 35.
    return stored >= 5 && stored <= 50 ? int(stored) : 20;
}

int BatteryGuardService::graceSeconds() const
{
    const qint64 stored = m_settingsService.userDefaults().integer(GraceSecondsKey, 0);
    // Same pattern: 10 to 600 is kept, else 60. Example: 700 gives 60.
    return stored >= 10 && stored <= 600 ? int(stored) : 60;
}

Task<void> BatteryGuardService::configure(std::weak_ptr<BatteryProtectableVMs> vmService)
{
    QPointer<BatteryGuardService> self(this);
    m_vmService = std::move(vmService);
    co_await m_notifier->prepare();
    if (!self)
        co_return;
    // Decided by the stored setting, read after the await.
    if (self->m_settingsService.userDefaults().boolean(EnabledKey, false))
        self->start();
    else
        self->stop();
}

void BatteryGuardService::setEnabled(bool enabled)
{
    m_settingsService.userDefaults().setValue(EnabledKey, enabled);
    // Read back after writing, so m_isEnabled and the signal follow what the store actually holds.
    const bool stored = m_settingsService.userDefaults().boolean(EnabledKey, false);
    if (m_isEnabled != stored) {
        m_isEnabled = stored;
        Q_EMIT isEnabledChanged();
    }
    if (stored) {
        start();
        // The answer only matters to the settings hint, which reads the notifier's state.
        keep(askForAuthorization(QPointer(this)));
    } else {
        stop();
    }
}

Task<void> BatteryGuardService::askForAuthorization(QPointer<BatteryGuardService> self)
{
    if (!self)
        co_return;
    const bool granted = co_await self->m_notifier->requestAuthorization();
    Q_UNUSED(granted);
}

void BatteryGuardService::start()
{
    // Already running: start does nothing, so repeated enabling never adds a second timer.
    if (m_timer)
        return;
    QPointer<BatteryGuardService> self(this);
    // Each tick launches its own runTick without waiting for the previous one; m_isProtecting is
    // what stops overlap.
    m_timer = m_clock.schedule(m_pollInterval, Clock::Repeat::Repeating, [self] {
        if (self)
            self->keep(runTick(self));
    });
    m_logger.info(QStringLiteral("Battery guard started (trigger %1%)").arg(triggerPercent()));
}

void BatteryGuardService::stop()
{
    m_timer.reset();
    // Dropping the grace period here stops pending shutdowns, but shutdowns already handed to
    // gracePeriodElapsed keep running.
    cancelGracePeriod();
    clearNotice();
}

void BatteryGuardService::cancelPendingProtection()
{
    cancelGracePeriod();
    clearNotice();
    // This flag is part of m_guardState, which HostPowerAdvisor::evaluate receives on the next
    // tick.
    m_guardState.isSuppressedByUser = true;
    m_logger.info(QStringLiteral("User cancelled battery protection; suppressed until power returns"));
}

Task<void> BatteryGuardService::tick()
{
    return runTick(QPointer(this));
}

Task<void> BatteryGuardService::runTick(QPointer<BatteryGuardService> self)
{
    // Checks the stored setting rather than m_isEnabled, and skips while a protection run is under
    // way.
    if (!self || !self->m_settingsService.userDefaults().boolean(EnabledKey, false) || self->m_isProtecting)
        co_return;
    const std::optional<HostPowerSnapshot> snapshot = self->m_powerProbe->currentSnapshot();
    // Without a snapshot nothing happens, and the guard state is left unchanged.
    if (!snapshot)
        co_return;
    const HostPowerAdvisor::Evaluation evaluation =
        HostPowerAdvisor::evaluate(self->m_guardState, *snapshot, self->triggerPercent());
    // The new state is stored before acting, even when the verdict is None.
    self->m_guardState = evaluation.state;
    switch (evaluation.verdict) {
    case HostPowerAdvisor::Verdict::Protect:
        self->m_logger.info(
            QStringLiteral("Battery at %1% on battery power; protecting VMs").arg(snapshot->batteryPercent));
        // Awaited, so this tick's task lasts as long as the whole protection run.
        co_await protectRunningVMs(self);
        break;
    case HostPowerAdvisor::Verdict::Rearm:
        self->cancelGracePeriod();
        self->clearNotice();
        break;
    case HostPowerAdvisor::Verdict::None:
        break;
    }
}

Task<void> BatteryGuardService::protectRunningVMs(QPointer<BatteryGuardService> self)
{
    // The VM service is held weakly. If it is gone, nothing is done and m_isProtecting is not
    // touched.
    const std::shared_ptr<BatteryProtectableVMs> vms = self->m_vmService.lock();
    if (!vms)
        co_return;
    self->m_isProtecting = true;
    try {
        // Any failure other than cancellation is swallowed, and the run uses the list it already
        // has.
        co_await vms->refreshVMList();
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &) {
        // The run goes on with the list it has.
    }
    if (!self)
        co_return;

    QList<VMOSType> suspendable;
    // Each OS type is asked once per run, not once per VM.
    for (const VMOSType os : {VMOSType::macOS, VMOSType::linux, VMOSType::windows}) {
        if (vms->canSaveStateNow(os))
            suspendable << os;
    }
    QList<GuestPowerSnapshot> guests;
    for (const std::shared_ptr<VMRecord> &vm : vms->vms()) {
        GuestPowerSnapshot guest = GuestPowerSnapshot::of(*vm);
        guest.isUnsavable = vms->saveStateBlocker(vm->id()).has_value();
        guests << guest;
    }
    const BatteryProtectionPlan plan = BatteryProtectionPlan::make(guests, suspendable);
    // With nothing to protect, the flag is reset and no notice is shown.
    if (plan.items.isEmpty()) {
        self->m_logger.info(QStringLiteral("Battery guard triggered but no VM needs protecting"));
        self->m_isProtecting = false;
        co_return;
    }

    QStringList suspended;
    // Starts with the planned shutdowns; suspends that are refused or fail are added below.
    QList<BatteryProtectionPlan::Item> shutdowns = plan.shutdownItems();
    for (const BatteryProtectionPlan::Item &item : plan.suspendItems()) {
        // Looked up again by id, because the list can change across awaits; a VM that has vanished
        // is skipped.
        const std::shared_ptr<VMRecord> vm = self->findRecord(*vms, item.vmID);
        if (!vm)
            continue;
        // Asked first, so that a VM that cannot be suspended (what QEMU can save changes with
        // the guest's own mounts) is logged as refused, not as failed.
        std::optional<QString> refusal;
        try {
            co_await vms->checkSuspendable(vm);
        } catch (const CancelledError &) {
            throw;
        } catch (const std::exception &error) {
            refusal = ErrorInfo::from(error).description;
        }
        if (!self)
            co_return;
        if (refusal) {
            const QString said = QStringLiteral("Could not suspend %1: ").arg(vm->name());
            // Strips a leading "Could not suspend <name>: " so the name is not repeated. Example:
            // "Could not suspend Dev: disk busy" becomes "disk busy".
            if (refusal->startsWith(said))
                refusal->remove(0, said.size());
            self->m_logger.notice(
                QStringLiteral("Not suspending %1, it will be shut down instead: %2").arg(item.name, *refusal));
            shutdowns << item;
            continue;
        }
        std::optional<QString> failure;
        try {
            // Suspends run one at a time, in plan order.
            co_await vms->suspendVM(vm);
        } catch (const CancelledError &) {
            throw;
        } catch (const std::exception &error) {
            failure = ErrorInfo::from(error).description;
        }
        if (!self)
            co_return;
        if (failure) {
            self->m_logger.error(
                QStringLiteral("Suspending %1 failed: %2; will shut it down instead").arg(item.name, *failure));
            shutdowns << item;
        } else {
            suspended << item.name;
        }
    }

    const int grace = self->graceSeconds();
    // Cancellable only when shutdowns are pending; if every guest was suspended, there is no grace
    // period to cancel.
    const Notice notice{noticeBody(suspended, namesOf(shutdowns), grace), !shutdowns.isEmpty()};
    // The in-app notice is set before the desktop post, so it shows even when the post fails.
    self->setActiveNotice(notice);
    co_await self->m_notifier->postProtectionNotice(batteryGuardServiceText("Low battery"), notice.message, notice.isCancellable);
    if (!self)
        co_return;
    if (!shutdowns.isEmpty())
        self->beginGracePeriod(shutdowns);
    // Cleared once the grace period is scheduled, not when it ends, so ticks during the grace
    // period run again and the advisor state decides.
    self->m_isProtecting = false;
}

void BatteryGuardService::beginGracePeriod(const QList<BatteryProtectionPlan::Item> &items)
{
    // Replaces any earlier grace period. That cancel bumps the generation, so the value captured
    // below is the current one.
    cancelGracePeriod();
    const Milliseconds grace = std::chrono::seconds(graceSeconds());
    m_gracePeriodTask = runGracePeriod(QPointer(this), items, m_graceGeneration, grace, &m_clock);
}

void BatteryGuardService::cancelGracePeriod()
{
    // Bumped before cancelling, so the woken sleep sees a mismatch and stops.
    ++m_graceGeneration;
    m_gracePeriodTask.cancel();
    m_gracePeriodTask = {};
}

Task<void> BatteryGuardService::runGracePeriod(QPointer<BatteryGuardService> self,
                                               QList<BatteryProtectionPlan::Item> items, quint64 generation,
                                               Milliseconds grace, Clock *clock)
{
    try {
        // The sleep is cancelled by cancelGracePeriod or by the destructor; both are caught here.
        co_await clock->sleep(grace);
    } catch (const CancelledError &) {
        // A cancelled sleep ends like a finished one; the generation tells what happened.
    }
    // Example: generation 7 is captured, a cancel moves it to 8, and the task returns without
    // shutting anything down.
    if (!self || self->m_graceGeneration != generation)
        co_return;
    // From here on the shutdowns can no longer be cancelled: they run as a task of their own.
    ++self->m_graceGeneration;
    self->keep(gracePeriodElapsed(self, std::move(items)));
}

Task<void> BatteryGuardService::gracePeriodElapsed(QPointer<BatteryGuardService> self,
                                                   QList<BatteryProtectionPlan::Item> items)
{
    if (!self)
        co_return;
    const std::optional<HostPowerSnapshot> snapshot = self->m_powerProbe->currentSnapshot();
    // A missing snapshot still leads to shutdowns, so an unreadable battery does not keep guests
    // running.
    if (!snapshot || self->stillNeedsProtection(*snapshot)) {
        co_await performShutdowns(self, std::move(items));
        co_return;
    }
    self->m_logger.info(QStringLiteral("Power returned during the grace period; leaving VMs running"));
    self->clearNotice();
}

bool BatteryGuardService::stillNeedsProtection(const HostPowerSnapshot &snapshot) const
{
    // Five points of margin. Example: with trigger 20, 24% on battery still shuts down; 25%, or on
    // external power, leaves the VMs running.
    return snapshot.isOnBatteryPower && snapshot.batteryPercent < triggerPercent() + 5;
}

Task<void> BatteryGuardService::performShutdowns(QPointer<BatteryGuardService> self,
                                                 QList<BatteryProtectionPlan::Item> items)
{
    // The pointer is checked before it is used.
    const std::shared_ptr<BatteryProtectableVMs> vms = self ? self->m_vmService.lock() : nullptr;
    if (!vms)
        co_return;
    for (const BatteryProtectionPlan::Item &item : items) {
        const std::shared_ptr<VMRecord> vm = self->findRecord(*vms, item.vmID);
        if (!vm)
            continue;
        std::optional<QString> failure;
        try {
            // Shutdowns run one at a time; a failure is logged and the loop goes on to the next
            // VM.
            co_await vms->stopVM(vm, false);
        } catch (const CancelledError &) {
            throw;
        } catch (const std::exception &error) {
            failure = ErrorInfo::from(error).description;
        }
        if (!self)
            co_return;
        if (failure)
            self->m_logger.error(QStringLiteral("Shutting down %1 failed: %2").arg(item.name, *failure));
    }
    // The notice is cleared after every VM has been tried, even if some failed.
    self->clearNotice();
}

QString BatteryGuardService::noticeBody(const QStringList &suspended, const QStringList &shuttingDown,
                                        int graceSeconds)
{
    QStringList sentences;
    if (!suspended.isEmpty())
        sentences << batteryGuardServiceText("Suspended %1 to disk; they will pick up where they left off.")
                         .arg(ListFormatter::conjunction(suspended));
    if (!shuttingDown.isEmpty())
        sentences << batteryGuardServiceText("%1 will shut down in %2 seconds to protect your work.")
                         .arg(ListFormatter::conjunction(shuttingDown))
                         .arg(graceSeconds);
    // Example: suspended ["A"], shutting down ["B", "C"] and 60 seconds give two translated
    // sentences joined by a space.
    return sentences.join(u' ');
}

void BatteryGuardService::keep(Task<void> task)
{
    // Finished tasks are pruned on every call so the list does not grow, and a task that is
    // already done is never stored.
    std::erase_if(m_backgroundTasks, [](const Task<void> &t) { return t.isDone(); });
    if (!task.isDone())
        m_backgroundTasks.push_back(std::move(task));
}

void BatteryGuardService::setActiveNotice(std::optional<Notice> notice)
{
    // activeNoticeChanged is emitted only on a real change.
    if (m_activeNotice == notice)
        return;
    m_activeNotice = std::move(notice);
    Q_EMIT activeNoticeChanged();
}

void BatteryGuardService::clearNotice()
{
    setActiveNotice(std::nullopt);
    // The desktop notice is withdrawn every time, even when no in-app notice was set.
    m_notifier->withdrawProtectionNotice();
}

std::shared_ptr<VMRecord> BatteryGuardService::findRecord(BatteryProtectableVMs &vms, const QUuid &id) const
{
    // A linear search through the current list; it returns null when the id is gone.
    for (const std::shared_ptr<VMRecord> &vm : vms.vms()) {
        if (vm->id() == id)
            return vm;
    }
    return nullptr;
}

} // namespace halvane
