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
// them, and asks again whenever the VM starts, stops, pauses, resumes or is suspended. While
// the card is shown and the running VM's agent has not answered it, it also asks again every
// reaskInterval, and at once when the agent answers any other request (an exec_shell, a
// screenshot), so that an agent that comes up with the guest, or is installed in it, turns the
// card Connected by itself. Lives on the GUI thread.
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
    // Between the card's own asks while the agent has not answered: short enough that an agent
    // that has just come up shows as Connected within moments, long enough that a guest without
    // one costs no more than a brief connection to its port now and then (an unanswered ask
    // holds the port for the ping's 3 seconds, and the emulator's port serves one connection at
    // a time).
    static constexpr Milliseconds reaskInterval{5000};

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
    // The card came on screen or went off it; only a card on screen asks by itself.
    void setShown(bool shown);
    bool isShown() const { return m_shown; }
    // Whether the card will ask by itself again (a timer runs).
    bool isWaitingToAskAgain() const { return m_reask != nullptr; }
    void copyCommands();
    void attachDisc();
    void removeDisc();
    void installOverSSH();

    // Agents before this one served the serial port one request at a time, closing it between
    // requests, and the guest's kernel dropped a request that arrived meanwhile.
    static constexpr qint64 firstSteadyAgentVersion = 6;

    static bool isCurrent(const std::optional<GuestAgentInfo> &info);
    static QString detailsLine(const GuestAgentInfo &info);
    static QString warning(const GuestAgentInfo &info);
    static bool offersSSH(const VMRecord *vm);
    static QString commands();

Q_SIGNALS:
    void changed();

private:
    void recordChanged();
    void viewModelChanged();
    bool vmRuns() const;
    // Whether the card should ask by itself: shown, the VM runs, no ask is under way and the
    // agent has not answered the card.
    bool wantsAnswer() const;
    // Starts or stops the timer of the next ask to match wantsAnswer().
    void updateReask();
    void askQuietly();
    void agentAnswered(const QUuid &id);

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
    bool m_shown = false;
    std::unique_ptr<ClockTimer> m_reask;
    // A quiet ask of the card's own is under way; the timer waits for its end.
    bool m_asking = false;
};

} // namespace halvane
