#pragma once

#include "services/provisioning/VMDirectoryDisposing.h"

namespace halvane {

// The application's disposer: the freedesktop.org Trash of the user's desktop (through
// QFile::moveToTrash, so the home Trash or the volume's own ".Trash-<uid>"), or erasure.
// Symbolic links inside an erased directory are removed, never followed. Holds no state;
// blocks on the file system on the calling thread.
class FileManagerDirectoryDisposer final : public VMDirectoryDisposing
{
public:
    // Throws FileError: NotFound when nothing is at `directory`, otherwise the first failure
    // with the system's reason.
    std::optional<QString> dispose(const QString &directory, bool permanently) override;
};

} // namespace halvane
