#pragma once

#include <QString>

namespace halvane {

// Marks VM bundle folders so that backup tools pass over them: guest disks are large, change
// constantly and are better backed up as exports. On Linux the mark is the extended attribute
// "user.xdg.robots.backup" = "false" that desktop backup tools honour (where the file system
// keeps user attributes).
namespace BackupExclusion {

inline constexpr char AttributeName[] = "user.xdg.robots.backup";

// True when the folder is excluded afterwards. A path that is not a folder gives false
// without a log line; links are not followed. Callers may ignore the result.
bool excludeFromBackup(const QString &path);

// Whether the folder carries the mark (tests, diagnostics).
bool isExcluded(const QString &path);

} // namespace BackupExclusion

} // namespace halvane
