/*
 * Answers the listing tools of the MCP request handler: listVMs gives one row per VM, vmStatus one
 * object for a single VM, and vmIP that VM's address. Each asks the VM service to refresh first
 * and starts its answer from the same shared keys, so the rows and the status agree on names and
 * values. requireRunningIP treats absent display info as "not running" and a missing address as an
 * MCPToolError. That error carries the same network reason the application's screens give.
 */
#include "services/automation/MCPRequestHandler.h"

#include "core/json/JsonCodec.h"
#include "models/VMDisplayInfo.h"
#include "models/VMRecord.h"
#include "services/automation/MCPToolError.h"
#include "services/lifecycle/VMServiceProtocol.h"

namespace halvane {

namespace {

// The keys every listing answer starts with. The id is written as UUID text, and os and status as
// their raw enum values.
JsonObject listingSharedKeys(const VMRecord &vm)
{
    return {{QStringLiteral("id"), jsonText::fromUuid(vm.id())},
            {QStringLiteral("name"), vm.name()},
            {QStringLiteral("os"), rawValue(vm.osType())},
            {QStringLiteral("status"), rawValue(vm.status())},
            {QStringLiteral("cpuCount"), vm.cpuCount()},
            {QStringLiteral("memoryMB"), vm.memoryMB()}};
}

// A function-local static, built once. It serves both the case with no network summary and the
// stillStarting reason.
const QString &listingStillBooting()
{
    static const QString text = QStringLiteral(
        "The guest is still booting or has not requested a DHCP lease yet. Try again in a few seconds.");
    return text;
}

// The same reason the application's screens give (NetworkSummary decides it), told to an
// automation client.
QString listingMissingAddressReason(const std::optional<NetworkSummary> &network,
                                   const std::optional<QString> &forwardedSSHEndpoint)
{
    // With no network summary at all, nothing is known yet, so the client is told to retry like a
    // guest that is still starting.
    if (!network)
        return listingStillBooting();
    using Reason = NetworkSummary::MissingAddressReason;
    // Each case but hostOnlyAgentSilent returns its own text. hostOnlyAgentSilent breaks out to
    // the message after the switch.
    switch (network->missingAddressReason()) {
    case Reason::isolated:
        return QStringLiteral("The VM is on an isolated network, so it has no network address at all and waiting "
                              "will not help. Switch the VM to shared (NAT) if it needs one.");
    case Reason::bridgedOverWireless:
        return QStringLiteral(
            "The VM is bridged to a wireless interface. Access points generally do not forward traffic "
            "for the guest's own MAC address, so the guest will never get an address this way. Switch "
            "the VM to NAT or bridge it over Ethernet.");
    case Reason::bridgedNoTrafficYet:
        return QStringLiteral("The guest has not produced network traffic yet. Wait for it to finish "
                              "booting, then try again.");
    case Reason::privateToSharedNetwork:
        // When a forwarded SSH endpoint exists, it is named in the message, so the client knows
        // the SSH tools still work although no address can be found.
        if (forwardedSSHEndpoint)
            return QStringLiteral(
                       "This VM uses a shared network whose guest address exists only inside the VM, so this "
                       "computer cannot look it up and waiting will not help. This computer reaches the guest over "
                       "SSH at %1 (the sshEndpoint of get_vm_status); the SSH-based tools use it by themselves.")
                .arg(*forwardedSSHEndpoint);
        return QStringLiteral(
            "This VM uses a shared network whose guest address exists only inside the VM, so this computer "
            "cannot look it up and waiting will not help. Run ipconfig (Windows) or ip addr (Linux) "
            "inside the guest to see it.");
    case Reason::stillStarting:
        return listingStillBooting();
    case Reason::hostOnlyUnseen:
        return QStringLiteral(
            "The VM is on a host-only network, where the guest does not always talk to this computer, so "
            "this computer may not see its address. Check the address inside the guest, or switch the VM to "
            "shared (NAT).");
    case Reason::hostOnlyAgentOff:
        return QStringLiteral(
            "The VM is on a host-only network and the Halvane guest agent is off for it. On a host-only "
            "network the guest does not talk to this computer on its own and its DHCP lease is usually not "
            "keyed by its MAC address, so without the agent this computer cannot find its address and "
            "waiting will not help. Turn the guest agent on in the VM's settings, restart the VM and "
            "install the agent, or switch the VM to shared (NAT).");
    case Reason::hostOnlyAgentSilent:
        break;
    }
    return QStringLiteral(
        "The VM is on a host-only network, where this computer learns the guest's address from the Halvane "
        "guest agent. The agent did not report one: the guest may still be booting, or the agent is "
        "not installed in it (install it from the VM's Overview tab). Try again in a few seconds.");
}

} // namespace

// Refreshes the list before reading it. Optional keys are added only when they apply: osVersion
// when a label exists, suspended only when true, and ephemeral with an ISO expiresAt only for
// ephemeral VMs. So an absent key means "no" or "unknown", never false.
Task<JsonArray> MCPRequestHandler::listVMs()
{
    co_await m_deps.vmService->refreshVMList();
    JsonArray rows;
    for (const auto &vm : m_deps.vmService->vms()) {
        JsonObject row = listingSharedKeys(*vm);
        if (vm->osVersionLabel())
            row[QStringLiteral("osVersion")] = *vm->osVersionLabel();
        if (m_deps.vmService->hasSuspendedState(*vm))
            row[QStringLiteral("suspended")] = true;
        if (vm->ephemeral()) {
            row[QStringLiteral("ephemeral")] = true;
            row[QStringLiteral("expiresAt")] = isoDate(vm->ephemeral()->expiresAt);
        }
        rows.emplace_back(std::move(row));
    }
    co_return rows;
}

// State is refreshed before the shared keys are read. When getVMDisplayInfo returns nothing, the
// answer holds only the shared keys and possibly suspended, with no ipAddress key at all.
Task<JsonObject> MCPRequestHandler::vmStatus(std::shared_ptr<VMRecord> vm)
{
    co_await m_deps.vmService->refreshVMState(vm);
    JsonObject status = listingSharedKeys(*vm);
    if (m_deps.vmService->hasSuspendedState(*vm))
        status[QStringLiteral("suspended")] = true;
    const std::optional<VMDisplayInfo> info = co_await m_deps.vmService->getVMDisplayInfo(vm);
    if (!info)
        co_return status;
    // Once display info exists, ipAddress is always present: JSON null when the guest has no
    // address yet. This separates "running without an address" from the bare answer given when
    // there is no info.
    status[QStringLiteral("ipAddress")] = info->ipAddress ? JsonValue(*info->ipAddress) : JsonValue();
    if (info->resolution)
        status[QStringLiteral("resolution")] = *info->resolution;
    if (info->network)
        status[QStringLiteral("network")] = info->network->label();
    if (info->sshForwardPort)
        status[QStringLiteral("sshEndpoint")] = QStringLiteral("127.0.0.1:%1").arg(*info->sshForwardPort);
    co_return status;
}

// requireRunningIP throws before anything is built, so the answer always holds an address.
// sshEndpoint is added only when the service reports a forwarded port.
Task<JsonObject> MCPRequestHandler::vmIP(std::shared_ptr<VMRecord> vm)
{
    const QString address = co_await requireRunningIP(vm);
    JsonObject answer{{QStringLiteral("vm"), vm->name()}, {QStringLiteral("ipAddress"), address}};
    // On QEMU's NAT network the address is the guest's own, which only its network reaches.
    const std::optional<int> port = co_await m_deps.vmService->sshForwardedPort(vm);
    if (port)
        answer[QStringLiteral("sshEndpoint")] = QStringLiteral("127.0.0.1:%1").arg(*port);
    co_return answer;
}

// Refresh, then display info. No info means not running, and the client is pointed at start_vm.
// Info without an address yields "No IP address found for VM 'x'. " followed by the reason text
// for its network.
Task<QString> MCPRequestHandler::requireRunningIP(std::shared_ptr<VMRecord> vm)
{
    co_await m_deps.vmService->refreshVMState(vm);
    const std::optional<VMDisplayInfo> info = co_await m_deps.vmService->getVMDisplayInfo(vm);
    if (!info)
        throw MCPToolError(QStringLiteral("VM '") + vm->name()
                           + QStringLiteral("' is not running, so it has no IP address. Start it "
                                            "first with start_vm."));
    if (info->ipAddress)
        co_return *info->ipAddress;
    throw MCPToolError(QStringLiteral("No IP address found for VM '") + vm->name() + QStringLiteral("'. ")
                       + listingMissingAddressReason(info->network, info->forwardedSSHEndpoint(vm->osType())));
}

} // namespace halvane
