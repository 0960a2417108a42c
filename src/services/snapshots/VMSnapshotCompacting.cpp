// Merging the layers of a layered system disk: whether it is worth offering, and the merge.
#include "services/snapshots/VMSnapshotService.h"

#include "core/async/Shielded.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/snapshots/CompactionCancelFlag.h"
#include "services/snapshots/LayeredSnapshotFiles.h"
#include "services/snapshots/VMSnapshotServiceSupport.h"

namespace halvane {

using namespace snapshotservice;

bool VMSnapshotService::canCompactSnapshots(const VMRecord &vm)
{
    if (vm.osType() == VMOSType::windows)
        return false;
    if (!m_layeredStore.tool())
        return false;
    SecurityScopedBookmarkStore::AccessToken access = beginAccess(vm);
    const VMBundle bundle(vm.vmPath());
    LayeredSnapshotStore::CompactionPlan plan;
    try {
        plan = m_layeredStore.compactionPlan(bundle.directoryPath());
    } catch (const std::exception &) {
        return false;
    }
    if (plan.liveDepthReduction() < 1)
        return false;
    // Offered where merging gives space back, which qemu-img measures: a merged layer takes
    // the data of every layer it replaces, so one whose layers other chains keep can cost more
    // than it frees.
    if (plan.liveGroupReclaimsSpace && m_layeredStore.liveGroupSavings(plan, bundle.directoryPath()).value_or(0) > 0)
        return true;
    // A live chain at the capture limit is worth merging even when no space comes back: no
    // snapshot can be taken until it is shorter.
    if (!bundle.isLayered())
        return false;
    try {
        const LayeredDiskManifest live = LayeredDiskManifest::read(bundle.filePath(LayeredDiskManifest::FileName));
        return live.layers.size() >= LayeredSnapshotStore::MaximumLayerCount;
    } catch (const std::exception &) {
        return false;
    }
}

Task<void> VMSnapshotService::compactSnapshots(std::shared_ptr<VMRecord> vm, std::function<void(double)> progress)
{
    VMOperationGate::Claim claim = m_gate->claim(vm->id(), vm->name());
    SecurityScopedBookmarkStore::AccessToken access = beginAccess(*vm);
    if (vm->status() != VMStatus::stopped && vm->status() != VMStatus::error)
        throw HalvaneError::vmSnapshotCompactFailed(tr("Shut down the VM before compacting its snapshots."));
    if (vm->osType() == VMOSType::windows || !m_layeredStore.tool())
        throw HalvaneError::vmSnapshotCompactFailed(layeredfiles::availabilityText());
    co_await recoverInterruptedWork(vm, nullptr, &HalvaneError::vmSnapshotCompactFailed);
    co_await convertOldLayers(vm, &HalvaneError::vmSnapshotCompactFailed);

    const QMap<QString, QByteArray> bookmarks = bookmarksOf(*vm);
    const QString bundlePath = VMBundle(vm->vmPath()).directoryPath();
    const LayeredSnapshotStore store = m_layeredStore;
    const auto flag = std::make_shared<CompactionCancelFlag>();
    LayeredSnapshotStore::Progress report = [](double) {};
    if (progress)
        report = std::move(progress);

    const CancellationToken token = co_await currentCancellationToken();
    int removed = 0;
    {
        // Runs at once when the caller was cancelled already, so the first poll stops the merge.
        CancellationToken::Registration onCancel = token.onCancel([flag] { flag->set(); });
        auto merge = [store, bookmarks, bundlePath, report, flag] {
            SecurityScopedBookmarkStore::AccessToken mergeAccess = SecurityScopedBookmarkStore::beginAccess(bookmarks);
            const LayeredSnapshotStore::IsCancelled isCancelled = [flag] { return flag->isSet(); };
            return store.compact(bundlePath, report, isCancelled);
        };
        // Shielded: the caller's cancellation reaches the merge only through the flag, and
        // the gate must hold until the merge has let go of the bundle.
        Task<int> merging = offMain(std::move(merge));
        removed = co_await shielded(std::move(merging));
    }
    m_logger.info(QStringLiteral("Compacted the snapshots of '%1': %2 layer(s) fewer").arg(vm->name()).arg(removed));
}

} // namespace halvane
