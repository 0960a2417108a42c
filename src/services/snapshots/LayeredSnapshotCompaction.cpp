// Compaction of layered snapshots: the plan (what to merge) and the run (merge, verify,
// rewrite the manifests, collect what nobody lists).

#include "services/snapshots/LayeredSnapshotStore.h"

#include "core/errors/Error.h"
#include "engine/layers/LayeredBundleLayout.h"
#include "models/HalvaneError.h"
#include "services/snapshots/BundleJournal.h"
#include "services/snapshots/LayeredSnapshotFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QUuid>

#include <algorithm>

namespace halvane {

using namespace layeredfiles;

namespace {

// Uses the "LayeredSnapshotStore" translation context, so these strings are translated together
// with that class's own.
QString trLayeredSnapshotCompaction(const char *text)
{
    return QCoreApplication::translate("LayeredSnapshotStore", text);
}

QString changedText()
{
    return trLayeredSnapshotCompaction("The snapshots changed while they were being compacted, so nothing was changed. Try again.");
}

QString verificationText()
{
    return trLayeredSnapshotCompaction("The merged disk didn't pass verification, so nothing was changed.");
}

// The flatten's own fraction f fills 0 to 0.85 of one group's progress (f = 0.5 reports 0.425);
// passing verification jumps to 0.95, and compact reports the group's end once the manifests are
// rewritten.
constexpr double FlattenWeight = 0.85;
constexpr double AfterVerifying = 0.95;

// True when `chain` begins with every entry of `prefix` in the same order; an empty prefix always
// matches.
bool startsWith(const QStringList &chain, const QStringList &prefix)
{
    return chain.size() >= prefix.size() && chain.mid(0, prefix.size()) == prefix;
}

} // namespace

// The live owner sorts before an owner of any other kind, and owners of the same kind sort by
// snapshotName, so a std::map keyed by ChainOwner lists the live chain first.
bool LayeredSnapshotStore::ChainOwner::operator<(const ChainOwner &other) const
{
    if (kind != other.kind)
        return kind == Kind::live;
    return snapshotName < other.snapshotName;
}

// A group whose prefix has n layers merges them into one, so the live chain loses n - 1: a
// four-layer prefix makes it three layers shorter. Without a live group the live chain keeps its
// depth.
int LayeredSnapshotStore::CompactionPlan::liveDepthReduction() const
{
    for (const CompactionGroup &group : groups) {
        if (group.owners.contains(ChainOwner::live()))
            return int(group.prefix.size()) - 1;
    }
    return 0;
}

std::map<LayeredSnapshotStore::ChainOwner, LayeredDiskManifest>
LayeredSnapshotStore::allChains(const QString &bundlePath) const
{
    // A CancelledError passes through unchanged; any other failure to read a manifest becomes a
    // compaction failure, before anything has been written.
    try {
        return readAllManifests(bundlePath);
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &) {
        throw HalvaneError::vmSnapshotCompactFailed(
            trLayeredSnapshotCompaction("One of the snapshot records on disk could not be read, so nothing was changed."));
    }
}

LayeredSnapshotStore::CompactionPlan LayeredSnapshotStore::compactionPlan(const QString &bundlePath) const
{
    Chains chains;
    for (const auto &[owner, manifest] : allChains(bundlePath))
        chains.emplace(owner, manifest.layers);
    return compactionPlan(chains);
}

// Chains are bucketed by their bottom layer, and each bucket contributes at most one group. A
// bucket holding the live chain uses deepestLiveGroup. Any other bucket merges its owners' longest
// common prefix, but only when that prefix has at least two layers, since one layer merged alone
// gains nothing.
LayeredSnapshotStore::CompactionPlan LayeredSnapshotStore::compactionPlan(const Chains &chains)
{
    // Bottom layer → its owners; std::map keeps both in their required order.
    std::map<QString, QList<ChainOwner>> byBottom;
    for (const auto &[owner, chain] : chains) {
        if (!chain.isEmpty())
            byBottom[chain.first()] << owner;
    }
    CompactionPlan plan;
    for (const auto &[bottom, owners] : byBottom) {
        if (owners.contains(ChainOwner::live())) {
            const QStringList &live = chains.at(ChainOwner::live());
            const std::optional<CompactionGroup> plain = deepestLiveGroup(live, chains, false);
            std::optional<CompactionGroup> chosen;
            // Below MaximumLayerCount only the plain group counts. At or above it, the plain group
            // is kept when it covers at least half the live chain (a 10-layer chain with a 5-layer
            // plain prefix keeps it). Otherwise the shared group wins only if it leaves fewer
            // layers shared than it merges beyond the plain one: plain 2, shared prefix 8 with 3
            // shared gives 3 < 6.
            if (live.size() < MaximumLayerCount) {
                chosen = plain;
            } else if (plain && plain->prefix.size() >= live.size() / 2) {
                chosen = plain;
            } else {
                const std::optional<CompactionGroup> shared = deepestLiveGroup(live, chains, true);
                const qsizetype plainLength = plain ? plain->prefix.size() : 0;
                if (shared && shared->sharedLayerCount < shared->prefix.size() - plainLength)
                    chosen = shared;
                else
                    chosen = plain;
            }
            if (chosen) {
                plan.groups << *chosen;
                // The live chain has a single bottom and so sits in one bucket; this flag is set
                // at most once per plan.
                plan.liveGroupReclaimsSpace = reclaimsSpace(*chosen, chains);
            }
        } else {
            QList<QStringList> lists;
            for (const ChainOwner &owner : owners)
                lists << chains.at(owner);
            const QStringList prefix = longestCommonPrefix(lists);
            if (prefix.size() > 1)
                plan.groups << CompactionGroup{prefix, owners, 0};
        }
    }
    return plan;
}

// Tries ever longer live prefixes from two layers upward and returns the last one that passed. A
// chain holding the prefix's top layer must start with the whole prefix, or the walk stops. A
// chain holding only lower prefix layers stops the walk unless sharing is allowed, in which case
// those layers are counted as shared. In that mode the walk also stops once the shared count grows
// past the first non-zero count it saw. A live chain shorter than two layers gives no group.
std::optional<LayeredSnapshotStore::CompactionGroup>
LayeredSnapshotStore::deepestLiveGroup(const QStringList &live, const Chains &chains, bool allowSharedLayers)
{
    if (live.size() < 2)
        return std::nullopt;
    std::optional<CompactionGroup> best;
    qsizetype firstShared = 0;
    bool waiting = true;
    for (qsizetype b = 1; b < live.size(); ++b) {
        const QStringList prefix = live.mid(0, b + 1);
        const QSet<QString> prefixSet(prefix.cbegin(), prefix.cend());
        const QString &top = live.at(b);
        QList<ChainOwner> owners;
        QSet<QString> shared;
        for (const auto &[owner, chain] : chains) {
            if (chain.contains(top)) {
                if (!startsWith(chain, prefix))
                    return best;
                owners << owner;
                continue;
            }
            QSet<QString> inside;
            for (const QString &entry : chain) {
                if (prefixSet.contains(entry))
                    inside.insert(entry);
            }
            if (inside.isEmpty())
                continue;
            if (!allowSharedLayers)
                return best;
            shared.unite(inside);
        }
        if (allowSharedLayers) {
            if (waiting) {
                if (!shared.isEmpty()) {
                    firstShared = shared.size();
                    waiting = false;
                }
            } else if (shared.size() > firstShared) {
                return best;
            }
        }
        // Owners are sorted so the live owner comes first, matching the order std::map gives
        // elsewhere.
        std::sort(owners.begin(), owners.end());
        best = CompactionGroup{prefix, owners, int(shared.size())};
    }
    return best;
}

// True as soon as some prefix layer above the bottom is no chain's top: merging removes that
// intermediate file. When every upper layer is also a top, it is false if a chain outside the
// group still names the bottom layer, and true otherwise.
bool LayeredSnapshotStore::reclaimsSpace(const CompactionGroup &group, const Chains &chains)
{
    QSet<QString> tops;
    for (const auto &[owner, chain] : chains) {
        if (!chain.isEmpty())
            tops.insert(chain.last());
    }
    for (qsizetype i = 1; i < group.prefix.size(); ++i) {
        if (!tops.contains(group.prefix.at(i)))
            return true;
    }
    for (const auto &[owner, chain] : chains) {
        if (!group.owners.contains(owner) && !group.prefix.isEmpty() && chain.contains(group.prefix.first()))
            return false;
    }
    return true;
}

// Cuts the first list down to what it has in common with each of the others: ["a","b","c"] and
// ["a","b","d"] give ["a","b"]. An empty input gives an empty prefix.
QStringList LayeredSnapshotStore::longestCommonPrefix(const QList<QStringList> &lists)
{
    if (lists.isEmpty())
        return {};
    QStringList prefix = lists.first();
    for (qsizetype i = 1; i < lists.size(); ++i) {
        const QStringList &other = lists.at(i);
        qsizetype common = 0;
        while (common < prefix.size() && common < other.size() && prefix.at(common) == other.at(common))
            ++common;
        prefix = prefix.mid(0, common);
    }
    return prefix;
}

qint64 LayeredSnapshotStore::compactionSpaceRequired(const CompactionPlan &plan, const QString &bundlePath) const
{
    // The merge writes a new file for the whole prefix, base included: nothing is cloned, so
    // every prefix layer counts.
    qint64 total = 0;
    for (const CompactionGroup &group : plan.groups) {
        for (const QString &entry : group.prefix)
            total += allocatedBytes(LayeredBundleLayout::resolve(bundlePath, entry));
    }
    return total;
}

std::optional<qint64> LayeredSnapshotStore::liveGroupSavings(const CompactionPlan &plan, const QString &bundlePath) const
{
    // No answer without the tool, without a live group, when a manifest cannot be read, or when
    // mergedSize fails; the result can be negative.
    if (!m_tool)
        return std::nullopt;
    const auto group = std::find_if(plan.groups.cbegin(), plan.groups.cend(),
                                    [](const CompactionGroup &g) { return g.owners.contains(ChainOwner::live()); });
    if (group == plan.groups.cend())
        return std::nullopt;
    QSet<QString> keptByOthers;
    try {
        for (const auto &[owner, manifest] : readAllManifests(bundlePath)) {
            if (!group->owners.contains(owner))
                keptByOthers.unite(QSet<QString>(manifest.layers.cbegin(), manifest.layers.cend()));
        }
    } catch (const std::exception &) {
        return std::nullopt;
    }
    qint64 freed = 0;
    for (const QString &entry : group->prefix) {
        // The top layer counts even when other chains keep it, because the merged image overwrites
        // that file.
        if (!keptByOthers.contains(entry) || entry == group->prefix.last())
            freed += allocatedBytes(LayeredBundleLayout::resolve(bundlePath, entry));
    }
    try {
        return freed - m_tool->mergedSize(resolved(bundlePath, group->prefix));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

void LayeredSnapshotStore::removeStaleFlattenFiles(const QString &bundlePath) const
{
    const QString folder = layersFolderPath(bundlePath);
    // A folder that cannot be listed counts as empty, and failed removals are ignored; compact
    // runs this only after any journaled merge has moved its output into place.
    for (const QString &name : listNames(folder).value_or(QStringList())) {
        if (name.startsWith(QStringLiteral(".flatten-")))
            QFile::remove(QDir(folder).filePath(name));
    }
}

int LayeredSnapshotStore::compact(const QString &bundlePath, const Progress &progress,
                                  const IsCancelled &isCancelled) const
{
    if (!m_tool)
        throw HalvaneError::vmSnapshotFailed(availabilityText());
    if (!m_flattener)
        throw HalvaneError::vmSnapshotCompactFailed(availabilityText());
    // A merge of an earlier run that got past its point of no return is finished first.
    if (const std::optional<BundleJournal> journal = BundleJournal::read(bundlePath)) {
        // A journal of any other operation means something else is still pending on the bundle, so
        // compaction refuses to start.
        if (journal->operation != BundleJournal::Operation::merge)
            throw HalvaneError::vmSnapshotCompactFailed(changedText());
        finishMerge(bundlePath, journal->prefix, journal->output);
        BundleJournal::remove(bundlePath);
    }
    removeStaleFlattenFiles(bundlePath);
    const CompactionPlan plan = compactionPlan(bundlePath);
    if (plan.groups.isEmpty()) {
        progress(1);
        return 0;
    }
    // Adds CompactionSpaceMargin to the prefix sizes; a capacity that cannot be read does not
    // block the run.
    const qint64 required = compactionSpaceRequired(plan, bundlePath) + CompactionSpaceMargin;
    const std::optional<qint64> available = m_availableCapacity(bundlePath);
    if (available && *available < required)
        throw HalvaneError::diskSpaceInsufficient(required, *available);
    const double count = double(plan.groups.size());
    int removed = 0;
    for (qsizetype i = 0; i < plan.groups.size(); ++i) {
        const CompactionGroup &group = plan.groups.at(i);
        // Maps a group's own 0 to 1 onto its share of the total: with two groups, the second at p
        // = 0.5 reports 0.5 + 0.25 = 0.75.
        compactGroup(group, bundlePath,
                     [&progress, i, count](double p) { progress(std::min(double(i) / count + p / count, 1.0)); },
                     isCancelled);
        removed += int(group.prefix.size()) - 1;
        progress(std::min(double(i + 1) / count, 1.0));
    }
    m_logger.info(QStringLiteral("Compacted %1 layer group(s) of %2, %3 layer(s) fewer")
                      .arg(plan.groups.size())
                      .arg(QFileInfo(bundlePath).fileName())
                      .arg(removed));
    return removed;
}

void LayeredSnapshotStore::compactGroup(const CompactionGroup &group, const QString &bundlePath,
                                        const Progress &progress, const IsCancelled &isCancelled) const
{
    // Manifests are read again because the plan may be stale; each owner must still exist and
    // still begin with the group's prefix.
    const std::map<ChainOwner, LayeredDiskManifest> manifests = allChains(bundlePath);
    for (const ChainOwner &owner : group.owners) {
        const auto found = manifests.find(owner);
        if (found == manifests.end() || !startsWith(found->second.layers, group.prefix))
            throw HalvaneError::vmSnapshotCompactFailed(changedText());
    }
    // A group planned without sharing also requires that no other manifest now names any of its
    // layers.
    if (group.sharedLayerCount == 0) {
        const QSet<QString> prefixSet(group.prefix.cbegin(), group.prefix.cend());
        for (const auto &[owner, manifest] : manifests) {
            if (group.owners.contains(owner))
                continue;
            for (const QString &entry : manifest.layers) {
                if (prefixSet.contains(entry))
                    throw HalvaneError::vmSnapshotCompactFailed(changedText());
            }
        }
    }
    const QStringList prefixFiles = resolved(bundlePath, group.prefix);
    for (const QString &file : prefixFiles) {
        if (!exists(file))
            throw HalvaneError::vmSnapshotCompactFailed(trLayeredSnapshotCompaction("The snapshot's disk image is missing."));
    }
    // The chain the layers themselves lead down must be the one the manifests name: the merge
    // reads the former and replaces the top with the result.
    try {
        if (m_tool->verifiedChain(bundlePath, prefixFiles.last()) != prefixFiles)
            throw HalvaneError::vmSnapshotCompactFailed(changedText());
    } catch (const HalvaneError &error) {
        // Only invalidConfiguration errors are turned into a compaction failure with the same
        // text; any other error is rethrown as it is.
        if (error.kind() != HalvaneError::Kind::invalidConfiguration)
            throw;
        throw HalvaneError::vmSnapshotCompactFailed(error.text());
    }
    // A negative virtual size from the tool is clamped to 0 before it is compared with the
    // output's size.
    const qint64 expected = std::max<qint64>(m_tool->virtualSize(prefixFiles), 0);

    // The merged image takes the place of the prefix's top layer: every layer above it already
    // names that file, so no other image changes, and the bundle's disks present the same
    // content at every moment. The manifests then drop the layers below it.
    const QString top = prefixFiles.last();
    // The ".flatten-" name with a fresh UUID cannot collide with a layer, and it lets
    // removeStaleFlattenFiles find the output if the run stops before the journal is written.
    const QString output = QDir(layersFolderPath(bundlePath))
                               .filePath(QStringLiteral(".flatten-")
                                         + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
                                         + QStringLiteral(".asif"));
    try {
        m_flattener->flatten(prefixFiles, output, [&progress](double f) { progress(FlattenWeight * f); },
                             isCancelled);
        if (isCancelled())
            throw CancelledError();
        // The output must pass the tool's check, match the prefix's virtual size and present the
        // same content before it may replace anything.
        m_tool->check(output);
        if (m_tool->virtualSize({output}) != expected || !m_tool->presentSameContent(prefixFiles, {output}))
            throw HalvaneError::vmSnapshotCompactFailed(verificationText());
        progress(AfterVerifying);
        if (isCancelled())
            throw CancelledError();
        // From the journal on, the merge completes even if this run ends here.
        BundleJournal journal = BundleJournal::begin(BundleJournal::Operation::merge);
        journal.prefix = group.prefix;
        // Only the file name is stored; finishMerge rebuilds the path inside the layers folder.
        journal.output = QFileInfo(output).fileName();
        journal.write(bundlePath);
        try {
            moveFile(output, top);
        } catch (...) {
            // The merged image never took the top's place: there is nothing to finish.
            try {
                // A failure to remove the journal is swallowed, so the move's own error is the one
                // rethrown.
                BundleJournal::remove(bundlePath);
            } catch (const std::exception &) {
            }
            throw;
        }
    } catch (const HalvaneError &error) {
        // Every failure path deletes the output; the move is the last step in the try block, so an
        // output that already replaced the top is never removed.
        QFile::remove(output);
        if (error.kind() == HalvaneError::Kind::vmSnapshotFailed)
            throw HalvaneError::vmSnapshotCompactFailed(
                trLayeredSnapshotCompaction("Halvane couldn't merge the disk layers: %1").arg(error.text()));
        throw;
    } catch (...) {
        QFile::remove(output);
        throw;
    }
    m_logger.info(QStringLiteral("Merged %1 layer(s) of %2 into %3")
                      .arg(group.prefix.size())
                      .arg(QFileInfo(bundlePath).fileName(), group.prefix.last()));

    // Snapshots first and the live manifest last. A manifest still naming the layers below the
    // merged one is harmless: they stay on disk until no manifest names them.
    QList<ChainOwner> order;
    for (const ChainOwner &owner : group.owners) {
        if (owner != ChainOwner::live())
            order << owner;
    }
    if (group.owners.contains(ChainOwner::live()))
        order << ChainOwner::live();
    const auto manifestPath = [&](const ChainOwner &owner) {
        return owner == ChainOwner::live()
                   ? LayeredBundleLayout::liveManifestPath(bundlePath)
                   : QDir(snapshotFolderPath(bundlePath, owner.snapshotName)).filePath(LayeredDiskManifest::FileName);
    };
    for (const ChainOwner &owner : order) {
        const LayeredDiskManifest &old = manifests.at(owner);
        // The merged file keeps the top's name, so the new chain starts at it: prefix [a,b,c]
        // turns layers [a,b,c,d] into [c,d].
        LayeredDiskManifest next{LayeredDiskManifest::CurrentFormatVersion,
                                 old.layers.mid(group.prefix.size() - 1), old.virtualSizeBytes};
        // A failure leaves the journal: the bundle's recovery finishes these rewrites.
        next.write(manifestPath(owner));
    }
    // The journal stays until the old layers are gone: a run that ends while they are being
    // removed leaves files no manifest names, which only the journal's recovery comes back for.
    (void)collectGarbage(bundlePath);
    // Reached only after collectGarbage returns; if it throws, the journal stays for recovery.
    BundleJournal::remove(bundlePath);
}

// Every step can run again. The move happens only while the merged file still exists, and a
// manifest is rewritten only while it still starts with the whole prefix: one already rewritten to
// [c,d] no longer matches [a,b,c] and is skipped.
void LayeredSnapshotStore::finishMerge(const QString &bundlePath, const QStringList &prefix, const QString &output) const
{
    // The merged image was verified before the journal was written; it may still wait to
    // take the top's place.
    const QString merged = QDir(layersFolderPath(bundlePath)).filePath(output);
    if (exists(merged))
        moveFile(merged, LayeredBundleLayout::resolve(bundlePath, prefix.last()));
    // A manifest that cannot be read throws here, leaving the journal in place for the next try.
    for (const auto &[owner, manifest] : readAllManifests(bundlePath)) {
        if (!startsWith(manifest.layers, prefix))
            continue;
        const QString path =
            owner == ChainOwner::live()
                ? LayeredBundleLayout::liveManifestPath(bundlePath)
                : QDir(snapshotFolderPath(bundlePath, owner.snapshotName)).filePath(LayeredDiskManifest::FileName);
        LayeredDiskManifest next{LayeredDiskManifest::CurrentFormatVersion, manifest.layers.mid(prefix.size() - 1),
                                 manifest.virtualSizeBytes};
        next.write(path);
    }
    (void)collectGarbage(bundlePath);
    m_logger.info(QStringLiteral("Finished an interrupted merge of %1").arg(QFileInfo(bundlePath).fileName()));
}

} // namespace halvane

