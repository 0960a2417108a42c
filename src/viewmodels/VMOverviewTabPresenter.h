#pragma once

#include "core/async/Clock.h"
#include "models/RecordValueTypes.h"
#include "services/automation/AgentActivityLog.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

#include <memory>
#include <optional>

namespace halvane {

class MCPServerService;
class ModelContext;
class VMDetailViewModel;
class VMOperationGate;
class VMRecord;

// Everything the Overview tab shows of one VM: which cards it stacks, the rows of its Machine,
// Storage and Timeline sections, the disk-space reclaim row of a Windows guest, the newest
// automation calls and the "Start when Halvane opens" switch. The widget renders it; the only
// things it changes are the record's start-up flag and, through the detail view model, the
// reclaim. Lives on the GUI thread.
class VMOverviewTabPresenter final : public QObject
{
    Q_OBJECT

public:
    struct Dependencies
    {
        VMDetailViewModel *viewModel = nullptr;
        ModelContext *modelContext = nullptr; // saved after the start-up flag changes
        MCPServerService *mcpServer = nullptr; // null: the automation server counts as off
        AgentActivityLog *activityLog = nullptr; // null: no activity section
        VMOperationGate *operationGate = nullptr; // null: the shared gate
        Clock *clock = nullptr; // null: the system clock
        // Whether the host accelerates guests with KVM; null: asks the host once per call.
        std::function<bool()> hostHasKvm = {};
    };

    // The parts of the tab in their stacking order.
    enum class Card {
        machine,
        storage,
        network,
        notes,
        timeline,
        startup,
        windowsGuestTools,
        linuxGuestIdentity,
        guestAgent,
        sshCredentials,
        agentActivity,
    };

    struct Row
    {
        QString label;
        QString detail; // empty for none
        QString value;
        bool showsDivider = true;
        bool isCopyable = false;
        bool operator==(const Row &) const = default;
    };

    struct ReclaimRow
    {
        enum class State { offer, refuse, compacting };
        State state = State::refuse;
        QString detail;
        double progress = 0;    // compacting only
        QString percentText;    // compacting only
        std::optional<QString> notice;
        std::optional<QString> error;
        bool operator==(const ReclaimRow &) const = default;
    };

    static constexpr int maximumActivityEntries = 20;

    VMOverviewTabPresenter(std::shared_ptr<VMRecord> vm, Dependencies dependencies, QObject *parent = nullptr);
    ~VMOverviewTabPresenter() override;

    const std::shared_ptr<VMRecord> &vm() const { return m_vm; }
    const Dependencies &dependencies() const { return m_dependencies; }

    // False once the record has left the library store: the tab then shows nothing.
    bool isShown() const;
    bool isServerEnabled() const;
    QList<Card> cards() const;
    QList<Row> machineRows() const;
    QList<Row> storageRows() const;
    QList<Row> timelineRows() const;
    // Only for a Windows guest.
    std::optional<ReclaimRow> reclaimRow() const;
    QList<AgentActivityEntry> activityEntries() const;

    bool startsWithHalvane() const;
    // Stores the flag with a new updatedAt. When the store refuses, the record gets its previous
    // flag and updatedAt back (so the switch shows what is stored) and the failure is logged.
    void setStartsWithHalvane(bool on);
    // Starts the reclaim; the tab does not wait for it.
    void reclaimDiskSpace();
    void cancelReclaim();

    // The derivations, over plain values.
    static QList<Card> cards(VMOSType os, bool isEphemeral, bool serverEnabled, bool hasActivity);
    // `hostHasKvm` picks the Engine row's wording: QEMU with KVM or QEMU emulating the processor.
    static QList<Row> machineRows(const VMRecord &vm, bool hostHasKvm);
    static QList<Row> storageRows(const VMRecord &vm);
    static QList<Row> timelineRows(const VMRecord &vm);
    static QString engineName(bool hostHasKvm);
    static QString reclaimUnavailableReason(bool isShutDownForEditing, bool hasLiveSnapshots, bool isBusy,
                                            bool hasSuspendedState);
    static ReclaimRow reclaimRow(const std::optional<double> &progress, bool canReclaim,
                                 const QString &unavailableReason, const std::optional<QString> &notice,
                                 const std::optional<QString> &error);
    // The fraction as whole percent, truncated: 0.999 reads "99%".
    static QString percentText(double fraction);
    static QString formattedDate(const QDateTime &date);
    static QList<AgentActivityEntry> newestEntries(QList<AgentActivityEntry> entriesNewestFirst);

Q_SIGNALS:
    // Something the tab shows may have changed.
    void changed();

private:
    std::shared_ptr<VMRecord> m_vm;
    Dependencies m_dependencies;
};

} // namespace halvane
