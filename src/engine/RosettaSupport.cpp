/*
 * Maps the virtualization framework's Linux Rosetta availability onto the engine's own values and
 * passes its installation task through.
 */
#include "engine/RosettaSupport.h"

#include "platform/virtualization/VZDirectorySharing.h"

namespace halvane::RosettaSupport {

Availability availability()
{
    switch (VZLinuxRosettaDirectoryShare::availability()) {
    case VZLinuxRosettaAvailability::installed:
        return Availability::installed;
    case VZLinuxRosettaAvailability::notInstalled:
        return Availability::notInstalled;
    case VZLinuxRosettaAvailability::notSupported:
        // Breaks out to the final return, which also covers any value the switch does not list.
        break;
    }
    return Availability::notSupported;
}

Task<void> install()
{
    Task<void> installation = VZLinuxRosettaDirectoryShare::installRosetta();
    co_await installation;
}

} // namespace halvane::RosettaSupport
