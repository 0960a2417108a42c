#pragma once

#include <QMetaType>

#include <optional>

namespace halvane {

// How far a running backup export or restore has got. Reported from worker threads, so it is
// a plain value that crosses threads freely.
struct VMBackupProgress
{
    // In the order a backup passes them: an export prepares and compresses, a restore
    // extracts and installs.
    enum class Phase { preparing, compressing, extracting, installing };

    Phase phase = Phase::preparing;
    // 0 to 1 where the step can tell; none where it cannot.
    std::optional<double> fraction;

    bool operator==(const VMBackupProgress &) const = default;
};

} // namespace halvane

Q_DECLARE_METATYPE(halvane::VMBackupProgress)
