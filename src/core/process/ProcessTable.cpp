/*
 * Reads the system process table from /proc for group checks. listProcesses parses each numeric
 * entry's stat file with parseProcessStat, skipping what vanished or is malformed, and
 * isProcessGroupAlive scans that list for a live member of a group.
 */
#include "core/process/ProcessTable.h"

#include <QDir>
#include <QFile>

#include <charconv>

namespace halvane {

std::optional<ProcessStatus> parseProcessStat(const QByteArray &text)
{
    // "pid (comm) state ppid pgrp ...": the name may hold spaces and parentheses, so the
    // fields after it are found from the last ')'.
    const qsizetype open = text.indexOf('(');
    // The last ')' ends the name: in "12 (a) b) S 1 12" the name is "a) b" and the fields start at
    // "S".
    const qsizetype close = text.lastIndexOf(')');
    if (open <= 0 || close < open)
        return std::nullopt;
    ProcessStatus status;
    const QByteArray pid = text.left(open).trimmed();
    auto [end, ec] = std::from_chars(pid.constBegin(), pid.constEnd(), status.pid);
    // The whole text before '(' must be a positive number.
    if (ec != std::errc() || end != pid.constEnd() || status.pid <= 0)
        return std::nullopt;
    const QList<QByteArray> fields = text.mid(close + 1).simplified().split(' ');
    // State must be one character, followed by at least parent and group.
    if (fields.size() < 3 || fields[0].size() != 1)
        return std::nullopt;
    status.state = fields[0][0];
    bool parentOk = false, groupOk = false;
    status.parent = fields[1].toLongLong(&parentOk);
    status.group = fields[2].toLongLong(&groupOk);
    if (!parentOk || !groupOk)
        return std::nullopt;
    return status;
}

std::vector<ProcessStatus> listProcesses()
{
    std::vector<ProcessStatus> processes;
    // Only directories whose names start with a digit are processes.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (entry.isEmpty() || !entry.at(0).isDigit())
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue; // ended meanwhile
        // The first 4096 bytes hold the fields up to the group.
        if (const std::optional<ProcessStatus> status = parseProcessStat(stat.read(4096)))
            processes.push_back(*status);
    }
    return processes;
}

bool isProcessGroupAlive(qint64 group)
{
    // Zero and negative numbers never name a group.
    if (group <= 0)
        return false;
    for (const ProcessStatus &status : listProcesses()) {
        if (status.group == group && status.isAlive())
            return true;
    }
    return false;
}

} // namespace halvane
