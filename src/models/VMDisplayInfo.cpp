#include "models/VMDisplayInfo.h"

#include <QCoreApplication>

namespace halvane {

namespace {

QString trVMDisplayInfo(const char *text)
{
    return QCoreApplication::translate("NetworkSummary", text);
}

} // namespace

NetworkSummary NetworkSummary::nat()
{
    NetworkSummary summary;
    summary.hasHostVisibleAddress = true;
    return summary;
}

NetworkSummary NetworkSummary::hostOnly()
{
    NetworkSummary summary;
    summary.isHostOnly = true;
    summary.hasHostVisibleAddress = true;
    return summary;
}

NetworkSummary NetworkSummary::isolated()
{
    NetworkSummary summary;
    summary.isIsolated = true;
    return summary;
}

NetworkSummary NetworkSummary::sharedWithoutHostVisibleAddress()
{
    return {};
}

QString NetworkSummary::label() const
{
    if (isIsolated)
        return trVMDisplayInfo("Isolated");
    if (isHostOnly)
        return trVMDisplayInfo("Host-only (private network)");
    if (!isBridged)
        return trVMDisplayInfo("Shared (NAT)");
    if (bridgedInterfaceIdentifier)
        return trVMDisplayInfo("Bridged (%1)").arg(*bridgedInterfaceIdentifier);
    return trVMDisplayInfo("Bridged");
}

QString NetworkSummary::missingAddressHint() const
{
    if (isIsolated)
        return trVMDisplayInfo("This VM is isolated, so it has no network address at all. Switch it to shared (NAT) if it "
                  "needs one.");
    if (isBridged && isBridgedOverWireless)
        return trVMDisplayInfo("No address yet. This VM bridges onto a Wi-Fi interface, and wireless networks usually will "
                  "not carry a VM's own address. Use a wired interface, or switch this VM to shared (NAT).");
    if (isBridged)
        return trVMDisplayInfo("No address yet. A bridged VM appears here once it has used the network.");
    if (isHostOnly && hasHostVisibleAddress) {
        switch (guestAgent) {
        case GuestAgentAvailability::unsupported:
            return trVMDisplayInfo("No address. On a host-only network the guest does not always talk to this computer, so this "
                      "computer may not see its address. Check the address inside the guest.");
        case GuestAgentAvailability::off:
            return trVMDisplayInfo("No address. On a host-only network the guest does not talk to this computer on its own, so "
                      "Halvane can only get its address from the Halvane guest agent, which is off for this VM. "
                      "Turn the guest agent on in the VM's settings and install it from the Overview tab, or "
                      "run ip addr inside the guest.");
        case GuestAgentAvailability::on:
            return trVMDisplayInfo("No address yet. On a host-only network Halvane gets this VM's address from the Halvane "
                      "guest agent. The guest may still be starting, or the agent is not installed in it yet "
                      "(Overview tab).");
        }
    }
    if (hasHostVisibleAddress)
        return trVMDisplayInfo("No address yet. The VM may still be starting up.");
    return trVMDisplayInfo("This VM's address is private to its shared network, so this computer cannot look it up "
              "or reach it. Use its forwarded ports on 127.0.0.1, or run ip addr (Linux) or ipconfig (Windows) "
              "inside the guest to see it.");
}

std::optional<QString> VMDisplayInfo::forwardedSSHEndpoint(VMOSType os) const
{
    const bool privateNAT = network && !network->hasHostVisibleAddress && !network->isBridged && !network->isHostOnly
                            && !network->isIsolated;
    if (os != VMOSType::linux || !privateNAT || !sshForwardPort)
        return std::nullopt;
    return QStringLiteral("127.0.0.1:%1").arg(*sshForwardPort);
}

QString VMDisplayInfo::noAddressToCopyText(const std::optional<VMDisplayInfo> &info, VMOSType os)
{
    if (const std::optional<QString> endpoint = info ? info->forwardedSSHEndpoint(os) : std::nullopt)
        return trVMDisplayInfo("This VM's address exists only inside its shared (NAT) network, so this computer cannot "
                               "use it, and waiting will not change that. Reach the VM over SSH at %1, the port "
                               "Halvane forwards to it.")
            .arg(*endpoint);
    return trVMDisplayInfo("No IP address is available for this VM yet.");
}

} // namespace halvane
