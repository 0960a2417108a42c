#pragma once

#include "core/logging/Logger.h"
#include "engine/layers/DiskChainFlattener.h"
#include "engine/layers/DiskLayerTool.h"
#include "engine/layers/LayeredDiskManifest.h"

#include <QList>
#include <QSet>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace halvane {

// Makes the changes to the layered system disk of one VM bundle (layout in
// LayeredBundleLayout.h). Keeps no state between calls: it reads the bundle's manifests
// each time. Its operations block on the file system; call them off the GUI thread, and
// never two on one bundle at the same time.
class LayeredSnapshotStore
{
public:
    // Free space on the volume of a path, for important use; nothing when it cannot tell.
    using AvailableCapacity = std::function<std::optional<qint64>(const QString &path)>;

    // What the application uses: the layer tool and flattener when the host offers layered
    // disks, and the volume's free space.
    LayeredSnapshotStore();
    LayeredSnapshotStore(std::shared_ptr<const DiskLayerToolProtocol> tool,
                         std::shared_ptr<const DiskChainFlattenerProtocol> flattener,
                         AvailableCapacity availableCapacity = defaultAvailableCapacity);

    static std::optional<qint64> defaultAvailableCapacity(const QString &path);

    const std::shared_ptr<const DiskLayerToolProtocol> &tool() const { return m_tool; }
    const std::shared_ptr<const DiskChainFlattenerProtocol> &flattener() const { return m_flattener; }
    const AvailableCapacity &availableCapacity() const { return m_availableCapacity; }

    // Enlarges the live layered disk of the bundle at `bundlePath` to `newSize` bytes and
    // records the size in the live manifest. Throws what reading the manifest throws;
    // HalvaneError::invalidConfiguration for a smaller size or without a layer tool; the
    // tool's and the manifest writer's errors unchanged. The same size changes nothing.
    void grow(const QString &bundlePath, quint64 newSize) const;

    // At most this many layers in a live manifest; a capture needs the count to be below it.
    static constexpr int MaximumLayerCount = 32;

    // Freezes the live disk ("disk.asif", or "disk.img" of a raw bundle, which becomes
    // layered) as "Layers/<id>.asif" (".img"), puts a new empty "disk.asif" on top and writes
    // the same manifest to the snapshot folder and the bundle; returns it. Refused without a
    // layer tool, at the layer limit, and for a raw disk whose size is 0 or not a multiple of
    // 512. A failure after the live file moved puts everything back (the empty snapshot and
    // "Layers" folders stay).
    LayeredDiskManifest capture(const QString &bundlePath, const QUuid &snapshotID) const;
    // Freezes a copy of the in-use "disk.asif" of a layered bundle as the snapshot's top layer
    // and writes only the snapshot's manifest; the live disk and manifest stay untouched. The
    // copy shares blocks where the file system can clone, else copies the data regions (holes
    // stay holes): keep the guest paused or stopped meanwhile for a point-in-time copy.
    LayeredDiskManifest captureWhileRunning(const QString &bundlePath, const QUuid &snapshotID) const;
    // Undoes capture() given what it returned; never throws (failures are logged).
    void uncapture(const QString &bundlePath, const QUuid &snapshotID, const LayeredDiskManifest &captured) const;
    // Undoes a capture or a running capture that may have stopped after any of its steps, from
    // what was known before it began: `previousLive` is the live manifest then (absent: the
    // live disk was a raw "disk.img"), `running` says the live files were never touched. The
    // snapshot's folder goes with it. Each step looks at what is there, so running it again
    // after an interruption is safe. Throws the first failure.
    void rollBackCapture(const QString &bundlePath, const QUuid &snapshotID,
                         const std::optional<LayeredDiskManifest> &previousLive, bool running) const;
    // Puts a new empty "disk.asif" over the snapshot's chain and takes the snapshot's manifest
    // (and so its size) as the live one; then collects unused layers. A snapshot whose layer
    // files are missing changes nothing.
    void restore(const QString &bundlePath, const QUuid &snapshotID) const;
    // Removes the snapshot's folder and then every layer nobody lists any more.
    void deleteSnapshot(const QString &bundlePath, const QUuid &snapshotID) const;
    // When "disk.img" is back, drops the layered live disk and collects unused layers.
    void detachLiveLayers(const QString &bundlePath) const;
    // Removes layer files that no manifest lists and returns their paths. Leaves everything
    // when any manifest cannot be read, and never touches names that are not
    // "<UUID>.img"/"<UUID>.asif". A layer that an image of the bundle still names as its
    // backing file (read from the images' own headers: the live disk's chain and every
    // snapshot's) stays, and so does every layer when the headers cannot be read or there is
    // no layer tool to read them; each is logged. With `changedBefore` (nanoseconds since the
    // epoch), only files whose status last changed before then go: what an earlier run left,
    // never a layer an operation of this run has just made or moved. Never throws.
    QStringList collectGarbage(const QString &bundlePath, std::optional<qint64> changedBefore = std::nullopt) const;

    // Owner of one chain: the live manifest or a snapshot folder's. Ordered live first, then
    // snapshots by folder name.
    struct ChainOwner
    {
        enum class Kind { live, snapshot };
        Kind kind = Kind::live;
        QString snapshotName;

        static ChainOwner live() { return {}; }
        static ChainOwner snapshot(QString name) { return {Kind::snapshot, std::move(name)}; }
        bool operator==(const ChainOwner &) const = default;
        bool operator<(const ChainOwner &other) const;
    };
    using Chains = std::map<ChainOwner, QStringList>;

    // A run of bottom layers that its owners' chains share, to be merged into one.
    struct CompactionGroup
    {
        QStringList prefix;       // at least two entries, bottom first
        QList<ChainOwner> owners; // sorted
        int sharedLayerCount = 0; // distinct prefix layers that other chains also use
        bool operator==(const CompactionGroup &) const = default;
    };

    struct CompactionPlan
    {
        QList<CompactionGroup> groups;
        bool liveGroupReclaimsSpace = false;
        // How many layers the live chain loses.
        int liveDepthReduction() const;
        bool operator==(const CompactionPlan &) const = default;
    };

    // Every manifest of the bundle. HalvaneError::vmSnapshotCompactFailed when one exists but
    // cannot be read.
    std::map<ChainOwner, LayeredDiskManifest> allChains(const QString &bundlePath) const;
    CompactionPlan compactionPlan(const QString &bundlePath) const;
    // The planning itself: names only, no file is read.
    static CompactionPlan compactionPlan(const Chains &chains);
    static std::optional<CompactionGroup> deepestLiveGroup(const QStringList &live, const Chains &chains,
                                                           bool allowSharedLayers);
    static bool reclaimsSpace(const CompactionGroup &group, const Chains &chains);
    static QStringList longestCommonPrefix(const QList<QStringList> &lists);
    // Bytes the merge of `plan` writes: the allocated size of every prefix layer. Never fails.
    qint64 compactionSpaceRequired(const CompactionPlan &plan, const QString &bundlePath) const;
    // Bytes merging the live chain's group frees: what its layers take now (those other chains
    // keep excepted) less what the merged layer would take (qemu-img's measure). Nothing when
    // the plan has no live group or something cannot be measured.
    std::optional<qint64> liveGroupSavings(const CompactionPlan &plan, const QString &bundlePath) const;

    // Free space asked for beyond the estimate.
    static constexpr qint64 CompactionSpaceMargin = 536'870'912;
    using Progress = DiskChainFlattenerProtocol::Progress;
    using IsCancelled = DiskChainFlattenerProtocol::IsCancelled;
    // Merges every group of the bundle's plan into one standalone layer each (holes stay
    // unallocated), proves it presents what the group's chain did, puts it in the place of the
    // group's top layer and rewrites the owners' manifests; returns how many layers the chains
    // lost. `progress` (0…1) may be called from another thread. Throws CancelledError once
    // `isCancelled` answers true; the manifests are then those before the failing group.
    int compact(const QString &bundlePath, const Progress &progress, const IsCancelled &isCancelled) const;
    // Removes "Layers/.flatten-*" files left by interrupted merges.
    void removeStaleFlattenFiles(const QString &bundlePath) const;
    // Completes a merge that ended between taking the top layer's place and rewriting the
    // manifests: the merged image (the journal's output, when still there) takes the top's
    // place and every manifest that starts with the journal's prefix drops the layers below it.
    void finishMerge(const QString &bundlePath, const QStringList &prefix, const QString &output) const;

private:
    // Every image on the chains the bundle's images lead down, from the live disk and every
    // manifest's top (canonical paths); nothing, with the reason, when one cannot be read.
    std::optional<QSet<QString>> imagesInUse(const QString &bundlePath, QString &why) const;
    void compactGroup(const CompactionGroup &group, const QString &bundlePath, const Progress &progress,
                      const IsCancelled &isCancelled) const;
    std::shared_ptr<const DiskLayerToolProtocol> m_tool;
    std::shared_ptr<const DiskChainFlattenerProtocol> m_flattener;
    AvailableCapacity m_availableCapacity;
    Logger m_logger{QStringLiteral("LayeredSnapshot")};
};

} // namespace halvane
