#pragma once

#include <QString>

#include <optional>

namespace halvane {

// A sentence that explains a failed SSH connection to a Windows guest, or none. Only ssh's own
// failure status (255) gets one.
std::optional<QString> windowsSSHHint(qint32 exitCode, const QString &stderrText);

} // namespace halvane
