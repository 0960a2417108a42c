#pragma once

#include "engine/qemu/QEMUImageChainTool.h"

#include <QProcessEnvironment>
#include <QStringList>

#include <functional>
#include <memory>

namespace halvane {

// Merges a chain of layer images into one standalone image.
class DiskChainFlattenerProtocol
{
public:
    using Progress = std::function<void(double)>; // fractions from 0 to 1, from any thread
    using IsCancelled = std::function<bool()>;

    virtual ~DiskChainFlattenerProtocol() = default;

    // Blocks until the chain (bottom first, at least two layers) is merged into a new image at
    // `destination`, which must not exist yet. Throws HalvaneError::vmSnapshotCompactFailed
    // ("There is nothing to compact." for a shorter chain, "Halvane couldn't merge the disk
    // layers: …" for a failure) or CancelledError once `isCancelled` answers true. A partial
    // destination file left by a failure or cancellation is the caller's to remove.
    virtual void flatten(const QStringList &chain, const QString &destination, const Progress &progress,
                         const IsCancelled &isCancelled) const = 0;
};

// Merges with qemu-img: the destination is a standalone qcow2 image of what the chain's top
// presents (its header leads down the rest of the chain), holding clusters only where some
// layer has data that is not all zeros.
class QCOW2ChainFlattener final : public DiskChainFlattenerProtocol
{
public:
    explicit QCOW2ChainFlattener(QEMUImageChainTool tool);

    // A flattener when the host has a working qemu-img, otherwise nothing.
    static std::shared_ptr<const DiskChainFlattenerProtocol>
    availableOnHost(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

    void flatten(const QStringList &chain, const QString &destination, const Progress &progress,
                 const IsCancelled &isCancelled) const override;

private:
    QEMUImageChainTool m_tool;
};

} // namespace halvane
