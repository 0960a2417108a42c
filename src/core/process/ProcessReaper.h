#pragma once

#include <QIODevice>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QProcess;

namespace halvane {

// Starts `process` as the leader of a process group of its own, so that whatever it starts
// in turn (a shell's commands, a tool's helpers) can be ended with it.
void startInOwnProcessGroup(QProcess &process, QIODevice::OpenMode mode = QIODevice::ReadWrite,
                            std::function<void()> alsoInChild = {});

// Ends child processes that are no longer wanted, with everything they started: SIGTERM to
// the child's process group first, SIGKILL to what is left of the group after a grace period;
// the QProcess object is deleted once the child has gone. One reaper per process; at exit it
// kills what is left and waits briefly for it.
class ProcessReaper final : public QObject
{
    Q_OBJECT

public:
    static ProcessReaper &shared();

    ~ProcessReaper() override;

    // Takes ownership of `process`. A child not started with startInOwnProcessGroup() is
    // signalled alone.
    void reap(std::unique_ptr<QProcess> process,
              std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

    // Children and members of their groups that are being ended and have not ended yet.
    int pendingCount() const;

private:
    ProcessReaper() = default;
    void killRemainingGroups();

    // Groups signalled and perhaps still alive; checked again on every count.
    mutable std::vector<qint64> m_groups;
};

} // namespace halvane
