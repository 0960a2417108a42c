#pragma once

#include <QByteArray>

#include <optional>
#include <vector>

namespace halvane {

// One line of the system's process table (/proc/<pid>/stat).
struct ProcessStatus
{
    qint64 pid = 0;
    qint64 parent = 0;
    qint64 group = 0;
    char state = '?'; // 'R', 'S', 'Z' (ended, not yet collected), …

    bool isAlive() const { return state != 'Z' && state != 'X' && state != 'x'; }
};

// Every process this process can see. Entries that vanish while being read are left out.
std::vector<ProcessStatus> listProcesses();

// True while a process of the group has not ended (ended but uncollected ones do not count).
bool isProcessGroupAlive(qint64 group);

// Parses the text of /proc/<pid>/stat; nothing for malformed text.
std::optional<ProcessStatus> parseProcessStat(const QByteArray &text);

} // namespace halvane
