#pragma once

#include "core/async/Task.h"
#include "models/VMBackupProgress.h"

#include <QString>

#include <functional>
#include <memory>

namespace halvane {

class VMRecord;

// What the detail pane holds of the backup service. Called on the GUI thread.
class VMBackupServiceProtocol
{
public:
    // Called with each progress report, possibly off the GUI thread.
    using ProgressHandler = std::function<void(const VMBackupProgress &)>;

    virtual ~VMBackupServiceProtocol() = default;

    // Writes the package of a stopped VM to `destinationPath` and gives that path; a
    // cancelled task ends with a cancellation. `progress` may be empty.
    virtual Task<QString> exportBackup(std::shared_ptr<VMRecord> vm, QString destinationPath,
                                       ProgressHandler progress) = 0;
};

} // namespace halvane
