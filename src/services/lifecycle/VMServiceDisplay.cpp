// Display information with the guest's address, and host-side screenshots of QEMU guests.
#include "services/lifecycle/VMService.h"

#include "engine/VMBundle.h"
#include "engine/VMEngineProtocol.h"
#include "models/HalvaneVMConfig.h"
#include "models/VMRecord.h"
#include "services/lifecycle/HostFramebufferCapturing.h"
#include "services/lifecycle/VMPowerController.h"

namespace halvane {

namespace {

// Spaces and tabs only: an identifier made of line breaks is kept as it is, as the
// configuration editor would store it.
bool isBlankIgnoringLineBreaks(const QString &text)
{
    for (const QChar ch : text) {
        if (ch != u'\t' && ch.category() != QChar::Separator_Space)
            return false;
    }
    return true;
}

NetworkSummary networkSummary(const HalvaneVMConfig &config, bool usesGuestAgent,
                              const std::function<QSet<QString>()> &wirelessNames)
{
    if (!config.network)
        return NetworkSummary::nat();
    const NetworkConfig &network = *config.network;
    switch (network.mode) {
    case NetworkConfig::Mode::hostOnly: {
        NetworkSummary summary = NetworkSummary::hostOnly();
        if (config.os == VMOSType::linux)
            summary.guestAgent = usesGuestAgent ? NetworkSummary::GuestAgentAvailability::on
                                                : NetworkSummary::GuestAgentAvailability::off;
        return summary;
    }
    case NetworkConfig::Mode::isolated:
        return NetworkSummary::isolated();
    case NetworkConfig::Mode::bridged:
        if (network.bridgedInterfaceIdentifier && !isBlankIgnoringLineBreaks(*network.bridgedInterfaceIdentifier)) {
            NetworkSummary summary;
            summary.isBridged = true;
            summary.bridgedInterfaceIdentifier = network.bridgedInterfaceIdentifier;
            summary.isBridgedOverWireless = wirelessNames().contains(*network.bridgedInterfaceIdentifier);
            summary.guestAgent = NetworkSummary::GuestAgentAvailability::unsupported;
            summary.hasHostVisibleAddress = true;
            return summary;
        }
        return NetworkSummary::nat();
    case NetworkConfig::Mode::nat:
        break;
    }
    return NetworkSummary::nat();
}

// A Linux guest's NAT network is QEMU's: the host reaches the guest only through forwarded
// ports, and only the guest (its agent) knows its address there.
NetworkSummary emulatedNATSummary(bool usesGuestAgent)
{
    NetworkSummary summary = NetworkSummary::sharedWithoutHostVisibleAddress();
    summary.guestAgent = usesGuestAgent ? NetworkSummary::GuestAgentAvailability::on
                                        : NetworkSummary::GuestAgentAvailability::off;
    return summary;
}

} // namespace

Task<std::optional<VMDisplayInfo>> VMService::getVMDisplayInfo(std::shared_ptr<VMRecord> vm)
{
    QPointer<VMService> self(this);
    if (!m_engine->status(vm->id()))
        co_return std::nullopt;

    VMDisplayInfo info;
    if (const std::optional<DisplayResolution> &resolution = vm->displayResolution())
        info.resolution = resolution->displayString();
    info.hasUsableDisplay = true;
    info.sshForwardPort = VMPowerController::sshForwardedPort(*vm, *m_engine);

    if (vm->osType() == VMOSType::windows) {
        // QEMU's user network gives the guest no address the host can reach.
        info.network = NetworkSummary::sharedWithoutHostVisibleAddress();
        co_return info;
    }

    bool usesGuestAgent = false;
    try {
        const HalvaneVMConfig config = VMBundle(vm->vmPath()).readConfig();
        usesGuestAgent = config.os == VMOSType::linux && config.linuxGuestAgent.value_or(false);
        info.network = networkSummary(config, usesGuestAgent, m_wirelessInterfaceNames);
        const bool onNAT = !info.network->isBridged && !info.network->isHostOnly && !info.network->isIsolated;
        if (config.os == VMOSType::linux && onNAT)
            info.network = emulatedNATSummary(usesGuestAgent);
    } catch (const std::exception &) {
        // Without a configuration there is no network to describe; the address is still looked up.
    }
    if (info.network && info.network->isIsolated)
        co_return info;

    const bool isHostOnly = info.network && info.network->isHostOnly;
    Task<std::optional<QString>> resolving = resolveGuestAddress(vm, usesGuestAgent, isHostOnly);
    std::optional<QString> address = co_await resolving;
    if (!self)
        throw CancelledError();
    info.ipAddress = std::move(address);
    co_return info;
}

Task<std::optional<QString>> VMService::resolveGuestAddress(std::shared_ptr<VMRecord> vm, bool usesGuestAgent,
                                                            bool isHostOnly)
{
    QPointer<VMService> self(this);
    VMEngineProtocol *engine = m_engine;
    const GuestIPResolver::HostSources sources = m_addressSources;
    const QUuid id = vm->id();

    const std::optional<QString> mac = engine->macAddress(id);
    if (!mac)
        co_return std::nullopt;
    const bool prefersGuestAgent = isHostOnly && usesGuestAgent;
    std::optional<QString> reported = engine->agentReportedAddress(id);

    if (prefersGuestAgent) {
        if (reported) {
            refreshAgentAddressInBackground(id);
        } else {
            Task<void> refreshing = engine->refreshAgentReportedAddress(id);
            co_await refreshing;
            if (!self)
                co_return std::nullopt;
            reported = engine->agentReportedAddress(id);
        }
        const std::optional<GuestIPResolver::Resolution> resolved =
            GuestIPResolver::resolution(*mac, reported, true, sources);
        co_return resolved ? std::optional<QString>(resolved->address) : std::nullopt;
    }

    std::optional<GuestIPResolver::Resolution> resolved = GuestIPResolver::resolution(*mac, reported, false, sources);
    if (!usesGuestAgent)
        co_return resolved ? std::optional<QString>(resolved->address) : std::nullopt;

    if (!resolved) {
        Task<void> refreshing = engine->refreshAgentReportedAddress(id);
        co_await refreshing;
        if (!self)
            co_return std::nullopt;
        reported = engine->agentReportedAddress(id);
        if (!reported)
            co_return std::nullopt;
        resolved = GuestIPResolver::resolution(*mac, reported, false, sources);
        co_return resolved ? std::optional<QString>(resolved->address) : std::nullopt;
    }
    // An address from the ARP cache is seen live; one from the agent or a lease may be stale.
    if (resolved->source != GuestIPResolver::Source::arp)
        refreshAgentAddressInBackground(id);
    co_return resolved->address;
}

void VMService::refreshAgentAddressInBackground(const QUuid &id)
{
    // Runs detached and holds only the engine, which outlives the service: a refresh that
    // hangs never delays an answer that is already known.
    Task<void> refreshing = m_engine->refreshAgentReportedAddress(id);
    Q_UNUSED(refreshing);
}

Task<std::optional<QByteArray>> VMService::captureHostFramebuffer(std::shared_ptr<VMRecord> vm)
{
    const std::optional<GuestDisplayHandle> handle = m_engine->displayHandle(vm->id());
    if (!handle)
        co_return std::nullopt;

    std::optional<GuestDisplayChannel> channel;
    switch (handle->source.kind()) {
    case GuestDisplaySource::Kind::virtualization:
        break;
    case GuestDisplaySource::Kind::vnc:
        channel = GuestDisplayChannel::vnc(handle->source.socketPath());
        break;
    case GuestDisplaySource::Kind::dbus:
        channel = GuestDisplayChannel::dbus(handle->source.qmpSocketPath());
        break;
    }
    // Without a capture in this build the VM counts as one without a host-side display.
    if (!channel || !m_framebufferCapture)
        co_return std::nullopt;

    const std::shared_ptr<HostFramebufferCapturing> capture = m_framebufferCapture;
    Task<QByteArray> capturing = capture->capturePNG(*channel, framebufferCaptureTimeoutSeconds);
    QByteArray png = co_await capturing;
    co_return png;
}

} // namespace halvane
