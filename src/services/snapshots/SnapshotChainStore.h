#pragma once

#include "core/logging/Logger.h"
#include "engine/VMBundle.h"
#include "engine/layers/ParentRewrite.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

namespace halvane {

class QCOW2ChainToolProtocol;

// The qcow2 snapshot chain of a Windows VM, kept inside its bundle:
//
//   "disk.qcow2"                   the live disk, the writable top overlay
//   "Snapshots/<ID>/disk.qcow2"    the frozen image of snapshot ID (upper-case UUID)
//
// Every image stores its parent P relative to its own folder: "Snapshots/P/disk.qcow2" from the
// live disk, "../P/disk.qcow2" from a snapshot image, nothing for the root. Moving the bundle as
// a whole therefore keeps the chain intact. A chain image whose real location (links followed)
// is outside the bundle counts as missing.
//
// The record keeps no state. Every operation blocks on files and on the disk tool: run them off
// the GUI thread, and never two on one bundle at a time (nothing here locks). Disk-tool failures
// are the tool's HalvaneError::vmSnapshotFailed; file failures are FileError.
class SnapshotChainStore
{
public:
    static inline const QString LogCategory = QStringLiteral("SnapshotChain");
    static inline const QString DiskFileName = QStringLiteral("disk.qcow2");
    // Walks from the live disk look at no more parent references than this.
    static constexpr int MaximumWalk = 65;

    // The engines take it through VMEngineProtocol, below this layer.
    using ParentRewrite = halvane::ParentRewrite;

    // One image of the chain: the live disk or a snapshot's image.
    class Node
    {
    public:
        static Node live() { return Node(); }
        static Node snapshot(const QUuid &id) { return Node(id); }

        bool isLive() const { return !m_id; }
        // The snapshot's identifier; nothing for the live disk.
        const std::optional<QUuid> &snapshotID() const { return m_id; }

        QString diskPath(const VMBundle &bundle) const;
        // What this node's image must store to name snapshot `parent` as its parent.
        QString backingPath(const QUuid &parent) const;

        bool operator==(const Node &) const = default;

    private:
        Node() = default;
        explicit Node(const QUuid &id) : m_id(id) {}
        std::optional<QUuid> m_id;
    };

    struct RunningCapture
    {
        std::optional<QUuid> parentID;               // nothing: the new snapshot is the root
        std::optional<ParentRewrite> parentRewrite;  // owed to the moved image; nothing without a parent

        bool operator==(const RunningCapture &) const = default;
    };

    using ParentMap = QMap<QUuid, std::optional<QUuid>>;

    // `chainTool` must not be null; the store shares it.
    explicit SnapshotChainStore(std::shared_ptr<const QCOW2ChainToolProtocol> chainTool);

    const QCOW2ChainToolProtocol &chainTool() const { return *m_chainTool; }
    const Logger &logger() const { return m_logger; }

    // Identifier form used in paths and logs.
    static QString idText(const QUuid &id);
    // The snapshot a backing path names: its second-to-last non-empty "/" piece parsed as a
    // UUID (either case); nothing when there is no such piece or it does not parse.
    static std::optional<QUuid> snapshotIDFromBackingPath(const QString &backingPath);

    // Each snapshot image on disk → the snapshot its backing path names (nothing for a root or
    // a path naming no snapshot). Unreadable images are left out; never throws.
    ParentMap parentsOnDisk(const VMBundle &bundle) const;
    // The images naming `snapshotID` as parent: the live disk first, then snapshots in
    // folder-name order.
    QList<Node> children(const VMBundle &bundle, const QUuid &snapshotID) const;
    // How many snapshot images lie under the live disk (at most MaximumWalk; a loop ends at the
    // first repeated identifier). A missing image on the way fails.
    int depth(const VMBundle &bundle) const;

    // Stopped VM: moves the live disk into "Snapshots/<snapshotID>/", points it at its parent
    // from there and puts a new empty live overlay over it. Returns the parent. A failure after
    // the move rolls the bundle back before it is thrown.
    std::optional<QUuid> capture(const VMBundle &bundle, const QUuid &snapshotID) const;
    // Running VM: the same without opening the moved image and without touching its header;
    // the header change is returned for the engine's overlay switch.
    RunningCapture captureWhileRunning(const VMBundle &bundle, const QUuid &snapshotID) const;
    // Undo a capture after a later step of the caller failed. Never throw; failures are logged.
    void uncapture(const VMBundle &bundle, const QUuid &snapshotID, const std::optional<QUuid> &parentID) const;
    void uncaptureRunning(const VMBundle &bundle, const QUuid &snapshotID,
                          const std::optional<QUuid> &parentID) const;
    // Undoes a capture that a process ended after any of its steps, for the bundle's recovery:
    // the moved image is the live disk again, with its parent named from the bundle folder,
    // and the snapshot's folder is gone. The new overlay of a stopped VM's capture is empty
    // and goes; that of a running one (`running`) may hold the guest's newest writes, if the
    // emulator had switched onto it, and is committed into the moved image first (unless it
    // does not name that image: then no emulator ever opened it). The commit takes the disk
    // tool's write locks, so while an emulator still has the images open it fails before any
    // file moved. Throws the first failure; run again, it goes on from there.
    void rollBackCapture(const VMBundle &bundle, const QUuid &snapshotID, bool running) const;

    // Walks the live disk's ancestry and rewrites, in canonical form, every backing path that
    // no longer resolves inside the bundle while the canonical parent image exists. Returns
    // the rewritten nodes in walk order; never throws.
    QList<Node> repairBackingPaths(const VMBundle &bundle) const;

    // A new empty live overlay over the snapshot; the old live disk's content is discarded.
    // HalvaneError::vmSnapshotRestoreFailed when the snapshot's image is missing. The live disk
    // is untouched on any failure.
    void restore(const VMBundle &bundle, const QUuid &snapshotID) const;
    // Removes the snapshot while every image depending on it keeps its content (one child is
    // merged, several are rebased onto the grandparent). Returns each snapshot on disk → its
    // parent afterwards.
    ParentMap deleteSnapshot(const VMBundle &bundle, const QUuid &snapshotID) const;
    // Gives a snapshot a new identifier: its folder and every child's backing path follow, or
    // nothing has changed when it throws (failures of the undo itself aside).
    void renameSnapshot(const VMBundle &bundle, const QUuid &from, const QUuid &to) const;
    // Copies the whole chain's content into the live disk so it names no backing file.
    void flattenLiveDisk(const VMBundle &bundle) const;

private:
    QList<QUuid> snapshotIDsOnDisk(const VMBundle &bundle) const;
    void undoCapture(const VMBundle &bundle, const QUuid &snapshotID, const std::optional<QUuid> &parentID,
                     bool restoreHeader) const;
    void collapse(const Node &child, const QUuid &snapshotID, const std::optional<QUuid> &grandparentID,
                  const VMBundle &bundle) const;

    std::shared_ptr<const QCOW2ChainToolProtocol> m_chainTool;
    Logger m_logger{LogCategory};
};

} // namespace halvane
