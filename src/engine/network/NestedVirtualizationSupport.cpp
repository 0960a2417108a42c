/*
 * Explains why guests cannot nest virtualization. It returns nothing when the platform layer
 * supports it; otherwise it gives the host capabilities' own diagnosis, or a generic translated
 * sentence when they have none.
 */
#include "engine/network/NestedVirtualizationSupport.h"

#include "core/host/HostCapabilities.h"
#include "platform/virtualization/VZPlatformConfiguration.h"

#include <QCoreApplication>

namespace halvane::NestedVirtualizationSupport {

std::optional<QString> unavailableReason()
{
    if (VZGenericPlatformConfiguration::isNestedVirtualizationSupported())
        return std::nullopt;
    if (std::optional<QString> problem = HostCapabilities::current()->nestedVirtualizationProblem())
        return problem;
    return QCoreApplication::translate("NestedVirtualizationSupport",
                                       "Nested virtualization is not available on this computer.");
}

} // namespace halvane::NestedVirtualizationSupport
