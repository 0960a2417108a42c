#include "platform/virtualization/VZVirtualMachineSupport.h"

#include <atomic>

namespace halvane {

namespace {
// -1 no override, 0 unsupported, 1 supported.
std::atomic<int> vzSupportOverride{-1};
} // namespace

bool VZVirtualMachineSupport::isSupported()
{
    const int answer = vzSupportOverride.load();
    return answer < 0 ? true : answer == 1;
}

VZVirtualMachineSupport::Override::Override(bool supported)
{
    const int previous = vzSupportOverride.exchange(supported ? 1 : 0);
    if (previous >= 0)
        m_previous = previous == 1;
}

VZVirtualMachineSupport::Override::~Override()
{
    vzSupportOverride.store(m_previous ? (*m_previous ? 1 : 0) : -1);
}

} // namespace halvane
