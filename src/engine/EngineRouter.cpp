/*
 * Routes each VM operation to one of up to two engines: the Virtualization-framework engine
 * always, a QEMU engine when given. launch() picks the engine from the bundle's configuration and
 * records it in m_routes. Later per-VM calls go through engineRunning(), which uses that route or
 * else finds and records the first engine that reports a status. Stop reasons, MAC addresses and
 * running VMs are asked of allEngines() in order. The shared router is built lazily from a
 * provider that must be installed before first use.
 */
#include "engine/EngineRouter.h"

#include "core/async/WhenAll.h"
#include "core/json/JsonCodec.h"
#include "engine/qemu/QEMUEngine.h"
#include "models/HalvaneError.h"

#include <QPointer>

#include <memory>
#include <vector>

namespace halvane {

namespace {

// A function-local static exists on first use, whatever order other files' statics start in.
EngineRouter::EngineProvider &virtualizationProvider()
{
    static EngineRouter::EngineProvider provider;
    return provider;
}

bool &sharedRouterBuilt()
{
    static bool built = false;
    return built;
}

Task<void> routedCompleted()
{
    co_return;
}

// The unreachable co_return makes this a coroutine, so the error travels in the returned task to
// whoever awaits it.
Task<void> failWith(HalvaneError error)
{
    throw error;
    co_return;
}

// Same pattern as failWith, for connectToGuestAgent on a VM no engine knows.
Task<std::unique_ptr<GuestAgentChannel>> agentUnavailable()
{
    throw HalvaneError::guestAgentUnavailable(QStringLiteral("The VM is not running."));
    co_return nullptr;
}

QString kindName(VMEngineKind kind)
{
    return kind == VMEngineKind::qemu ? QStringLiteral("QEMU") : QStringLiteral("Virtualization");
}

} // namespace

EngineRouter::EngineRouter(VMEngineProtocol *virtualization, VMEngineProtocol *qemu,
                           QObject *parent)
    : QObject(parent), m_virtualization(virtualization), m_qemu(qemu)
{
    // Only the Virtualization engine is required; each use of m_qemu checks it for null.
    Q_ASSERT(m_virtualization);
}

EngineRouter::~EngineRouter() = default;

EngineRouter &EngineRouter::shared()
{
    // Runs once, on the first call; the router is never deleted and lives until the process ends.
    static EngineRouter *router = [] {
        const EngineProvider &provider = virtualizationProvider();
        // An empty std::function means no provider was installed.
        if (!provider)
            qFatal("EngineRouter::shared() was used before the application installed its "
                   "virtualization engine");
        sharedRouterBuilt() = true;
        return new EngineRouter(&provider(), &QEMUEngine::shared());
    }();
    return *router;
}

void EngineRouter::setVirtualizationEngineProvider(EngineProvider provider)
{
    // The built router already holds the old engine, so a new provider could not reach it.
    if (sharedRouterBuilt()) {
        Logger(QStringLiteral("EngineRouter"))
            .warning(QStringLiteral("The shared router is already built; its engine stays."));
        return;
    }
    virtualizationProvider() = std::move(provider);
}

QList<VMEngineProtocol *> EngineRouter::allEngines() const
{
    // Virtualization first: stopReason and macAddress take the first answer in this order.
    QList<VMEngineProtocol *> engines{m_virtualization};
    if (m_qemu)
        engines.append(m_qemu);
    return engines;
}

VMEngineProtocol &EngineRouter::engineFor(const HalvaneVMConfig &config) const
{
    // A qemu-kind configuration without a QEMU engine fails here, before launch() records any
    // route.
    if (vmEngineKind(config) == VMEngineKind::qemu) {
        if (!m_qemu)
            throw HalvaneError::vmStartupFailed(
                QStringLiteral("Windows guests are not supported yet."));
        return *m_qemu;
    }
    return *m_virtualization;
}

VMEngineProtocol *EngineRouter::engineRunning(const QUuid &id)
{
    // A recorded route wins even when its engine no longer reports a status; QHash::value gives
    // null for an unknown id.
    if (VMEngineProtocol *routed = m_routes.value(id))
        return routed;
    for (VMEngineProtocol *engine : allEngines()) {
        // Example: with no route, the Virtualization engine reporting nothing and QEMU reporting a
        // status, QEMU is recorded and returned, so later calls skip the search.
        if (engine->status(id)) {
            m_routes.insert(id, engine);
            return engine;
        }
    }
    // Nothing is recorded for an unknown VM, so one that appears later is still found.
    return nullptr;
}

Task<void> EngineRouter::launch(QUuid id, VMBundle bundle, VMAttachments attachments)
{
    // Lets the failure path below notice a router destroyed while the launch was awaited.
    QPointer<EngineRouter> self(this);
    const HalvaneVMConfig config = bundle.readConfig();
    VMEngineProtocol &engine = engineFor(config);
    // Overwrites any route an earlier launch of the same id left behind.
    m_routes.insert(id, &engine);
    m_logger.debug(QStringLiteral("VM %1 goes to the %2 engine")
                       .arg(jsonText::fromUuid(id), kindName(vmEngineKind(config))));
    Task<void> launching = engine.launch(id, std::move(bundle), std::move(attachments));
    try {
        co_await launching;
    } catch (...) {
        // Only this launch's own route goes; a route set since then by a newer launch stays.
        if (self && m_routes.value(id) == &engine)
            m_routes.remove(id);
        throw;
    }
}

Task<void> EngineRouter::stop(QUuid id, bool force)
{
    // Not a coroutine: the engine's own task is returned directly, with no await of the router's.
    if (VMEngineProtocol *engine = engineRunning(id))
        return engine->stop(id, force);
    return routedCompleted();
}

Task<void> EngineRouter::requestShutdown(QUuid id)
{
    if (VMEngineProtocol *engine = engineRunning(id))
        return engine->requestShutdown(id);
    return failWith(HalvaneError::vmNotFound(id));
}

Task<void> EngineRouter::pause(QUuid id)
{
    if (VMEngineProtocol *engine = engineRunning(id))
        return engine->pause(id);
    return failWith(HalvaneError::vmNotFound(id));
}

Task<void> EngineRouter::resume(QUuid id)
{
    if (VMEngineProtocol *engine = engineRunning(id))
        return engine->resume(id);
    return failWith(HalvaneError::vmNotFound(id));
}

Task<void> EngineRouter::saveState(QUuid id, QString path)
{
    if (VMEngineProtocol *engine = engineRunning(id))
        return engine->saveState(id, std::move(path));
    return failWith(HalvaneError::vmNotFound(id));
}

bool EngineRouter::canSaveStateNow(VMOSType os)
{
    if (vmEngineKind(os) == VMEngineKind::qemu)
        return m_qemu ? m_qemu->canSaveStateNow(os) : true;
    return m_virtualization->canSaveStateNow(os);
}

bool EngineRouter::isRunningWithCloudInitSeed(const QUuid &id)
{
    VMEngineProtocol *engine = engineRunning(id);
    return engine && engine->isRunningWithCloudInitSeed(id);
}

bool EngineRouter::isRunningWithInstallerImage(const QUuid &id)
{
    VMEngineProtocol *engine = engineRunning(id);
    return engine && engine->isRunningWithInstallerImage(id);
}

Task<void> EngineRouter::attachSystemDiskOverlay(QUuid id, QString overlayPath,
                                                 QString movedPreviousLayerTo,
                                                 std::optional<ParentRewrite> parentRewrite)
{
    if (VMEngineProtocol *engine = engineRunning(id))
        return engine->attachSystemDiskOverlay(id, std::move(overlayPath),
                                               std::move(movedPreviousLayerTo),
                                               std::move(parentRewrite));
    return failWith(HalvaneError::vmNotFound(id));
}

std::optional<VMStatus> EngineRouter::status(const QUuid &id)
{
    VMEngineProtocol *engine = engineRunning(id);
    return engine ? engine->status(id) : std::nullopt;
}

std::optional<AsyncStream<VMStatus>> EngineRouter::statusUpdates(const QUuid &id)
{
    if (VMEngineProtocol *engine = engineRunning(id))
        return engine->statusUpdates(id);
    return std::nullopt;
}

std::optional<VMStopReason> EngineRouter::stopReason(const QUuid &id)
{
    // Routes are bypassed so a reason is still found after shutdownAll has cleared them.
    for (VMEngineProtocol *engine : allEngines()) {
        if (std::optional<VMStopReason> reason = engine->stopReason(id))
            return reason;
    }
    return std::nullopt;
}

std::optional<bool> EngineRouter::launchRestoredSavedState(const QUuid &id)
{
    if (VMEngineProtocol *engine = engineRunning(id))
        return engine->launchRestoredSavedState(id);
    return std::nullopt;
}

std::optional<FreshStartReason> EngineRouter::launchFreshStartReason(const QUuid &id)
{
    if (VMEngineProtocol *engine = engineRunning(id))
        return engine->launchFreshStartReason(id);
    return std::nullopt;
}

std::optional<int> EngineRouter::guestSSHForwardPort(const QUuid &id)
{
    if (VMEngineProtocol *engine = engineRunning(id))
        return engine->guestSSHForwardPort(id);
    return std::nullopt;
}

std::optional<QString> EngineRouter::saveStateBlocker(const QUuid &id)
{
    if (VMEngineProtocol *engine = engineRunning(id))
        return engine->saveStateBlocker(id);
    return std::nullopt;
}

void EngineRouter::withdrawForcedStop(const QUuid &id)
{
    for (VMEngineProtocol *engine : allEngines())
        engine->withdrawForcedStop(id);
}

ForcedStopHold EngineRouter::holdForcedStop(const QUuid &id)
{
    // Asked of every engine, as the withdrawal is: only the one that runs the VM holds anything.
    auto holds = std::make_shared<std::vector<ForcedStopHold>>();
    for (VMEngineProtocol *engine : allEngines()) {
        ForcedStopHold hold = engine->holdForcedStop(id);
        if (hold.isHolding())
            holds->push_back(std::move(hold));
    }
    // No engine held anything, so a default hold is returned instead of a closure over an empty
    // vector.
    if (holds->empty())
        return {};
    return ForcedStopHold([holds] { holds->clear(); });
}

Task<void> EngineRouter::refreshSaveStateBlocker(QUuid id)
{
    // A coroutine, so an unknown VM gives a completed task without any engine being asked.
    if (VMEngineProtocol *engine = engineRunning(id)) {
        Task<void> asking = engine->refreshSaveStateBlocker(id);
        co_await asking;
    }
}

std::optional<QString> EngineRouter::macAddress(const QUuid &id)
{
    for (VMEngineProtocol *engine : allEngines()) {
        if (std::optional<QString> address = engine->macAddress(id))
            return address;
    }
    return std::nullopt;
}

bool EngineRouter::guestAgentHasAnswered(const QUuid &id)
{
    VMEngineProtocol *engine = engineRunning(id);
    return engine && engine->guestAgentHasAnswered(id);
}

Task<std::unique_ptr<GuestAgentChannel>> EngineRouter::connectToGuestAgent(QUuid id)
{
    if (VMEngineProtocol *engine = engineRunning(id))
        return engine->connectToGuestAgent(id);
    return agentUnavailable();
}

std::optional<QString> EngineRouter::agentReportedAddress(const QUuid &id)
{
    VMEngineProtocol *engine = engineRunning(id);
    return engine ? engine->agentReportedAddress(id) : std::nullopt;
}

Task<void> EngineRouter::refreshAgentReportedAddress(QUuid id)
{
    if (VMEngineProtocol *engine = engineRunning(id))
        return engine->refreshAgentReportedAddress(id);
    return routedCompleted();
}

std::optional<GuestDisplayHandle> EngineRouter::displayHandle(const QUuid &id)
{
    VMEngineProtocol *engine = engineRunning(id);
    return engine ? engine->displayHandle(id) : std::nullopt;
}

QList<QUuid> EngineRouter::runningVMIDs()
{
    QList<QUuid> ids;
    for (VMEngineProtocol *engine : allEngines())
        ids.append(engine->runningVMIDs());
    return ids;
}

bool EngineRouter::hasRunningVMs()
{
    for (VMEngineProtocol *engine : allEngines()) {
        if (engine->hasRunningVMs())
            return true;
    }
    return false;
}

namespace {

// One engine's shutdown for EngineRouter::shutdownAll: its failure is logged, not passed on.
Task<void> shutdownEngine(VMEngineProtocol *engine, double timeoutSeconds, Logger logger)
{
    try {
        // Starting the task inside try also catches an error thrown while the engine starts its
        // shutdown, not only one from the await.
        Task<void> shutdown = engine->shutdownAll(timeoutSeconds);
        co_await shutdown;
    } catch (const CancelledError &) {
        // Comes before std::exception so a cancellation leaves as a cancellation.
        throw;
    } catch (const std::exception &error) {
        // The task then completes normally, so one engine's failure never fails the combined wait.
        logger.error(QStringLiteral("An engine failed to shut down its VMs: %1")
                         .arg(ErrorInfo::from(error).description));
    }
}

} // namespace

Task<void> EngineRouter::shutdownAll(double timeoutSeconds)
{
    QPointer<EngineRouter> self(this);
    // Every engine starts shutting down before the first is awaited; one engine's failure does
    // not stop the others, a cancellation reaches all of them.
    std::vector<Task<void>> shutdowns;
    for (VMEngineProtocol *engine : allEngines())
        shutdowns.push_back(shutdownEngine(engine, timeoutSeconds, m_logger));
    Task<void> all = whenAll(std::move(shutdowns));
    co_await all;
    // Routes go only after every engine is done, so calls during shutdown still reach the right
    // engine; a cancelled shutdown keeps them.
    if (self)
        m_routes.clear();
}

} // namespace halvane
