#pragma once

#include <QObject>
#include <QUuid>

namespace halvane {

// Tells, process-wide, when a VM's guest agent first answers in a run: whatever asked it (an
// exec_shell, a screenshot, the address query), the guest agent card learns that the agent is
// there without waiting for its own next question. Also told when a resumed run takes over the
// answer of the run whose saved state it resumed. Lives on the GUI thread.
class GuestAgentAnswers final : public QObject
{
    Q_OBJECT

public:
    static GuestAgentAnswers &shared();

    void publish(const QUuid &id);

Q_SIGNALS:
    // At most once per run of the VM; emitted inside the call that noted the answer, so a
    // receiver that asks the agent again connects queued.
    void firstAnswer(const QUuid &id);
};

} // namespace halvane
