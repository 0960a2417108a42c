#pragma once

#include "core/async/Clock.h"
#include "engine/vsock/GuestAgentInfo.h"
#include "models/RecordValueTypes.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace halvane {

class PlainTextClipboard;
class VMDetailViewModel;
class VMRecord;

// The Overview tab's guest agent card of a Linux VM: whether the agent answers, with its
// version and environment, and while it is missing or old, three ways to install it. The
// probing and installing belong to the detail model; the card shows their state and starts
// them, and asks again whenever the VM starts, stops, pauses, resumes or is suspended. Lives on
// the GUI thread.
class VMGuestAgentCardPresenter final : public QObject
{
    Q_OBJECT

public:
    struct Dependencies
    {
        Clock *clock = nullptr; // null: the system clock
        PlainTextClipboard *clipboard = nullptr;
    };

    enum class StatusKind { probing, connected, unreachable };

    static constexpr Milliseconds confirmationDuration{2000};

    VMGuestAgentCardPresenter(VMDetailViewModel *viewModel, Dependencies dependencies, QObject *parent = nullptr);
    ~VMGuestAgentCardPresenter() override;

    void setVM(std::shared_ptr<VMRecord> vm);
    const std::shared_ptr<VMRecord> &vm() const { return m_vm; }

    // Never connected while the VM does not run, whatever an earlier probe heard.
    StatusKind statusKind() const;
    // The agent's "os · Python x · agent n" line, or empty.
    QString detailsLine() const;
    // The orange line under the details, or empty.
    QString warning() const;
    // Why the agent is not reachable (empty when nothing was said).
    QString problem() const;
    bool showsInstallOptions() const;
    bool showsSSHOption() const;
    bool canCheckAgain() const;
    bool canInstallOverSSH() const;
    bool isInstalling() const;
    bool hasDisc() const;
    bool didAttachDisc() const { return m_didAttachDisc; }
    bool didCopyCommands() const { return m_didCopyCommands; }

    // The card comes on screen, or "Check Again".
    void probe();
    void copyCommands();
    void attachDisc();
    void removeDisc();
    void installOverSSH();

    static bool isCurrent(const std::optional<GuestAgentInfo> &info);
    static QString detailsLine(const GuestAgentInfo &info);
    static QString warning(const GuestAgentInfo &info);
    static bool offersSSH(const VMRecord *vm);
    static QString commands();

Q_SIGNALS:
    void changed();

private:
    void recordChanged();
    bool vmRuns() const;

    QPointer<VMDetailViewModel> m_viewModel;
    Dependencies m_dependencies;
    std::shared_ptr<VMRecord> m_vm;
    QMetaObject::Connection m_recordConnection;
    // The run state the card last probed for; a change of it probes again.
    std::optional<VMStatus> m_probedStatus;
    bool m_didAttachDisc = false;
    bool m_didCopyCommands = false;
    // Every copy gets its own reset; a later click does not cancel an earlier one.
    std::vector<std::unique_ptr<ClockTimer>> m_copyResets;
};

} // namespace halvane
