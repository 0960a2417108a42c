#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUuid>

namespace halvane {

// The VMs whose start is under way on any road, from the moment the start is asked for until
// it has ended either way: the power controller notes every start it makes, and the automation
// server's start_vm notes its own from before its automatic snapshot. Meanwhile the engine
// knows the VM only part of the way, so the VM's record keeps the status its start gives it,
// and the tools that reach into a guest wait for the start instead of judging a VM that is
// about to run.
//
// A VM may have more than one entry at a time (start_vm's, and the power controller's inside
// it); it counts as starting while any lives. Lives on the GUI thread and is only touched there.
class VMStartProgress final : public QObject
{
    Q_OBJECT

public:
    // Ends its entry when destroyed, unless ended or moved from before. Follows the board
    // weakly: a board destroyed first is not touched.
    class Entry
    {
    public:
        Entry() = default;
        Entry(Entry &&other) noexcept;
        Entry &operator=(Entry &&other) noexcept;
        Entry(const Entry &) = delete;
        Entry &operator=(const Entry &) = delete;
        ~Entry() { end(); }
        void end();

    private:
        friend class VMStartProgress;
        Entry(VMStartProgress *board, const QUuid &id) : m_board(board), m_id(id) {}
        QPointer<VMStartProgress> m_board;
        QUuid m_id;
    };

    explicit VMStartProgress(QObject *parent = nullptr);

    // The application's board, made on first use and kept for the whole run.
    static VMStartProgress &shared();

    [[nodiscard]] Entry begin(const QUuid &id);
    bool isStarting(const QUuid &id) const { return m_starts.value(id, 0) > 0; }

    // Ends once no start of the VM is under way (at once when none is), or when `deadline`
    // has passed on `clock`: true when none is by then. `clock` must outlive the wait.
    Task<bool> awaitSettled(QUuid id, QDateTime deadline, Clock &clock);

Q_SIGNALS:
    // After every change of the VM's entries.
    void changed(const QUuid &id);

private:
    void endEntry(const QUuid &id);

    QHash<QUuid, int> m_starts;
};

} // namespace halvane
