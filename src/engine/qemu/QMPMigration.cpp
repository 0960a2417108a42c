/*
 * Drives QEMU's migration over QMP to save a guest's state to a descriptor or to load it from one.
 * save() and load() follow the same order. First the descriptor goes to QEMU with "getfd" under
 * QEMUStateFile's name, because the channel sent next refers to it by that name. Then "migrate" or
 * "migrate-incoming" starts the transfer. Last, "query-migrate" is polled until isFinished()
 * reports completion or throws. Every command goes through the caller's Executor with
 * commandTimeout, so QMP and transport errors surface from those tasks.
 */
#include "engine/qemu/QMPMigration.h"

#include "engine/qemu/QEMUStateFile.h"

#include <stdexcept>

namespace halvane {

namespace QMPMigration {

namespace {

Task<void> qmpMigrationWait(Executor execute, Clock &clock)
{
    // Asks again every statusPoll (50 ms) on the caller's clock; the loop is left only through
    // isFinished() returning true or an exception.
    while (true) {
        Task<QMPObject> query = execute(QStringLiteral("query-migrate"), std::nullopt, std::nullopt, commandTimeout);
        const QMPObject reply = co_await query;
        if (isFinished(reply))
            co_return;
        co_await clock.sleep(statusPoll);
    }
}

Task<void> qmpMigrationPassDescriptor(Executor execute, int fd)
{
    JsonObject arguments{{QStringLiteral("fdname"), QEMUStateFile::descriptorName}};
    Task<QMPObject> passing = execute(QStringLiteral("getfd"), std::move(arguments), fd, commandTimeout);
    (void)co_await passing;
}

} // namespace

bool isFinished(const QMPObject &reply)
{
    const auto found = reply.find(QStringLiteral("status"));
    const std::optional<QString> status = found == reply.end() ? std::nullopt : found->second.stringValue();
    // A missing or non-string "status" means not finished, so a poll that comes before QEMU
    // reports any status keeps waiting.
    if (!status)
        return false; // no migration has begun yet
    if (*status == QLatin1String("completed"))
        return true;
    if (*status == QLatin1String("failed") || *status == QLatin1String("cancelled")) {
        const auto description = reply.find(QStringLiteral("error-desc"));
        const std::optional<QString> text =
            description == reply.end() ? std::nullopt : description->second.stringValue();
        // Prefers QEMU's "error-desc"; without it the text is built from the status, e.g. "The
        // migration cancelled."
        throw std::runtime_error(
            (text ? *text : QStringLiteral("The migration %1.").arg(*status)).toStdString());
    }
    return false;
}

Task<void> save(Executor execute, int fd, Clock &clock)
{
    co_await qmpMigrationPassDescriptor(execute, fd);
    Task<QMPObject> migrating =
        execute(QStringLiteral("migrate"), QEMUStateFile::migrationChannel(), std::nullopt, commandTimeout);
    (void)co_await migrating;
    co_await qmpMigrationWait(execute, clock);
}

Task<void> load(Executor execute, int fd, Clock &clock)
{
    co_await qmpMigrationPassDescriptor(execute, fd);
    Task<QMPObject> incoming =
        execute(QStringLiteral("migrate-incoming"), QEMUStateFile::migrationChannel(), std::nullopt, commandTimeout);
    (void)co_await incoming;
    co_await qmpMigrationWait(execute, clock);
}

} // namespace QMPMigration

} // namespace halvane
