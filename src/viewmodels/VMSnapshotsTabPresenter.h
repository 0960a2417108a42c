#pragma once

#include "models/HalvaneVMConfig.h"
#include "models/RecordValueTypes.h"
#include "models/VMSnapshot.h"
#include "services/snapshots/VMSnapshotServiceProtocol.h"

#include <QDateTime>
#include <QSet>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class VMDetailViewModel;
class VMRecord;

// What the Snapshots tab reads of the detail pane's model and asks of it. The operations start
// their work and return at once; failures land in the model's own error message.
class SnapshotsTabModel
{
public:
    using SnapshotList = QList<std::shared_ptr<VMSnapshot>>;
    using ConfigReply = std::function<void(std::optional<HalvaneVMConfig>)>;

    virtual ~SnapshotsTabModel() = default;

    virtual SnapshotList liveSnapshots() const = 0;
    virtual QHash<QUuid, qint64> snapshotSizes() const = 0;
    // Snapshots that can no longer be restored because their disk is gone, with why.
    virtual QHash<QUuid, SnapshotDiskProblem> damagedSnapshots() const { return {}; }
    virtual bool isSnapshotBusy() const = 0;
    virtual bool canCompactSnapshots() const = 0;
    virtual std::optional<double> compactionProgress() const = 0;
    virtual bool offersCompactionAfterDelete() const = 0;
    virtual void setOffersCompactionAfterDelete(bool offers) = 0;
    virtual bool hostSupportsLayeredSnapshots() const = 0;
    // Why the engine cannot save the running VM's memory; absent when it can.
    virtual std::optional<QString> saveStateBlocker() const { return std::nullopt; }

    virtual void takeSnapshot(const QString &name, bool withMemory) = 0;
    virtual void restoreSnapshot(const std::shared_ptr<VMSnapshot> &snapshot) = 0;
    virtual void deleteSnapshot(const std::shared_ptr<VMSnapshot> &snapshot) = 0;
    virtual void compactSnapshots() = 0;
    virtual void cancelCompaction() = 0;
    virtual void renameSnapshot(const std::shared_ptr<VMSnapshot> &snapshot, const QString &name) = 0;
    virtual void setSnapshotNote(const std::shared_ptr<VMSnapshot> &snapshot, const std::optional<QString> &note) = 0;
    // Reads the VM's configuration document and answers with it (absent when unreadable). The
    // reply may never come when the model goes away first.
    virtual void reloadConfig(ConfigReply reply) = 0;
};

// The detail view model as the Snapshots tab sees it. The view model must outlive it.
class DetailSnapshotsTabModel final : public SnapshotsTabModel
{
public:
    explicit DetailSnapshotsTabModel(VMDetailViewModel &model) : m_model(model) {}

    SnapshotList liveSnapshots() const override;
    QHash<QUuid, qint64> snapshotSizes() const override;
    QHash<QUuid, SnapshotDiskProblem> damagedSnapshots() const override;
    bool isSnapshotBusy() const override;
    bool canCompactSnapshots() const override;
    std::optional<double> compactionProgress() const override;
    bool offersCompactionAfterDelete() const override;
    void setOffersCompactionAfterDelete(bool offers) override;
    bool hostSupportsLayeredSnapshots() const override;
    std::optional<QString> saveStateBlocker() const override;
    void takeSnapshot(const QString &name, bool withMemory) override;
    void restoreSnapshot(const std::shared_ptr<VMSnapshot> &snapshot) override;
    void deleteSnapshot(const std::shared_ptr<VMSnapshot> &snapshot) override;
    void compactSnapshots() override;
    void cancelCompaction() override;
    void renameSnapshot(const std::shared_ptr<VMSnapshot> &snapshot, const QString &name) override;
    void setSnapshotNote(const std::shared_ptr<VMSnapshot> &snapshot, const std::optional<QString> &note) override;
    void reloadConfig(ConfigReply reply) override;

private:
    VMDetailViewModel &m_model;
};

// Everything the Snapshots tab shows and every answer of its buttons and prompts, for one VM
// record over a SnapshotsTabModel. The widget renders it and forwards the presses; the
// presenter holds the tab's own state (which prompt is up and what was typed in it).
class VMSnapshotsTabPresenter final : public QObject
{
    Q_OBJECT

public:
    // How a snapshot taken now would come out, from the VM's state.
    struct Flags
    {
        bool isStopped = false;
        bool isLive = false;
        bool hasUSBStorage = false;
        bool isLiveLinux = false;
        bool isLiveCrashConsistent = false;
        bool offersMemoryChoice = false;
        bool operator==(const Flags &) const = default;
    };

    struct Explanation
    {
        QStringList texts;
        // Shown as a warning (orange) rather than secondary text.
        bool isWarning = false;
    };

    struct Row
    {
        std::shared_ptr<VMSnapshot> snapshot;
        QString name;
        // Present only when the note is not empty.
        std::optional<QString> note;
        QString date;
        std::optional<QString> size;
        QStringList badges;
        // Why the snapshot cannot be deleted now; absent when it can.
        std::optional<QString> deleteBlocker;
        // Why it cannot be restored (its disk is gone); its Restore button is off.
        std::optional<QString> restoreRefusal;
    };

    enum class TakeButton { withMemory, diskOnly, take };

    // `now` gives the time of the default snapshot name. The record and model must outlive it.
    VMSnapshotsTabPresenter(std::shared_ptr<VMRecord> vm, SnapshotsTabModel &model,
                            std::function<QDateTime()> now = &QDateTime::currentDateTime,
                            QObject *parent = nullptr);

    // `engineSavesMemory`: the engine can save this run's memory (no saveStateBlocker()).
    static Flags flagsFor(VMStatus status, VMOSType osType, bool hasUSBStorage, bool isGraphicsAccelerated,
                          bool engineSavesMemory = true);
    static QString formattedDate(const QDateTime &date);
    static QString compactMessage();

    // The record was deleted: the tab shows nothing.
    bool showsNothing() const;
    Flags flags() const;
    bool isGraphicsAccelerated() const { return m_isGraphicsAccelerated; }
    QString storageExplanation() const;
    std::optional<Explanation> stateExplanation() const;

    bool showsCompactButton() const;
    bool isCompactEnabled() const;
    QString compactHelp() const;
    bool isTakeEnabled() const;
    bool isRestoreEnabled() const;
    // The trash button and the "More" menu.
    bool isRowMenuEnabled() const;
    // Why `snapshot` cannot be deleted while the VM is in its current state; absent when it can.
    std::optional<QString> deleteBlocker(const VMSnapshot &snapshot) const;
    bool showsCompactionRow() const;
    double compactionProgress() const;
    void cancelRunningCompaction();
    QList<Row> rows() const;

    // "Name this snapshot".
    void pressTake();
    bool isShowingTakeAlert() const { return m_showingTakeAlert; }
    const QString &snapshotName() const { return m_snapshotName; }
    void setSnapshotName(const QString &name) { m_snapshotName = name; }
    QString takeMessage() const;
    QList<TakeButton> takeButtons() const;
    void confirmTake(TakeButton button);
    void cancelTake();

    // "Restore Snapshot?" and "Delete Snapshot?".
    void pressRestore(const std::shared_ptr<VMSnapshot> &snapshot);
    const std::shared_ptr<VMSnapshot> &snapshotPendingRestore() const { return m_pendingRestore; }
    QString restoreMessage() const;
    void confirmRestore();
    void cancelRestore();
    void pressDelete(const std::shared_ptr<VMSnapshot> &snapshot);
    const std::shared_ptr<VMSnapshot> &snapshotPendingDelete() const { return m_pendingDelete; }
    QString deleteMessage() const;
    void confirmDelete();
    void cancelDelete();

    // "Compact Snapshots?".
    void pressCompact();
    bool isShowingCompactConfirm() const { return m_showingCompactConfirm; }
    void confirmCompact();
    void cancelCompact();

    // "Rename Snapshot" and "Snapshot Note".
    void pressRename(const std::shared_ptr<VMSnapshot> &snapshot);
    const std::shared_ptr<VMSnapshot> &snapshotBeingRenamed() const { return m_beingRenamed; }
    const QString &snapshotRenameText() const { return m_renameText; }
    void setSnapshotRenameText(const QString &text) { m_renameText = text; }
    void confirmRename();
    void cancelRename();
    void pressEditNote(const std::shared_ptr<VMSnapshot> &snapshot);
    const std::shared_ptr<VMSnapshot> &snapshotBeingAnnotated() const { return m_beingAnnotated; }
    const QString &snapshotNoteText() const { return m_noteText; }
    void setSnapshotNoteText(const QString &text) { m_noteText = text; }
    void confirmNote();
    void cancelNote();

    // "Space Not Freed Yet".
    bool showsSpaceNotFreed() const;
    QString spaceNotFreedMessage() const;
    // "Later" and "Compact Now" for a stopped VM, "OK" otherwise.
    QStringList spaceNotFreedButtons() const;
    void dismissSpaceNotFreed(bool compactNow);

    // Reads the configuration again (when the tab appears and whenever the status changes); a
    // read still going when the next starts is ignored.
    void refreshConfiguration();

Q_SIGNALS:
    // The presenter's own state changed (a prompt or the configuration flag).
    void changed();

private:
    std::shared_ptr<VMRecord> m_vm;
    SnapshotsTabModel &m_model;
    std::function<QDateTime()> m_now;
    bool m_showingTakeAlert = false;
    QString m_snapshotName;
    std::shared_ptr<VMSnapshot> m_pendingRestore;
    std::shared_ptr<VMSnapshot> m_pendingDelete;
    std::shared_ptr<VMSnapshot> m_beingRenamed;
    QString m_renameText;
    std::shared_ptr<VMSnapshot> m_beingAnnotated;
    QString m_noteText;
    bool m_showingCompactConfirm = false;
    bool m_isGraphicsAccelerated = false;
    quint64 m_configGeneration = 0;
};

} // namespace halvane
