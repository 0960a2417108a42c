#pragma once

#include <QString>

#include <optional>

namespace halvane {

// Where a guest's SSH server is reached. Built by each caller: the guest's own address, or
// the loopback address and the host port forwarded to the guest's port 22.
struct GuestSSHEndpoint
{
    // Host name or address, handed to ssh as it stands.
    QString host;
    // Absent: ssh's default port.
    std::optional<int> port;

    bool operator==(const GuestSSHEndpoint &) const = default;
};

} // namespace halvane
