// Compaction of layered snapshots: the plan (what to merge) and the run (merge, verify,
// rewrite the manifests, collect what nobody lists).

#include "services/snapshots/LayeredSnapshotStore.h"

#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "engine/layers/LayeredBundleLayout.h"
#include "models/HalvaneError.h"
#include "services/snapshots/LayeredSnapshotFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QUuid>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

using namespace layeredfiles;

namespace {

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

constexpr qint64 ZeroScanBlock = 1024 * 1024;
constexpr double FlattenWeight = 0.85;
constexpr double AfterPunching = 0.95;

bool startsWith(const QStringList &chain, const QStringList &prefix)
{
    return chain.size() >= prefix.size() && chain.mid(0, prefix.size()) == prefix;
}

} // namespace

bool LayeredSnapshotStore::ChainOwner::operator<(const ChainOwner &other) const
{
    if (kind != other.kind)
        return kind == Kind::live;
    return snapshotName < other.snapshotName;
}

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
        // Only chains standing on a raw layer are merged: the flattener takes a raw base.
        if (!bottom.endsWith(QStringLiteral(".img")))
            continue;
        if (owners.contains(ChainOwner::live())) {
            const QStringList &live = chains.at(ChainOwner::live());
            const std::optional<CompactionGroup> plain = deepestLiveGroup(live, chains, false);
            std::optional<CompactionGroup> chosen;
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
        std::sort(owners.begin(), owners.end());
        best = CompactionGroup{prefix, owners, int(shared.size())};
    }
    return best;
}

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

void LayeredSnapshotStore::removeStaleFlattenFiles(const QString &bundlePath) const
{
    const QString folder = layersFolderPath(bundlePath);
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
    removeStaleFlattenFiles(bundlePath);
    const CompactionPlan plan = compactionPlan(bundlePath);
    if (plan.groups.isEmpty()) {
        progress(1);
        return 0;
    }
    const qint64 required = compactionSpaceRequired(plan, bundlePath) + CompactionSpaceMargin;
    const std::optional<qint64> available = m_availableCapacity(bundlePath);
    if (available && *available < required)
        throw HalvaneError::diskSpaceInsufficient(required, *available);
    const double count = double(plan.groups.size());
    int removed = 0;
    for (qsizetype i = 0; i < plan.groups.size(); ++i) {
        const CompactionGroup &group = plan.groups.at(i);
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
    const std::map<ChainOwner, LayeredDiskManifest> manifests = allChains(bundlePath);
    for (const ChainOwner &owner : group.owners) {
        const auto found = manifests.find(owner);
        if (found == manifests.end() || !startsWith(found->second.layers, group.prefix))
            throw HalvaneError::vmSnapshotCompactFailed(changedText());
    }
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
    const qint64 expected = std::max<qint64>(m_tool->virtualSize(prefixFiles), 0);
    const QString liveDisk = LayeredBundleLayout::liveDiskPath(bundlePath);
    const auto rest = [&](const ChainOwner &owner) {
        QStringList files = resolved(bundlePath, manifests.at(owner).layers.mid(group.prefix.size()));
        if (owner == ChainOwner::live() && exists(liveDisk))
            files << liveDisk;
        return files;
    };
    std::map<ChainOwner, qint64> expectedSizes;
    for (const ChainOwner &owner : group.owners)
        expectedSizes[owner] = std::max<qint64>(m_tool->virtualSize(prefixFiles + rest(owner)), 0);

    makeFolder(layersFolderPath(bundlePath));
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString output = QDir(layersFolderPath(bundlePath)).filePath(QStringLiteral(".flatten-") + uuid
                                                                        + QStringLiteral(".img"));
    const QString finalEntry = LayeredDiskManifest::entry(uuid + QStringLiteral(".img"));
    const QString finalPath = LayeredBundleLayout::resolve(bundlePath, finalEntry);
    try {
        m_flattener->flatten(prefixFiles, output, [&progress](double f) { progress(FlattenWeight * f); },
                             isCancelled);
        if (isCancelled())
            throw CancelledError();
        (void)punchZeroRuns(output, isCancelled);
        progress(AfterPunching);
        struct stat info {};
        if (::stat(QFile::encodeName(output).constData(), &info) != 0)
            throw FileError(FileError::Kind::ReadFailed, output, QString::fromLocal8Bit(std::strerror(errno)));
        if (qint64(info.st_size) != expected || m_tool->virtualSize({output}) != expected)
            throw HalvaneError::vmSnapshotCompactFailed(verificationText());
        for (const ChainOwner &owner : group.owners) {
            if (m_tool->virtualSize(QStringList{output} + rest(owner)) != expectedSizes.at(owner))
                throw HalvaneError::vmSnapshotCompactFailed(verificationText());
        }
        if (isCancelled())
            throw CancelledError();
        moveFile(output, finalPath);
    } catch (...) {
        QFile::remove(output);
        throw;
    }

    // Snapshots first and the live manifest last, so a failure leaves the running chain as it
    // was for as long as possible.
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
    QList<ChainOwner> rewritten;
    try {
        for (const ChainOwner &owner : order) {
            const LayeredDiskManifest &old = manifests.at(owner);
            LayeredDiskManifest next{LayeredDiskManifest::CurrentFormatVersion,
                                     QStringList{finalEntry} + old.layers.mid(group.prefix.size()),
                                     old.virtualSizeBytes};
            next.write(manifestPath(owner));
            rewritten << owner;
        }
    } catch (...) {
        for (const ChainOwner &owner : rewritten) {
            try {
                manifests.at(owner).write(manifestPath(owner));
            } catch (...) {
            }
        }
        (void)collectGarbage(bundlePath);
        throw;
    }
    (void)collectGarbage(bundlePath);
}

qint64 LayeredSnapshotStore::punchZeroRuns(const QString &path, const IsCancelled &isCancelled)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw FileError(FileError::Kind::PermissionDenied, path);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size < 1) {
        ::close(fd);
        return 0;
    }
    const off_t size = info.st_size;
    char *buffer = static_cast<char *>(std::aligned_alloc(4096, ZeroScanBlock));
    if (!buffer) {
        ::close(fd);
        return 0;
    }
    const auto isZero = [](const char *data, qint64 length) {
        const auto *words = reinterpret_cast<const quint64 *>(data);
        for (qint64 i = 0; i < length / 8; ++i) {
            if (words[i] != 0)
                return false;
        }
        for (qint64 i = length - length % 8; i < length; ++i) {
            if (data[i] != 0)
                return false;
        }
        return true;
    };
    qint64 total = 0;
    bool punchFailed = false;
    const auto punch = [&](off_t from, off_t to) {
        if (to <= from)
            return;
        if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) != 0) {
            punchFailed = true;
            return;
        }
        total += to - from;
    };
    off_t position = 0;
    try {
        while (!punchFailed && position < size) {
            const off_t dataStart = ::lseek(fd, position, SEEK_DATA);
            if (dataStart < 0)
                break;
            off_t dataEnd = ::lseek(fd, dataStart, SEEK_HOLE);
            if (dataEnd < 0)
                dataEnd = size;
            off_t runStart = -1; // start of the open run of zero blocks; -1: none
            off_t offset = dataStart;
            while (offset < dataEnd) {
                if (isCancelled())
                    throw CancelledError();
                const qint64 want = std::min<qint64>(ZeroScanBlock, dataEnd - offset);
                const ssize_t got = ::pread(fd, buffer, size_t(want), offset);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    break;
                if (got == ZeroScanBlock && isZero(buffer, got)) {
                    if (runStart < 0)
                        runStart = offset;
                } else if (runStart >= 0) {
                    punch(runStart, offset);
                    runStart = -1;
                    if (punchFailed)
                        break;
                }
                offset += got;
            }
            if (runStart >= 0 && !punchFailed)
                punch(runStart, offset);
            position = std::max(dataEnd, offset);
        }
    } catch (...) {
        std::free(buffer);
        ::close(fd);
        throw;
    }
    std::free(buffer);
    ::close(fd);
    return total;
}

} // namespace halvane
