#pragma once

#include "core/logging/Logger.h"
#include "models/HalvaneError.h"
#include "platform/vmnet/VmnetNetwork.h"

#include <memory>
#include <mutex>
#include <optional>

namespace halvane {

class VZVmnetNetworkDeviceAttachment;

// The one private host-only network that every VM in host-only mode joins. It is made on the
// first successful network() and kept until the process ends; a failed creation caches
// nothing, so the next start tries again. Safe to use from any thread.
class SharedNetwork final
{
public:
    // The application's network, made on first use and never destroyed.
    static SharedNetwork &shared();

    // Tests make their own.
    SharedNetwork();
    SharedNetwork(const SharedNetwork &) = delete;
    SharedNetwork &operator=(const SharedNetwork &) = delete;

    // The network, created on the first call. Throws failure(status) when the host's network
    // layer refuses; creation runs under the lock, so concurrent starts make one network.
    std::shared_ptr<const vmnet::Network> network();

    // Logs the status and gives the user's error for it.
    HalvaneError failure(quint32 status) const;

private:
    std::mutex m_lock;
    std::shared_ptr<const vmnet::Network> m_cached;
    Logger m_logger;
};

namespace HostOnlyNetwork {

// Why the host-only mode cannot be used on this host, or nothing when it can.
std::optional<QString> unavailableReason();

// A network attachment on the shared host-only network. Throws
// HalvaneError::invalidConfiguration with unavailableReason() when the mode cannot be used;
// the network's own creation failure passes through unchanged.
std::shared_ptr<VZVmnetNetworkDeviceAttachment> makeAttachment(SharedNetwork &network = SharedNetwork::shared());

} // namespace HostOnlyNetwork

} // namespace halvane
