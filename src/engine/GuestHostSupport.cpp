/*
 * Decides from the guest's OS alone whether this host can start it. A macOS guest depends on the
 * host's capabilities, a Linux guest on finding the emulator in `environment`, and a Windows guest
 * on the located QEMU resources. When the guest cannot start, the user-facing reason is returned.
 */
#include "engine/GuestHostSupport.h"

#include "core/host/HostCapabilities.h"
#include "engine/qemu/QEMURuntimeResources.h"
#include "engine/qemu/VZQEMUBackend.h"
#include "engine/qemu/WindowsGuestAvailability.h"

namespace halvane::GuestHostSupport {

std::optional<QString> startRefusal(const HalvaneVMConfig &config, const QProcessEnvironment &environment)
{
    switch (config.os) {
    case VMOSType::macOS:
        if (!HostCapabilities::current()->runsMacOSGuests())
            return HostCapabilities::macOSGuestsUnavailableReason();
        return std::nullopt;
    case VMOSType::linux:
        if (!QEMURuntimeResources::locateEmulator(environment))
            return VZQEMUBackend::missingEmulatorText(environment);
        return std::nullopt;
    case VMOSType::windows:
        // Windows leaves the switch and is judged on the whole located QEMU resource set rather
        // than on the emulator alone.
        break;
    }
    if (const std::optional<WindowsGuestAvailability::Unavailable> problem =
            WindowsGuestAvailability::componentProblem(QEMURuntimeResources::locate(environment)))
        return problem->localizedReason();
    return std::nullopt;
}

} // namespace halvane::GuestHostSupport
