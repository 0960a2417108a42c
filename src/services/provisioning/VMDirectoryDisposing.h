#pragma once

#include <QString>

#include <optional>

namespace halvane {

// Takes a deleted VM's bundle directory out of the storage folder: into the user's Trash, from
// where it can be put back, or erased for good. Injected into the VM service so that deletion
// can be exercised without touching the file system.
class VMDirectoryDisposing
{
public:
    virtual ~VMDirectoryDisposing() = default;

    // `permanently`: the item at `directory` is removed with everything inside it, and the
    // result is nothing. Otherwise it is moved to the Trash and the result is where it now
    // lies there (nothing when the system does not say). The file system's error is thrown
    // unchanged; nothing is retried and a failed move never falls back to erasing.
    virtual std::optional<QString> dispose(const QString &directory, bool permanently) = 0;
};

} // namespace halvane
