/*
 * Implements a VM engine that runs nothing and keeps no state, behind one shared instance. A
 * launch fails with vmStartupFailed; pause, resume, shutdown requests, state saves and overlay
 * attaches fail with vmNotFound for the given ID; queries answer as for an engine with no VMs.
 * Stopping, refreshing the agent address and shutting all down finish at once without work.
 */
#include "support/UnavailableQEMUEngine.h"

#include "models/HalvaneError.h"

namespace halvane {

UnavailableQEMUEngine &UnavailableQEMUEngine::shared()
{
    // A function-local static: built on first call, with thread-safe initialisation.
    static UnavailableQEMUEngine engine;
    return engine;
}

QString UnavailableQEMUEngine::launchFailureReason()
{
    return QStringLiteral("Windows guests cannot run in this build yet.");
}

Task<void> UnavailableQEMUEngine::launch(QUuid, VMBundle, VMAttachments)
{
    // The co_return makes this a coroutine, so the throw runs inside its body and goes to the
    // promise's unhandled_exception rather than straight to the caller of launch.
    throw HalvaneError::vmStartupFailed(launchFailureReason());
    co_return;
}

Task<void> UnavailableQEMUEngine::stop(QUuid, bool)
{
    co_return;
}

Task<void> UnavailableQEMUEngine::requestShutdown(QUuid id)
{
    throw HalvaneError::vmNotFound(id);
    co_return;
}

Task<void> UnavailableQEMUEngine::pause(QUuid id)
{
    throw HalvaneError::vmNotFound(id);
    co_return;
}

Task<void> UnavailableQEMUEngine::resume(QUuid id)
{
    throw HalvaneError::vmNotFound(id);
    co_return;
}

Task<void> UnavailableQEMUEngine::saveState(QUuid id, QString)
{
    throw HalvaneError::vmNotFound(id);
    co_return;
}

Task<void> UnavailableQEMUEngine::attachSystemDiskOverlay(QUuid id, QString, QString,
                                                          std::optional<ParentRewrite>)
{
    throw HalvaneError::vmNotFound(id);
    co_return;
}

bool UnavailableQEMUEngine::canSaveStateNow(VMOSType)
{
    // True for every OS type, so callers never hold a save back on this engine's account.
    return true;
}

bool UnavailableQEMUEngine::isRunningWithCloudInitSeed(const QUuid &)
{
    return false;
}

bool UnavailableQEMUEngine::isRunningWithInstallerImage(const QUuid &)
{
    return false;
}

std::optional<VMStatus> UnavailableQEMUEngine::status(const QUuid &)
{
    return std::nullopt;
}

std::optional<AsyncStream<VMStatus>> UnavailableQEMUEngine::statusUpdates(const QUuid &)
{
    return std::nullopt;
}

std::optional<VMStopReason> UnavailableQEMUEngine::stopReason(const QUuid &)
{
    return std::nullopt;
}

std::optional<QString> UnavailableQEMUEngine::macAddress(const QUuid &)
{
    return std::nullopt;
}

Task<std::unique_ptr<GuestAgentChannel>> UnavailableQEMUEngine::connectToGuestAgent(QUuid)
{
    // The VM is never known here, so the error carries no name.
    throw HalvaneError::guestAgentNotEnabled(QString());
    co_return nullptr;
}

std::optional<QString> UnavailableQEMUEngine::agentReportedAddress(const QUuid &)
{
    return std::nullopt;
}

Task<void> UnavailableQEMUEngine::refreshAgentReportedAddress(QUuid)
{
    co_return;
}

std::optional<GuestDisplayHandle> UnavailableQEMUEngine::displayHandle(const QUuid &)
{
    return std::nullopt;
}

QList<QUuid> UnavailableQEMUEngine::runningVMIDs()
{
    return {};
}

bool UnavailableQEMUEngine::hasRunningVMs()
{
    return false;
}

Task<void> UnavailableQEMUEngine::shutdownAll(double)
{
    // The timeout is unused: there is nothing to wait for.
    co_return;
}

} // namespace halvane
