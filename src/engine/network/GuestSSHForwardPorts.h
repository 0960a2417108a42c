#pragma once

#include "engine/network/PortForwardRule.h"

#include <QHash>
#include <QSet>
#include <QUuid>

#include <mutex>
#include <optional>

namespace halvane {

// The host ports on 127.0.0.1 that QEMU's user network forwards to guests' SSH servers
// (47100–47199). A port is held per VM for one run by whichever engine runs the VM, so a
// Windows guest and a Linux guest never get the same one, even in the moment between the
// choice and QEMU opening it. Safe to use from any thread.
class GuestSSHForwardPorts final
{
public:
    static constexpr PortForwardRules::ClosedRange range = PortForwardRules::reservedRanges[1];

    // The application's table, made on first use.
    static GuestSSHForwardPorts &shared();

    GuestSSHForwardPorts() = default;
    GuestSSHForwardPorts(const GuestSSHForwardPorts &) = delete;
    GuestSSHForwardPorts &operator=(const GuestSSHForwardPorts &) = delete;

    // Chooses a port for `id` and holds it: `preferred` first when it lies in the range, then
    // the others in ascending order, skipping ports other VMs hold and ports `isFree` finds
    // taken. Nothing when every port is (no forward this run). A port `id` held before is
    // released first.
    std::optional<int> reserve(const QUuid &id, qint64 preferred,
                               const PortForwardRules::PortTest &isFree = PortForwardRules::isHostPortFree);
    // Holds a port that the caller chose itself (it checked heldByOthers()).
    void hold(const QUuid &id, int port);
    void release(const QUuid &id);
    std::optional<int> port(const QUuid &id) const;
    QSet<int> heldByOthers(const QUuid &id) const;

    // Where a VM without a stored port looks first: the same port for the same VM at every
    // start, so an ssh command the user copied keeps working while the port is free.
    static int preferredPort(const QUuid &id);

private:
    mutable std::mutex m_mutex;
    QHash<QUuid, int> m_held;
};

} // namespace halvane
