#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <optional>

namespace halvane {

// What the power controller is doing to each VM that a window shows as progress: a suspend
// under way, or a graceful stop waiting for its guest until the moment the VM is powered off.
// The controller notes it on every road (a window, the automation server, the battery guard,
// the quit), so every window shows the same wait whoever began it.
//
// A VM may have more than one entry at a time (a suspend's stop, two stops begun from two
// roads); it counts as suspending while any suspend entry lives, and shows the latest stop's
// deadline while any stop entry lives. Lives on the GUI thread and is only touched there.
class VMPowerProgress final : public QObject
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
        friend class VMPowerProgress;
        Entry(VMPowerProgress *board, const QUuid &id, bool suspend) : m_board(board), m_id(id), m_suspend(suspend) {}
        QPointer<VMPowerProgress> m_board;
        QUuid m_id;
        bool m_suspend = false;
    };

    explicit VMPowerProgress(QObject *parent = nullptr);

    // The application's board, made on first use and kept for the whole run.
    static VMPowerProgress &shared();

    [[nodiscard]] Entry beginSuspend(const QUuid &id);
    // `forcedAt`: when the VM is powered off if its guest has not stopped by then.
    [[nodiscard]] Entry beginGracefulStop(const QUuid &id, const QDateTime &forcedAt);

    bool isSuspending(const QUuid &id) const { return m_suspends.value(id, 0) > 0; }
    std::optional<QDateTime> gracefulStopForcedAt(const QUuid &id) const;
    // Whether either is under way.
    bool isActive(const QUuid &id) const { return isSuspending(id) || m_stops.contains(id); }

Q_SIGNALS:
    // After every change of the VM's entries.
    void changed(const QUuid &id);

private:
    void endEntry(const QUuid &id, bool suspend);

    struct Stops
    {
        int count = 0;
        QDateTime forcedAt;
    };
    QHash<QUuid, int> m_suspends;
    QHash<QUuid, Stops> m_stops;
};

} // namespace halvane
