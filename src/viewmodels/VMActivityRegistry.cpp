/*
 * Tracks the per-VM activity the UI shows: power actions, graceful-stop countdowns, quit work and
 * running backups, with every change bracketed by aboutToChange and changed. Power actions are
 * counted per VM, so direct callers, quit work and the followed VMPowerProgress can each hold a VM
 * and release it on their own. The countdown is dropped when the last holder ends. followedChanged
 * mirrors the power progress into local sets for held stops, stops by the guest itself and
 * suspending. Backups run as shared tasks keyed by VM, with progress reports queued back and
 * discarded once the backup's entry is gone.
 */
#include "viewmodels/VMActivityRegistry.h"

#include "core/errors/Error.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMPowerProgress.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

namespace halvane {

VMActivityRegistry::VMActivityRegistry(QObject *parent) : QObject(parent) {}

VMActivityRegistry::~VMActivityRegistry()
{
    // A backup still running goes on detached; its end finds the registry gone.
    for (const auto &task : std::as_const(m_backupTasks)) {
        // A null placeholder entry, left before its task exists, has nothing to cancel.
        if (task)
            task->cancel();
    }
}

VMActivityRegistry &VMActivityRegistry::shared()
{
    // Created once, parented to the application object, and connected to the shared power progress
    // before it is first returned.
    static VMActivityRegistry *instance = [] {
        auto *registry = new VMActivityRegistry(QCoreApplication::instance());
        registry->followPowerProgress(VMPowerProgress::shared());
        return registry;
    }();
    return *instance;
}

// --- Power actions --------------------------------------------------------------------

bool VMActivityRegistry::isPerformingPowerAction(const QUuid &id) const
{
    // A missing id counts as zero.
    return m_powerActionCounts.value(id, 0) > 0;
}

bool VMActivityRegistry::isBusy(const QUuid &id, const VMOperationGate *gate) const
{
    // The gate is optional; with null, only the registry's own activity counts.
    return isPerformingPowerAction(id) || isBackingUp(id) || (gate && gate->isBusy(id));
}

bool VMActivityRegistry::beginPowerAction(const QUuid &id, bool exclusive)
{
    // An exclusive begin refuses a second holder, while non-exclusive begins stack. Example: two
    // non-exclusive begins give a count of 2, and the VM stays busy until two ends.
    if (exclusive && isPerformingPowerAction(id))
        return false;
    Q_EMIT aboutToChange();
    m_powerActionCounts.insert(id, m_powerActionCounts.value(id, 0) + 1);
    Q_EMIT changed();
    return true;
}

void VMActivityRegistry::endPowerAction(const QUuid &id)
{
    const auto it = m_powerActionCounts.find(id);
    // Ending an id with no count is ignored, so an unmatched end cannot drive the count below
    // zero.
    if (it == m_powerActionCounts.end())
        return;
    Q_EMIT aboutToChange();
    if (it.value() > 1) {
        --it.value();
    } else {
        m_powerActionCounts.erase(it);
        // A countdown lives only while some power action holds the VM, so the last end drops it.
        m_gracefulStops.remove(id);
    }
    Q_EMIT changed();
}

void VMActivityRegistry::noteGracefulStop(const QUuid &id, const QDateTime &forcedAt)
{
    // A countdown is recorded only under an active power action, so endPowerAction can later
    // remove it.
    if (!isPerformingPowerAction(id))
        return;
    Q_EMIT aboutToChange();
    m_gracefulStops.insert(id, forcedAt);
    Q_EMIT changed();
}

void VMActivityRegistry::noteQuitWork(const QUuid &id, const std::optional<QDateTime> &forcedAt, bool waiting)
{
    // The waiting flag is published only when it flips.
    if (waiting != m_quitWaiting.contains(id)) {
        Q_EMIT aboutToChange();
        if (waiting)
            m_quitWaiting.insert(id);
        else
            m_quitWaiting.remove(id);
        Q_EMIT changed();
    }
    // Quit work holds at most one power action per VM however often it is noted; endQuitWork
    // releases that one.
    if (!m_quitWork.contains(id)) {
        m_quitWork.insert(id);
        beginPowerAction(id, false);
    }
    if (forcedAt)
        noteGracefulStop(id, *forcedAt);
}

void VMActivityRegistry::endQuitWork(const QUuid &id)
{
    if (m_quitWaiting.contains(id)) {
        Q_EMIT aboutToChange();
        m_quitWaiting.remove(id);
        Q_EMIT changed();
    }
    // QSet::remove reports whether the id was present, so the quit's action is ended only once.
    if (m_quitWork.remove(id))
        endPowerAction(id);
}

void VMActivityRegistry::followPowerProgress(VMPowerProgress &progress)
{
    // Following a new progress object first drops the old connection, so only one source feeds the
    // sets.
    if (m_followConnection)
        disconnect(m_followConnection);
    m_followed = &progress;
    m_followConnection = connect(&progress, &VMPowerProgress::changed, this, &VMActivityRegistry::followedChanged);
}

void VMActivityRegistry::followedChanged(const QUuid &id)
{
    // Before any follow there is no source to read.
    if (!m_followed)
        return;
    const bool active = m_followed->isActive(id);
    const bool suspending = m_followed->isSuspending(id);
    const std::optional<QDateTime> forcedAt = m_followed->gracefulStopForcedAt(id);
    // Flips one set's membership, and emits only when membership actually changes.
    const auto follow = [this, &id](QSet<QUuid> &set, bool on) {
        if (on == set.contains(id))
            return;
        Q_EMIT aboutToChange();
        if (on)
            set.insert(id);
        else
            set.remove(id);
        Q_EMIT changed();
    };
    // Before the stop's entry may end: a stop called off turns into a shutdown by itself
    // without a moment of plain running between.
    follow(m_heldStops, m_followed->isGracefulStopHeld(id));
    follow(m_stopsByItself, m_followed->isShuttingDownByItself(id));

    // Registered first, so that the countdown below finds the action it belongs to.
    if (active && !m_lifecycleActions.contains(id)) {
        // The lifecycle holds one counted action while active, so it can overlap quit work without
        // either ending the other's hold.
        m_lifecycleActions.insert(id);
        beginPowerAction(id, false);
    }
    if (suspending != m_suspending.contains(id)) {
        Q_EMIT aboutToChange();
        if (suspending)
            m_suspending.insert(id);
        else
            m_suspending.remove(id);
        Q_EMIT changed();
    }
    if (forcedAt) {
        // Remembered so that, once the lifecycle drops its deadline, the countdown it set is
        // removed even if another holder keeps the action.
        m_lifecycleStops.insert(id);
        noteGracefulStop(id, *forcedAt);
    } else if (m_lifecycleStops.remove(id) && m_gracefulStops.contains(id)) {
        // The stop has ended: its countdown goes with it, even while the quit still holds
        // the VM.
        Q_EMIT aboutToChange();
        m_gracefulStops.remove(id);
        Q_EMIT changed();
    }
    // Ended last, after the countdown was settled above.
    if (!active && m_lifecycleActions.remove(id))
        endPowerAction(id);
}

std::optional<QDateTime> VMActivityRegistry::gracefulStopForcedAt(const QUuid &id) const
{
    // A held stop, or one called off, powers nothing off when its deadline comes.
    if (m_heldStops.contains(id) || m_stopsByItself.contains(id))
        return std::nullopt;
    const auto it = m_gracefulStops.constFind(id);
    return it == m_gracefulStops.constEnd() ? std::nullopt : std::optional<QDateTime>(*it);
}

std::optional<VMStateWording::ShutdownWait> VMActivityRegistry::shutdownWait(const QUuid &id) const
{
    // Called off comes first: whatever stop is still on its way out of the lifecycle core has
    // let go of the guest.
    if (m_stopsByItself.contains(id))
        return VMStateWording::ShutdownWait::byItself;
    // Example: a countdown with a held stop reads held, and without the hold it reads timed. With
    // no countdown and no stop by itself, the result is nothing.
    if (!m_gracefulStops.contains(id))
        return std::nullopt;
    return m_heldStops.contains(id) ? VMStateWording::ShutdownWait::held : VMStateWording::ShutdownWait::timed;
}

// --- Backups --------------------------------------------------------------------------

bool VMActivityRegistry::isBackingUp(const QUuid &id) const
{
    return m_backupProgressByVM.contains(id);
}

std::optional<VMBackupProgress> VMActivityRegistry::backupProgress(const QUuid &id) const
{
    return m_backupProgressByVM.value(id, std::nullopt);
}

Task<std::optional<QString>> VMActivityRegistry::runBackup(QUuid id, BackupOperation operation)
{
    // One backup per VM: a second request while one runs returns no error message at once and
    // starts nothing.
    if (m_backupTasks.contains(id))
        co_return std::nullopt;

    Q_EMIT aboutToChange();
    m_backupProgressByVM.insert(id, VMBackupProgress{VMBackupProgress::Phase::preparing, std::nullopt});
    // A new run drops any error or package left unclaimed from this VM's previous backup.
    m_pendingBackupErrors.remove(id);
    m_pendingBackupPackages.remove(id);
    // Held before the operation starts: a backup whose first step finishes at once must still
    // find its own entry, and a second request meanwhile must find the VM taken.
    m_backupTasks.insert(id, nullptr);
    Q_EMIT changed();

    // Every report hops to the GUI thread in a call of its own; one that arrives after the
    // backup ended finds no entry and is dropped.
    QPointer<VMActivityRegistry> self(this);
    ProgressReporter reporter = [self, id](VMBackupProgress progress) {
        QObject *target = self.data();
        if (!target)
            return;
        // Queued, so each report runs later on the registry's thread as a call of its own.
        QMetaObject::invokeMethod(
            target,
            [self, id, progress] {
                if (self)
                    self->noteBackupProgress(progress, id);
            },
            Qt::QueuedConnection);
    };
    // Held in a shared_ptr so cancelBackup and the destructor can reach the running task while
    // this coroutine awaits it.
    auto task = std::make_shared<Task<std::optional<QString>>>(
        runBackupOperation(std::move(operation), std::move(reporter)));
    m_backupTasks.insert(id, task);

    std::optional<QString> result = co_await *task;

    // If the registry was destroyed during the await, only the result is passed on.
    if (!self)
        co_return result;
    Q_EMIT aboutToChange();
    m_backupTasks.remove(id);
    m_backupProgressByVM.remove(id);
    Q_EMIT changed();
    co_return result;
}

Task<std::optional<QString>> VMActivityRegistry::runBackupOperation(BackupOperation operation,
                                                                    ProgressReporter reporter)
{
    // A thrown error becomes its description, while a cancellation yields no message, just like
    // success.
    try {
        Task<void> running = operation(std::move(reporter));
        co_await running;
    } catch (const CancelledError &) {
        co_return std::nullopt;
    } catch (...) {
        co_return ErrorInfo::from(std::current_exception()).description;
    }
    co_return std::nullopt;
}

void VMActivityRegistry::cancelBackup(const QUuid &id)
{
    // An unknown id, or the null placeholder before the task exists, cancels nothing.
    const std::shared_ptr<Task<std::optional<QString>>> task = m_backupTasks.value(id);
    if (task)
        task->cancel();
}

void VMActivityRegistry::noteBackupProgress(const VMBackupProgress &progress, const QUuid &id)
{
    // Reports that arrive after the entry was removed are dropped, so a late one cannot bring back
    // a finished backup.
    if (!m_backupProgressByVM.contains(id))
        return;
    Q_EMIT aboutToChange();
    m_backupProgressByVM.insert(id, progress);
    Q_EMIT changed();
}

void VMActivityRegistry::setPendingBackupError(const QUuid &id, const QString &message)
{
    Q_EMIT aboutToChange();
    // Overwrites any earlier unclaimed error for the VM.
    m_pendingBackupErrors.insert(id, message);
    Q_EMIT changed();
}

// Each value can be taken once: it is returned and removed. When nothing is pending, nothing is
// emitted.
std::optional<QString> VMActivityRegistry::takePending(QHash<QUuid, QString> &pending, const QUuid &id)
{
    const auto it = pending.constFind(id);
    if (it == pending.cend())
        return std::nullopt;
    const QString value = it.value();
    Q_EMIT aboutToChange();
    pending.remove(id);
    Q_EMIT changed();
    return value;
}

std::optional<QString> VMActivityRegistry::takePendingBackupError(const QUuid &id)
{
    return takePending(m_pendingBackupErrors, id);
}

void VMActivityRegistry::setPendingBackupPackage(const QUuid &id, const QString &path)
{
    Q_EMIT aboutToChange();
    m_pendingBackupPackages.insert(id, path);
    Q_EMIT changed();
}

std::optional<QString> VMActivityRegistry::takePendingBackupPackage(const QUuid &id)
{
    return takePending(m_pendingBackupPackages, id);
}

} // namespace halvane
