// Saving the paused guest's state into a file and loading it back, through QEMU's migration
// over a descriptor we hand over (QEMUStateFile).

#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"

#include "core/async/Shielded.h"
#include "core/files/FileIO.h"
#include "engine/SavedStateFiles.h"
#include "engine/qemu/QEMUStateFile.h"
#include "models/HalvaneError.h"

#include <QFile>
#include <QProcess>

namespace halvane {

namespace {

// Saves a paused guest's state to a file and restores it on a new QEMU run, through migration over
// a file descriptor handed to QEMU by QMP. saveState hands over the descriptor, starts "migrate"
// and polls through waitForMigration; on success it writes the ".devices" companion and commits
// the pending file under its final name. On failure it cancels a running migration and removes the
// files. restoreIncoming does the same hand-over and wait with "migrate-incoming", then resumes
// with "cont", and on failure asks incomingFailureMeansBadState whether the file itself was
// rejected. Every QMP command goes through runCommand, which refuses a connection the run no
// longer holds.
QString trSavedState(const char *text)
{
    return QEMUProcessSupervisor::tr(text);
}

QString savedStateTimedOut()
{
    return trSavedState("Saving the VM state timed out.");
}

QString savedStateProcessExited()
{
    return trSavedState("The VM process exited unexpectedly.");
}

QString savedStateFailed()
{
    return trSavedState("Saving the VM state failed.");
}

// The "status" text of a "query-migrate" reply; anything but text counts as absent.
std::optional<QString> migrationStatus(const QMPObject &reply)
{
    const QMPValue *status = findMember(reply, QStringLiteral("status"));
    return status ? status->stringValue() : std::nullopt;
}

// For cancelling: QEMU leaves "status" out while no migration has ever run (its state
// "none"), as after a "migrate" it refused; waiting 30 s for such a one to stop would only
// delay the error.
bool isStoppedMigration(const std::optional<QString> &status)
{
    return !status
        || (*status == QLatin1String("completed") || *status == QLatin1String("failed")
            || *status == QLatin1String("cancelled") || *status == QLatin1String("none"));
}

bool isProcessRunning(const std::shared_ptr<QProcess> &process)
{
    return process && process->state() != QProcess::NotRunning;
}

} // namespace

// The check runs on every call, so a loop holding a stale pointer fails on its next command
// instead of using the old connection.
Task<QMPObject> QEMUProcessSupervisor::runCommand(QMPConnection *connection, QString command,
                                                  std::optional<JsonObject> arguments,
                                                  double timeout, std::optional<int> passing)
{
    // The run drops its connection when it ends; a command after that would reach a
    // destroyed object, and fails the way one on a closed connection does.
    if (!connection || m_connection.get() != connection)
        throw QMPConnectionError::connectionClosed();
    Task<QMPObject> reply = connection->execute(std::move(command), std::move(arguments), passing, timeout);
    co_return co_await reply;
}

void QEMUProcessSupervisor::removeSavedStateFiles(const QString &path) const
{
    // Removes the pending, final and companion files; a file that is not there is no error.
    SavedStateFiles::removePending(path);
    QFile::remove(path);
    QFile::remove(path + QStringLiteral(".devices"));
}

Task<void> QEMUProcessSupervisor::waitForMigration(QMPConnection *connection, double timeout,
                                                   std::function<bool()> isGone)
{
    QPointer<QEMUProcessSupervisor> self(this);
    // E.g. a timeout of 2.5 gives a deadline 2500 ms ahead. Both checks run before each query, so
    // an ended run is noticed before another query is sent.
    const QDateTime deadline = m_clock.now().addMSecs(qint64(timeout * 1000));
    while (true) {
        if (!(m_clock.now() < deadline))
            throw HalvaneError::vmSnapshotFailed(savedStateTimedOut());
        if (isGone())
            throw HalvaneError::vmSnapshotFailed(savedStateProcessExited());
        Task<QMPObject> querying =
            runCommand(connection, QStringLiteral("query-migrate"), std::nullopt, migrationQueryTimeout);
        const QMPObject reply = co_await querying;
        if (!self)
            throw HalvaneError::vmSnapshotFailed(savedStateProcessExited());
        const std::optional<QString> status = migrationStatus(reply);
        // Any other status, or none, keeps polling until the deadline, e.g. "setup" or "active".
        if (status == QLatin1String("completed"))
            co_return;
        if (status == QLatin1String("failed") || status == QLatin1String("cancelled")) {
            const QMPValue *description = findMember(reply, QStringLiteral("error-desc"));
            const std::optional<QString> text = description ? description->stringValue() : std::nullopt;
            // QEMU's error-desc is used when it is non-empty text; otherwise the generic failure
            // text.
            throw HalvaneError::vmSnapshotFailed(text && !text->isEmpty() ? *text : savedStateFailed());
        }
        co_await m_clock.sleep(migrationPoll);
        if (!self)
            throw HalvaneError::vmSnapshotFailed(savedStateProcessExited());
    }
}

Task<void> QEMUProcessSupervisor::saveState(QString path, double timeout)
{
    // Only a paused guest on a live run can be saved.
    if (!m_connection || m_isTerminated || m_status != VMStatus::paused)
        throw HalvaneError::vmNotRunning(m_name);
    QPointer<QEMUProcessSupervisor> self(this);
    QMPConnection *connection = m_connection.get();

    // An earlier state goes first: it must never stand beside the companion written below.
    QFile::remove(path);
    SavedStateFiles::removePending(path);
    // Set before any await; it is reset on failure only while the supervisor still exists.
    m_didBeginSavingState = true;

    std::exception_ptr failure;
    try {
        // QEMU writes the state under its pending name; it is named once its companion is there.
        QEMUStateFile::Descriptor file = QEMUStateFile::createForSaving(SavedStateFiles::pendingPath(path));
        // *connection is dereferenced directly below, not through runCommand, so the same
        // ownership check is made here.
        if (m_connection.get() != connection)
            throw QMPConnectionError::connectionClosed();
        Task<void> handing = QEMUStateFile::handOver(*connection, file.fd(), migrateCommandTimeout);
        co_await handing;
        file.close();
        if (!self)
            throw HalvaneError::vmSnapshotFailed(savedStateProcessExited());
        std::exception_ptr migrateError;
        try {
            Task<QMPObject> migrating = runCommand(connection, QStringLiteral("migrate"),
                                                   QEMUStateFile::migrationChannel(),
                                                   migrateCommandTimeout);
            (void)co_await migrating;
        } catch (const std::exception &) {
            migrateError = std::current_exception();
        }
        if (migrateError) {
            // A refused migration leaves the descriptor registered in QEMU.
            if (self && m_connection.get() == connection) {
                Task<void> releasing = QEMUStateFile::release(*connection, cancelQueryTimeout);
                co_await releasing;
            }
            std::rethrow_exception(migrateError);
        }
        if (!self)
            throw HalvaneError::vmSnapshotFailed(savedStateProcessExited());
        // Captures the QPointer by value, so the check still works after the supervisor is
        // destroyed.
        auto isGone = [self] { return !self || self->m_isTerminated; };
        Task<void> waiting = waitForMigration(connection, timeout, isGone);
        co_await waiting;
        if (!self)
            throw HalvaneError::vmSnapshotFailed(savedStateProcessExited());
        // Written before the commit, so the state file gets its final name only once its companion
        // exists; without a fingerprint no companion is written.
        if (m_suspendFingerprint)
            files::writeAtomically(path + QStringLiteral(".devices"), m_suspendFingerprint->serialized(),
                                   files::OwnerReadWrite);
        SavedStateFiles::commitPending(path);
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    if (!failure) {
        m_holdsSavedState = true;
        co_return;
    }

    // With the supervisor gone nothing is cleaned up, and the error is rethrown as it is, not
    // wrapped.
    if (!self)
        std::rethrow_exception(failure);
    // A still-running migration is stopped before its file is removed.
    Task<void> cancelling = cancelMigrationIfRunning(connection, cancelWaitAfterFailedSave);
    co_await cancelling;
    if (self) {
        removeSavedStateFiles(path);
        m_didBeginSavingState = false;
    }
    // Any error that is not already a HalvaneError is wrapped as a snapshot failure carrying its
    // description.
    try {
        std::rethrow_exception(failure);
    } catch (const HalvaneError &) {
        throw;
    } catch (const std::exception &error) {
        throw HalvaneError::vmSnapshotFailed(ErrorInfo::from(error).description);
    }
}

// Best effort: query, cancel if the migration has not stopped, then poll until it stops, the run
// ends or `timeout` passes. Only CancelledError propagates; other failures end it quietly.
Task<void> QEMUProcessSupervisor::cancelMigrationIfRunning(QMPConnection *connection, double timeout)
{
    QPointer<QEMUProcessSupervisor> self(this);
    if (m_isTerminated)
        co_return;
    try {
        Task<QMPObject> querying =
            runCommand(connection, QStringLiteral("query-migrate"), std::nullopt, cancelQueryTimeout);
        const QMPObject reply = co_await querying;
        // An absent status counts as stopped, so after a refused "migrate" this single query ends
        // the call.
        if (isStoppedMigration(migrationStatus(reply)))
            co_return;
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &) {
        // Unknown state: cancel to be sure.
    }
    // A failed query falls through to here, so the cancel is still sent.
    if (!self)
        co_return;
    try {
        Task<QMPObject> cancel =
            runCommand(connection, QStringLiteral("migrate_cancel"), std::nullopt, cancelQueryTimeout);
        (void)co_await cancel;
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &) {
    }
    if (!self)
        co_return;
    const QDateTime deadline = m_clock.now().addMSecs(qint64(timeout * 1000));
    while (self && m_clock.now() < deadline && !m_isTerminated) {
        std::optional<QString> status;
        try {
            Task<QMPObject> querying =
                runCommand(connection, QStringLiteral("query-migrate"), std::nullopt, cancelQueryTimeout);
            const QMPObject reply = co_await querying;
            status = migrationStatus(reply);
        } catch (const CancelledError &) {
            throw;
        } catch (const std::exception &) {
            // A failing query ends the wait, e.g. when the connection closes as QEMU exits.
            co_return;
        }
        if (!self)
            co_return;
        if (isStoppedMigration(status)) {
            m_logger.info(QStringLiteral("Migration stopped (%1): %2")
                              .arg(status.value_or(QStringLiteral("none")), m_name));
            co_return;
        }
        co_await sleep(cancelPoll);
    }
    if (!self)
        co_return;
    // E.g. a timeout of 30 prints as "30.000000".
    m_logger.error(QStringLiteral("Migration still not stopped %1 s after the cancel: %2")
                       .arg(timeout, 0, 'f', 6)
                       .arg(m_name));
}

Task<void> QEMUProcessSupervisor::restoreIncoming(QString path, QMPConnection *connection,
                                                  std::shared_ptr<QProcess> process)
{
    QPointer<QEMUProcessSupervisor> self(this);
    // Reset first so a verdict from an earlier restore does not linger.
    m_restoreRejectedState = false;
    {
        QEMUStateFile::Descriptor file = QEMUStateFile::openForLoading(path);
        if (m_connection.get() != connection)
            throw QMPConnectionError::connectionClosed();
        Task<void> handing = QEMUStateFile::handOver(*connection, file.fd(), migrateCommandTimeout);
        co_await handing;
    }
    if (!self)
        throw QMPConnectionError::connectionClosed();
    Task<QMPObject> incoming = runCommand(connection, QStringLiteral("migrate-incoming"),
                                          QEMUStateFile::migrationChannel(), migrateCommandTimeout);
    (void)co_await incoming;
    if (!self)
        throw QMPConnectionError::connectionClosed();

    std::exception_ptr waitError;
    try {
        std::weak_ptr<QProcess> child = process;
        // A weak_ptr keeps the lambda from holding the QProcess alive; a destroyed process counts
        // as gone.
        auto isGone = [child] { return !isProcessRunning(child.lock()); };
        Task<void> waiting = waitForMigration(connection, incomingMigrationTimeout, isGone);
        co_await waiting;
    } catch (const std::exception &) {
        waitError = std::current_exception();
    }
    // The verdict is recorded before the rethrow, and the caller sees the original wait error.
    if (waitError) {
        if (self) {
            Task<bool> judging = incomingFailureMeansBadState(process, connection);
            const bool rejected = co_await judging;
            if (self)
                m_restoreRejectedState = rejected;
        }
        std::rethrow_exception(waitError);
    }
    if (!self)
        throw QMPConnectionError::connectionClosed();
    // The guest is resumed only after the incoming migration completed.
    Task<QMPObject> continuing =
        runCommand(connection, QStringLiteral("cont"), std::nullopt, contAfterRestoreTimeout);
    (void)co_await continuing;
}

Task<bool> QEMUProcessSupervisor::incomingFailureMeansBadState(std::shared_ptr<QProcess> process,
                                                               QMPConnection *connection)
{
    QPointer<QEMUProcessSupervisor> self(this);
    // Waits up to verdictExitWait for QEMU to exit, since an exit after a failed incoming
    // migration is taken as rejection of the file.
    const QDateTime deadline = m_clock.now().addMSecs(verdictExitWait.count());
    while (isProcessRunning(process) && m_clock.now() < deadline) {
        co_await shielded(m_clock.sleep(verdictExitPoll));
    }
    // A restore cut short by a stop says nothing about the file.
    if (!self || m_didRequestStop)
        co_return false;
    // QEMU exited without a requested stop, so the file is judged bad.
    if (!isProcessRunning(process))
        co_return true;
    try {
        Task<QMPObject> querying =
            runCommand(connection, QStringLiteral("query-migrate"), std::nullopt, verdictQueryTimeout);
        const QMPObject reply = co_await querying;
        // QEMU is still running: the file is judged bad only if migration reports "failed", and a
        // failed query gives false.
        co_return migrationStatus(reply) == QLatin1String("failed");
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &) {
        co_return false;
    }
}

} // namespace halvane
