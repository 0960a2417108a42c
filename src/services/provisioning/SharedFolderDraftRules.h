#pragma once

#include "models/RecordValueTypes.h"

#include <QList>
#include <QString>

#include <variant>

namespace halvane {

// Checks and cleans the shared-folder rows of the configuration editor, the creation wizard
// and the detail pane before any of them is saved, so that all three refuse the same rows
// with the same words. Pure functions; any thread.
namespace SharedFolderDraftRules {

struct Problem
{
    QString message; // the user-facing text of the first problem found

    bool operator==(const Problem &) const = default;
};

// Either the cleaned rows, in input order, or the first problem. A cleaned row has its path
// and mount point trimmed of white space and line breaks; a Windows row without a name takes
// the folder's own name (or "Shared" when Windows would refuse it), and Windows names must be
// valid share names, unique in any letter case. Rows of macOS and Linux guests need a mount
// point but are not checked further. The input is never changed.
using Resolution = std::variant<QList<SharedFolder>, Problem>;
Resolution resolve(const QList<SharedFolder> &folders, VMOSType osType);

} // namespace SharedFolderDraftRules

} // namespace halvane
