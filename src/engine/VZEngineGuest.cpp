// The guest-facing side of VZEngine: the guest agent channel, the address the agent reports
// and its refresh, and the per-VM port forwarder.
#include "engine/VZEngine.h"

#include "engine/VMInstanceController.h"
#include "engine/network/GuestAgentAddressCache.h"
#include "engine/network/GuestSSHForwardPorts.h"
#include "engine/network/VZPortForwarder.h"
#include "models/HalvaneError.h"
#include "platform/virtualization/VZMachineBackend.h"
#include "platform/virtualization/VZVirtualMachine.h"

#include <QCoreApplication>
#include <QPointer>

namespace halvane {

namespace {

// Only a Linux guest with the setting turned on counts. An unset setting reads as off, and every
// other OS is off whatever its config holds.
bool isGuestAgentOn(const HalvaneVMConfig &config)
{
    return config.os == VMOSType::linux && config.linuxGuestAgent.value_or(false);
}

// A config that names no network at all gives false, as does any mode other than host-only.
bool isOnHostOnlyNetwork(const HalvaneVMConfig &config)
{
    return config.network && config.network->mode == NetworkConfig::Mode::hostOnly;
}

// The co_return after the throw makes this a coroutine, so the error is raised inside its body and
// reaches the returned task's promise, not the caller of this function.
Task<std::unique_ptr<GuestAgentChannel>> notRunning()
{
    throw HalvaneError::guestAgentUnavailable(QCoreApplication::translate("VZEngine", "The VM is not running."));
    co_return nullptr;
}

// Waits until the query behind `finished` has ended.
Task<void> awaitEnd(std::shared_ptr<StreamBroadcaster<bool>> finished)
{
    // Each waiter subscribes on its own, so any number can wait on one query. The values are
    // ignored, and the loop returns only when the stream ends, which finish() on the broadcaster
    // brings about.
    AsyncStream<bool> stream = finished->subscribe();
    while (true) {
        std::optional<bool> value = co_await stream.next();
        if (!value)
            co_return;
    }
}

// The rules an emulator's NAT network can carry: valid, not reserved, the first of each host
// port, and free now (an emulator that cannot open one of its forwards does not start).
QList<VZMachineBackend::PortForward> vzEngineEmulatorForwards(const HalvaneVMConfig &config, const Logger &logger)
{
    QList<VZMachineBackend::PortForward> forwards;
    // Holds host ports already given to an earlier rule, so the first rule in activePortForwards
    // order keeps a host port and later ones are dropped.
    QSet<qint64> taken;
    for (const PortForwardRule &rule : config.activePortForwards()) {
        const bool valid = rule.hostPort >= 1 && rule.hostPort <= 65535 && rule.guestPort >= 1 && rule.guestPort <= 65535;
        bool reserved = false;
        for (const PortForwardRules::ClosedRange &range : PortForwardRules::reservedRanges)
            reserved = reserved || range.contains(rule.hostPort);
        // With rules 8080→80 and 8080→8000, the first is kept and the second is logged here as
        // forwarded already.
        if (!valid || reserved || taken.contains(rule.hostPort)) {
            logger.error(QStringLiteral("Port forward 127.0.0.1:%1 → guest %2 is not opened: the host port is invalid, "
                                        "reserved or forwarded already")
                             .arg(rule.hostPort)
                             .arg(rule.guestPort));
            continue;
        }
        // The port is marked before the free check. If it is busy, the first rule is logged as
        // busy and any later rule on that port is logged as a duplicate.
        taken.insert(rule.hostPort);
        if (!PortForwardRules::isHostPortFree(rule.hostPort)) {
            logger.error(QStringLiteral("Port forward 127.0.0.1:%1 → guest %2 is not opened: another program uses the host port")
                             .arg(rule.hostPort)
                             .arg(rule.guestPort));
            continue;
        }
        // The range check above keeps both ports within 1–65535, so they fit quint16.
        forwards.append({quint16(rule.hostPort), quint16(rule.guestPort)});
    }
    return forwards;
}

} // namespace

// Returns false when the machine has no emulator backend; otherwise it returns whether the backend
// accepted the list. Any SSH port this engine held for the id is released first, so each call
// reserves anew.
bool VZEngine::forwardPortsThroughEmulator(const QUuid &id, VZVirtualMachine &machine, const HalvaneVMConfig &config)
{
    releaseSSHForwardPort(id);
    VZMachineBackend *backend = machine.backend();
    if (!backend)
        return false;
    QList<VZMachineBackend::PortForward> forwards = vzEngineEmulatorForwards(config, m_logger);
    // QEMU's NAT network hides the guest's own address from the host: its SSH server is
    // reached through a loopback port, as a Windows guest's is.
    const bool onNAT = !config.network || config.network->mode == NetworkConfig::Mode::nat;
    std::optional<int> sshPort;
    if (config.os == VMOSType::linux && onNAT) {
        // An empty result means no SSH forwarding port could be reserved; the VM still starts,
        // only without the SSH forward.
        sshPort = GuestSSHForwardPorts::shared().reserve(id, GuestSSHForwardPorts::preferredPort(id));
        if (sshPort)
            forwards.append({quint16(*sshPort), quint16(22)});
        else
            m_logger.error(QStringLiteral("Every SSH forwarding port is taken; no SSH this time"));
    }
    const bool carried = backend->setPortForwards(forwards);
    // The SSH port is recorded only when the backend took the list. Otherwise its reservation goes
    // straight back to the shared pool, so no port stays held for a forward that was never opened.
    if (sshPort && carried) {
        m_sshForwardPorts.insert_or_assign(id, *sshPort);
        // Only the SSH port is ours to move: a user's forward keeps the port the user chose.
        QPointer<VZEngine> self(this);
        // The emulator calls this with a host port it could not open and gets a replacement or
        // nothing. The search starts one above the refused port and accepts only a port other than
        // the refused one that is free now.
        backend->setPortRelocator([self, id](quint16 refused) -> std::optional<quint16> {
            if (!self)
                return std::nullopt;
            const auto held = self->m_sshForwardPorts.find(id);
            // A refused port that is not this id's current SSH port is left alone, including a
            // user's forward or an SSH port already moved.
            if (held == self->m_sshForwardPorts.end() || held->second != refused)
                return std::nullopt;
            const std::optional<int> moved = GuestSSHForwardPorts::shared().reserve(
                id, refused + 1, [refused](int port) { return port != refused && PortForwardRules::isHostPortFree(port); });
            if (!moved) {
                // With no replacement, the SSH forward is given up entirely, so
                // guestSSHForwardPort no longer reports a port nothing listens on.
                self->releaseSSHForwardPort(id);
                return std::nullopt;
            }
            // Updated in place so that guestSSHForwardPort reports the moved port and a later
            // refusal of it can be moved again.
            held->second = *moved;
            return quint16(*moved);
        });
    }
    else if (sshPort)
        GuestSSHForwardPorts::shared().release(id);
    return carried;
}

std::optional<int> VZEngine::guestSSHForwardPort(const QUuid &id)
{
    // A port is reported only while the VM has a live controller, even if an entry is still in the
    // map.
    if (!liveController(id))
        return std::nullopt;
    const auto found = m_sshForwardPorts.find(id);
    if (found == m_sshForwardPorts.end())
        return std::nullopt;
    return found->second;
}

void VZEngine::releaseSSHForwardPort(const QUuid &id)
{
    // erase returns how many entries it removed, so the shared pool is released only for an id
    // that held a port here, and a repeated call does nothing.
    if (m_sshForwardPorts.erase(id) > 0)
        GuestSSHForwardPorts::shared().release(id);
}

Task<std::unique_ptr<GuestAgentChannel>> VZEngine::connectToGuestAgent(QUuid id)
{
    const ControllerPointer *live = liveController(id);
    // Not a coroutine itself: it returns either the controller's own task or a task that fails
    // with "not running".
    if (!live)
        return notRunning();
    return (*live)->connectToGuestAgent(guestAgentPort);
}

bool VZEngine::guestAgentHasAnswered(const QUuid &id)
{
    const ControllerPointer *live = liveController(id);
    // False when the VM is not live, as well as when the agent has not answered.
    return live && (*live)->guestAgentHasAnswered();
}

std::optional<QString> VZEngine::agentReportedAddress(const QUuid &id)
{
    // Reads only the cache, at the clock's current time. refreshAgentReportedAddress is what fills
    // it.
    return m_agentAddresses->address(id, m_environment.clock->now());
}

Task<void> VZEngine::refreshAgentReportedAddress(QUuid id)
{
    QPointer<VZEngine> self(this);
    // At most one query runs per VM. A second caller waits for the running one to end and returns
    // without starting another or looking at its outcome.
    if (const auto it = m_agentAddressQueries.find(id); it != m_agentAddressQueries.end()) {
        Task<void> waiting = awaitEnd(it->second.finished);
        co_await waiting;
        co_return;
    }
    const ControllerPointer *live = liveController(id);
    if (!live || !isGuestAgentOn((*live)->config())
        || !m_agentAddresses->needsRefresh(id, m_environment.clock->now()))
        co_return;

    const ControllerPointer controller = *live;
    // The serial ties the map entry to this query, so an older query that ends late cannot remove
    // or fill in a newer query's entry.
    const quint64 serial = ++m_nextQuerySerial;
    auto finished = std::make_shared<StreamBroadcaster<bool>>();
    // Entered before the query is created, with no token yet, so the query always finds an entry
    // to remove when it ends.
    m_agentAddressQueries.insert_or_assign(id, AddressQuery{serial, std::nullopt, finished});
    Task<void> query = runAddressQuery(self, id, controller, controller->config().macAddress, m_agentAddresses,
                                       m_environment.clock, m_environment.hostSubnets, serial, finished);
    // The query removes its own entry when it ends, which may already have happened.
    if (const auto it = m_agentAddressQueries.find(id); it != m_agentAddressQueries.end() && it->second.serial == serial)
        it->second.token = query.cancellationToken();
    // The wait is on the end signal, so a caller also returns when the query was cancelled through
    // its token.
    Task<void> waiting = awaitEnd(finished);
    co_await waiting;
}

Task<void> VZEngine::runAddressQuery(QPointer<VZEngine> engine, QUuid id, ControllerPointer controller,
                                     QString macAddress, std::shared_ptr<GuestAgentAddressCache> cache, Clock *clock,
                                     GuestAgentAddressQuery::HostSubnetSource hostSubnets, quint64 serial,
                                     std::shared_ptr<StreamBroadcaster<bool>> finished)
{
    // Taken at the start so the result can be dropped below when the query was cancelled, even
    // though it produced a value.
    const CancellationToken token = co_await currentCancellationToken();
    std::optional<QString> address;
    bool cancelled = false;
    try {
        const std::function<Task<std::optional<QString>>()> operation = [controller, macAddress, hostSubnets] {
            return queryGuestAgent(controller, macAddress, hostSubnets);
        };
        Task<std::optional<std::optional<QString>>> bounded =
            withDeadline<std::optional<QString>>(*clock, addressQueryDeadlineSeconds, operation);
        // When withDeadline gives an empty outer optional, address stays empty, just as when the
        // agent answered with no address.
        std::optional<std::optional<QString>> result = co_await bounded;
        if (result)
            address = *result;
    } catch (const CancelledError &) {
        // The cancellation is caught so the entry removal and finish() below still run and no
        // waiter is left hanging.
        cancelled = true;
    }
    // A failed attempt is recorded too: it holds back the next one as long as the cache says.
    if (engine && !cancelled && !token.isCancelled()) {
        const auto it = engine->m_controllers.find(id);
        // An answer is recorded only if the same controller is still the one for this id, so a
        // query from an ended run cannot fill the cache for a new one.
        if (it != engine->m_controllers.end() && it->second == controller)
            cache->record(address, id, clock->now());
    }
    if (engine) {
        const auto it = engine->m_agentAddressQueries.find(id);
        // The serial check keeps a query from erasing the entry of a newer query started after
        // releaseGuestResources removed its own.
        if (it != engine->m_agentAddressQueries.end() && it->second.serial == serial)
            engine->m_agentAddressQueries.erase(it);
    }
    // Wakes every caller that waits for this query.
    finished->finish();
}

Task<std::optional<QString>> VZEngine::queryGuestAgent(ControllerPointer controller, QString macAddress,
                                                       GuestAgentAddressQuery::HostSubnetSource hostSubnets)
{
    static const Logger logger(QStringLiteral("VZEngine"));
    // Any std::exception is logged at debug level and yields an empty address, so an agent that
    // cannot be reached counts as having none. Cancellation passes through unchanged.
    std::optional<QString> failure;
    std::optional<QString> address;
    try {
        Task<std::unique_ptr<GuestAgentChannel>> connecting = controller->connectToGuestAgent(guestAgentPort);
        // The channel moves from the unique_ptr into a shared_ptr because
        // GuestAgentAddressQuery::query takes shared ownership.
        std::shared_ptr<GuestAgentChannel> channel = co_await connecting;
        Task<std::optional<QString>> asking = GuestAgentAddressQuery::query(channel, macAddress, hostSubnets);
        address = co_await asking;
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &error) {
        failure = ErrorInfo::from(error).description;
    }
    if (failure)
        logger.debug(QStringLiteral("Guest agent address query failed: %1").arg(*failure));
    co_return address;
}

void VZEngine::startPortForwarding(const QUuid &id, const HalvaneVMConfig &config, const QString &name)
{
    // Stopping first keeps at most one forwarder per id. With no rules, the old one is still gone.
    stopPortForwarder(id);
    const QList<PortForwardRule> rules = config.activePortForwards();
    if (rules.isEmpty())
        return;
    // A guest on an emulator's NAT network gets its forwards from the emulator; one on a
    // bridge is reached at its own address, as every bridged guest is.
    const bool bridgedOrHostOnly = config.network
        && (config.network->mode == NetworkConfig::Mode::bridged || config.network->mode == NetworkConfig::Mode::hostOnly);
    // An emulator-backed VM on NAT, or on no network, returns here, because its forwards go
    // through forwardPortsThroughEmulator. When no controller exists yet for the id, the forwarder
    // is started.
    if (const VMInstanceController *held = controller(id);
        held && held->virtualMachine()->backend() && !bridgedOrHostOnly)
        return;
    const bool agentOn = isGuestAgentOn(config);
    const bool agentPreferred = agentOn && isOnHostOnlyNetwork(config);

    VZPortForwarder::RefreshGuestAddress refresh;
    // Without the agent, refresh stays empty and the forwarder has no way to ask for a fresh
    // address.
    if (agentOn) {
        const QPointer<VZEngine> engine(this);
        refresh = [engine, id] { return refreshFromForwarder(engine, id); };
    }

    // Runs on the forwarder's thread: it touches only the locked cache, the clock's time and
    // the resolver. The engine stops its forwarders before it goes, so the pointer used to
    // post a refresh to the main thread is valid whenever this runs.
    VZEngine *const engine = this;
    const std::shared_ptr<GuestAgentAddressCache> cache = m_agentAddresses;
    Clock *const clock = m_environment.clock;
    const QString macAddress = config.macAddress;
    const GuestIPResolver::HostSources sources = m_environment.addressSources;
    VZPortForwarder::ResolveGuestAddress resolve = [=]() -> std::optional<QString> {
        const QDateTime now = clock->now();
        const std::optional<QString> agentAddress = cache->address(id, now);
        // The agent knows the address on a host-only network; let the forwarder ask it.
        if (agentPreferred && !agentAddress && cache->needsRefresh(id, now))
            return std::nullopt;
        const std::optional<GuestIPResolver::Resolution> resolution =
            GuestIPResolver::resolution(macAddress, agentAddress, agentPreferred, sources);
        // A refresh is wanted when nothing resolved, or the address came from a source other than
        // ARP, and the cache says it is due.
        if ((!resolution || resolution->source != GuestIPResolver::Source::arp) && agentOn
            && cache->needsRefresh(id, now)) {
            // Posted rather than called, because startBackgroundRefresh touches the engine's maps.
            // Repeated posts just join the query already running.
            QMetaObject::invokeMethod(engine, [engine, id] { engine->startBackgroundRefresh(id); },
                                      Qt::QueuedConnection);
        }
        if (!resolution)
            return std::nullopt;
        return resolution->address;
    };

    auto forwarder = std::make_unique<VZPortForwarder>(name, std::move(resolve), std::move(refresh),
                                                       portForwardAddressWaitSeconds, *clock);
    forwarder->start(rules);
    m_portForwarders.insert_or_assign(id, std::move(forwarder));
}

void VZEngine::stopPortForwarder(const QUuid &id)
{
    const auto it = m_portForwarders.find(id);
    if (it == m_portForwarders.end())
        return;
    // The forwarder leaves the map before stop() runs and is destroyed when this function returns.
    std::unique_ptr<VZPortForwarder> forwarder = std::move(it->second);
    m_portForwarders.erase(it);
    forwarder->stop();
}

void VZEngine::startBackgroundRefresh(const QUuid &id)
{
    // keepTask holds the task because nobody awaits it.
    keepTask(refreshAgentReportedAddress(id));
}

Task<void> VZEngine::refreshFromForwarder(QPointer<VZEngine> engine, QUuid id)
{
    // The forwarder may call this after the engine is gone; then it does nothing.
    if (!engine)
        co_return;
    Task<void> refreshing = engine->refreshAgentReportedAddress(id);
    co_await refreshing;
}

void VZEngine::releaseGuestResources(const QUuid &id)
{
    stopPortForwarder(id);
    releaseSSHForwardPort(id);
    if (const auto it = m_agentAddressQueries.find(id); it != m_agentAddressQueries.end()) {
        // Copied before the erase, since erasing invalidates it. Because the entry is gone first,
        // the cancelled query finds no entry with its serial and records nothing.
        const AddressQuery query = it->second;
        m_agentAddressQueries.erase(it);
        if (query.token)
            query.token->cancel();
    }
    // Clears the cached address so a later run of the same VM cannot be handed this run's address.
    m_agentAddresses->removeEntry(id);
}

} // namespace halvane
