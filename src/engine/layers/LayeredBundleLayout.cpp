/*
 * Builds the bundle paths named in the layout from the bundle folder and decides each layer's
 * format by its file extension alone.
 */
#include "engine/layers/LayeredBundleLayout.h"

#include "engine/layers/LayeredDiskManifest.h"

#include <QDir>
#include <QFileInfo>

namespace halvane::LayeredBundleLayout {

QString liveDiskPath(const QString &bundlePath)
{
    return QDir(bundlePath).filePath(LiveDiskName);
}

QString liveManifestPath(const QString &bundlePath)
{
    return QDir(bundlePath).filePath(LayeredDiskManifest::FileName);
}

QString resolve(const QString &bundlePath, const QString &entry)
{
    return QDir(bundlePath).filePath(entry);
}

QString formatOf(const QString &layerPath)
{
    // Only the exact suffix ".img" counts, case included, so "x.IMG" is treated as qcow2.
    return layerPath.endsWith(QStringLiteral(".img")) ? RawFormat : QCOW2Format;
}

QString backingReference(const QString &imagePath, const QString &backingPath)
{
    // Both paths are made absolute first. "/vm/disk.asif" over "/vm/Layers/a.img" gives
    // "Layers/a.img", while "/vm/Layers/b.asif" over "/vm/disk.asif" gives "../disk.asif".
    return QDir(QFileInfo(imagePath).absolutePath()).relativeFilePath(QFileInfo(backingPath).absoluteFilePath());
}

bool isLayered(const QString &bundlePath)
{
    return QFileInfo::exists(liveDiskPath(bundlePath)) && QFileInfo::exists(liveManifestPath(bundlePath));
}

QStringList liveLayerChainURLs(const QString &bundlePath)
{
    // An unreadable or invalid manifest throws before any path is built.
    const LayeredDiskManifest manifest = LayeredDiskManifest::read(liveManifestPath(bundlePath));
    QStringList chain;
    for (const QString &entry : manifest.layers)
        chain.append(resolve(bundlePath, entry));
    // The live top is appended after the manifest's layers, so the list stays bottom first.
    chain.append(liveDiskPath(bundlePath));
    return chain;
}

} // namespace halvane::LayeredBundleLayout
