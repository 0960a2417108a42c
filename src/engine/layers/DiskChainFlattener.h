#pragma once

#include <QStringList>

#include <functional>
#include <memory>

namespace halvane {

// Merges a chain of layer images into one raw image.
class DiskChainFlattenerProtocol
{
public:
    using Progress = std::function<void(double)>; // fractions from 0 to 1, from any thread
    using IsCancelled = std::function<bool()>;

    virtual ~DiskChainFlattenerProtocol() = default;

    // Blocks until the chain (bottom first, at least two layers) is merged into a new raw
    // image at `destination`, which must not exist yet. Throws HalvaneError::
    // vmSnapshotCompactFailed ("There is nothing to compact." for a shorter chain, "Halvane
    // couldn't merge the disk layers: …" for a failure) or CancelledError once `isCancelled`
    // answers true. A partial destination file left by a failure or cancellation is the
    // caller's to remove.
    virtual void flatten(const QStringList &chain, const QString &destination,
                         const Progress &progress, const IsCancelled &isCancelled) const = 0;
};

// Merges in this process through the disk-image layer: the destination is a sparse file the
// size of the chain, holding data only where some layer does and it is not all zeros.
// Progress is reported at every whole percent; cancellation is checked between chunks of
// 1 MiB.
class DiskImageChainFlattener final : public DiskChainFlattenerProtocol
{
public:
    // A flattener when the host offers layered disks, otherwise nothing.
    static std::shared_ptr<const DiskChainFlattenerProtocol> availableOnHost();

    void flatten(const QStringList &chain, const QString &destination, const Progress &progress,
                 const IsCancelled &isCancelled) const override;
};

} // namespace halvane
