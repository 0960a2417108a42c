#pragma once

#include "engine/qemu/QEMUImageChainTool.h"

#include <QProcessEnvironment>
#include <QStringList>

#include <memory>
#include <optional>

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
    // Makes the layer `image` (which moved, or is a copy) name the chain's top as the layer
    // below it, without changing what it holds; an empty chain leaves it with none.
    virtual void setBacking(const QString &image, const QStringList &chain) const = 0;
    // Checks the layer's own structure; throws when it is damaged.
    virtual void check(const QString &image) const = 0;
    // The file the layer's own header names as the layer below it (resolved against the
    // layer's folder, not followed further), or nothing for a layer with none. Throws when the
    // layer cannot be read.
    virtual std::optional<QString> backingFile(const QString &image) const = 0;
    // Whether the two chains present the same disk content.
    virtual bool presentSameContent(const QStringList &first, const QStringList &second) const = 0;
    // About how many bytes one merged image of the chain would take.
    virtual qint64 mergedSize(const QStringList &chain) const = 0;
    // The chain below `top` as the layers themselves lead down it (bottom first, `top` last),
    // when every one of them is a layer of the bundle's layered disk; otherwise throws
    // HalvaneError::invalidConfiguration (DiskChainCheck).
    virtual QStringList verifiedChain(const QString &bundlePath, const QString &top) const = 0;
};

// The layer tool over qcow2 backing chains (layout in LayeredBundleLayout.h), run by qemu-img.
// An overlay names the chain's top by a path relative to its own folder, with that image's
// format stated, so the chain below comes from the images' own headers: the chain given to an
// operation must be the one its top's header leads down. Stateless; the tool's errors
// (HalvaneError::vmSnapshotFailed) are thrown unchanged.
class QCOW2LayerTool final : public DiskLayerToolProtocol
{
public:
    explicit QCOW2LayerTool(QEMUImageChainTool tool);

    // A tool over the qemu-img that QEMUImageChainTool::locate finds, when that program
    // starts and answers; otherwise nothing. The answer is kept for each program path, so
    // asking again costs nothing.
    static std::shared_ptr<const QCOW2LayerTool>
    availableOnHost(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
    // Why a layered disk cannot be used on this host (no working qemu-img).
    static QString unavailableText();

    const QEMUImageChainTool &chainTool() const { return m_tool; }

    // Refuses an empty chain with HalvaneError::vmSnapshotFailed ("The layered disk has no
    // layers.").
    void createOverlay(const QString &path, const QStringList &chain) const override;
    // The top image's own size (an overlay may be larger than what is below it).
    qint64 virtualSize(const QStringList &chain) const override;
    // Resizes the qcow2 top; sizes round up to whole 512-byte sectors.
    void grow(const QStringList &chain, quint64 newSize) const override;
    void setBacking(const QString &image, const QStringList &chain) const override;
    void check(const QString &image) const override;
    std::optional<QString> backingFile(const QString &image) const override;
    bool presentSameContent(const QStringList &first, const QStringList &second) const override;
    qint64 mergedSize(const QStringList &chain) const override;
    QStringList verifiedChain(const QString &bundlePath, const QString &top) const override;

private:
    QEMUImageChainTool m_tool;
};

} // namespace halvane
