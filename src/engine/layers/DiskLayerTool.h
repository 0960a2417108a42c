#pragma once

#include "platform/diskimage/DiskImage.h"

#include <QStringList>

#include <memory>

namespace halvane {

// Operations on chains of layer images. A chain is a list of image paths, bottom first. All
// of them block on the file system: call them off the GUI thread.
class DiskLayerToolProtocol
{
public:
    virtual ~DiskLayerToolProtocol() = default;

    // Creates a new, empty overlay file at `path` on top of the chain opened read-only.
    virtual void createOverlay(const QString &path, const QStringList &chain) const = 0;
    // Opens the chain read-only and gives its virtual size in bytes.
    virtual qint64 virtualSize(const QStringList &chain) const = 0;
    // Enlarges the chain's top layer so that it covers at least `newSize` bytes; never
    // shrinks, and writes nothing when the top already covers the size.
    virtual void grow(const QStringList &chain, quint64 newSize) const = 0;
};

// The layer tool over the disk-image layer (platform/diskimage). Stateless. Errors of the
// disk-image layer are thrown unchanged.
class DiskImageKitLayerTool final : public DiskLayerToolProtocol
{
public:
    // A tool when the host offers layered disks, otherwise nothing.
    static std::shared_ptr<const DiskLayerToolProtocol> availableOnHost();

    // Opens the chain as one stacked image, bottom first; only the last file is opened for
    // writing, and only when `topWritable`. An empty chain fails with
    // HalvaneError::vmSnapshotFailed ("The layered disk has no layers."). The caller owns the
    // returned image (its files close when the last copy goes).
    static diskimage::DiskImage openChain(const QStringList &chain, bool topWritable);

    void createOverlay(const QString &path, const QStringList &chain) const override;
    qint64 virtualSize(const QStringList &chain) const override;
    void grow(const QStringList &chain, quint64 newSize) const override;
};

} // namespace halvane
