#pragma once

#include "core/async/Task.h"
#include "models/VMBackupProgress.h"
#include "viewmodels/VMStateWording.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class VMOperationGate;
class VMPowerProgress;

// What the interface is doing to each VM right now, shared by every window: the power actions
// in flight (a count per VM; an exclusive registration is refused while any runs), the
// backups running with their last progress, and the backup failures and saved packages left
// for a detail pane that was gone when the backup ended. It holds no VM state of its own; the lifecycle core and its
// operation gate stay the authority on what a VM does.
//
// Lives on the GUI thread; every member is called there, except the progress reporter handed
// to a backup operation, which may be called from any thread.
class VMActivityRegistry final : public QObject
{
    Q_OBJECT

public:
    // Hands a backup's progress to the registry; callable from any thread.
    using ProgressReporter = std::function<void(VMBackupProgress)>;
    // The backup itself. Runs on the GUI thread and is expected to move long work off it.
    using BackupOperation = std::function<Task<void>(ProgressReporter)>;

    explicit VMActivityRegistry(QObject *parent = nullptr);
    ~VMActivityRegistry() override;

    // The application's registry, made on first use and kept for the whole run.
    static VMActivityRegistry &shared();

    const QHash<QUuid, int> &powerActionCounts() const { return m_powerActionCounts; }
    const QHash<QUuid, std::optional<VMBackupProgress>> &backupProgressByVM() const { return m_backupProgressByVM; }
    const QHash<QUuid, QString> &pendingBackupErrors() const { return m_pendingBackupErrors; }

    // --- Power actions -------------------------------------------------------------------
    bool isPerformingPowerAction(const QUuid &id) const;
    // Registers one more power action of the VM. With `exclusive`, refuses (false, nothing
    // changed) while another is registered. A caller that got true ends it exactly once.
    bool beginPowerAction(const QUuid &id, bool exclusive);
    // Unregisters one; a VM without a registration is left alone, without notice. The last
    // one also forgets the VM's graceful stop.
    void endPowerAction(const QUuid &id);
    // A graceful stop of the VM is waiting for the guest until `forcedAt`, when the lifecycle
    // core powers it off; windows show the wait. Kept until the VM's power actions end.
    void noteGracefulStop(const QUuid &id, const QDateTime &forcedAt);
    // When the VM is powered off if its guest has not stopped; nothing while no graceful stop
    // waits, and while nothing counts down (shutdownWait() is held or byItself).
    std::optional<QDateTime> gracefulStopForcedAt(const QUuid &id) const;
    // The VM's guest is on its way down, whoever asked it: a graceful stop waits for it, or its
    // stop was called off and it finishes by itself (shutdownWait()).
    bool isShuttingDown(const QUuid &id) const { return shutdownWait(id).has_value(); }
    // How the VM's shutdown ends; nothing when it is not shutting down. A stop called off
    // (VMPowerProgress::beginShutdownByItself) is no power action: the VM is not busy, and
    // only Force Stop… is offered for it (VMPowerCommands).
    std::optional<VMStateWording::ShutdownWait> shutdownWait(const QUuid &id) const;
    bool isShuttingDownByItself(const QUuid &id) const { return m_stopsByItself.contains(id); }
    // Whether every window shows the VM as busy and holds back its power commands: a power
    // action or a backup of it is registered here, or `gate` (the lifecycle core's operation
    // gate; none: not asked) holds it.
    bool isBusy(const QUuid &id, const VMOperationGate *gate) const;
    // Whether the lifecycle core is saving the VM's state to disk right now.
    bool isSuspending(const QUuid &id) const { return m_suspending.contains(id); }
    // Takes every suspend and every graceful stop the lifecycle core notes on `progress` as a
    // power action of its VM, for as long as it runs, with the stop's countdown: windows show
    // the same wait whoever began it (a window, the automation server, the battery guard, the
    // quit). A held stop shows without its countdown, and a guest shutting down by itself as
    // shutting down, with no power action. Followed weakly; a second call replaces the first.
    void followPowerProgress(VMPowerProgress &progress);
    // Quitting suspends the VM, or stops it gracefully until `forcedAt`: it shows as a power
    // action (with the stop's countdown) until the application ends, or until endQuitWork()
    // when the quit is called off. `waiting`: its suspend begins once the VMs before it are
    // done; a later note of the VM's own step ends the wait.
    void noteQuitWork(const QUuid &id, const std::optional<QDateTime> &forcedAt, bool waiting = false);
    // The quit no longer covers the VM (the user called it off); nothing when it did not.
    void endQuitWork(const QUuid &id);
    // Whether the quit holds the VM until the suspends before it are done.
    bool isWaitingInQuit(const QUuid &id) const { return m_quitWaiting.contains(id); }

    // --- Backups -------------------------------------------------------------------------
    bool isBackingUp(const QUuid &id) const;
    std::optional<VMBackupProgress> backupProgress(const QUuid &id) const;
    // Runs one backup of the VM and gives its failure text, or nothing after a success or a
    // cancellation. While a backup of the VM runs, gives nothing at once without calling
    // `operation` (callers ask isBackingUp() first). Starting clears the VM's pending error
    // and pending package.
    Task<std::optional<QString>> runBackup(QUuid id, BackupOperation operation);
    // Asks the VM's running backup to stop; nothing when none runs.
    void cancelBackup(const QUuid &id);

    // The failure text of a backup whose detail pane was gone; the starter stores it.
    void setPendingBackupError(const QUuid &id, const QString &message);
    // The pending failure text of the VM, removed by the call.
    std::optional<QString> takePendingBackupError(const QUuid &id);
    // Where a backup whose detail pane was gone saved its package; the starter stores it.
    void setPendingBackupPackage(const QUuid &id, const QString &path);
    // The pending package of the VM, removed by the call.
    std::optional<QString> takePendingBackupPackage(const QUuid &id);

Q_SIGNALS:
    // Sent before every change of the published state, while it still holds the old values.
    void aboutToChange();
    // Sent after every change.
    void changed();

private:
    void followedChanged(const QUuid &id);
    // Removes and gives `id`'s entry of `pending`, telling observers; nothing when it has none.
    std::optional<QString> takePending(QHash<QUuid, QString> &pending, const QUuid &id);
    void noteBackupProgress(const VMBackupProgress &progress, const QUuid &id);
    static Task<std::optional<QString>> runBackupOperation(BackupOperation operation, ProgressReporter reporter);

    QHash<QUuid, int> m_powerActionCounts;
    QHash<QUuid, std::optional<VMBackupProgress>> m_backupProgressByVM;
    QHash<QUuid, QString> m_pendingBackupErrors;
    QHash<QUuid, QString> m_pendingBackupPackages;
    QHash<QUuid, QDateTime> m_gracefulStops;
    // What the followed lifecycle board holds: the VMs it registered a power action for, the
    // ones whose countdown it set, and the ones it is suspending.
    QPointer<VMPowerProgress> m_followed;
    QMetaObject::Connection m_followConnection;
    QSet<QUuid> m_lifecycleActions;
    QSet<QUuid> m_lifecycleStops;
    QSet<QUuid> m_suspending;
    QSet<QUuid> m_heldStops;
    QSet<QUuid> m_stopsByItself;
    QSet<QUuid> m_quitWork;
    QSet<QUuid> m_quitWaiting;
    QHash<QUuid, std::shared_ptr<Task<std::optional<QString>>>> m_backupTasks;
};

} // namespace halvane
