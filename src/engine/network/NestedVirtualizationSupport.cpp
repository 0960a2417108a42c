#include "engine/network/NestedVirtualizationSupport.h"

#include "core/host/HostSystem.h"
#include "platform/virtualization/VZPlatformConfiguration.h"

#include <QCoreApplication>

namespace halvane::NestedVirtualizationSupport {

std::optional<QString> unavailableReason()
{
    if (!HostSystem::current()->isPlatformAtLeast(15))
        return QCoreApplication::translate("NestedVirtualizationSupport",
                                           "Nested virtualization needs macOS 15 or later and a Mac with an M3 "
                                           "chip or later.");
    // The processor is not inspected here: the host's KVM module decides.
    if (!VZGenericPlatformConfiguration::isNestedVirtualizationSupported())
        return QCoreApplication::translate("NestedVirtualizationSupport",
                                           "Nested virtualization needs a processor with hardware virtualization "
                                           "and nested virtualization turned on in the host's KVM module.");
    return std::nullopt;
}

} // namespace halvane::NestedVirtualizationSupport
