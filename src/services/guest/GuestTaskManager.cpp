/*
 * Keeps an in-memory table of guest background tasks, keyed by a 12-hex-digit identifier. Each
 * task is started through a caller-supplied exec coroutine, and its output files are then polled
 * by byte offsets. start evicts a finished entry when the table is full, runs the start script and
 * records the guest PID it parses. readOnce lets only one read of a task run at a time, using
 * m_reading and the readFinished signal; it reads from the stored offsets, settles the end state
 * and runs cleanup. Every coroutine checks a QPointer to `this` after each co_await and throws
 * CancelledError once the manager is gone.
 */
#include "services/guest/GuestTaskManager.h"

#include "core/async/Signal.h"
#include "models/VMRecord.h"
#include "services/guest/GuestBackgroundTask.h"
#include "services/guest/GuestShellCommand.h"

#include <QPointer>

#include <algorithm>

namespace halvane {

namespace {

QString newIdentifier()
{
    // A braceless UUID with its dashes removed is 32 hex digits; lower-cased and cut to its first
    // 12, it gives an id such as "3f2a9c0b1d4e".
    return QUuid::createUuid().toString(QUuid::WithoutBraces).remove(u'-').toLower().left(12);
}

// Lets the next waiting read of the same task go on, however this one ends.
class ReadSlot
{
public:
    // Construction marks the id as being read. Destruction undoes the mark and emits readFinished,
    // whether the read returns, throws or its coroutine is destroyed.
    ReadSlot(GuestTaskManager *manager, QSet<QString> *reading, QString id)
        : m_manager(manager), m_reading(reading), m_id(std::move(id))
    {
        m_reading->insert(m_id);
    }
    ~ReadSlot()
    {
        // A null QPointer means the manager is destroyed, so m_reading points into a dead object
        // and is left alone.
        if (!m_manager)
            return;
        m_reading->remove(m_id);
        Q_EMIT m_manager->readFinished(m_id);
    }
    ReadSlot(const ReadSlot &) = delete;
    ReadSlot &operator=(const ReadSlot &) = delete;

private:
    QPointer<GuestTaskManager> m_manager;
    QSet<QString> *m_reading;
    QString m_id;
};

} // namespace

GuestTaskManager::GuestTaskManager(Clock *clock, QObject *parent)
    : QObject(parent), m_clock(clock), m_logger(LogCategory)
{
}

void GuestTaskManager::storeEntry(const Entry &entry)
{
    m_entries.insert(entry.id, entry);
}

void GuestTaskManager::makeRoom()
{
    // Below 64 entries nothing is evicted.
    if (m_entries.size() < capacity)
        return;
    // The eviction victim is the earliest startedAt among entries in any state other than running
    // (exited, cancelled or lost).
    const Entry *oldest = nullptr;
    for (const Entry &entry : std::as_const(m_entries)) {
        if (entry.state.kind == State::Kind::running)
            continue;
        if (!oldest || entry.startedAt < oldest->startedAt)
            oldest = &entry;
    }
    if (!oldest) {
        throw TaskError(QStringLiteral("There are already %1 background tasks running. Wait for some to finish or "
                                       "stop them with cancel_task.")
                            .arg(capacity));
    }
    m_entries.remove(oldest->id);
}

Task<GuestTaskManager::Entry> GuestTaskManager::start(std::shared_ptr<VMRecord> vm, QString command,
                                                      std::optional<QString> username, Exec exec)
{
    // Called before any guest work, so a table full of running tasks fails without starting a
    // process; an eviction made here is not undone if the start fails later.
    makeRoom();
    const QString id = newIdentifier();
    QString line;
    try {
        line = GuestBackgroundTask::startCommand(id, command, vm->osType());
    } catch (const GuestShellCommand::InvalidArgument &error) {
        // The argument's rejection reaches the client as a TaskError carrying the same message.
        throw TaskError(error.message());
    }

    const QPointer<GuestTaskManager> self(this);
    Task<GuestCommandResult> running = exec(line, startTimeoutSeconds);
    const GuestCommandResult result = co_await running;
    // The manager may have been destroyed during the await; touching m_entries would then reach
    // freed memory.
    if (!self)
        throw CancelledError();

    const std::optional<qint64> pid = GuestBackgroundTask::parseStartedPID(QString::fromUtf8(result.stdout));
    // A zero exit whose output holds no parsable PID still fails.
    if (result.exitCode != 0 || !pid)
        throw TaskError(QStringLiteral("Could not start the background task in the guest: ") + result.failureDetail());

    Entry entry;
    entry.id = id;
    entry.vmID = vm->id();
    entry.vmName = vm->name();
    entry.os = vm->osType();
    entry.guestPID = *pid;
    entry.command = command;
    entry.username = username;
    // The injected clock dates the entry; this date orders evictions and is measured against
    // lostAfter.
    entry.startedAt = m_clock->now();
    m_entries.insert(id, entry);
    m_logger.info(QStringLiteral("Started background task %1 in %2 as pid %3").arg(id, vm->name()).arg(*pid));
    co_return entry;
}

GuestTaskManager::Entry GuestTaskManager::entry(const QString &id) const
{
    const auto found = m_entries.constFind(id);
    if (found == m_entries.cend()) {
        throw TaskError(QStringLiteral("No background task with id '") + id
                        + QStringLiteral("'. Task ids are only remembered while Halvane is running."));
    }
    return *found;
}

Task<GuestTaskManager::Output> GuestTaskManager::readOnce(QString id, Exec exec)
{
    const QPointer<GuestTaskManager> self(this);
    // Two reads of one task at once would both read from the same offsets: the client would
    // get the output twice, and the later store could undo what the earlier one recorded.
    while (m_reading.contains(id)) {
        (void)co_await waitForSignal(this, &GuestTaskManager::readFinished);
        if (!self)
            throw CancelledError();
    }

    Entry before = entry(id);
    // A collected entry answers without guest work and without taking the slot.
    if (before.isCollected)
        co_return Output{before, {}, {}, false};
    // The slot is taken only after entry() succeeds, so an unknown id leaves no mark behind.
    const ReadSlot slot(this, &m_reading, id);

    const QString script =
        GuestBackgroundTask::readCommand(id, before.os, before.stdoutOffset, before.stderrOffset);
    Task<GuestCommandResult> reading = exec(script, readTimeoutSeconds);
    const GuestCommandResult result = co_await reading;
    if (!self)
        throw CancelledError();

    Entry after = before;
    // When the task folder is gone, only a running task turns lost; an end state already stored,
    // such as cancelled, stays.
    if (result.exitCode == GuestBackgroundTask::missingExitCode
        || result.stderrText.contains(GuestBackgroundTask::missingMarker)) {
        if (after.state.kind == State::Kind::running)
            after.state = State::lost();
        after.isCollected = true;
        co_return Output{storeRead(before, after), {}, {}, false};
    }

    const std::optional<GuestBackgroundTask::Poll> poll =
        result.exitCode == 0 ? GuestBackgroundTask::parsePoll(QString::fromUtf8(result.stdout)) : std::nullopt;
    if (!poll)
        throw TaskError(QStringLiteral("Could not read the task's output from the guest: ") + result.failureDetail());

    const GuestBackgroundTask::Decoded out = GuestBackgroundTask::decode(poll->stdout, result.textEncoding);
    const GuestBackgroundTask::Decoded err = GuestBackgroundTask::decode(poll->stderr, result.textEncoding);
    // Offsets advance by the bytes decode reports as consumed, which can be fewer than were
    // received; the rest is fetched again from the new offset.
    after.stdoutOffset += out.consumed;
    after.stderrOffset += err.consumed;
    // A stream that filled a whole piece was cut off there; a piece of exactly readPieceBytes also
    // counts.
    const bool hasMore =
        poll->stdout.size() >= GuestBackgroundTask::readPieceBytes || poll->stderr.size() >= GuestBackgroundTask::readPieceBytes;

    if (after.state.kind == State::Kind::running) {
        const bool silent = poll->stdout.isEmpty() && poll->stderr.isEmpty();
        // With lostAfter at 3000 ms, a silent task whose process is gone stays running at 2 s and
        // turns lost at 4 s; exactly 3000 ms does not yet count.
        const bool oldEnough = after.startedAt.msecsTo(m_clock->now()) > lostAfter.count();
        // An exit code in the poll takes precedence over liveness. A task that is still alive or
        // still printing returns here, unchanged and without cleanup.
        if (poll->exitCode)
            after.state = State::exited(*poll->exitCode);
        else if (!poll->isAlive && oldEnough && silent)
            after.state = State::lost();
        else
            co_return Output{storeRead(before, after), out.text, err.text, hasMore};
    }

    // The folder is removed only once a read drains both streams. While more output is pending, it
    // stays so the next read can fetch the rest.
    if (!hasMore) {
        try {
            Task<GuestCommandResult> cleaning =
                exec(GuestBackgroundTask::cleanupCommand(id, after.os), cleanupTimeoutSeconds);
            (void)co_await cleaning;
        } catch (const CancelledError &) {
            // Cancellation propagates; every other cleanup failure is swallowed.
            throw;
        } catch (const std::exception &) {
            // The folder stays in the guest's temporary folder; the entry is done with either way.
        }
        if (!self)
            throw CancelledError();
        after.isCollected = true;
    }
    co_return Output{storeRead(before, after), out.text, err.text, hasMore};
}

GuestTaskManager::Entry GuestTaskManager::storeRead(const Entry &before, const Entry &after)
{
    const auto found = m_entries.find(after.id);
    // Evicted while the guest command ran: nothing to merge into.
    if (found == m_entries.end())
        return after;
    Entry &stored = *found;
    // Adds this read's delta instead of copying offsets: before 100, after 150 and stored 100 give
    // 150.
    stored.stdoutOffset += after.stdoutOffset - before.stdoutOffset;
    stored.stderrOffset += after.stderrOffset - before.stderrOffset;
    // The read's state is applied only if the stored state is still the one the read began with,
    // so a cancel stored meanwhile wins.
    if (stored.state == before.state)
        stored.state = after.state;
    // Once collected, an entry never reverts.
    stored.isCollected = stored.isCollected || after.isCollected;
    return stored;
}

} // namespace halvane
