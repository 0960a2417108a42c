#pragma once

#include <QObject>

#include <chrono>
#include <memory>

class QProcess;

namespace halvane {

// Ends child processes that are no longer wanted: SIGTERM first, SIGKILL after a grace
// period, and the QProcess object is deleted once the child has gone. One reaper per
// process; at exit it kills what is left and waits briefly for it.
class ProcessReaper final : public QObject
{
    Q_OBJECT

public:
    static ProcessReaper &shared();

    ~ProcessReaper() override;

    // Takes ownership of `process`.
    void reap(std::unique_ptr<QProcess> process,
              std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

    int pendingCount() const;

private:
    ProcessReaper() = default;
};

} // namespace halvane
