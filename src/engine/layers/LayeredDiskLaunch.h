#pragma once

#include <QString>

namespace halvane::LayeredDiskLaunch {

// What a bundle's system disk needs before a guest may open it: a layered disk of an earlier
// version's format is converted (LayeredDiskConversion), and a layered disk's backing chain is
// proved to stay inside the bundle (DiskChainCheck). A raw "disk.img" needs nothing: it is
// always opened as raw. Throws HalvaneError::invalidConfiguration when the chain leaves the
// bundle or no working qemu-img is there to check it, and what the conversion throws. Blocks
// on qemu-img: call it off the GUI thread.
void prepare(const QString &bundlePath);

// Whether prepare() has anything to do: the bundle is layered or holds an earlier version's
// layers. Reads a few bytes of a few files; never fails.
bool isNeeded(const QString &bundlePath);

} // namespace halvane::LayeredDiskLaunch
