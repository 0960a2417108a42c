#pragma once

#include "core/async/Task.h"
#include "models/RecordValueTypes.h"
#include "models/VMConfiguration.h"
#include "models/VMDisplayInfo.h"
#include "services/provisioning/MacOSInstallPhase.h"

#include <QByteArray>
#include <QList>
#include <QMetaObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class QObject;

namespace halvane {

class VMRecord;
class VMRunSession;

// What windows, view models, URL commands and the automation server hold of the VM service.
// Most of them only observe the list and the macOS installation phase through it; the rest
// of their calls go to the concrete service. Used on the GUI thread only.
class VMServiceProtocol
{
public:
    using VMList = QList<std::shared_ptr<VMRecord>>;
    using VMListObserver = std::function<void(const VMList &)>;
    using InstallPhaseObserver = std::function<void(const std::optional<MacOSInstallPhase> &)>;
    // Called with the fraction done, 0 to 1, possibly off the GUI thread.
    using ProgressHandler = std::function<void(double)>;

    virtual ~VMServiceProtocol() = default;

    virtual VMList vms() const = 0;
    // Calls `observer` with the current list at once and with every new list after it, until
    // `context` is destroyed or the returned connection is broken.
    virtual QMetaObject::Connection observeVms(const QObject *context, VMListObserver observer) = 0;

    virtual Task<std::shared_ptr<VMRecord>> createVM(QString name, VMOSType osType,
                                                     VMConfiguration configuration) = 0;
    virtual Task<void> updateVMConfiguration(std::shared_ptr<VMRecord> vm, VMConfiguration configuration) = 0;
    virtual Task<void> startVM(std::shared_ptr<VMRecord> vm) = 0;
    virtual Task<void> stopVM(std::shared_ptr<VMRecord> vm, bool force) = 0;
    virtual Task<void> requestGuestShutdown(std::shared_ptr<VMRecord> vm) = 0;
    virtual Task<void> pauseVM(std::shared_ptr<VMRecord> vm) = 0;
    virtual Task<void> resumeVM(std::shared_ptr<VMRecord> vm) = 0;
    virtual Task<void> suspendVM(std::shared_ptr<VMRecord> vm) = 0;
    // Throws what suspendVM() would refuse the VM for, changing and showing nothing; a window
    // asks it before it marks the VM busy. Refuses nothing unless the service can tell.
    virtual Task<void> checkSuspendable(std::shared_ptr<VMRecord> vm);
    // Deletes the VM's saved suspended state; throws when it cannot.
    virtual void discardSuspendedState(const VMRecord &vm) = 0;
    virtual Task<void> restartVM(std::shared_ptr<VMRecord> vm) = 0;
    virtual Task<void> completeInstallation(std::shared_ptr<VMRecord> vm) = 0;

    virtual bool canSaveStateNow(VMOSType osType) = 0;
    // Why the running VM's state cannot be saved in this run (its engine's answer); absent
    // when it can, or when the service cannot tell.
    virtual std::optional<QString> saveStateBlocker(const QUuid &vmID) const
    {
        (void)vmID;
        return std::nullopt;
    }

    virtual Task<void> deleteVM(std::shared_ptr<VMRecord> vm, bool permanently) = 0;
    virtual Task<void> renameVM(std::shared_ptr<VMRecord> vm, QString newName) = 0;
    virtual Task<std::shared_ptr<VMRecord>> cloneVM(std::shared_ptr<VMRecord> vm, QString newName) = 0;
    virtual Task<void> refreshVMList() = 0;
    virtual Task<std::shared_ptr<VMRecord>> syncImportedVM(QString name, QString storagePath,
                                                           std::optional<QString> imageSource) = 0;
    virtual Task<void> refreshVMState(std::shared_ptr<VMRecord> vm) = 0;
    // VMRecord::hasSuspendedState(), answered from what the latest full refresh saw of the
    // bundle where that still holds (the refresh looked after it began, and the VM's status and
    // path have not changed since), which spares a file lookup per VM.
    virtual bool hasSuspendedState(const VMRecord &vm) const;
    virtual Task<std::optional<QByteArray>> captureHostFramebuffer(std::shared_ptr<VMRecord> vm) = 0;
    virtual Task<std::optional<int>> sshForwardedPort(std::shared_ptr<VMRecord> vm) = 0;
    virtual Task<std::optional<VMDisplayInfo>> getVMDisplayInfo(std::shared_ptr<VMRecord> vm) = 0;
    virtual Task<qint64> reclaimDiskSpace(std::shared_ptr<VMRecord> vm, ProgressHandler progress) = 0;
    virtual Task<QString> getVMLogs(std::shared_ptr<VMRecord> vm) = 0;

    virtual std::optional<QString> lastFailureReason(const VMRecord &vm) const = 0;
    virtual bool lastStopWasForced(const VMRecord &vm) const = 0;
    virtual std::shared_ptr<VMRunSession> currentRunSession(const QUuid &vmID) const = 0;
    // Why the VM's current run started afresh though it was suspended, in the words its start
    // tells the user (VMPowerController::freshStartText); absent when it resumed, had no saved
    // state, or does not run. Read right after a start to report what became of the state.
    std::optional<QString> freshStartNotice(const VMRecord &vm) const;

    // Calls `observer` with the current phase at once and with every change after it, until
    // `context` is destroyed or the returned connection is broken.
    virtual QMetaObject::Connection observeMacOSInstallPhase(const QObject *context,
                                                             InstallPhaseObserver observer) = 0;
};

} // namespace halvane
