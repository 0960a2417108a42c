#pragma once

#include "engine/qemu/QEMUImageChainTool.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace halvane {

class HalvaneError;

// Earlier builds kept a layered disk in a format of their own (files that start with
// "HVLAYER"), which QEMU cannot open, so such a VM could not start. This turns such a bundle
// into the qcow2 backing chain of today (LayeredBundleLayout.h) under the same file names, so
// every manifest stays as it is:
//
// - a raw "Layers/*.img" layer stays what it is (hard-linked into the new bundle, or copied
//   with its holes where the file system refuses the link);
// - every old layer becomes a qcow2 image over the layer below it, holding what the old layer
//   changed (the clusters where its content differs from what is below it);
// - "disk.asif" likewise, over the live chain.
//
// Each new image is proved to present exactly the content the old chain presented (qemu-img
// compare) before anything of the old bundle is touched. A snapshot whose chain cannot be
// converted (a missing or damaged layer, an unreadable manifest) is not kept: its manifest is
// set aside as "layers.json.unconverted", and the report names it. When the live chain cannot
// be converted into layers, its content becomes a plain "disk.img" and the layered snapshots
// are not kept. When even that cannot be done, the bundle stays as it was and the error says
// why.
//
// The work happens in the bundle's folder ".layer-conversion" ("new" mirrors the files to
// install, "work" holds scratch files). Once everything is written and synced there, the
// journal "ready.json" is written; from then on the change is completed by renames, which
// recover() finishes after an interruption. An interruption before the journal leaves the old
// bundle untouched and recover() removes the folder. So at every moment the bundle is either
// the old one or, after recover(), the new one; recover() runs first in every entry point.
//
// All of it blocks on the file system and on qemu-img: run it off the GUI thread. One bundle is
// converted by one caller at a time (a lock on the bundle folder).
namespace LayeredDiskConversion {

inline const QString WorkFolderName = QStringLiteral(".layer-conversion");
inline const QString UnconvertedManifestName = QStringLiteral("layers.json.unconverted");

// Whether the bundle still has old layers (or an interrupted conversion). Reads only the first
// bytes of the layer files; never fails (an unreadable file counts as not old).
bool isNeeded(const QString &bundlePath);

struct Report
{
    bool converted = false;   // something was converted (false: nothing needed doing)
    bool becameRaw = false;   // the live disk is now "disk.img" and the bundle is not layered
    // Snapshot folder names whose layered disk could not be kept, with the reason.
    QList<std::pair<QString, QString>> droppedSnapshots;
};

using IsCancelled = std::function<bool()>;

// The points a conversion passes, in order, for progress and for proving that it can stop at
// any of them (layerStaged comes once per layer).
enum class Step {
    layerStaged,       // one more layer written under ".layer-conversion/new"
    journalWritten,    // "ready.json": from here on the new bundle is completed, never undone
    oldLayersRetired,  // "Layers" moved aside
    newLayersInstalled,
    oldDiskRetired,    // the live disk moved aside
    newDiskInstalled,
    finished,          // ".layer-conversion" removed
};
using StepObserver = std::function<void(Step)>;

// Finishes or undoes an interrupted conversion, then converts what is still old. Throws
// HalvaneError::vmStartupFailed with the reason when the live disk cannot be converted at
// all (nothing changed then), diskSpaceInsufficient when the volume lacks the room for the
// new layers and the copies (nothing changed then), CancelledError when `isCancelled`
// answers true before the journal is written (nothing changed), and the tool's errors
// unchanged for a failure while renaming into place (which recover() completes later).
Report convertIfNeeded(const QString &bundlePath, const QEMUImageChainTool &tool,
                       const IsCancelled &isCancelled = {}, const StepObserver &onStep = {});

// convertIfNeeded with the host's qemu-img. Without a working one an old bundle is refused with
// `wrap` of QCOW2LayerTool::unavailableText(); a conversion that fails comes as `wrap` of its
// reason (a disk-space error unchanged).
Report convertWithHostTool(const QString &bundlePath, HalvaneError (*wrap)(const QString &));

// Completes (journal present) or removes (journal absent) an interrupted conversion; nothing
// when there is none. Throws file errors of the renames.
void recover(const QString &bundlePath, const StepObserver &onStep = {});

} // namespace LayeredDiskConversion

} // namespace halvane
