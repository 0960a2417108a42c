#pragma once

#include "engine/qemu/QEMUImageChainTool.h"

#include <QString>
#include <QStringList>

namespace halvane {

// Proves that a disk's backing chain stays inside its VM bundle before anything opens it for a
// guest. A qcow2 header names its backing file freely (any path, a protocol, a "json:"
// description), so an image from a backup, an import or a damaged bundle could hand a guest
// any file of the host; so could a guest that writes a qcow2 header into a raw disk that is
// later opened by probing its format.
//
// The walk inspects one image at a time with qemu-img, opened as the format it must have
// ("info -f FORMAT", which never opens the backing file), and checks the reference it reads
// before the next image is opened: it must be a plain path (no protocol, no "json:"), resolve
// (through symbolic links) to a file inside the bundle folder, and state the backing format
// the chain expects. No image may keep its data in an external data file.
namespace DiskChainCheck {

enum class Kind {
    // A layered disk: a qcow2 "disk.asif" (or a layer) over layers in "Layers/", each of the
    // format its name gives (LayeredBundleLayout::formatOf), every backing format stated.
    layered,
    // A Windows qcow2 overlay chain: every image qcow2.
    qcow2Chain,
};

// The chain of `top` (bottom first, `top` last) when every image passes; otherwise
// HalvaneError::invalidConfiguration with a sentence naming the image and what is wrong (an
// image qemu-img cannot read as its format included). A tool that cannot be started throws
// as it throws. Blocks on qemu-img: call it off the GUI thread.
QStringList verified(const QEMUImageChainTool &tool, const QString &bundlePath, const QString &top, Kind kind);

// At most this many images in a chain; a longer one (or a loop) is refused.
constexpr int MaximumDepth = 64;

} // namespace DiskChainCheck

} // namespace halvane
