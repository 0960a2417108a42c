#include "platform/virtualization/VZSimulation.h"

// Only tests may simulate guests: the application does not link this file.

namespace halvane {

VZSimulation::Override::Override(Settings settings) : m_previous(exchange(std::move(settings)))
{
}

VZSimulation::Override::~Override()
{
    (void)exchange(std::move(m_previous));
}

} // namespace halvane
