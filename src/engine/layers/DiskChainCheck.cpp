/*
 * Walks a disk's backing chain from the top image down, inspecting one image at a time with
 * qemu-img, and refuses the first image that breaks a rule. An image is refused when it is
 * missing, lies outside the bundle's canonical folder, was already visited, lies deeper than
 * MaximumDepth, keeps an external data file, or names its backing file by a protocol or with the
 * wrong format. Each backing reference is resolved against the folder of the image that names it
 * and only then becomes the next image opened, so no file is read before its name has been
 * checked. Images are prepended as they pass, so the chain comes back bottom first.
 */
#include "engine/layers/DiskChainCheck.h"

#include "engine/layers/LayeredBundleLayout.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "models/HalvaneError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace halvane::DiskChainCheck {

namespace {

QString trDiskChainCheck(const char *text)
{
    return QCoreApplication::translate("DiskChainCheck", text);
}

[[noreturn]] void chainCheckRefuse(const QString &text)
{
    throw HalvaneError::invalidConfiguration(text);
}

// Messages show a path relative to the bundle; a path whose relative form starts with ".." leaves
// the bundle and is shown in full.
QString chainCheckDisplayName(const QString &bundleRoot, const QString &path)
{
    const QString relative = QDir(bundleRoot).relativeFilePath(path);
    return relative.startsWith(QStringLiteral("..")) ? path : relative;
}

// Compares canonical paths as plain strings. The added slash keeps a sibling such as "/vm/a2" from
// passing as inside "/vm/a", and the root itself never counts as inside.
bool chainCheckIsInside(const QString &root, const QString &path)
{
    return path.startsWith(root + u'/');
}

// The format an image at this place of a layered disk has, or nothing when no layer of a
// layered disk lives there.
std::optional<QString> chainCheckLayeredFormat(const QString &root, const QString &canonical)
{
    // The top-level "disk.asif" is always qcow2. Any other file must sit directly in Layers/ with
    // a name the manifest accepts as an entry, and its format then comes from its name.
    if (canonical == QDir(root).filePath(LayeredBundleLayout::LiveDiskName))
        return LayeredBundleLayout::QCOW2Format;
    const QString layers = QDir(root).filePath(LayeredBundleLayout::LayersFolderName);
    if (QFileInfo(canonical).absolutePath() != layers
        || !LayeredDiskManifest::isValidEntry(LayeredDiskManifest::entry(QFileInfo(canonical).fileName())))
        return std::nullopt;
    return LayeredBundleLayout::formatOf(canonical);
}

} // namespace

QStringList verified(const QEMUImageChainTool &tool, const QString &bundlePath, const QString &top, Kind kind)
{
    // The canonical form resolves symbolic links, so every later containment test compares
    // resolved paths; an empty result means the folder does not exist.
    const QString root = QFileInfo(bundlePath).canonicalFilePath();
    if (root.isEmpty())
        chainCheckRefuse(trDiskChainCheck("The VM's folder %1 cannot be found.").arg(bundlePath));
    QStringList chain;
    QSet<QString> seen;
    QString current = QFileInfo(top).absoluteFilePath();
    // The format the top must be opened as: from its name for a layered disk, always qcow2 for an
    // overlay chain.
    QString format = kind == Kind::layered ? LayeredBundleLayout::formatOf(current) : LayeredBundleLayout::QCOW2Format;
    // depth counts the images already accepted, and the limit is tested before opening; with
    // MaximumDepth 64, depths 0 to 63 are inspected and the 65th image is refused.
    for (int depth = 0;; ++depth) {
        const QString name = chainCheckDisplayName(root, current);
        if (depth >= MaximumDepth)
            chainCheckRefuse(trDiskChainCheck("The disk image %1 has more backing files than Halvane opens.").arg(name));
        // Resolving symbolic links here means a link inside the bundle that points outside it is
        // caught by the containment test below.
        const QString canonical = QFileInfo(current).canonicalFilePath();
        if (canonical.isEmpty())
            chainCheckRefuse(trDiskChainCheck("The disk image %1 is missing.").arg(name));
        if (!chainCheckIsInside(root, canonical))
            chainCheckRefuse(trDiskChainCheck("The disk image %1 lies outside the VM's folder. Halvane opens only files inside "
                                    "a VM's folder for its guest.")
                       .arg(name));
        // A canonical path seen before means the chain loops back, whether a layer names itself or
        // A names B and B names A.
        if (seen.contains(canonical))
            chainCheckRefuse(trDiskChainCheck("The disk image %1 is its own backing file.").arg(name));
        seen.insert(canonical);
        // The format the chain expects at this step must equal what the file's place and name
        // give; a file that is no layer yields nullopt, which never matches.
        if (kind == Kind::layered && chainCheckLayeredFormat(root, canonical) != format)
            chainCheckRefuse(trDiskChainCheck("The disk image %1 is not a layer of this VM's disk.").arg(name));

        QEMUImageChainTool::ImageDetails details;
        try {
            details = tool.details(canonical, format);
        } catch (const HalvaneError &error) {
            // Only the tool's own read failures become a refusal naming the image; every other
            // error passes through unchanged.
            if (error.kind() != HalvaneError::Kind::vmSnapshotFailed)
                throw;
            chainCheckRefuse(trDiskChainCheck("The disk image %1 cannot be read as a %2 image: %3").arg(name, format, error.text()));
        }
        if (details.dataFile)
            chainCheckRefuse(trDiskChainCheck("The disk image %1 keeps its data in another file, which Halvane does not open.")
                       .arg(name));
        // Prepending keeps the bottom first: for T over B the list is [T] after the first round
        // and [B, T] after the second.
        chain.prepend(current);
        // A raw image is never asked for a backing file, whatever its bytes hold; an absent or
        // empty reference also ends the chain.
        if (format == LayeredBundleLayout::RawFormat || !details.backingPath || details.backingPath->isEmpty())
            return chain;

        // The reference is checked as text before any path is built from it or any file is opened.
        const QString &reference = *details.backingPath;
        // A colon makes QEMU read the name as a protocol ("nbd:", "json:{…}"): never a file
        // of this bundle.
        if (reference.contains(u':') || reference.contains(QChar(0)))
            chainCheckRefuse(trDiskChainCheck("The disk image %1 names a backing file Halvane does not open: %2")
                       .arg(name, reference));
        // A relative reference is resolved against the folder of the image that holds it, not the
        // working directory. cleanPath then folds "..": "/vm/Layers/../x" becomes "/vm/x", which
        // the next round tests for containment.
        const QString next = QDir::cleanPath(
            QDir::isAbsolutePath(reference) ? reference : QDir(QFileInfo(current).absolutePath()).filePath(reference));
        QString nextFormat = LayeredBundleLayout::QCOW2Format;
        if (kind == Kind::layered) {
            nextFormat = LayeredBundleLayout::formatOf(next);
            // For a layered disk the stated backing format must equal the one the file's name
            // gives; an unstated format fails too, because nullopt never equals a string.
            if (details.backingFormat != nextFormat)
                chainCheckRefuse(trDiskChainCheck("The disk image %1 names its backing file %2 without the format that file has.")
                           .arg(name, chainCheckDisplayName(root, next)));
        } else if (details.backingFormat && *details.backingFormat != nextFormat) {
            // An overlay chain may leave its backing format unstated; only a stated format other
            // than qcow2 is refused.
            chainCheckRefuse(trDiskChainCheck("The disk image %1 names a backing file of another format than qcow2.").arg(name));
        }
        // The next image is opened only in the next round, after it passes the depth, existence,
        // containment and loop checks.
        current = next;
        format = nextFormat;
    }
}

} // namespace halvane::DiskChainCheck
