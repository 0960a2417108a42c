#pragma once

#include "models/HalvaneVMConfig.h"
#include "models/RecordValueTypes.h"

#include <QString>

#include <optional>

namespace halvane {

// Where a guest's SSH server is reached: the guest's own address, or the loopback address
// and the host port forwarded to the guest's port 22. Every SSH user takes it from route().
struct GuestSSHEndpoint
{
    // Host name or address, handed to ssh as it stands.
    QString host;
    // Absent: ssh's default port.
    std::optional<int> port;

    bool operator==(const GuestSSHEndpoint &) const = default;

    // "127.0.0.1:47123", or the host alone without a port.
    QString displayText() const;
    // The command a user types to log in ("ssh -p 47123 127.0.0.1", "ssh 192.168.1.20").
    QString sshCommand() const;
};

// How the host reaches a running guest's SSH server. QEMU's NAT network hides the guest's
// own address from the host, so a guest on it is reached only through its loopback forward;
// a guest on a bridge (bridged or host-only) at its own address.
namespace GuestSSHRoute {

enum class Way {
    forwardedPort, // 127.0.0.1 and the forward port
    guestAddress,  // the address the guest has on the bridge
    none,          // NAT without a forward, or no network at all
};

// `network` absent counts as NAT; `forwardedPort` is the port the VM's engine holds for this
// run. Windows guests always run on QEMU's NAT network, whatever the configuration says.
Way way(VMOSType os, const std::optional<NetworkConfig> &network, std::optional<int> forwardedPort);

// The endpoint for way(): the forward, else `guestAddress` where the guest's own address
// serves (and is known); nothing otherwise.
std::optional<GuestSSHEndpoint> endpoint(VMOSType os, const std::optional<NetworkConfig> &network,
                                         std::optional<int> forwardedPort,
                                         const std::optional<QString> &guestAddress);

// The reason a Linux guest on the NAT network cannot be reached, with the VM's name.
QString noForwardReason(const QString &vmName);

} // namespace GuestSSHRoute

} // namespace halvane
