#pragma once

#include "models/RecordValueTypes.h"

#include <QString>

#include <optional>

namespace halvane {

// Which kind of network a VM is on and, when no guest address is known, why. Every screen
// and tool words the network through label() and missingAddressHint().
struct NetworkSummary
{
    enum class GuestAgentAvailability { unsupported, off, on };

    bool isBridged = false;
    std::optional<QString> bridgedInterfaceIdentifier;
    bool isBridgedOverWireless = false;
    bool isIsolated = false;
    bool isHostOnly = false;
    GuestAgentAvailability guestAgent = GuestAgentAvailability::unsupported;
    bool hasHostVisibleAddress = false;

    bool operator==(const NetworkSummary &) const = default;

    static NetworkSummary nat();
    static NetworkSummary hostOnly();
    static NetworkSummary isolated();
    static NetworkSummary sharedWithoutHostVisibleAddress();

    // Why no guest address is known, decided in one place for every screen and tool; each
    // words it for its own readers.
    enum class MissingAddressReason {
        isolated,            // no network at all
        bridgedOverWireless, // the access point will not carry the guest's own address
        bridgedNoTrafficYet, // seen once the guest has used the network
        hostOnlyUnseen,      // host-only without the guest agent to ask
        hostOnlyAgentOff,
        hostOnlyAgentSilent, // host-only, the agent has not reported one (yet)
        stillStarting,       // a network whose addresses this computer sees: not yet
        privateToSharedNetwork, // QEMU's shared network: only the guest knows its address
    };

    QString label() const;
    MissingAddressReason missingAddressReason() const;
    // The reason as the application's screens tell it.
    QString missingAddressHint() const;
};

// What the application tells about a running VM's screen and address.
struct VMDisplayInfo
{
    // The guest's own address; on QEMU's NAT network it is one only the guest's network knows.
    std::optional<QString> ipAddress;
    std::optional<QString> resolution; // "1920 × 1080"
    bool hasUsableDisplay = false;
    std::optional<NetworkSummary> network;
    // The port on 127.0.0.1 forwarded to the guest's SSH server for this run, when it has one:
    // the way in for a guest on QEMU's NAT network.
    std::optional<int> sshForwardPort;

    bool operator==(const VMDisplayInfo &) const = default;

    // For a Linux guest on QEMU's NAT network, whose own address the host can never use: the
    // SSH endpoint forwarded to it ("127.0.0.1:47123"), when it has one. Nothing otherwise.
    std::optional<QString> forwardedSSHEndpoint(VMOSType os) const;

    // What "Copy IP Address" tells the user when there is no address to copy: what the Overview
    // says of the missing address, with the forwarded SSH endpoint where there is one; that no
    // address is known yet when not even the network is.
    static QString noAddressToCopyText(const std::optional<VMDisplayInfo> &info, VMOSType os);
};

} // namespace halvane
