#pragma once

#include <QString>
#include <QStringList>

namespace halvane {

// Where a VM bundle keeps its system disk and the files of a layered disk. The bundle passes
// its folder; the queries here are what its isLayered and liveLayerChainURLs() answer.
//
//   disk.img                       raw system disk of a bundle that is not layered
//   disk.asif                      live top layer, the only one the running guest writes
//   layers.json                    live manifest (LayeredDiskManifest)
//   Layers/<UUID>.asif, .img       frozen layers
//   Snapshots/<id>/layers.json     manifest of one snapshot's chain
//
// A layered disk is a qcow2 backing chain. "disk.asif" and every "Layers/*.asif" are qcow2
// images; a "Layers/*.img" is a raw image (the former "disk.img", kept as the chain's base).
// Each qcow2 image names the layer below it by a path relative to its own folder and states
// that layer's format, so QEMU opens the top image and finds the rest without guessing a
// format. The names keep the extensions bundles had before the chain became qcow2.
namespace LayeredBundleLayout {

inline const QString RawDiskName = QStringLiteral("disk.img");
inline const QString LiveDiskName = QStringLiteral("disk.asif");
inline const QString LayersFolderName = QStringLiteral("Layers");
inline const QString SnapshotsFolderName = QStringLiteral("Snapshots");

QString liveDiskPath(const QString &bundlePath);
QString liveManifestPath(const QString &bundlePath);
// A manifest entry ("Layers/<name>") as a path inside the bundle.
QString resolve(const QString &bundlePath, const QString &entry);

inline const QString RawFormat = QStringLiteral("raw");
inline const QString QCOW2Format = QStringLiteral("qcow2");

// The format a layer file is opened as, from its name alone: "raw" for "*.img", "qcow2" for
// anything else. Never from its content: a raw image holds whatever its guest wrote.
QString formatOf(const QString &layerPath);
// How the image at `imagePath` names `backingPath` in its header: relative to its own folder.
QString backingReference(const QString &imagePath, const QString &backingPath);

// True when the bundle holds both "disk.asif" and "layers.json".
bool isLayered(const QString &bundlePath);

// The live chain, bottom first: the live manifest's layers resolved against the bundle, then
// "disk.asif". Does not check that the files exist. Throws what reading the manifest throws.
QStringList liveLayerChainURLs(const QString &bundlePath);

} // namespace LayeredBundleLayout

} // namespace halvane
