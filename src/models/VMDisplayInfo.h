#pragma once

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

    QString label() const;
    QString missingAddressHint() const;
};

// What the application tells about a running VM's screen and address.
struct VMDisplayInfo
{
    std::optional<QString> ipAddress;
    std::optional<QString> resolution; // "1920 × 1080"
    bool hasUsableDisplay = false;
    std::optional<NetworkSummary> network;

    bool operator==(const VMDisplayInfo &) const = default;
};

} // namespace halvane
