/*
 * Keeps a VM bundle's disk as a chain of frozen layer images with a live top image over them.
 * Manifests list the layers bottom to top: one manifest per snapshot folder and one for the live
 * disk. A stopped capture renames the live disk into the layers folder and stages a new empty
 * overlay on top; a running capture clones the live disk instead. restore stages an overlay over a
 * snapshot's chain, and uncapture and rollBackCapture put a capture's files back. Image work goes
 * through the injected layer tool, and restore, delete and detach end in collectGarbage, which
 * removes layer files that no manifest lists and no image header reaches.
 */
#include "services/snapshots/LayeredSnapshotStore.h"

#include "core/errors/Error.h"
#include "core/json/JsonCodec.h"
#include "engine/VMBundle.h"
#include "engine/layers/DiskChainCheck.h"
#include "engine/layers/DiskChainFlattener.h"
#include "engine/layers/DiskLayerTool.h"
#include "engine/layers/LayeredBundleLayout.h"
#include "engine/layers/LayeredDiskGrowth.h"
#include "models/HalvaneError.h"
#include "services/snapshots/ChainFiles.h"
#include "services/snapshots/LayeredSnapshotFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStorageInfo>

#include <sys/stat.h>

namespace halvane {

using namespace layeredfiles;

namespace {

QString trLayeredSnapshotStore(const char *text)
{
    return QCoreApplication::translate("LayeredSnapshotStore", text);
}

QString limitText()
{
    // %1 is MaximumLayerCount, so the message always shows the limit the checks below enforce.
    return trLayeredSnapshotStore("This VM's disk already has %1 layers, which is the limit. Delete snapshots you no longer need, "
              "then choose Compact Snapshots in the Snapshots tab to merge layers. Restoring an older snapshot "
              "also works.")
        .arg(LayeredSnapshotStore::MaximumLayerCount);
}

} // namespace

QString layeredfiles::availabilityText()
{
    return QCOW2LayerTool::unavailableText();
}

LayeredSnapshotStore::LayeredSnapshotStore()
    : LayeredSnapshotStore(QCOW2LayerTool::availableOnHost(), QCOW2ChainFlattener::availableOnHost())
{
}

LayeredSnapshotStore::LayeredSnapshotStore(std::shared_ptr<const DiskLayerToolProtocol> tool,
                                           std::shared_ptr<const DiskChainFlattenerProtocol> flattener,
                                           AvailableCapacity availableCapacity)
    : m_tool(std::move(tool)),
      m_flattener(std::move(flattener)),
      m_availableCapacity(std::move(availableCapacity))
{
}

std::optional<qint64> LayeredSnapshotStore::defaultAvailableCapacity(const QString &path)
{
    // The location may be a file that does not exist yet: ask about its folder then.
    const QFileInfo info(path);
    // An existing path is asked about directly; otherwise its parent folder is asked.
    const QStorageInfo storage(info.exists() ? path : info.absolutePath());
    if (!storage.isValid() || !storage.isReady())
        return std::nullopt;
    return storage.bytesAvailable();
}

void LayeredSnapshotStore::grow(const QString &bundlePath, quint64 newSize) const
{
    LayeredDiskGrowth::grow(bundlePath, newSize, m_tool.get());
}

LayeredDiskManifest LayeredSnapshotStore::capture(const QString &bundlePath, const QUuid &snapshotID) const
{
    // A null tool means no layer tool is available on this host, so every capture is refused with
    // that text.
    if (!m_tool)
        throw HalvaneError::vmSnapshotFailed(availabilityText());
    const QString id = jsonText::fromUuid(snapshotID);
    const bool layered = LayeredBundleLayout::isLayered(bundlePath);
    std::optional<LayeredDiskManifest> previous;
    QString liveFile;
    QString frozenEntry;
    LayeredDiskManifest next;
    if (layered) {
        previous = LayeredDiskManifest::read(LayeredBundleLayout::liveManifestPath(bundlePath));
        liveFile = LayeredBundleLayout::liveDiskPath(bundlePath);
        frozenEntry = LayeredDiskManifest::entry(id + QStringLiteral(".asif"));
        // The capture adds one layer, so a chain already at MaximumLayerCount is refused before
        // any file moves.
        if (previous->layers.size() > MaximumLayerCount - 1)
            throw HalvaneError::vmSnapshotFailed(limitText());
        next.virtualSizeBytes = previous->virtualSizeBytes;
        next.layers = previous->layers;
    } else {
        liveFile = QDir(bundlePath).filePath(LayeredBundleLayout::RawDiskName);
        const quint64 size = VMBundle(bundlePath).diskImageLogicalSize();
        // A raw disk must have a nonzero size that is a multiple of 512 bytes: 64 GiB passes,
        // while 1000 bytes is refused.
        if (size == 0 || size % 512 != 0)
            throw HalvaneError::vmSnapshotFailed(trLayeredSnapshotStore("The system disk can't be layered."));
        frozenEntry = LayeredDiskManifest::entry(id + QStringLiteral(".img"));
        next.virtualSizeBytes = size;
    }
    const QString snapshotFolder = snapshotFolderPath(bundlePath, id);
    makeFolder(snapshotFolder);
    makeFolder(layersFolderPath(bundlePath));
    // Resolved before the frozen entry is appended, so `below` is exactly the chain under the
    // frozen layer.
    const QStringList below = resolved(bundlePath, next.layers);
    next.layers << frozenEntry;
    const QString frozenFile = LayeredBundleLayout::resolve(bundlePath, frozenEntry);
    const QString staging = stagingPath(bundlePath);
    const QString snapshotManifest = QDir(snapshotFolder).filePath(LayeredDiskManifest::FileName);
    const QString liveManifest = LayeredBundleLayout::liveManifestPath(bundlePath);
    // This rename is the freeze. From here the live data sits at frozenFile, so the catch block
    // must move it back.
    moveFile(liveFile, frozenFile);
    bool rereferenced = false;
    try {
        // The layer names the one below it relative to its own folder, which just changed.
        if (layered && !below.isEmpty()) {
            // rereferenced records that the frozen layer's header was rewritten, so a rollback
            // knows to point it back once it returns to its old folder.
            m_tool->setBacking(frozenFile, below);
            rereferenced = true;
        }
        // The new empty top is built under a staging name, so the live disk path only ever holds a
        // complete image.
        m_tool->createOverlay(staging, resolved(bundlePath, next.layers));
        // The snapshot manifest is written before the live one, and both are written before the
        // staged top moves in.
        next.write(snapshotManifest);
        next.write(liveManifest);
        const QString liveDisk = LayeredBundleLayout::liveDiskPath(bundlePath);
        // Clears anything still at the live disk path so the staged overlay can take it.
        if (exists(liveDisk))
            removeFile(liveDisk);
        moveFile(staging, liveDisk);
    } catch (...) {
        // Undoes the steps in reverse: the staging file and snapshot manifest go, then the live
        // manifest returns to its old bytes, or is removed when the bundle was raw.
        QFile::remove(staging);
        QFile::remove(snapshotManifest);
        try {
            if (previous)
                previous->write(liveManifest);
            else
                QFile::remove(liveManifest);
        } catch (...) {
        }
        // The frozen layer returns only if nothing has taken its old place, and its backing is
        // reset only after that move succeeds and only if it had been rewritten.
        if (!exists(liveFile) && tryMoveFile(frozenFile, liveFile) && rereferenced) {
            try {
                m_tool->setBacking(liveFile, below);
            } catch (const std::exception &error) {
                m_logger.error(QStringLiteral("Could not point the live disk of %1 back at its layers: %2")
                                   .arg(QFileInfo(bundlePath).fileName(), ErrorInfo::from(error).description));
            }
        }
        // The original error is rethrown after the best-effort undo; failures inside the undo are
        // swallowed or logged.
        throw;
    }
    m_logger.info(QStringLiteral("Froze the live disk of %1 as layer %2")
                      .arg(QFileInfo(bundlePath).fileName(), frozenEntry));
    return next;
}

LayeredDiskManifest LayeredSnapshotStore::captureWhileRunning(const QString &bundlePath,
                                                              const QUuid &snapshotID) const
{
    if (!m_tool)
        throw HalvaneError::vmSnapshotFailed(availabilityText());
    const QString id = jsonText::fromUuid(snapshotID);
    // Only a layered bundle can be captured this way, since the live manifest must be readable.
    const LayeredDiskManifest live = LayeredDiskManifest::read(LayeredBundleLayout::liveManifestPath(bundlePath));
    if (live.layers.size() > MaximumLayerCount - 1)
        throw HalvaneError::vmSnapshotFailed(limitText());
    const QString frozenEntry = LayeredDiskManifest::entry(id + QStringLiteral(".asif"));
    const QString snapshotFolder = snapshotFolderPath(bundlePath, id);
    makeFolder(snapshotFolder);
    makeFolder(layersFolderPath(bundlePath));
    const QString frozenFile = LayeredBundleLayout::resolve(bundlePath, frozenEntry);
    // The live disk stays where it is and the VM keeps using it; a copy becomes the frozen layer.
    if (const std::optional<QString> failure =
            cloneFile(LayeredBundleLayout::liveDiskPath(bundlePath), frozenFile))
        throw HalvaneError::vmSnapshotFailed(*failure);
    // The snapshot's chain is the live chain with the copy on top; the live manifest itself is not
    // changed.
    LayeredDiskManifest next{LayeredDiskManifest::CurrentFormatVersion, live.layers, live.virtualSizeBytes};
    next.layers << frozenEntry;
    const QString snapshotManifest = QDir(snapshotFolder).filePath(LayeredDiskManifest::FileName);
    try {
        // The copy sits one folder down from the live disk it copies.
        if (!live.layers.isEmpty())
            m_tool->setBacking(frozenFile, resolved(bundlePath, live.layers));
        // The copy is only whole when the guest's emulator had written everything out (it does
        // when it pauses); a copy taken mid-write would not pass.
        m_tool->check(frozenFile);
        (void)m_tool->virtualSize(resolved(bundlePath, next.layers));
        next.write(snapshotManifest);
    } catch (...) {
        // Only the copy and the snapshot manifest are removed; the live disk and its manifest were
        // never touched.
        QFile::remove(frozenFile);
        QFile::remove(snapshotManifest);
        throw;
    }
    return next;
}

void LayeredSnapshotStore::uncapture(const QString &bundlePath, const QUuid &snapshotID,
                                     const LayeredDiskManifest &captured) const
{
    if (captured.layers.isEmpty())
        return;
    const QString id = jsonText::fromUuid(snapshotID);
    const QString frozenEntry = captured.layers.last();
    // A single .img layer means the capture froze a raw disk, so the disk goes back under the raw
    // name and the live manifest goes.
    const bool backToRaw = captured.layers.size() == 1 && frozenEntry.endsWith(QStringLiteral(".img"));
    const QString target = backToRaw ? QDir(bundlePath).filePath(LayeredBundleLayout::RawDiskName)
                                     : LayeredBundleLayout::liveDiskPath(bundlePath);
    try {
        const QString liveDisk = LayeredBundleLayout::liveDiskPath(bundlePath);
        if (exists(liveDisk))
            removeFile(liveDisk);
        // Moves the frozen layer back to the raw disk name or to the live disk path.
        moveFile(LayeredBundleLayout::resolve(bundlePath, frozenEntry), target);
        if (backToRaw) {
            removeFile(LayeredBundleLayout::liveManifestPath(bundlePath));
        } else {
            LayeredDiskManifest restored{LayeredDiskManifest::CurrentFormatVersion, captured.layers,
                                         captured.virtualSizeBytes};
            // Dropping the frozen entry leaves the chain the live disk stood on, and the disk's
            // header is pointed back at it.
            restored.layers.removeLast();
            if (m_tool && !restored.layers.isEmpty())
                m_tool->setBacking(target, resolved(bundlePath, restored.layers));
            restored.write(LayeredBundleLayout::liveManifestPath(bundlePath));
        }
    } catch (const std::exception &error) {
        // Errors are logged rather than thrown, and the snapshot manifest is removed either way.
        m_logger.error(QStringLiteral("Could not undo a layered capture: %1").arg(ErrorInfo::from(error).description));
    }
    QFile::remove(QDir(snapshotFolderPath(bundlePath, id)).filePath(LayeredDiskManifest::FileName));
}

void LayeredSnapshotStore::restore(const QString &bundlePath, const QUuid &snapshotID) const
{
    if (!m_tool)
        throw HalvaneError::vmSnapshotFailed(availabilityText());
    const QString id = jsonText::fromUuid(snapshotID);
    const LayeredDiskManifest snapshot =
        LayeredDiskManifest::read(QDir(snapshotFolderPath(bundlePath, id)).filePath(LayeredDiskManifest::FileName));
    // Every layer file must exist before anything is staged, and an empty chain is refused too.
    const QStringList chain = resolved(bundlePath, snapshot.layers);
    for (const QString &layer : chain) {
        if (!exists(layer))
            throw HalvaneError::vmSnapshotRestoreFailed(trLayeredSnapshotStore("The snapshot's disk image is missing."));
    }
    if (chain.isEmpty())
        throw HalvaneError::vmSnapshotRestoreFailed(trLayeredSnapshotStore("The snapshot's disk image is missing."));
    // The new live disk stands on these layers: each must lead only to others of this bundle.
    (void)m_tool->verifiedChain(bundlePath, chain.last());
    const QString staging = stagingPath(bundlePath);
    // The live disk is untouched until the move below, so a failure before then leaves the bundle
    // as it was.
    m_tool->createOverlay(staging, chain);
    const QString liveManifest = LayeredBundleLayout::liveManifestPath(bundlePath);
    // The manifest goes first so the new top layer never sits under the old chain's manifest;
    // when the top layer cannot take its place, the previous manifest returns.
    std::optional<QByteArray> previousManifest;
    // The old manifest is kept as raw bytes so that it can be written back byte for byte.
    if (exists(liveManifest))
        previousManifest = readWhole(liveManifest);
    try {
        snapshot.write(liveManifest);
        moveFile(staging, LayeredBundleLayout::liveDiskPath(bundlePath));
    } catch (...) {
        QFile::remove(staging);
        // tryWriteAtomically does not throw, so the error rethrown below is always the original
        // one.
        if (previousManifest)
            (void)tryWriteAtomically(liveManifest, *previousManifest);
        else
            QFile::remove(liveManifest);
        throw;
    }
    // Once the overlay is in place the bundle is layered, so any raw disk image is removed before
    // collection.
    QFile::remove(QDir(bundlePath).filePath(LayeredBundleLayout::RawDiskName));
    (void)collectGarbage(bundlePath);
}

void LayeredSnapshotStore::deleteSnapshot(const QString &bundlePath, const QUuid &snapshotID) const
{
    // Removing the folder drops its manifest, so collection can then free layers that only this
    // snapshot listed.
    removeTree(snapshotFolderPath(bundlePath, jsonText::fromUuid(snapshotID)));
    (void)collectGarbage(bundlePath);
}

void LayeredSnapshotStore::detachLiveLayers(const QString &bundlePath) const
{
    // Acts only when a raw disk exists; dropping the live disk and manifest makes the bundle raw
    // again.
    if (!exists(QDir(bundlePath).filePath(LayeredBundleLayout::RawDiskName)))
        return;
    QFile::remove(LayeredBundleLayout::liveDiskPath(bundlePath));
    QFile::remove(LayeredBundleLayout::liveManifestPath(bundlePath));
    (void)collectGarbage(bundlePath);
}

QStringList LayeredSnapshotStore::collectGarbage(const QString &bundlePath, std::optional<qint64> changedBefore) const
{
    const QString layersFolder = layersFolderPath(bundlePath);
    // A missing or unlistable layers folder means there is nothing to collect.
    const std::optional<QStringList> files = listNames(layersFolder);
    if (!files)
        return {};
    // A live manifest without its live disk is a capture that stopped halfway: the disk's
    // data is in a layer the manifests may not list yet.
    if (exists(LayeredBundleLayout::liveManifestPath(bundlePath))
        && !exists(LayeredBundleLayout::liveDiskPath(bundlePath)))
        return {};
    QSet<QString> referenced;
    // Any unreadable manifest stops collection, since it might list layers that would otherwise
    // look unused.
    try {
        for (const auto &[owner, manifest] : readAllManifests(bundlePath)) {
            Q_UNUSED(owner);
            for (const QString &layer : manifest.layers)
                referenced.insert(layer);
        }
    } catch (const std::exception &) {
        return {};
    }
    QStringList unused;
    for (const QString &name : *files) {
        // Folder names are turned into manifest entry form so they compare with what manifests
        // list.
        if (referenced.contains(LayeredDiskManifest::entry(name)))
            continue;
        const QFileInfo info(name);
        // Only files named <UUID>.img or <UUID>.asif are candidates; any other file in the folder
        // is left alone.
        if (!isUuidText(info.completeBaseName()))
            continue;
        if (info.suffix() != QStringLiteral("img") && info.suffix() != QStringLiteral("asif"))
            continue;
        // A rename changes the status time too, so a layer a capture just moved is young.
        struct stat status {};
        // changedBefore is in nanoseconds. A status time of 100 s and 5 ns gives 100000000005, and
        // the layer is kept unless that is earlier. A layer that cannot be statted is kept too.
        if (changedBefore
            && (::lstat(QFile::encodeName(QDir(layersFolder).filePath(name)).constData(), &status) != 0
                || qint64(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec >= *changedBefore))
            continue;
        unused << name;
    }
    if (unused.isEmpty())
        return {};
    // The manifests may not say everything: an interrupted operation can leave an image whose
    // header still leads to a layer no manifest lists. Cutting that chain would lose the
    // image's data, so what the headers say counts as well.
    QString why;
    const std::optional<QSet<QString>> inUse = imagesInUse(bundlePath, why);
    // If headers cannot be walked, every unused layer is kept rather than risking one still in
    // use.
    if (!inUse) {
        m_logger.error(QStringLiteral("Kept the unused layers of %1: %2").arg(QFileInfo(bundlePath).fileName(), why));
        return {};
    }
    QStringList removed;
    for (const QString &name : std::as_const(unused)) {
        const QString path = QDir(layersFolder).filePath(name);
        // imagesInUse returns canonical paths, so the candidate is canonicalised before comparing.
        if (inUse->contains(QFileInfo(path).canonicalFilePath())) {
            m_logger.error(QStringLiteral("Kept layer %1 of %2: a disk image of the VM still uses it as its backing file")
                               .arg(name, QFileInfo(bundlePath).fileName()));
            continue;
        }
        try {
            // A failed removal is logged and the loop moves on to the other layers.
            removeFile(path);
            removed << path;
        } catch (const std::exception &error) {
            m_logger.error(QStringLiteral("Could not remove unused layer %1: %2").arg(name, ErrorInfo::from(error).description));
        }
    }
    // The layers folder itself is removed once the collection has emptied it.
    if (const std::optional<QStringList> left = listNames(layersFolder); left && left->isEmpty())
        QDir().rmdir(layersFolder);
    return removed;
}

std::optional<QSet<QString>> LayeredSnapshotStore::imagesInUse(const QString &bundlePath, QString &why) const
{
    if (!m_tool) {
        why = availabilityText();
        return std::nullopt;
    }
    // The walk starts at the live disk and at the top layer of every manifest.
    QStringList tops{LayeredBundleLayout::liveDiskPath(bundlePath)};
    try {
        for (const auto &[owner, manifest] : readAllManifests(bundlePath)) {
            Q_UNUSED(owner);
            if (!manifest.layers.isEmpty())
                tops << LayeredBundleLayout::resolve(bundlePath, manifest.layers.last());
        }
    } catch (const std::exception &error) {
        why = ErrorInfo::from(error).description;
        return std::nullopt;
    }
    QSet<QString> seen;
    for (const QString &top : std::as_const(tops)) {
        QString image = top;
        // Each chain is followed at most DiskChainCheck::MaximumDepth images down, and the seen
        // set stops revisits.
        for (int depth = 0; depth < DiskChainCheck::MaximumDepth; ++depth) {
            const QString canonical = QFileInfo(image).canonicalFilePath();
            // A missing image is no one's backing file; one already walked leads where it did.
            if (canonical.isEmpty() || seen.contains(canonical))
                break;
            seen.insert(canonical);
            std::optional<QString> below;
            try {
                // Any unreadable header aborts the whole result, so a caller never removes a layer
                // that a partly read chain might reach.
                below = m_tool->backingFile(image);
            } catch (const std::exception &error) {
                why = QStringLiteral("%1 cannot be read: %2").arg(QFileInfo(image).fileName(), ErrorInfo::from(error).description);
                return std::nullopt;
            }
            if (!below)
                break;
            image = *below;
        }
    }
    // The set holds the canonical paths of every image reached, including the tops themselves.
    return seen;
}

void LayeredSnapshotStore::rollBackCapture(const QString &bundlePath, const QUuid &snapshotID,
                                           const std::optional<LayeredDiskManifest> &previousLive, bool running) const
{
    const QString id = jsonText::fromUuid(snapshotID);
    const QString folder = snapshotFolderPath(bundlePath, id);
    const QString liveDisk = LayeredBundleLayout::liveDiskPath(bundlePath);
    const QString liveManifest = LayeredBundleLayout::liveManifestPath(bundlePath);
    if (running) {
        // Only a copy was made: the live disk and manifest are as they were. Once the folder is
        // gone no manifest lists the copy, and the collection removes it.
        removeTree(folder);
        (void)collectGarbage(bundlePath);
        return;
    }
    // No previous live manifest means the bundle was raw before the capture.
    const bool wasRaw = !previousLive;
    const QString liveFile = wasRaw ? QDir(bundlePath).filePath(LayeredBundleLayout::RawDiskName) : liveDisk;
    // Rebuilds the frozen layer's name the same way capture did: .img for a raw disk, .asif for a
    // layered one.
    const QString frozen = LayeredBundleLayout::resolve(
        bundlePath, LayeredDiskManifest::entry(id + (wasRaw ? QStringLiteral(".img") : QStringLiteral(".asif"))));
    // The frozen layer holds the live disk's data from the moment it moved; what sits at
    // "disk.asif" beside it can only be the empty top the capture put over it.
    if (exists(frozen)) {
        if (exists(liveDisk))
            removeFile(liveDisk);
        // The frozen data goes back to the raw disk name or to the live disk path.
        moveFile(frozen, liveFile);
        if (!wasRaw && !previousLive->layers.isEmpty()) {
            if (!m_tool)
                throw HalvaneError::vmSnapshotFailed(availabilityText());
            // The frozen layer's header is pointed back at the chain it had stood on.
            m_tool->setBacking(liveFile, resolved(bundlePath, previousLive->layers));
        }
    }
    if (wasRaw) {
        removeFile(liveManifest);
    } else {
        std::optional<LayeredDiskManifest> current;
        try {
            // An unreadable manifest stays empty and so counts as different from the previous one.
            current = LayeredDiskManifest::read(liveManifest);
        } catch (const std::exception &) {
        }
        // The previous manifest is rewritten only when the current one differs from it.
        if (current != previousLive)
            previousLive->write(liveManifest);
    }
    removeTree(folder);
    // The first capture made these folders: leave no empty one behind.
    chainfiles::removeFolderIfEmpty(QDir(bundlePath).filePath(LayeredBundleLayout::SnapshotsFolderName));
    // The layers folder is tidied only after a raw capture, since only that first capture could
    // have created it.
    if (wasRaw)
        chainfiles::removeFolderIfEmpty(layersFolderPath(bundlePath));
    m_logger.info(QStringLiteral("Rolled back the capture of snapshot %1 of %2").arg(id, QFileInfo(bundlePath).fileName()));
}

} // namespace halvane
