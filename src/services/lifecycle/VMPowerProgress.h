#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <optional>

namespace halvane {

// What the power controller is doing to each VM that a window shows as progress: a suspend
// under way, a graceful stop waiting for its guest until the moment the VM is powered off, a
// hold that keeps such stops from powering it off while the user is asked, and a guest asked
// to shut down that nothing will power off (its stop was called off). The controller notes it
// on every road (a window, the automation server, the battery guard, the quit), so every
// window shows the same wait whoever began it.
//
// A VM may have more than one entry at a time (a suspend's stop, two stops begun from two
// roads); it counts as suspending while any suspend entry lives, and shows the latest stop's
// deadline while any stop entry lives. Lives on the GUI thread and is only touched there.
class VMPowerProgress final : public QObject
{
    Q_OBJECT

public:
    enum class EntryKind {
        suspend,
        gracefulStop,
        hold,           // the graceful stops are not forced while it lives
        shutdownByItself, // asked to shut down; nothing powers it off
    };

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
        Entry(VMPowerProgress *board, const QUuid &id, EntryKind kind) : m_board(board), m_id(id), m_kind(kind) {}
        QPointer<VMPowerProgress> m_board;
        QUuid m_id;
        EntryKind m_kind = EntryKind::suspend;
    };

    explicit VMPowerProgress(QObject *parent = nullptr);

    // The application's board, made on first use and kept for the whole run.
    static VMPowerProgress &shared();

    [[nodiscard]] Entry beginSuspend(const QUuid &id);
    // `forcedAt`: when the VM is powered off if its guest has not stopped by then.
    [[nodiscard]] Entry beginGracefulStop(const QUuid &id, const QDateTime &forcedAt);

    // While it lives, the VM's graceful stops are not forced when their grace ends (the engine
    // holds them: VMEngineProtocol::holdForcedStop): windows show the wait without a countdown.
    [[nodiscard]] Entry holdGracefulStops(const QUuid &id);
    // The VM's guest was asked to shut down, and nothing will power it off: its graceful stop
    // was called off before its grace ended. Windows show it shutting down, without a
    // countdown, until the entry ends with the run.
    [[nodiscard]] Entry beginShutdownByItself(const QUuid &id);

    bool isSuspending(const QUuid &id) const { return m_suspends.value(id, 0) > 0; }
    std::optional<QDateTime> gracefulStopForcedAt(const QUuid &id) const;
    bool isGracefulStopHeld(const QUuid &id) const { return m_holds.value(id, 0) > 0; }
    bool isShuttingDownByItself(const QUuid &id) const { return m_shutdownsByItself.value(id, 0) > 0; }
    // Whether a suspend or a graceful stop is under way.
    bool isActive(const QUuid &id) const { return isSuspending(id) || m_stops.contains(id); }

Q_SIGNALS:
    // After every change of the VM's entries.
    void changed(const QUuid &id);

private:
    void endEntry(const QUuid &id, EntryKind kind);
    Entry beginCounted(QHash<QUuid, int> &counts, const QUuid &id, EntryKind kind);

    struct Stops
    {
        int count = 0;
        QDateTime forcedAt;
    };
    QHash<QUuid, int> m_suspends;
    QHash<QUuid, Stops> m_stops;
    QHash<QUuid, int> m_holds;
    QHash<QUuid, int> m_shutdownsByItself;
};

} // namespace halvane
