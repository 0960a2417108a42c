#pragma once

#include "engine/network/PortForwardRule.h"
#include "models/HalvaneVMConfig.h"

#include <QList>
#include <QSet>
#include <QStringList>

#include <optional>

namespace halvane {

// Gives a copied VM (a clone, a restored backup) its own identity so it can run beside the
// VM it came from. Stateless; the port probes and bundle reads block briefly, so callers may
// run these inside their own background work.
namespace VMIdentityFactory {

// A copy of `config` with a new MAC address, new machine identifiers (hardware model kept),
// new Windows shared-folder port and token, new Windows SSH port, and port forwards moved to
// new host ports. Absent sub-records stay absent; everything else is copied unchanged. A
// port is free when binding 127.0.0.1 to it succeeds (PortForwardRules::isHostPortFree).
HalvaneVMConfig rotatedIdentity(const HalvaneVMConfig &config, const QSet<qint64> &reservedHostPorts);
// The same with another free-port test.
HalvaneVMConfig rotatedIdentity(const HalvaneVMConfig &config, const QSet<qint64> &reservedHostPorts,
                                const PortForwardRules::PortTest &isFree);

// Every rule moved to the first host port above its own that is neither reserved, nor in use
// by the list, nor in a reserved range, and that is free; when none is free, the first such
// port regardless; when there is none, the old port. Ids, transports and guest ports stay.
std::optional<QList<PortForwardRule>> rotatedPortForwards(const std::optional<QList<PortForwardRule>> &rules,
                                                          const QSet<qint64> &reservedHostPorts,
                                                          const PortForwardRules::PortTest &isFree);

// The host ports the bundles' configurations record (Windows shares and SSH, port forwards).
// Bundles whose configuration cannot be read are skipped.
QSet<qint64> hostPortsRecorded(const QStringList &bundlePaths);

// Whether a readable bundle has the same MAC address (ignoring letter case) or the same
// Windows shared-folder token.
bool sharesIdentity(const HalvaneVMConfig &config, const QStringList &bundlePaths);

} // namespace VMIdentityFactory

} // namespace halvane
