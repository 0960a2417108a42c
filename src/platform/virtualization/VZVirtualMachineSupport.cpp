/*
 * Answers whether virtual machines can run here: from the process-wide override when one is set,
 * else from whether the host reports the emulator and both firmware components present.
 */
#include "platform/virtualization/VZVirtualMachineSupport.h"

#include "core/host/HostCapabilities.h"

#include <atomic>

namespace halvane {

namespace {
// -1 no override, 0 unsupported, 1 supported.
std::atomic<int> vzSupportOverride{-1};
} // namespace

bool VZVirtualMachineSupport::isSupported()
{
    const int answer = vzSupportOverride.load();
    if (answer >= 0)
        return answer == 1;
    using Component = HostCapabilities::Component;
    const std::shared_ptr<const HostCapabilities> host = HostCapabilities::current();
    return host->component(Component::emulator).present && host->component(Component::firmwareCode).present
        && host->component(Component::firmwareVariables).present;
}

VZVirtualMachineSupport::Override::Override(bool supported)
{
    // Keeps the replaced value so nested overrides restore it; when there was none, m_previous
    // stays empty.
    const int previous = vzSupportOverride.exchange(supported ? 1 : 0);
    if (previous >= 0)
        m_previous = previous == 1;
}

VZVirtualMachineSupport::Override::~Override()
{
    // An empty m_previous puts back -1, so isSupported asks the host again.
    vzSupportOverride.store(m_previous ? (*m_previous ? 1 : 0) : -1);
}

} // namespace halvane
