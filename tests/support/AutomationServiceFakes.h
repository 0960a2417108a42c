#pragma once

// What the automation handler reads of the VM and snapshot services, as plain tables a test
// fills: the VM list, each running VM's display information, each VM's snapshots. Every
// operation the handler must not call throws, so a stray call fails the test.

#include "models/HalvaneError.h"
#include "models/VMDisplayInfo.h"
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "services/lifecycle/VMServiceProtocol.h"
#include "services/snapshots/VMSnapshotServiceProtocol.h"

#include <QHash>

#include <stdexcept>

namespace halvane::test {

class AutomationVMServiceFake final : public VMServiceProtocol
{
public:
    VMList vms() const override { return list; }
    QMetaObject::Connection observeVms(const QObject *, VMListObserver) override { return {}; }

    Task<void> refreshVMList() override
    {
        ++listRefreshes;
        if (failRefresh)
            throw HalvaneError::vmNotFound(QUuid());
        co_return;
    }
    Task<void> refreshVMState(std::shared_ptr<VMRecord>) override
    {
        ++stateRefreshes;
        co_return;
    }
    Task<std::optional<VMDisplayInfo>> getVMDisplayInfo(std::shared_ptr<VMRecord> vm) override
    {
        if (displayInfo.contains(vm->id()))
            co_return displayInfo.value(vm->id());
        co_return std::nullopt;
    }

    VMList list;
    QHash<QUuid, VMDisplayInfo> displayInfo;
    int listRefreshes = 0;
    int stateRefreshes = 0;
    bool failRefresh = false;

private:
    [[noreturn]] static void unused() { throw std::logic_error("not used by the automation handler"); }

public:
    Task<std::shared_ptr<VMRecord>> createVM(QString, VMOSType, VMConfiguration) override { unused(); }
    Task<void> updateVMConfiguration(std::shared_ptr<VMRecord>, VMConfiguration) override { unused(); }
    Task<void> startVM(std::shared_ptr<VMRecord>) override { unused(); }
    Task<void> stopVM(std::shared_ptr<VMRecord>, bool) override { unused(); }
    Task<void> requestGuestShutdown(std::shared_ptr<VMRecord>) override { unused(); }
    Task<void> pauseVM(std::shared_ptr<VMRecord>) override { unused(); }
    Task<void> resumeVM(std::shared_ptr<VMRecord>) override { unused(); }
    Task<void> suspendVM(std::shared_ptr<VMRecord>) override { unused(); }
    Task<void> restartVM(std::shared_ptr<VMRecord>) override { unused(); }
    Task<void> completeInstallation(std::shared_ptr<VMRecord>) override { unused(); }
    bool canSaveStateNow(VMOSType) override { unused(); }
    Task<void> deleteVM(std::shared_ptr<VMRecord>, bool) override { unused(); }
    Task<void> renameVM(std::shared_ptr<VMRecord>, QString) override { unused(); }
    Task<std::shared_ptr<VMRecord>> cloneVM(std::shared_ptr<VMRecord>, QString) override { unused(); }
    Task<std::shared_ptr<VMRecord>> syncImportedVM(QString, QString, std::optional<QString>) override { unused(); }
    Task<std::optional<QByteArray>> captureHostFramebuffer(std::shared_ptr<VMRecord>) override { unused(); }
    Task<std::optional<int>> sshForwardedPort(std::shared_ptr<VMRecord>) override { unused(); }
    Task<qint64> reclaimDiskSpace(std::shared_ptr<VMRecord>, ProgressHandler) override { unused(); }
    Task<QString> getVMLogs(std::shared_ptr<VMRecord>) override { unused(); }
    std::optional<QString> lastFailureReason(const VMRecord &) const override { unused(); }
    bool lastStopWasForced(const VMRecord &) const override { unused(); }
    std::shared_ptr<VMRunSession> currentRunSession(const QUuid &) const override { unused(); }
    QMetaObject::Connection observeMacOSInstallPhase(const QObject *, InstallPhaseObserver) override { return {}; }
};

class AutomationSnapshotServiceFake final : public VMSnapshotServiceProtocol
{
public:
    QList<std::shared_ptr<VMSnapshot>> listSnapshots(const VMRecord &vm, ModelContext &) override
    {
        return snapshots.value(vm.id());
    }

    QHash<QUuid, QList<std::shared_ptr<VMSnapshot>>> snapshots;

private:
    [[noreturn]] static void unused() { throw std::logic_error("not used by the automation handler"); }

public:
    void renameSnapshot(const std::shared_ptr<VMSnapshot> &, const VMRecord &, const QString &,
                        ModelContext &) override { unused(); }
    void setSnapshotNote(const std::shared_ptr<VMSnapshot> &, const VMRecord &,
                         const std::optional<QString> &, ModelContext &) override { unused(); }
    std::optional<qint64> snapshotAllocatedBytes(const VMSnapshot &, const VMRecord &) override { unused(); }
    Task<std::shared_ptr<VMSnapshot>> takeSnapshot(std::shared_ptr<VMRecord>, QString, bool, VMSnapshotKind,
                                                   ModelContext *) override { unused(); }
    Task<void> restoreSnapshot(std::shared_ptr<VMSnapshot>, std::shared_ptr<VMRecord>, ModelContext *) override
    {
        unused();
    }
    Task<void> deleteSnapshot(std::shared_ptr<VMSnapshot>, std::shared_ptr<VMRecord>, ModelContext *) override
    {
        unused();
    }
    Task<int> pruneAutomaticSnapshots(std::shared_ptr<VMRecord>, int, ModelContext *) override { unused(); }
    bool canCompactSnapshots(const VMRecord &) override { unused(); }
    Task<void> compactSnapshots(std::shared_ptr<VMRecord>, std::function<void(double)>) override { unused(); }
};

} // namespace halvane::test
