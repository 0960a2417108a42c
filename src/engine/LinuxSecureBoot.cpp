#include "engine/LinuxSecureBoot.h"

#include "core/host/HostSystem.h"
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
    if (!HostSystem::current()->isPlatformAtLeast(27)) {
        if (enabled)
            throw HalvaneError::invalidConfiguration(QCoreApplication::translate(
                "LinuxSecureBoot", "Secure Boot for Linux guests needs macOS 27 or later on this Mac."));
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
