#include "engine/LinuxSecureBoot.h"

#include "engine/qemu/LinuxGuestFirmware.h"
#include "models/HalvaneError.h"
#include "platform/virtualization/VZEFIVariableStore.h"

#include <QCoreApplication>

namespace halvane::LinuxSecureBoot {

namespace {

HalvaneError changeFailed(const QString &reason)
{
    return HalvaneError::invalidConfiguration(
        QCoreApplication::translate("LinuxSecureBoot", "Could not change Secure Boot for this VM: %1").arg(reason));
}

} // namespace

void reconcile(VZEFIVariableStore &store, bool enabled)
{
    // Guests boot on QEMU here: Secure Boot is the firmware whose variables carry Microsoft's
    // keys, so it is there exactly when that firmware is.
    if (!LinuxGuestFirmware::isSecureBootAvailable()) {
        if (enabled)
            throw HalvaneError::invalidConfiguration(LinuxGuestFirmware::secureBootUnavailableReason());
        return;
    }
    try {
        if (store.isSecureBootEnabled() == enabled)
            return;
        if (enabled) {
            store.enableSecureBootUsingDefaultPlatformKey();
            store.enrollDefaultSecureBootSignatures();
        } else {
            store.disableSecureBoot();
        }
    } catch (const HalvaneError &) {
        throw;
    } catch (const Error &error) {
        throw changeFailed(error.description());
    } catch (const std::exception &error) {
        throw changeFailed(QString::fromUtf8(error.what()));
    }
}

} // namespace halvane::LinuxSecureBoot
