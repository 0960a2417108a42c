#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/errors/Error.h"
#include "core/logging/Logger.h"
#include "models/RecordValueTypes.h"
#include "services/guest/GuestCommandResult.h"

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class VMRecord;

// The table of background tasks started in guests (GuestBackgroundTask.h): starts new ones and
// reads their output piece by piece, so a client can follow a long command without holding a
// connection open. One instance lives for the whole run; the table is never saved, so task
// identifiers are forgotten when the application quits.
//
// Every operation takes an exec operation from the caller that runs one command line in the
// VM's guest as the task's user, within a time limit in seconds; its errors pass through
// unchanged and leave the table as it was.
//
// Main thread only. A read keeps its own copy of the entry while the guest command runs; reads
// of one task run one at a time (a second waits for the first), and storing a read's result
// merges it into what is stored by then: the offsets advance by what this read consumed, and
// a state that a caller set meanwhile (a cancel) stays.
class GuestTaskManager final : public QObject
{
    Q_OBJECT

public:
    static inline const QString LogCategory = QStringLiteral("GuestTaskManager");

    // Entries that make a start evict a finished one.
    static constexpr int capacity = 64;
    static constexpr double startTimeoutSeconds = 60;
    static constexpr double readTimeoutSeconds = 30;
    static constexpr double cleanupTimeoutSeconds = 30;
    // The limit the cancel_task tool gives the cancel script.
    static constexpr double cancelTimeoutSeconds = 30;
    // A silent task whose process is gone counts as lost only after this long.
    static constexpr Milliseconds lostAfter{3000};

    struct State
    {
        enum class Kind { exited, running, cancelled, lost };

        static State exited(qint64 code) { return {Kind::exited, code}; }
        static State running() { return {Kind::running, 0}; }
        static State cancelled() { return {Kind::cancelled, 0}; }
        static State lost() { return {Kind::lost, 0}; }

        Kind kind = Kind::running;
        qint64 code = 0; // the exit status of exited

        bool operator==(const State &other) const
        {
            return kind == other.kind && (kind != Kind::exited || code == other.code);
        }
    };

    struct Entry
    {
        QString id; // 12 lower-case hexadecimal digits
        QUuid vmID;
        QString vmName;
        VMOSType os = VMOSType::linux;
        qint64 guestPID = 0;
        QString command;
        std::optional<QString> username; // every script of the task runs as this user
        QDateTime startedAt;
        qint64 stdoutOffset = 0; // bytes of the guest's output files consumed so far
        qint64 stderrOffset = 0;
        State state;
        bool isCollected = false; // the guest folder was removed or found missing

        bool operator==(const Entry &) const = default;
    };

    struct Output
    {
        Entry entry; // as stored after the read
        QString stdout;
        QString stderr;
        bool hasMore = false; // a full piece came on at least one stream
    };

    // The message is the sentence an automation client reads.
    class TaskError final : public Error
    {
    public:
        explicit TaskError(QString message) : m_message(std::move(message)) {}

        static inline const QString Domain = QStringLiteral("com.halvane.guest.task-manager");

        const QString &message() const { return m_message; }
        QString domain() const override { return Domain; }
        int code() const override { return 1; }
        QString description() const override { return m_message; }
        void raise() const override { throw *this; }
        TaskError *clone() const override { return new TaskError(*this); }

        bool operator==(const TaskError &other) const { return m_message == other.m_message; }

    private:
        QString m_message;
    };

    // Runs a command line in the guest with a time limit in seconds.
    using Exec = std::function<Task<GuestCommandResult>(QString commandLine, double timeoutSeconds)>;

    // `clock` dates the entries and must outlive the manager.
    explicit GuestTaskManager(Clock *clock = &Clock::system(), QObject *parent = nullptr);

    const QMap<QString, Entry> &entries() const { return m_entries; }
    // Stores `entry` under its identifier, replacing what was there (cancel_task records the
    // cancelled state this way).
    void storeEntry(const Entry &entry);

    // Makes room, starts `command` in `vm`'s guest and records the new running entry. Throws
    // TaskError or the exec operation's error; an eviction made before a failure stays.
    Task<Entry> start(std::shared_ptr<VMRecord> vm, QString command, std::optional<QString> username, Exec exec);

    // A copy of the stored entry; TaskError for an identifier that is not in the table.
    Entry entry(const QString &id) const;

    // Reads the next piece of the task's output, moves a finished task to its end state and
    // removes its guest folder once everything was read. A collected entry answers with empty
    // output without any guest work. Throws TaskError or the exec operation's error.
    Task<Output> readOnce(QString id, Exec exec);

    // With 64 or more entries removes the oldest that is not running; TaskError when all run.
    void makeRoom();

Q_SIGNALS:
    // A read of `id` ended; a read of the same task waiting for it goes on.
    void readFinished(const QString &id);

private:
    Entry storeRead(const Entry &before, const Entry &after);

    Clock *m_clock;
    Logger m_logger;
    QMap<QString, Entry> m_entries;
    QSet<QString> m_reading;
};

} // namespace halvane
