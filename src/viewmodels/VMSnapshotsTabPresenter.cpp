/*
 * Backs the Snapshots tab: DetailSnapshotsTabModel forwards every SnapshotsTabModel call to the
 * detail view model, and VMSnapshotsTabPresenter turns that model plus the VM record into the
 * tab's text, button states, rows and prompts. The presenter caches no VM state; each query
 * recomputes flags() from the record's status, OS, USB devices and the model's save-state blocker.
 * Only the graphics-acceleration flag is cached, and refreshConfiguration() sets it. Each prompt
 * follows a press, then confirm or cancel sequence, and every step that changes prompt state emits
 * changed() so the widget can re-read. Confirming hands the action to the model, which reports its
 * own failures.
 */
#include "viewmodels/VMSnapshotsTabPresenter.h"

#include "core/async/Task.h"
#include "models/VMRecord.h"
#include "utilities/ByteCountFormatter.h"
#include "viewmodels/VMDetailViewModel.h"

#include <QLocale>
#include <QPointer>

namespace halvane {

namespace {

// Runs the config reload as a coroutine for a model held by QPointer, so the model's deletion is
// seen as a null pointer. If the model is gone before or after the await, the reply is never
// called, which is the "may never come" case SnapshotsTabModel allows.
Task<void> snapshotsTabReloadConfig(QPointer<VMDetailViewModel> model, SnapshotsTabModel::ConfigReply reply)
{
    if (!model)
        co_return;
    // The await suspends here, and the view model may be destroyed before it resumes, so the
    // pointer must be checked again below.
    std::optional<HalvaneVMConfig> config = co_await model->reloadConfigSnapshot();
    if (model)
        reply(std::move(config));
}

} // namespace

// --- DetailSnapshotsTabModel ---------------------------------------------------------------------

SnapshotsTabModel::SnapshotList DetailSnapshotsTabModel::liveSnapshots() const
{
    return m_model.liveSnapshots();
}

QHash<QUuid, qint64> DetailSnapshotsTabModel::snapshotSizes() const
{
    return m_model.snapshotSizes();
}

QHash<QUuid, SnapshotDiskProblem> DetailSnapshotsTabModel::damagedSnapshots() const
{
    return m_model.damagedSnapshots();
}

bool DetailSnapshotsTabModel::isSnapshotBusy() const
{
    return m_model.isSnapshotBusy();
}

bool DetailSnapshotsTabModel::canCompactSnapshots() const
{
    return m_model.canCompactSnapshots();
}

std::optional<double> DetailSnapshotsTabModel::compactionProgress() const
{
    return m_model.compactionProgress();
}

bool DetailSnapshotsTabModel::offersCompactionAfterDelete() const
{
    return m_model.offersCompactionAfterDelete();
}

void DetailSnapshotsTabModel::setOffersCompactionAfterDelete(bool offers)
{
    m_model.setOffersCompactionAfterDelete(offers);
}

bool DetailSnapshotsTabModel::hostSupportsLayeredSnapshots() const
{
    return m_model.hostSupportsLayeredSnapshots();
}

std::optional<QString> DetailSnapshotsTabModel::saveStateBlocker() const
{
    return m_model.saveStateBlocker();
}

void DetailSnapshotsTabModel::takeSnapshot(const QString &name, bool withMemory)
{
    // The returned task is held only in a local and nothing here awaits it. Restore, delete,
    // compact and reloadConfig use the same pattern, and their outcomes reach the user through the
    // model's own state rather than through these calls.
    Task<void> taking = m_model.takeSnapshot(name, withMemory);
}

void DetailSnapshotsTabModel::restoreSnapshot(const std::shared_ptr<VMSnapshot> &snapshot)
{
    Task<void> restoring = m_model.restoreSnapshot(snapshot);
}

void DetailSnapshotsTabModel::deleteSnapshot(const std::shared_ptr<VMSnapshot> &snapshot)
{
    Task<void> deleting = m_model.deleteSnapshot(snapshot);
}

void DetailSnapshotsTabModel::compactSnapshots()
{
    Task<void> compacting = m_model.compactSnapshots();
}

void DetailSnapshotsTabModel::cancelCompaction()
{
    m_model.cancelCompaction();
}

void DetailSnapshotsTabModel::renameSnapshot(const std::shared_ptr<VMSnapshot> &snapshot, const QString &name)
{
    m_model.renameSnapshot(snapshot, name);
}

void DetailSnapshotsTabModel::setSnapshotNote(const std::shared_ptr<VMSnapshot> &snapshot,
                                              const std::optional<QString> &note)
{
    m_model.setSnapshotNote(snapshot, note);
}

void DetailSnapshotsTabModel::reloadConfig(ConfigReply reply)
{
    // Wraps the referenced view model in a QPointer so the detached coroutine can tell whether it
    // still exists once its await finishes.
    Task<void> reloading = snapshotsTabReloadConfig(QPointer<VMDetailViewModel>(&m_model), std::move(reply));
}

// --- VMSnapshotsTabPresenter ---------------------------------------------------------------------

VMSnapshotsTabPresenter::VMSnapshotsTabPresenter(std::shared_ptr<VMRecord> vm, SnapshotsTabModel &model,
                                                 std::function<QDateTime()> now, QObject *parent)
    : QObject(parent), m_vm(std::move(vm)), m_model(model), m_now(std::move(now))
{
}

// Derives how a snapshot taken now behaves. Example: a running Windows VM with no USB storage, no
// acceleration and memory saving available gets isLive, isLiveCrashConsistent and
// offersMemoryChoice all true, because non-Linux live VMs are always crash-consistent. A running
// Linux VM under the same conditions gets only isLive and isLiveLinux. Attaching USB storage turns
// that Linux case into crash-consistent instead. Statuses other than the four named here leave
// every flag false.
VMSnapshotsTabPresenter::Flags VMSnapshotsTabPresenter::flagsFor(VMStatus status, VMOSType osType, bool hasUSBStorage,
                                                                 bool isGraphicsAccelerated, bool engineSavesMemory)
{
    Flags flags;
    // An error status counts as stopped, so compact, restore and delete-chain are allowed for it
    // just as for a shut-down VM.
    flags.isStopped = status == VMStatus::stopped || status == VMStatus::error;
    flags.isLive = status == VMStatus::running || status == VMStatus::paused;
    flags.hasUSBStorage = hasUSBStorage;
    const bool isLinux = osType == VMOSType::linux;
    flags.isLiveLinux = isLinux && flags.isLive && !hasUSBStorage && engineSavesMemory;
    flags.isLiveCrashConsistent = flags.isLive && (!isLinux || hasUSBStorage || !engineSavesMemory);
    flags.offersMemoryChoice =
        !isLinux && flags.isLive && !hasUSBStorage && !isGraphicsAccelerated && engineSavesMemory;
    return flags;
}

QString VMSnapshotsTabPresenter::formattedDate(const QDateTime &date)
{
    // Uses the default locale and converts to local time first, so row dates and the default
    // snapshot name share one format.
    return QLocale().toString(date.toLocalTime(), QLocale::ShortFormat);
}

QString VMSnapshotsTabPresenter::compactMessage()
{
    return tr("Halvane merges the disk layers that every snapshot and the VM share into one. This frees the space "
              "left behind by deleted snapshots and shortens the layer chain. Your snapshots stay as they are. It "
              "can take a few minutes, and the VM must stay shut down until it finishes.");
}

bool VMSnapshotsTabPresenter::showsNothing() const
{
    // True with no record at all or with one detached from its store.
    return !m_vm || m_vm->isDetachedFromStore();
}

VMSnapshotsTabPresenter::Flags VMSnapshotsTabPresenter::flags() const
{
    // With no record every flag is false, which disables Take, Restore and Compact.
    if (!m_vm)
        return {};
    const std::optional<QStringList> &usb = m_vm->usbStorageDevices();
    // USB storage counts only when the list is present and non-empty. Memory saving is assumed
    // possible exactly when the model reports no blocker.
    return flagsFor(m_vm->status(), m_vm->osType(), usb.has_value() && !usb->isEmpty(), m_isGraphicsAccelerated,
                    !m_model.saveStateBlocker().has_value());
}

QString VMSnapshotsTabPresenter::storageExplanation() const
{
    const QString layered = tr("Snapshots capture the VM's disk so you can roll back later. Each one is kept as a "
                               "read-only layer the VM builds on, so taking one is instant and its size stops "
                               "growing the moment it is taken.");
    // Windows always gets the layered text without the compaction caveat, whatever the host
    // supports.
    if (m_vm && m_vm->osType() == VMOSType::windows)
        return layered;
    if (m_model.hostSupportsLayeredSnapshots())
        return tr("Snapshots capture the VM's disk so you can roll back later. Each one is kept as a read-only "
                  "layer the VM builds on, so taking one is instant and its size stops growing the moment it is "
                  "taken. Deleting a snapshot may not free its space until you compact snapshots.");
    return tr("Snapshots capture the VM's disk so you can roll back later. They start as copy-on-write clones that "
              "cost almost nothing, then grow toward the full disk size as the VM keeps writing.");
}

std::optional<VMSnapshotsTabPresenter::Explanation> VMSnapshotsTabPresenter::stateExplanation() const
{
    // Order matters. A live non-Linux VM that offers the memory choice is also flagged
    // crash-consistent, so the memory-choice branch must be checked first or it would never be
    // reached. Stopped VMs get no explanation, and any other status gets the shut-down warning.
    const Flags f = flags();
    if (f.isLiveLinux)
        return Explanation{{tr("Taking a snapshot now also captures the VM's memory, so you can roll back to this "
                               "running state. Restoring requires shutting the VM down first.")},
                           false};
    if (f.offersMemoryChoice)
        return Explanation{
            {tr("This VM is running. A snapshot with memory lets you roll back to this exact running state, but "
                "the VM freezes while its memory is written to disk (about half a minute for 4 GB, longer for "
                "more) and the snapshot takes about as much space as the VM's memory. A disk-only snapshot is "
                "instant, but acts as if the power had been cut. Restoring requires shutting the VM down first.")},
            false};
    if (f.isLiveCrashConsistent) {
        Explanation explanation;
        explanation.texts.append(tr("This VM is running. A snapshot taken now captures the disk only, as if the "
                                    "power had been cut: anything the guest has not yet written to disk is not "
                                    "included. Restoring requires shutting the VM down first."));
        // Only the first matching reason is added: USB storage, then acceleration, then the
        // engine's blocker. Acceleration is only ever true for Windows (see refreshConfiguration),
        // so a live Linux VM with a blocker reaches the third case.
        if (f.hasUSBStorage)
            explanation.texts.append(tr("Memory can't be included while a USB storage device is attached. Detach "
                                        "it to take a snapshot with memory."));
        else if (m_isGraphicsAccelerated)
            explanation.texts.append(tr("Memory can't be included while graphics acceleration is on."));
        else if (const std::optional<QString> blocker = m_model.saveStateBlocker())
            explanation.texts.append(tr("Memory can't be included: %1.").arg(*blocker));
        return explanation;
    }
    if (f.isStopped)
        return std::nullopt;
    return Explanation{{tr("Shut down the VM to take or restore snapshots.")}, true};
}

bool VMSnapshotsTabPresenter::showsCompactButton() const
{
    // Hidden while a compaction runs; showsCompactionRow() is true exactly then, so the progress
    // row takes the button's place.
    return m_model.canCompactSnapshots() && !m_model.compactionProgress().has_value();
}

bool VMSnapshotsTabPresenter::isCompactEnabled() const
{
    // Needs a stopped VM and no snapshot operation in progress, the same rule as
    // isRestoreEnabled().
    return flags().isStopped && !m_model.isSnapshotBusy();
}

QString VMSnapshotsTabPresenter::compactHelp() const
{
    return flags().isStopped ? tr("Merge the disk layers all snapshots share to free space")
                             : tr("Shut down the VM before compacting its snapshots.");
}

bool VMSnapshotsTabPresenter::isTakeEnabled() const
{
    const Flags f = flags();
    // Taking is allowed both stopped and live, but not while busy or in any other status.
    return !m_model.isSnapshotBusy() && (f.isStopped || f.isLive);
}

bool VMSnapshotsTabPresenter::isRestoreEnabled() const
{
    return flags().isStopped && !m_model.isSnapshotBusy();
}

bool VMSnapshotsTabPresenter::isRowMenuEnabled() const
{
    return !m_model.isSnapshotBusy();
}

// Only chain-stored snapshots of a VM that is not stopped are blocked; rows() and pressDelete()
// both rely on this answer.
std::optional<QString> VMSnapshotsTabPresenter::deleteBlocker(const VMSnapshot &snapshot) const
{
    // A Windows VM's snapshots are layers under its running disk: deleting one merges layers
    // that the running guest still writes through, which needs it shut down first.
    if (snapshot.storage() == VMSnapshotStorage::chain && !flags().isStopped)
        return tr("Shut down the VM to delete this snapshot: while Windows runs, its disk is built on top of its "
                  "snapshots.");
    return std::nullopt;
}

bool VMSnapshotsTabPresenter::showsCompactionRow() const
{
    return m_model.compactionProgress().has_value();
}

double VMSnapshotsTabPresenter::compactionProgress() const
{
    // Reports 0.0 when no compaction is running.
    return m_model.compactionProgress().value_or(0.0);
}

void VMSnapshotsTabPresenter::cancelRunningCompaction()
{
    m_model.cancelCompaction();
}

// Sizes and damage are read once per call, then looked up per snapshot by id.
QList<VMSnapshotsTabPresenter::Row> VMSnapshotsTabPresenter::rows() const
{
    QList<Row> rows;
    const QHash<QUuid, qint64> sizes = m_model.snapshotSizes();
    const QHash<QUuid, SnapshotDiskProblem> damaged = m_model.damagedSnapshots();
    for (const std::shared_ptr<VMSnapshot> &snapshot : m_model.liveSnapshots()) {
        // Null entries and snapshots already detached from their store are skipped, so they never
        // reach the widget.
        if (!snapshot || snapshot->isDetachedFromStore())
            continue;
        Row row;
        row.snapshot = snapshot;
        row.name = snapshot->name();
        if (snapshot->note() && !snapshot->note()->isEmpty())
            row.note = snapshot->note();
        row.date = formattedDate(snapshot->createdAt());
        // A snapshot with no recorded size gets no size text rather than zero.
        const auto size = sizes.constFind(snapshot->id());
        if (size != sizes.constEnd())
            row.size = ByteCountFormatter::string(*size, ByteCountFormatter::CountStyle::File);
        // An unknown "taken while running" value is treated as false, so no badge is shown.
        if (snapshot->takenWhileRunningRaw().value_or(false))
            row.badges.append(tr("Taken while running"));
        if (snapshot->includesRAMState())
            row.badges.append(tr("Includes memory"));
        if (snapshot->kind() == VMSnapshotKind::automatic)
            row.badges.append(tr("Auto"));
        // A damaged snapshot gets one badge: "Disk not carried over" for that kind and "Disk
        // missing" for any other. Its reason becomes the restore refusal.
        if (const auto problem = damaged.constFind(snapshot->id()); problem != damaged.cend()) {
            row.badges.append(problem->kind == SnapshotDiskProblem::Kind::notCarriedOver ? tr("Disk not carried over")
                                                                                         : tr("Disk missing"));
            row.restoreRefusal = problem->reason;
        }
        row.deleteBlocker = deleteBlocker(*snapshot);
        rows.append(row);
    }
    return rows;
}

void VMSnapshotsTabPresenter::pressTake()
{
    // Prefills the name with the current time from the injected clock. The widget may overwrite it
    // through setSnapshotName() before confirming.
    m_snapshotName = formattedDate(m_now());
    m_showingTakeAlert = true;
    Q_EMIT changed();
}

QString VMSnapshotsTabPresenter::takeMessage() const
{
    const Flags f = flags();
    // Checks run in the same order as stateExplanation() so the prompt matches the tab's
    // explanation.
    if (f.offersMemoryChoice)
        return tr("Choose whether to include the VM's memory. Either way the VM keeps running afterwards.");
    if (f.isLiveLinux)
        return tr("The VM keeps running. Its memory is saved with the snapshot, so restoring returns to this "
                  "running state.");
    if (f.isLiveCrashConsistent)
        return tr("The VM keeps running. This snapshot captures the disk only, as if the power had been cut.");
    return tr("Snapshots capture the disk as it is right now.");
}

QList<VMSnapshotsTabPresenter::TakeButton> VMSnapshotsTabPresenter::takeButtons() const
{
    // Two buttons appear only when the memory choice is offered; every other case gets the single
    // Take button.
    if (flags().offersMemoryChoice)
        return {TakeButton::withMemory, TakeButton::diskOnly};
    return {TakeButton::take};
}

void VMSnapshotsTabPresenter::confirmTake(TakeButton button)
{
    // The name is copied before clearing so the alert can close, via changed(), before the model
    // is asked. Only withMemory passes true.
    const QString name = m_snapshotName;
    m_snapshotName.clear();
    m_showingTakeAlert = false;
    Q_EMIT changed();
    m_model.takeSnapshot(name, button == TakeButton::withMemory);
}

void VMSnapshotsTabPresenter::cancelTake()
{
    m_snapshotName.clear();
    m_showingTakeAlert = false;
    Q_EMIT changed();
}

void VMSnapshotsTabPresenter::pressRestore(const std::shared_ptr<VMSnapshot> &snapshot)
{
    m_pendingRestore = snapshot;
    Q_EMIT changed();
}

namespace {

QString snapshotsTabQuotedName(const std::shared_ptr<VMSnapshot> &snapshot)
{
    // A null or detached snapshot yields an empty name, so the message shows a pair of empty
    // quotes.
    const QString name = snapshot && !snapshot->isDetachedFromStore() ? snapshot->name() : QString();
    return QLatin1Char('"') + name + QLatin1Char('"');
}

} // namespace

QString VMSnapshotsTabPresenter::restoreMessage() const
{
    return tr("Restoring %1 discards changes made since it was taken. This cannot be undone.")
        .arg(snapshotsTabQuotedName(m_pendingRestore));
}

void VMSnapshotsTabPresenter::confirmRestore()
{
    // Clearing the pending snapshot before emitting lets the view drop the prompt. A prompt opened
    // with a null snapshot ends without any model call.
    std::shared_ptr<VMSnapshot> snapshot = std::exchange(m_pendingRestore, nullptr);
    Q_EMIT changed();
    if (snapshot)
        m_model.restoreSnapshot(snapshot);
}

void VMSnapshotsTabPresenter::cancelRestore()
{
    m_pendingRestore.reset();
    Q_EMIT changed();
}

void VMSnapshotsTabPresenter::pressDelete(const std::shared_ptr<VMSnapshot> &snapshot)
{
    // A blocked snapshot is ignored silently, with no prompt and no signal. A null snapshot still
    // opens the prompt, but confirming it does nothing.
    if (snapshot && deleteBlocker(*snapshot))
        return;
    m_pendingDelete = snapshot;
    Q_EMIT changed();
}

QString VMSnapshotsTabPresenter::deleteMessage() const
{
    return tr("Delete %1? This cannot be undone.").arg(snapshotsTabQuotedName(m_pendingDelete));
}

void VMSnapshotsTabPresenter::confirmDelete()
{
    std::shared_ptr<VMSnapshot> snapshot = std::exchange(m_pendingDelete, nullptr);
    Q_EMIT changed();
    if (snapshot)
        m_model.deleteSnapshot(snapshot);
}

void VMSnapshotsTabPresenter::cancelDelete()
{
    m_pendingDelete.reset();
    Q_EMIT changed();
}

void VMSnapshotsTabPresenter::pressCompact()
{
    m_showingCompactConfirm = true;
    Q_EMIT changed();
}

void VMSnapshotsTabPresenter::confirmCompact()
{
    m_showingCompactConfirm = false;
    Q_EMIT changed();
    // Compaction starts only after the confirmation has closed and changed() has fired.
    m_model.compactSnapshots();
}

void VMSnapshotsTabPresenter::cancelCompact()
{
    m_showingCompactConfirm = false;
    Q_EMIT changed();
}

void VMSnapshotsTabPresenter::pressRename(const std::shared_ptr<VMSnapshot> &snapshot)
{
    // Prefills the field with the current name, or leaves it empty for a null snapshot. The text
    // is not cleared after confirming; the next press overwrites it.
    m_renameText = snapshot ? snapshot->name() : QString();
    m_beingRenamed = snapshot;
    Q_EMIT changed();
}

void VMSnapshotsTabPresenter::confirmRename()
{
    std::shared_ptr<VMSnapshot> snapshot = std::exchange(m_beingRenamed, nullptr);
    // Unlike restore and delete, the model is called before changed() is emitted.
    if (snapshot)
        m_model.renameSnapshot(snapshot, m_renameText);
    Q_EMIT changed();
}

void VMSnapshotsTabPresenter::cancelRename()
{
    m_beingRenamed.reset();
    Q_EMIT changed();
}

void VMSnapshotsTabPresenter::pressEditNote(const std::shared_ptr<VMSnapshot> &snapshot)
{
    // An absent note prefills as empty text.
    m_noteText = snapshot ? snapshot->note().value_or(QString()) : QString();
    m_beingAnnotated = snapshot;
    Q_EMIT changed();
}

void VMSnapshotsTabPresenter::confirmNote()
{
    std::shared_ptr<VMSnapshot> snapshot = std::exchange(m_beingAnnotated, nullptr);
    // The note is always passed as present, even when empty. rows() hides empty notes, so an
    // emptied note disappears from the row.
    if (snapshot)
        m_model.setSnapshotNote(snapshot, std::optional<QString>(m_noteText));
    Q_EMIT changed();
}

void VMSnapshotsTabPresenter::cancelNote()
{
    m_beingAnnotated.reset();
    Q_EMIT changed();
}

bool VMSnapshotsTabPresenter::showsSpaceNotFreed() const
{
    return m_model.offersCompactionAfterDelete();
}

QString VMSnapshotsTabPresenter::spaceNotFreedMessage() const
{
    if (flags().isStopped)
        return tr("Other snapshots or the VM's disk are still built on the deleted snapshot's data, so its space "
                  "hasn't been freed. Compact the snapshots to free it.");
    return tr("Other snapshots or the VM's disk are still built on the deleted snapshot's data, so its space hasn't "
              "been freed. Shut down the VM, then choose Compact Snapshots to free it.");
}

QStringList VMSnapshotsTabPresenter::spaceNotFreedButtons() const
{
    if (flags().isStopped)
        return {tr("Later"), tr("Compact Now")};
    return {tr("OK")};
}

void VMSnapshotsTabPresenter::dismissSpaceNotFreed(bool compactNow)
{
    // The offer is cleared whichever button was pressed. "Compact Now" starts compaction only if
    // the VM is still stopped, since the buttons may have been built while it was.
    m_model.setOffersCompactionAfterDelete(false);
    if (compactNow && flags().isStopped)
        m_model.compactSnapshots();
}

void VMSnapshotsTabPresenter::refreshConfiguration()
{
    // Each call takes a new generation, so only the latest reply is applied. For example, if
    // reload 1 answers after reload 2 started, 1 != 2 and it is dropped. The QPointer drops
    // replies arriving after the presenter is gone. The OS is read now, so acceleration counts
    // only for Windows; for other systems, and for an unreadable config, it is false.
    const quint64 generation = ++m_configGeneration;
    const bool isWindows = m_vm && m_vm->osType() == VMOSType::windows;
    QPointer<VMSnapshotsTabPresenter> self(this);
    m_model.reloadConfig([self, generation, isWindows](std::optional<HalvaneVMConfig> config) {
        if (!self || self->m_configGeneration != generation)
            return;
        const bool accelerated = isWindows && config && config->isGraphicsAccelerated();
        // Emits only on a real change, so repeated refreshes with the same config cause no redraw.
        if (accelerated == self->m_isGraphicsAccelerated)
            return;
        self->m_isGraphicsAccelerated = accelerated;
        Q_EMIT self->changed();
    });
}

} // namespace halvane
