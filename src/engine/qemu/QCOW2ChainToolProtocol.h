#pragma once

#include <QString>

#include <optional>

namespace halvane {

// The qcow2 operations a snapshot chain needs, one child process each. Every operation blocks
// the calling thread until the disk tool has ended: call them off the GUI thread. Paths are
// plain file-system paths; backing paths are passed to and read from the image header exactly
// as stored (relative paths are relative to the directory holding the image).
class QCOW2ChainToolProtocol
{
public:
    virtual ~QCOW2ChainToolProtocol() = default;

    // The backing path stored in the image's header; nothing for an image without one.
    virtual std::optional<QString> backingPath(const QString &image) const = 0;
    // The guest-visible size in bytes.
    virtual quint64 virtualSize(const QString &image) const = 0;
    // A new overlay over `backingPath`; the tool opens the backing image for its size.
    virtual void createOverlay(const QString &overlay, const QString &backingPath) const = 0;
    // As createOverlay, without opening a backing image that a running guest holds.
    virtual void createOverlayWithoutOpeningBacking(const QString &overlay, const QString &backingPath,
                                                    quint64 virtualSize) const = 0;
    // Rewrites only the backing path in the header; nothing removes the reference.
    virtual void retargetBackingUnsafe(const QString &image, const std::optional<QString> &backingPath) const = 0;
    // Changes the backing file and copies whatever differs, so the content stays the same;
    // nothing makes the image standalone.
    virtual void rebase(const QString &image, const std::optional<QString> &backingPath) const = 0;
    // Writes the overlay's data down into its backing file.
    virtual void commit(const QString &overlay) const = 0;
    // Sets the guest-visible size.
    virtual void resize(const QString &image, quint64 size) const = 0;
};

} // namespace halvane
