/*
 * Builds and tears down the Virtualization-framework engine and answers its simple lookups over
 * the per-VM tables. Construction fills the environment's empty slots with the real clock and host
 * subnets and installs the QEMU backend for Linux guests. The process-wide engine exists only
 * after installAsRouterEngine() has stored the provisioning store. Teardown goes in a fixed order:
 * forwarder threads first, then SSH ports, address queries and tasks, and last the controllers.
 */
#include "engine/VZEngine.h"

#include "core/settings/UserDefaults.h"
#include "engine/EngineRouter.h"
#include "engine/HostSessionLock.h"
#include "engine/VMInstanceController.h"
#include "engine/network/GuestAgentAddressCache.h"
#include "engine/network/GuestSSHForwardPorts.h"
#include "engine/network/VZPortForwarder.h"
#include "engine/qemu/VZQEMUBackend.h"

#include <QCoreApplication>

namespace halvane {

VZEngine::VZEngine(GuestProvisioningStoring &provisioningStore, Environment environment, QObject *parent)
    : QObject(parent),
      m_agentAddresses(std::make_shared<GuestAgentAddressCache>()),
      m_provisioningStore(provisioningStore),
      m_environment(std::move(environment))
{
    // A null clock falls back to the system clock, so m_environment.clock is never null after
    // construction.
    if (!m_environment.clock)
        m_environment.clock = &Clock::system();
    // Linux guests run on QEMU where the host has it.
    VZQEMUBackend::install();
    // An empty subnet source means the host's real subnets are read.
    if (!m_environment.hostSubnets)
        m_environment.hostSubnets = GuestAgentAddressQuery::currentHostSubnets;
}

// The SSH ports go back to the process-wide registry so later runs can take them.
VZEngine::~VZEngine()
{
    // The forwarders' threads call back into this engine; they end first.
    for (auto &[id, forwarder] : m_portForwarders)
        forwarder->stop();
    m_portForwarders.clear();
    for (const auto &[id, port] : m_sshForwardPorts)
        GuestSSHForwardPorts::shared().release(id);
    m_sshForwardPorts.clear();
    for (auto &[id, query] : m_agentAddressQueries) {
        // A query without a token has nothing to cancel; its entry is just dropped.
        if (query.token)
            query.token->cancel();
    }
    m_agentAddressQueries.clear();
    for (const Task<void> &task : m_tasks)
        task.cancel();
    m_tasks.clear();
    // Clearing each callback first means a controller still shared elsewhere, which may outlive
    // this engine, never reports a stop reason through it.
    for (auto &[id, controller] : m_controllers)
        controller->setOnStopReasonChange({});
    m_controllers.clear();
}

namespace {

// The services layer owns the application's store; the engine only holds on to it.
GuestProvisioningStoring *sharedProvisioningStore = nullptr;

} // namespace

// qFatal ends the process when no store has been installed. The engine is built on the first call
// and never deleted, through a function-local static pointer, so it lasts the whole run.
VZEngine &VZEngine::shared()
{
    if (!sharedProvisioningStore)
        qFatal("VZEngine::shared() is used before VZEngine::installAsRouterEngine()");
    static VZEngine *const engine = new VZEngine(*sharedProvisioningStore);
    return *engine;
}

// Only stores the store; the engine itself is built lazily, the first time the router's provider
// is called.
void VZEngine::installAsRouterEngine(GuestProvisioningStoring &provisioningStore)
{
    sharedProvisioningStore = &provisioningStore;
    EngineRouter::setVirtualizationEngineProvider([]() -> VMEngineProtocol & { return VZEngine::shared(); });
}

// The user-facing text for each blocker. An out-of-range value falls through the switch to an
// empty string.
QString VZEngine::message(SaveStateBlocker blocker)
{
    switch (blocker) {
    case SaveStateBlocker::cloudInitSetup:
        return QCoreApplication::translate("VZEngine",
                                           "This VM is still finishing its first-time setup. Shut it down or "
                                           "restart it once setup is done, then try again.");
    case SaveStateBlocker::installerImage:
        return QCoreApplication::translate("VZEngine",
                                           "The installer image is still attached from this boot. Shut down or "
                                           "restart the VM once, then try again.");
    case SaveStateBlocker::usbPassthrough:
        return usbDeviceBlocksSavingText();
    }
    return {};
}

std::optional<VZEngine::LaunchRecord> VZEngine::launchRecord(const QUuid &id) const
{
    const auto it = m_launchRecords.find(id);
    if (it == m_launchRecords.end())
        return std::nullopt;
    return it->second;
}

VZPortForwarder *VZEngine::portForwarder(const QUuid &id) const
{
    const auto it = m_portForwarders.find(id);
    return it == m_portForwarders.end() ? nullptr : it->second.get();
}

bool VZEngine::hasAddressQuery(const QUuid &id) const
{
    return m_agentAddressQueries.count(id) != 0;
}

VMInstanceController *VZEngine::controller(const QUuid &id) const
{
    const auto it = m_controllers.find(id);
    return it == m_controllers.end() ? nullptr : it->second.get();
}

// Returns the address of the map's shared pointer so a caller can copy it; null for an unknown VM
// and for a terminated controller.
const VZEngine::ControllerPointer *VZEngine::liveController(const QUuid &id) const
{
    const auto it = m_controllers.find(id);
    if (it == m_controllers.end() || it->second->isTerminated())
        return nullptr;
    return &it->second;
}

// An injected check, as in tests, takes precedence; without one the real host session lock is
// asked.
bool VZEngine::isHostSessionLocked() const
{
    return m_environment.isHostSessionLocked ? m_environment.isHostSessionLocked() : HostSessionLock::isLocked();
}

RosettaSupport::Availability VZEngine::rosettaAvailability() const
{
    return m_environment.rosettaAvailability ? m_environment.rosettaAvailability()
                                             : RosettaSupport::availability();
}

// Finished tasks are pruned on each call, so m_tasks holds only unfinished ones and does not grow
// with every run; a task already done is never stored.
void VZEngine::keepTask(Task<void> task)
{
    std::erase_if(m_tasks, [](const Task<void> &kept) { return kept.isDone(); });
    if (!task.isDone())
        m_tasks.push_back(std::move(task));
}

} // namespace halvane
