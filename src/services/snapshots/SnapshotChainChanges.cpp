// The operations that change an existing chain: restore, delete, rename, flatten.
#include "services/snapshots/SnapshotChainStore.h"

#include "engine/qemu/QCOW2ChainToolProtocol.h"
#include "models/HalvaneError.h"
#include "services/snapshots/ChainFiles.h"

#include <QCoreApplication>
#include <QDir>

#include <exception>

namespace halvane {

namespace {

QString trSnapshotChainChanges(const char *text)
{
    return QCoreApplication::translate("SnapshotChainStore", text);
}

// The snapshot's folder, "Snapshots/<ID>" in the bundle, with the ID in the form idText gives.
QString changedSnapshotFolder(const VMBundle &bundle, const QUuid &id)
{
    return QDir(bundle.filePath(VMBundle::snapshotsDirectoryName)).filePath(SnapshotChainStore::idText(id));
}

} // namespace

void SnapshotChainStore::restore(const VMBundle &bundle, const QUuid &snapshotID) const
{
    const Node live = Node::live();
    // Checked before anything is created, so a missing or out-of-bundle image throws with the
    // bundle untouched.
    if (!chainfiles::existsInside(bundle.directoryPath(), Node::snapshot(snapshotID).diskPath(bundle)))
        throw HalvaneError::vmSnapshotRestoreFailed(trSnapshotChainChanges("The snapshot's disk image is missing."));

    // Staged in the bundle folder, so the backing path is already the live disk's.
    const QString staging = bundle.filePath(QLatin1Char('.') + DiskFileName + QLatin1Char('.')
                                            + idText(QUuid::createUuid()) + QStringLiteral(".restoring"));
    try {
        // A leftover at that name is cleared first, and a failure to clear it is ignored.
        chainfiles::removeTree(staging);
    } catch (const std::exception &) {
    }
    m_chainTool->createOverlay(staging, live.backingPath(snapshotID));

    const QString livePath = live.diskPath(bundle);
    try {
        // The empty overlay takes the live disk's place, so the live disk then presents the
        // snapshot's content. With no live disk, the staged file is simply moved in.
        if (chainfiles::entryExists(livePath))
            chainfiles::replace(staging, livePath);
        else
            chainfiles::move(staging, livePath);
    } catch (...) {
        // On failure the staged overlay is removed, best effort, and the original error is
        // rethrown.
        try {
            chainfiles::removeFile(staging);
        } catch (const std::exception &) {
        }
        throw;
    }
    m_logger.info(QStringLiteral("Restored chain snapshot %1").arg(idText(snapshotID)));
}

SnapshotChainStore::ParentMap SnapshotChainStore::deleteSnapshot(const VMBundle &bundle, const QUuid &snapshotID) const
{
    (void)repairBackingPaths(bundle);
    const QList<Node> childNodes = children(bundle, snapshotID);
    const QString folder = changedSnapshotFolder(bundle, snapshotID);
    // A leaf just loses its folder, and the returned map is then empty rather than the parents on
    // disk.
    if (childNodes.isEmpty()) {
        chainfiles::removeTree(folder);
        return {};
    }

    const std::optional<QString> backing = m_chainTool->backingPath(Node::snapshot(snapshotID).diskPath(bundle));
    // Absent for a root snapshot, or for a backing path that names no snapshot folder. The
    // children then end up with no backing.
    const std::optional<QUuid> grandparent = backing ? snapshotIDFromBackingPath(*backing) : std::nullopt;

    // With one child, the child's changes are merged down into the deleted image instead of that
    // image's data being copied into the child.
    if (childNodes.size() == 1) {
        const Node &child = childNodes.first();
        collapse(child, snapshotID, grandparent, bundle);
        ParentMap parents = parentsOnDisk(bundle);
        // A live child has no snapshot ID and so no entry. A snapshot child is recorded under the
        // grandparent, or under nullopt when it becomes a root.
        if (child.snapshotID())
            parents.insert(*child.snapshotID(), grandparent);
        return parents;
    }

    // Each child gets a copy of the deleted layer's data; the first failure stops the run with
    // the earlier children complete on their new backing and the snapshot still there.
    for (const Node &child : childNodes) {
        // For grandparent G, a snapshot child stores "../G/…" and the live disk stores
        // "Snapshots/G/…". With no grandparent, the child is rebased onto nothing.
        const std::optional<QString> target = grandparent ? std::optional(child.backingPath(*grandparent))
                                                          : std::nullopt;
        m_chainTool->rebase(child.diskPath(bundle), target);
    }
    chainfiles::removeTree(folder);
    ParentMap parents = parentsOnDisk(bundle);
    for (const Node &child : childNodes) {
        if (child.snapshotID())
            parents.insert(*child.snapshotID(), grandparent);
    }
    return parents;
}

void SnapshotChainStore::collapse(const Node &child, const QUuid &snapshotID,
                                  const std::optional<QUuid> &grandparentID, const VMBundle &bundle) const
{
    const Node deleted = Node::snapshot(snapshotID);
    const QString deletedImage = deleted.diskPath(bundle);
    const QString childImage = child.diskPath(bundle);

    // Commit writes the child's changes into its backing image, which is the deleted snapshot's
    // image; that image then moves to the child's path.
    m_chainTool->commit(childImage);

    // A snapshot's "../G" form resolves the same from any snapshot folder; only the live
    // disk's place needs another form.
    const bool rewritten = child.isLive() && grandparentID;
    if (rewritten)
        m_chainTool->retargetBackingUnsafe(deletedImage, child.backingPath(*grandparentID));

    try {
        chainfiles::replace(deletedImage, childImage);
    } catch (...) {
        // Before rethrowing, the deleted image's header is put back to the form that resolves from
        // its own folder.
        if (rewritten) {
            try {
                m_chainTool->retargetBackingUnsafe(deletedImage, deleted.backingPath(*grandparentID));
            } catch (const std::exception &) {
            }
        }
        throw;
    }
    chainfiles::removeTree(changedSnapshotFolder(bundle, snapshotID));
}

void SnapshotChainStore::renameSnapshot(const VMBundle &bundle, const QUuid &from, const QUuid &to) const
{
    // Children are found before the move, while their headers still name `from`.
    const QList<Node> childNodes = children(bundle, from);
    const QString oldFolder = changedSnapshotFolder(bundle, from);
    const QString newFolder = changedSnapshotFolder(bundle, to);
    chainfiles::move(oldFolder, newFolder);

    QList<Node> rewritten;
    for (const Node &child : childNodes) {
        try {
            // A live child stores "Snapshots/<to>/…" and a snapshot child stores "../<to>/…".
            m_chainTool->retargetBackingUnsafe(child.diskPath(bundle), child.backingPath(to));
        } catch (...) {
            // The first failure is kept and rethrown after the children rewritten so far are set
            // back to `from` and the folder is moved back, each step best effort.
            const std::exception_ptr failure = std::current_exception();
            for (const Node &done : std::as_const(rewritten)) {
                try {
                    m_chainTool->retargetBackingUnsafe(done.diskPath(bundle), done.backingPath(from));
                } catch (const std::exception &) {
                }
            }
            try {
                chainfiles::move(newFolder, oldFolder);
            } catch (const std::exception &) {
            }
            std::rethrow_exception(failure);
        }
        rewritten.append(child);
    }
}

void SnapshotChainStore::flattenLiveDisk(const VMBundle &bundle) const
{
    const QString live = Node::live().diskPath(bundle);
    // Only a disk with a backing file is rebased. Rebasing onto nothing makes it standalone and
    // leaves the snapshot images as they are.
    if (m_chainTool->backingPath(live))
        m_chainTool->rebase(live, std::nullopt);
}

} // namespace halvane
