/*
 * Turns a NetworkSummary's flags into a network label, and into a reason and then a hint for why
 * no guest address is known. It also builds the text the "Copy IP Address" action shows when there
 * is no address. missingAddressHint() words whatever missingAddressReason() decides.
 * forwardedSSHEndpoint() reuses that same reason to spot a Linux guest on QEMU's private NAT
 * network. noAddressToCopyText() joins the hint with that endpoint, and every string is translated
 * under one context.
 */
#include "models/VMDisplayInfo.h"

#include <QCoreApplication>

namespace halvane {

namespace {

// Every string in this file goes through this one context, so translators find the labels and
// hints together under "NetworkSummary" whichever method produces them.
QString trVMDisplayInfo(const char *text)
{
    return QCoreApplication::translate("NetworkSummary", text);
}

} // namespace

// NAT here marks the address as host-visible, so with no address yet its reason is stillStarting;
// a shared network whose guest address the host cannot see is sharedWithoutHostVisibleAddress()
// instead.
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

// Leaves hasHostVisibleAddress false; the isolated flag alone decides both the label and the
// reason.
NetworkSummary NetworkSummary::isolated()
{
    NetworkSummary summary;
    summary.isIsolated = true;
    return summary;
}

NetworkSummary NetworkSummary::sharedWithoutHostVisibleAddress()
{
    // Every flag at its default is exactly the state that missingAddressReason() reports as
    // privateToSharedNetwork.
    return {};
}

QString NetworkSummary::label() const
{
    // Checked in order: isolated wins over host-only, and both win over the bridged flag, so a
    // summary with several flags set gets the first match.
    if (isIsolated)
        return trVMDisplayInfo("Isolated");
    if (isHostOnly)
        return trVMDisplayInfo("Host-only (private network)");
    if (!isBridged)
        return trVMDisplayInfo("Shared (NAT)");
    // With an interface identifier "eth1" the label reads "Bridged (eth1)"; without one, plain
    // "Bridged".
    if (bridgedInterfaceIdentifier)
        return trVMDisplayInfo("Bridged (%1)").arg(*bridgedInterfaceIdentifier);
    return trVMDisplayInfo("Bridged");
}

NetworkSummary::MissingAddressReason NetworkSummary::missingAddressReason() const
{
    // Order matters: wireless bridging is tested before plain bridging, and both before host-only.
    // hostOnly() with the agent on gives hostOnlyAgentSilent, nat() gives stillStarting, and
    // sharedWithoutHostVisibleAddress() gives privateToSharedNetwork.
    if (isIsolated)
        return MissingAddressReason::isolated;
    if (isBridged && isBridgedOverWireless)
        return MissingAddressReason::bridgedOverWireless;
    if (isBridged)
        return MissingAddressReason::bridgedNoTrafficYet;
    // A host-only summary without a host-visible address skips this block and ends at
    // privateToSharedNetwork.
    if (isHostOnly && hasHostVisibleAddress) {
        switch (guestAgent) {
        case GuestAgentAvailability::unsupported:
            return MissingAddressReason::hostOnlyUnseen;
        case GuestAgentAvailability::off:
            return MissingAddressReason::hostOnlyAgentOff;
        case GuestAgentAvailability::on:
            return MissingAddressReason::hostOnlyAgentSilent;
        }
    }
    if (hasHostVisibleAddress)
        return MissingAddressReason::stillStarting;
    return MissingAddressReason::privateToSharedNetwork;
}

QString NetworkSummary::missingAddressHint() const
{
    switch (missingAddressReason()) {
    case MissingAddressReason::isolated:
        return trVMDisplayInfo("This VM is isolated, so it has no network address at all. Switch it to shared (NAT) if it "
                  "needs one.");
    case MissingAddressReason::bridgedOverWireless:
        return trVMDisplayInfo("No address yet. This VM bridges onto a Wi-Fi interface, and wireless networks usually will "
                  "not carry a VM's own address. Use a wired interface, or switch this VM to shared (NAT).");
    case MissingAddressReason::bridgedNoTrafficYet:
        return trVMDisplayInfo("No address yet. A bridged VM appears here once it has used the network.");
    case MissingAddressReason::hostOnlyUnseen:
        return trVMDisplayInfo("No address. On a host-only network the guest does not always talk to this computer, so this "
                  "computer may not see its address. Check the address inside the guest.");
    case MissingAddressReason::hostOnlyAgentOff:
        return trVMDisplayInfo("No address. On a host-only network the guest does not talk to this computer on its own, so "
                  "Halvane can only get its address from the Halvane guest agent, which is off for this VM. "
                  "Turn the guest agent on in the VM's settings and install it from the Overview tab, or "
                  "run ip addr inside the guest.");
    case MissingAddressReason::hostOnlyAgentSilent:
        return trVMDisplayInfo("No address yet. On a host-only network Halvane gets this VM's address from the Halvane "
                  "guest agent. The guest may still be starting, or the agent is not installed in it yet "
                  "(Overview tab).");
    case MissingAddressReason::stillStarting:
        return trVMDisplayInfo("No address yet. The VM may still be starting up.");
    case MissingAddressReason::privateToSharedNetwork:
        // Breaks out to the final return, which words privateToSharedNetwork.
        break;
    }
    return trVMDisplayInfo("This VM's address is private to its shared network, so this computer cannot look it up "
              "or reach it. Use its forwarded ports on 127.0.0.1, or run ip addr (Linux) or ipconfig (Windows) "
              "inside the guest to see it.");
}

std::optional<QString> VMDisplayInfo::forwardedSSHEndpoint(VMOSType os) const
{
    // Only the privateToSharedNetwork reason counts, so an isolated, bridged or host-only guest,
    // or one whose address the host can see, gets no endpoint even when a port is forwarded.
    const bool privateNAT =
        network && network->missingAddressReason() == NetworkSummary::MissingAddressReason::privateToSharedNetwork;
    if (os != VMOSType::linux || !privateNAT || !sshForwardPort)
        return std::nullopt;
    return QStringLiteral("127.0.0.1:%1").arg(*sshForwardPort);
}

QString VMDisplayInfo::noAddressToCopyText(const std::optional<VMDisplayInfo> &info, VMOSType os)
{
    // Without info or a network summary no reason can be decided, so a generic sentence is
    // returned.
    if (!info || !info->network)
        return trVMDisplayInfo("No IP address is available for this VM yet.");
    const QString reason = info->network->missingAddressHint();
    // The hint and the SSH sentence are joined with one space into a single paragraph.
    if (const std::optional<QString> endpoint = info->forwardedSSHEndpoint(os))
        return reason + u' ' + trVMDisplayInfo("Halvane forwards SSH to it at %1.").arg(*endpoint);
    return reason;
}

} // namespace halvane
