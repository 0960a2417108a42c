// The controller itself, starting a VM, and the helpers every power action shares.
#include "services/lifecycle/VMPowerController.h"

#include "core/async/Future.h"
#include "core/errors/Error.h"
#include "engine/GuestHostSupport.h"
#include "engine/VMBundle.h"
#include "engine/VMEngineProtocol.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/guest/GuestCommandServiceProtocol.h"
#include "services/lifecycle/VMInstallationWatching.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMPowerProgress.h"
#include "services/lifecycle/VMRecordStore.h"
#include "services/lifecycle/VMRunSessionTable.h"
#include "services/snapshots/BundleRecovery.h"
#include "services/storage/ModelContext.h"
#include "services/storage/SecurityScopedBookmarkStore.h"

#include <QFileInfo>

namespace halvane {

VMPowerController::VMPowerController(VMEngineProtocol &engine, VMRecordStore &store,
                                     VMStatusRecorder statusRecorder, VMRunSessionTable &runSessions,
                                     VMInstallationWatching &watchers,
                                     VMLaunchAttachmentsBuilder attachmentsBuilder,
                                     std::shared_ptr<GuestCommandServiceProtocol> guestCommandRunner,
                                     Logger logger, Clock &clock, VMOperationGate *gate,
                                     VMPowerProgress *progress, QObject *parent)
    : QObject(parent),
      m_engine(&engine),
      m_store(&store),
      m_statusRecorder(std::move(statusRecorder)),
      m_runSessions(&runSessions),
      m_watchers(&watchers),
      m_attachmentsBuilder(std::move(attachmentsBuilder)),
      m_guestCommandRunner(std::move(guestCommandRunner)),
      m_logger(std::move(logger)),
      m_clock(&clock),
      m_gate(gate ? gate : &VMOperationGate::shared()),
      m_progress(progress ? progress : &VMPowerProgress::shared())
{
}

VMPowerController::~VMPowerController()
{
    // A clock sync asks for its controller before each try, so a cancelled one just ends.
    for (Task<void> &sync : m_clockSyncs)
        sync.cancel();
    for (Task<void> &following : m_shutdownsByItself)
        following.cancel();
}

void VMPowerController::setOwner(VMRecordPublishing *owner)
{
    auto *object = dynamic_cast<QObject *>(owner);
    if (owner && !object) {
        Q_ASSERT_X(false, "VMPowerController::setOwner", "the owner is not a QObject");
        return;
    }
    m_ownerObject = object;
    m_owner = owner;
}

VMRecordPublishing *VMPowerController::owner() const
{
    return m_ownerObject ? m_owner : nullptr;
}

Task<void> VMPowerController::performStart(std::shared_ptr<VMRecord> vm)
{
    QPointer<VMPowerController> self(this);

    refuseIfBusy(*vm);
    switch (vm->status()) {
    case VMStatus::running:
        throw HalvaneError::vmAlreadyRunning(vm->name());
    case VMStatus::starting:
    case VMStatus::paused: {
        // A record left behind by an earlier run of the application: only the engine knows.
        const std::optional<VMStatus> actual = m_engine->status(vm->id());
        if (actual && *actual != VMStatus::stopped && *actual != VMStatus::error)
            throw HalvaneError::vmAlreadyRunning(vm->name());
        break;
    }
    case VMStatus::stopped:
    case VMStatus::error:
        break;
    }

    // The previous run's file access ends now; its session (and its watchers) stay until this
    // start has succeeded.
    if (const VMRunSessionTable::SessionPointer previous = m_runSessions->current(vm->id()))
        previous->endAccess();

    auto session = std::make_shared<VMRunSession>(vm->id());
    session->setAccessToken(beginFileAccess(*vm));

    const VMBundle bundle(vm->vmPath());
    // What an earlier run left unfinished (its system disk moved aside, a restore half done) is
    // put right before the disk is looked at; an operation of this run is left alone.
    {
        const BundleRecovery::Outcome recovery =
            co_await BundleRecovery::recoverPending(bundle.directoryPath(), BundleRecovery::Scope::earlierProcesses);
        if (!self)
            throw CancelledError();
        if (recovery.failure) {
            session->endAccess();
            throw HalvaneError::vmStartupFailed(
                tr("Halvane could not finish an interrupted operation on this VM's disk: %1").arg(*recovery.failure));
        }
        // A snapshot whose files went (a finished delete, an undone take) leaves the list now,
        // not at the next launch.
        if (recovery.report.recordToRemove) {
            if (ModelContext *context = m_store->modelContext())
                (void)BundleRecovery::finishDeletedRecord(vm->id(), bundle.directoryPath(), *context,
                                                          BundleRecovery::Scope::earlierProcesses);
        }
    }
    if (!bundle.isValid()) {
        session->endAccess();
        throw HalvaneError::vmStartupFailed(
            tr("The VM bundle at %1 is missing its config or system disk.").arg(vm->vmPath()));
    }
    // A host without what the guest needs refuses like a missing bundle: nothing is recorded,
    // since nothing is wrong with the VM. An unreadable configuration is the launch's to report.
    std::optional<QString> hostRefusal;
    try {
        hostRefusal = GuestHostSupport::startRefusal(bundle.readConfig());
    } catch (const std::exception &) {
    }
    if (hostRefusal) {
        session->endAccess();
        throw HalvaneError::vmStartupFailed(*hostRefusal);
    }

    if (m_statusRecorder.dropInstallerImageIfSystemIsBootable(*vm)) {
        saveQuietly();
        syncQuietly();
    }

    m_statusRecorder.record(VMStatus::starting, *vm, false);
    const QString savedStatePath = bundle.filePath(VMBundle::savedStateFileName);
    const bool wasSuspended = QFileInfo::exists(savedStatePath);

    VMAttachments attachments;
    std::exception_ptr failure;
    try {
        Task<VMAttachments> building = m_attachmentsBuilder.attachments(*vm);
        attachments = co_await building;
        if (!self)
            throw CancelledError();
        Task<void> launching = m_engine->launch(vm->id(), bundle, attachments);
        co_await launching;
        if (!self)
            throw CancelledError();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The new session was never installed; the previous one stays in the table.
        session->endAccess();
        if (self) {
            const bool savedStateKept = wasSuspended && QFileInfo::exists(savedStatePath);
            m_statusRecorder.record(statusAfterFailedLaunch(failure, savedStateKept), *vm, false);
            saveQuietly(); // not synced: the list shows the same record object
        }
        std::rethrow_exception(failure);
    }

    // The VM runs from here on.
    // A restore that failed and fell back to a cold boot also removes the file, so only the
    // engine can say what happened; the file decides for an engine that does not tell.
    const bool restoredSavedState = m_engine->launchRestoredSavedState(vm->id())
                                        .value_or(wasSuspended && !QFileInfo::exists(savedStatePath));
    // A suspended VM that boots afresh has lost what ran in it: the user hears of it.
    std::optional<QString> freshStartNotice;
    if (wasSuspended && !restoredSavedState) {
        freshStartNotice = freshStartText(vm->name(), m_engine->launchFreshStartReason(vm->id()));
        m_logger.notice(*freshStartNotice);
    }
    m_runSessions->install(session);
    session->setLaunch(VMRunSession::LaunchRecord{m_clock->now(), restoredSavedState, freshStartNotice});
    m_statusRecorder.record(VMStatus::running, *vm, false);
    const QDateTime now = m_clock->now();
    vm->setLastLaunchedAt(now);
    vm->setUpdatedAt(now);

    // The VM runs whatever the store says: a failed save must not leave it without its status
    // watch and file access. The record keeps the values in memory for the next save.
    try {
        save();
    } catch (const std::exception &error) {
        m_logger.warning(QStringLiteral("Could not save the library after starting %1: %2")
                             .arg(vm->name(), ErrorInfo::from(error).description));
    }
    syncQuietly();

    watchEngineStatus(vm, session);
    startInstallationWatchers(vm, session, attachments);
    if (restoredSavedState && vm->osType() == VMOSType::windows)
        scheduleGuestClockSync(vm);

    m_logger.info(QStringLiteral("Started VM: %1").arg(vm->name()));
}

void VMPowerController::startInstallationWatchers(const std::shared_ptr<VMRecord> &vm,
                                                  const std::shared_ptr<VMRunSession> &session,
                                                  const VMAttachments &attachments)
{
    if (attachments.windowsSetupFiles)
        m_watchers->watchWindowsSetupCompletion(vm, session);
    if (attachments.cloudInitSeedPath)
        m_watchers->watchCloudSetupCompletion(vm, session);
    if (vm->osType() != VMOSType::linux)
        return;
    if (attachments.installerImagePath)
        m_watchers->watchLinuxInstallation(vm, session);

    const VMBundle bundle(vm->vmPath());
    if (!QFileInfo::exists(bundle.filePath(VMBundle::guestIdentityResetFileName)))
        return;
    std::optional<HalvaneVMConfig> config;
    try {
        config = bundle.readConfig();
    } catch (const std::exception &) {
        return; // without a readable configuration there is no agent to ask
    }
    if (config->os == VMOSType::linux && config->linuxGuestAgent.value_or(false))
        m_watchers->watchGuestIdentityReset(vm, session);
}

QString VMPowerController::freshStartText(const QString &vmName, const std::optional<FreshStartReason> &reason)
{
    if (!reason)
        return tr("\u201c%1\u201d started afresh: its saved state could not be used, so it could not be resumed.")
            .arg(vmName);
    switch (reason->kind) {
    case FreshStartReason::Kind::configurationChanged:
        return tr("\u201c%1\u201d started afresh: its saved state was made with a different configuration, so it "
                  "could not be resumed.")
            .arg(vmName);
    case FreshStartReason::Kind::configurationUnrecorded:
        return tr("\u201c%1\u201d started afresh: its saved state was not saved completely, so it could not be "
                  "resumed.")
            .arg(vmName);
    case FreshStartReason::Kind::emulatorChanged:
        return tr("\u201c%1\u201d started afresh: its saved state was made by another version of QEMU, so it "
                  "could not be resumed.")
            .arg(vmName);
    case FreshStartReason::Kind::stateUnusable:
        break;
    }
    QString detail = reason->detail.trimmed();
    while (detail.endsWith(u'.'))
        detail.chop(1);
    if (detail.isEmpty())
        return tr("\u201c%1\u201d started afresh: its saved state could not be restored, so it could not be "
                  "resumed.")
            .arg(vmName);
    return tr("\u201c%1\u201d started afresh: its saved state could not be restored (%2), so it could not be "
              "resumed.")
        .arg(vmName, detail);
}

VMStatus VMPowerController::statusAfterFailedLaunch(const std::exception_ptr &error, bool savedStateKept)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const HalvaneError &halvane) {
        switch (halvane.kind()) {
        case HalvaneError::Kind::suspendedStateHardwareChanged:
        case HalvaneError::Kind::suspendedStateRestoreFailed:
            return VMStatus::stopped;
        case HalvaneError::Kind::vmSnapshotRestoreFailed:
            return savedStateKept ? VMStatus::stopped : VMStatus::error;
        default:
            return VMStatus::error;
        }
    } catch (...) {
    }
    return VMStatus::error;
}

std::optional<int> VMPowerController::sshForwardedPort(const VMRecord &vm, VMEngineProtocol &engine)
{
    if (vm.osType() != VMOSType::windows)
        return engine.guestSSHForwardPort(vm.id());
    if (!engine.status(vm.id()))
        return std::nullopt;
    std::optional<HalvaneVMConfig> config;
    try {
        config = VMBundle(vm.vmPath()).readConfig();
    } catch (const std::exception &) {
        return std::nullopt;
    }
    if (!config->windowsSSH || !config->windowsSSH->enabled)
        return std::nullopt;
    // A number that is no TCP port cannot reach the guest.
    const qint64 port = config->windowsSSH->hostPort;
    if (port < 1 || port > 65535)
        return std::nullopt;
    return int(port);
}

void VMPowerController::refuseIfBusy(const VMRecord &vm) const
{
    if (m_gate->isBusy(vm.id()))
        throw HalvaneError::vmBusy(vm.name());
}

SecurityScopedBookmarkStore::AccessToken VMPowerController::beginFileAccess(const VMRecord &vm)
{
    return SecurityScopedBookmarkStore::beginAccess(vm.bookmarksByPath().value_or(QMap<QString, QByteArray>()));
}

void VMPowerController::save()
{
    if (ModelContext *context = m_store->modelContext())
        context->save();
}

bool VMPowerController::saveQuietly()
{
    try {
        save();
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

void VMPowerController::syncQuietly()
{
    try {
        m_store->sync();
    } catch (const std::exception &) {
        // The published list stays as it was until the next sync.
    }
}

} // namespace halvane
