/*
 * Finds and rewrites the parent links of a chain of disk images kept in a VM bundle. The live disk
 * sits in the bundle folder, each snapshot's image sits in "Snapshots/<ID>/", and each image's
 * header names its parent by a path relative to the image's own folder. Node maps an ID, or none
 * for the live disk, to the image's path and to the backing path its children must store;
 * snapshotIDFromBackingPath reads the ID back out of such a path. A capture moves the live image
 * into a new snapshot folder and puts an overlay on top of it, and undoCapture and rollBackCapture
 * move it back. Every header is read and written through the chain tool, and every walk down the
 * chain stops at a repeated ID or after MaximumWalk steps.
 */
#include "services/snapshots/SnapshotChainStore.h"

#include "core/errors/Error.h"
#include "engine/qemu/QCOW2ChainToolProtocol.h"
#include "services/snapshots/ChainFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace halvane {

namespace {

const QString snapshotsFolder = VMBundle::snapshotsDirectoryName;

std::optional<QUuid> parseUuid(const QString &text)
{
    // The 8-4-4-4-12 form only: QUuid would also take braces.
    if (text.size() != 36)
        return std::nullopt;
    const QUuid id = QUuid::fromString(text);
    // A string QUuid cannot parse comes back null and is refused, so only names in the form idText
    // writes count as snapshot IDs.
    if (id.isNull())
        return std::nullopt;
    return id;
}

QString chainSnapshotFolder(const VMBundle &bundle, const QUuid &id)
{
    return QDir(bundle.filePath(snapshotsFolder)).filePath(SnapshotChainStore::idText(id));
}

QString parentText(const std::optional<QUuid> &parent)
{
    // Used only in log lines, where a root snapshot shows as "(root)".
    return parent ? SnapshotChainStore::idText(*parent) : QStringLiteral("(root)");
}

QString describe(const std::exception &error)
{
    return ErrorInfo::from(error).description;
}

} // namespace

QString SnapshotChainStore::Node::diskPath(const VMBundle &bundle) const
{
    // The live node has no ID, and its image is DiskFileName directly in the bundle folder.
    if (!m_id)
        return bundle.filePath(DiskFileName);
    return QDir(chainSnapshotFolder(bundle, *m_id)).filePath(DiskFileName);
}

QString SnapshotChainStore::Node::backingPath(const QUuid &parent) const
{
    // The path is relative to the folder of the image that stores it. From a snapshot folder
    // "../<PARENT>/" reaches a sibling folder, while from the bundle folder "Snapshots/<PARENT>/"
    // is needed; both end in DiskFileName.
    const QString prefix = m_id ? QStringLiteral("../") : snapshotsFolder + QLatin1Char('/');
    return prefix + idText(parent) + QLatin1Char('/') + DiskFileName;
}

SnapshotChainStore::SnapshotChainStore(std::shared_ptr<const QCOW2ChainToolProtocol> chainTool)
    : m_chainTool(std::move(chainTool))
{
    // Every operation below calls the chain tool without checking it first.
    Q_ASSERT(m_chainTool);
}

QString SnapshotChainStore::idText(const QUuid &id)
{
    // Upper case without braces: the form used for folder names and backing paths, which parseUuid
    // reads back.
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QUuid> SnapshotChainStore::snapshotIDFromBackingPath(const QString &backingPath)
{
    // For example, "../<ID>/disk" and "Snapshots/<ID>/disk" both have <ID> as their second-to-last
    // piece. A bare file name has a single piece and yields nothing.
    const QStringList pieces = backingPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pieces.size() < 2)
        return std::nullopt;
    return parseUuid(pieces.at(pieces.size() - 2));
}

QList<QUuid> SnapshotChainStore::snapshotIDsOnDisk(const VMBundle &bundle) const
{
    const QDir folder(bundle.filePath(snapshotsFolder));
    // Hidden and system entries are listed too, sorted by name. Names that are not IDs are
    // skipped, and a missing folder gives an empty list.
    const QStringList names = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                   | QDir::NoDotAndDotDot,
                                               QDir::Name);
    QList<QUuid> ids;
    for (const QString &name : names) {
        if (const auto id = parseUuid(name))
            ids.append(*id);
    }
    return ids;
}

SnapshotChainStore::ParentMap SnapshotChainStore::parentsOnDisk(const VMBundle &bundle) const
{
    ParentMap parents;
    for (const QUuid &id : snapshotIDsOnDisk(bundle)) {
        const QString image = Node::snapshot(id).diskPath(bundle);
        // A snapshot whose image is missing or lies outside the bundle gets no entry, and neither
        // does one whose header cannot be read. children() instead lets such read errors through.
        if (!chainfiles::existsInside(bundle.directoryPath(), image))
            continue;
        std::optional<QString> backing;
        try {
            backing = m_chainTool->backingPath(image);
        } catch (const std::exception &) {
            continue;
        }
        // A nullopt parent marks a root, and also a backing path that names no snapshot folder.
        parents.insert(id, backing ? snapshotIDFromBackingPath(*backing) : std::nullopt);
    }
    return parents;
}

QList<SnapshotChainStore::Node> SnapshotChainStore::children(const VMBundle &bundle, const QUuid &snapshotID) const
{
    QList<Node> result;
    const QString live = Node::live().diskPath(bundle);
    // The live disk counts as a child only when its header names this snapshot.
    if (chainfiles::existsInside(bundle.directoryPath(), live)) {
        const std::optional<QString> backing = m_chainTool->backingPath(live);
        if (backing && snapshotIDFromBackingPath(*backing) == snapshotID)
            result.append(Node::live());
    }
    for (const QUuid &id : snapshotIDsOnDisk(bundle)) {
        // The snapshot itself is skipped, so a header that names its own folder never makes it its
        // own child.
        if (id == snapshotID)
            continue;
        const QString image = Node::snapshot(id).diskPath(bundle);
        if (!chainfiles::existsInside(bundle.directoryPath(), image))
            continue;
        const std::optional<QString> backing = m_chainTool->backingPath(image);
        if (backing && snapshotIDFromBackingPath(*backing) == snapshotID)
            result.append(Node::snapshot(id));
    }
    return result;
}

int SnapshotChainStore::depth(const VMBundle &bundle) const
{
    // Counts the snapshot layers below the live disk. For example, live → A → B with B having no
    // backing: A makes 1, B makes 2, and B's empty backing returns 2.
    int count = 0;
    QSet<QUuid> visited;
    QString image = Node::live().diskPath(bundle);
    for (;;) {
        const std::optional<QString> backing = m_chainTool->backingPath(image);
        const std::optional<QUuid> parent = backing ? snapshotIDFromBackingPath(*backing) : std::nullopt;
        // A repeated ID means the headers form a cycle, and the walk ends there.
        if (!parent || visited.contains(*parent))
            return count;
        visited.insert(*parent);
        image = Node::snapshot(*parent).diskPath(bundle);
        ++count;
        if (count >= MaximumWalk)
            return count;
        // An image that is there but lives outside the bundle ends the walk; a missing one
        // fails on the next read.
        if (chainfiles::entryExists(image) && !chainfiles::existsInside(bundle.directoryPath(), image))
            return count;
    }
}

std::optional<QUuid> SnapshotChainStore::capture(const VMBundle &bundle, const QUuid &snapshotID) const
{
    const QString live = Node::live().diskPath(bundle);
    const std::optional<QString> backing = m_chainTool->backingPath(live);
    const std::optional<QUuid> parent = backing ? snapshotIDFromBackingPath(*backing) : std::nullopt;

    const Node captured = Node::snapshot(snapshotID);
    const QString moved = captured.diskPath(bundle);
    // The folder is made before the move; from the move onward, a failure has to bring the image
    // back.
    chainfiles::makeFolder(chainSnapshotFolder(bundle, snapshotID));
    chainfiles::move(live, moved);
    try {
        // In its new folder the image's header needs the "../<PARENT>/" form to keep resolving; a
        // root image has no backing to rewrite.
        if (parent)
            m_chainTool->retargetBackingUnsafe(moved, captured.backingPath(*parent));
        // The overlay at the live path backs onto the moved image through "Snapshots/<ID>/…".
        m_chainTool->createOverlay(live, Node::live().backingPath(snapshotID));
    } catch (...) {
        // The header may already have been rewritten, so the undo also restores it.
        undoCapture(bundle, snapshotID, parent, true);
        throw;
    }
    m_logger.info(QStringLiteral("Captured chain snapshot %1, parent %2").arg(idText(snapshotID), parentText(parent)));
    return parent;
}

SnapshotChainStore::RunningCapture SnapshotChainStore::captureWhileRunning(const VMBundle &bundle,
                                                                           const QUuid &snapshotID) const
{
    const QString live = Node::live().diskPath(bundle);
    const std::optional<QString> backing = m_chainTool->backingPath(live);
    const std::optional<QUuid> parent = backing ? snapshotIDFromBackingPath(*backing) : std::nullopt;
    // The size is read while the image is still at the live path, because the overlay is then made
    // without opening its backing.
    const quint64 size = m_chainTool->virtualSize(live);

    const Node captured = Node::snapshot(snapshotID);
    chainfiles::makeFolder(chainSnapshotFolder(bundle, snapshotID));
    // The guest keeps writing through its open file; a rename does not disturb it.
    chainfiles::move(live, captured.diskPath(bundle));
    try {
        m_chainTool->createOverlayWithoutOpeningBacking(live, Node::live().backingPath(snapshotID), size);
    } catch (...) {
        // The moved image's header was never written here, so the undo leaves it alone.
        undoCapture(bundle, snapshotID, parent, false);
        throw;
    }

    RunningCapture result;
    result.parentID = parent;
    // The header is left as it is here. The pair records the stored backing path and the
    // snapshot-form path the moved image needs; a root has no pair.
    if (parent)
        result.parentRewrite = ParentRewrite{*backing, captured.backingPath(*parent)};
    m_logger.info(QStringLiteral("Captured running chain snapshot %1, parent %2")
                      .arg(idText(snapshotID), parentText(parent)));
    return result;
}

void SnapshotChainStore::undoCapture(const VMBundle &bundle, const QUuid &snapshotID,
                                     const std::optional<QUuid> &parentID, bool restoreHeader) const
{
    const QString live = Node::live().diskPath(bundle);
    const QString folder = chainSnapshotFolder(bundle, snapshotID);
    const QString moved = Node::snapshot(snapshotID).diskPath(bundle);

    // Puts the header back to the bundle-folder form it needs once the image is at the live path
    // again.
    if (restoreHeader && parentID) {
        try {
            m_chainTool->retargetBackingUnsafe(moved, Node::live().backingPath(*parentID));
        } catch (const std::exception &) {
            // The repair before the next launch fixes a header left in the snapshot form.
        }
    }

    // The new overlay goes aside under a fresh hidden name rather than being deleted, so it can
    // return if the original image cannot be moved home.
    const QString aside = bundle.filePath(QLatin1Char('.') + DiskFileName + QLatin1Char('.')
                                          + idText(QUuid::createUuid()) + QStringLiteral(".discarded"));
    bool movedAside = false;
    if (chainfiles::entryExists(live)) {
        try {
            chainfiles::move(live, aside);
            movedAside = true;
        } catch (const std::exception &error) {
            m_logger.error(QStringLiteral("Rollback of %1 could not move the new overlay aside; leaving the "
                                          "snapshot in place: %2")
                               .arg(idText(snapshotID), describe(error)));
            // Returning here leaves the snapshot folder and both images where they are.
            return;
        }
    }

    try {
        chainfiles::move(moved, live);
    } catch (const std::exception &error) {
        // Putting the overlay back keeps a disk at the live path.
        if (movedAside) {
            try {
                chainfiles::move(aside, live);
            } catch (const std::exception &) {
            }
        }
        m_logger.error(QStringLiteral("Rollback of %1 could not move the disk back; the original disk stays at "
                                      "%2: %3")
                           .arg(idText(snapshotID), moved, describe(error)));
        return;
    }
    // Leftovers only cost space; the chain itself is back as it was.
    try {
        chainfiles::removeFile(aside);
    } catch (const std::exception &) {
    }
    try {
        chainfiles::removeTree(folder);
    } catch (const std::exception &) {
    }
    // The first capture made "Snapshots" itself; leave no empty one behind.
    chainfiles::removeFolderIfEmpty(bundle.filePath(snapshotsFolder));
}

void SnapshotChainStore::uncapture(const VMBundle &bundle, const QUuid &snapshotID,
                                   const std::optional<QUuid> &parentID) const
{
    // Capture may have rewritten the moved image's header, so the undo restores it.
    undoCapture(bundle, snapshotID, parentID, true);
    m_logger.info(QStringLiteral("Rolled back chain snapshot %1").arg(idText(snapshotID)));
}

void SnapshotChainStore::uncaptureRunning(const VMBundle &bundle, const QUuid &snapshotID,
                                          const std::optional<QUuid> &parentID) const
{
    undoCapture(bundle, snapshotID, parentID, false);
    // The engine may already have rewritten the moved image's header to the snapshot form,
    // which does not resolve from the bundle folder.
    (void)repairBackingPaths(bundle);
    m_logger.info(QStringLiteral("Rolled back running chain snapshot %1").arg(idText(snapshotID)));
}

// Rebuilds the state from before the capture out of whatever is on disk. Unlike undoCapture, it
// throws the first failure.
void SnapshotChainStore::rollBackCapture(const VMBundle &bundle, const QUuid &snapshotID, bool running) const
{
    const QString live = Node::live().diskPath(bundle);
    const Node captured = Node::snapshot(snapshotID);
    const QString moved = captured.diskPath(bundle);
    // Nothing was moved, or it is back already: a folder without the image holds copies only.
    if (chainfiles::entryExists(moved)) {
        const std::optional<QString> stored = m_chainTool->backingPath(moved);
        const std::optional<QUuid> parent = stored ? snapshotIDFromBackingPath(*stored) : std::nullopt;
        // header tracks what the moved image currently stores, so name writes only when that
        // changes. For example, when the header already holds the bundle-folder form, the last
        // step writes nothing.
        QString header = stored.value_or(QString());
        const auto name = [&](const QString &backing) {
            if (header == backing)
                return;
            m_chainTool->retargetBackingUnsafe(moved, backing);
            header = backing;
        };
        if (chainfiles::entryExists(live)) {
            // An overlay that does not name the moved image (cut short by a power loss, say)
            // was never opened by the guest: it holds nothing, and no commit could read it.
            if (running && m_chainTool->backingPath(live) == Node::live().backingPath(snapshotID)) {
                // The chain must open from where the image lies now for the commit.
                if (parent)
                    name(captured.backingPath(*parent));
                // The guest's writes in the overlay are folded into the moved image before the
                // overlay is removed.
                m_chainTool->commit(live);
            }
            // The overlay of a stopped capture, or one that names another image, is discarded
            // without being read.
            chainfiles::removeFile(live);
        }
        // Before the image returns to the live path, its header takes the bundle-folder form.
        if (parent)
            name(Node::live().backingPath(*parent));
        chainfiles::move(moved, live);
    }
    // Runs whether or not an image was moved, so a folder left by an earlier run goes too.
    chainfiles::removeTree(chainSnapshotFolder(bundle, snapshotID));
    // The first capture made "Snapshots" itself; leave no empty one behind.
    chainfiles::removeFolderIfEmpty(bundle.filePath(snapshotsFolder));
    m_logger.info(QStringLiteral("Rolled back the interrupted chain snapshot %1").arg(idText(snapshotID)));
}

QList<SnapshotChainStore::Node> SnapshotChainStore::repairBackingPaths(const VMBundle &bundle) const
{
    // Walks from the live disk down, rewriting each header whose backing path is not the form for
    // that image's place; returns the nodes rewritten, in walk order.
    const QString root = bundle.directoryPath();
    QList<Node> repaired;
    QSet<QUuid> visited;
    Node node = Node::live();
    for (;;) {
        const QString image = node.diskPath(bundle);
        // The walk stops at an image outside the bundle, an unreadable header, a root, a path that
        // names no snapshot, or a cycle.
        if (!chainfiles::existsInside(root, image))
            break;
        std::optional<QString> backing;
        try {
            backing = m_chainTool->backingPath(image);
        } catch (const std::exception &) {
            break;
        }
        if (!backing)
            break;
        const std::optional<QUuid> parent = snapshotIDFromBackingPath(*backing);
        if (!parent || visited.contains(*parent))
            break;
        visited.insert(*parent);

        const QString canonicalParent = Node::snapshot(*parent).diskPath(bundle);
        const QString expected = node.backingPath(*parent);
        if (*backing != expected) {
            // A path that is not in the usual form but still resolves inside the bundle is left
            // alone, and the walk ends there.
            const QString resolved = QDir::cleanPath(QFileInfo(image).dir().absoluteFilePath(*backing));
            if (chainfiles::existsInside(root, resolved))
                break;
            // A header is rewritten only when the image it would name exists, so it is never
            // pointed at nothing.
            if (!chainfiles::existsInside(root, canonicalParent))
                break;
            try {
                m_chainTool->retargetBackingUnsafe(image, expected);
            } catch (const std::exception &error) {
                m_logger.error(QStringLiteral("Could not repair backing path %1: %2").arg(*backing, describe(error)));
                break;
            }
            repaired.append(node);
            m_logger.error(QStringLiteral("Repaired backing path of %1 (%2 → %3)")
                               .arg(QFileInfo(image).fileName(), *backing, expected));
        }
        // The walk goes into the parent only while the parent's image lies inside the bundle and
        // fewer than MaximumWalk snapshots have been visited.
        if (!chainfiles::existsInside(root, canonicalParent) || visited.size() >= MaximumWalk)
            break;
        node = Node::snapshot(*parent);
    }
    return repaired;
}

} // namespace halvane
