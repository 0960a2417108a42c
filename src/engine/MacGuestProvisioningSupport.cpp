/*
 * Builds the virtualization layer's account-setup options from a request and its password, in two
 * places: once to check a draft before the VM exists, and again to attach them to macOS start
 * options. Neither path checks the fields itself: the options' constructor does, and its errors
 * are turned into HalvaneErrors. The framework's three account codes become texts naming the
 * refused field.
 */
#include "engine/MacGuestProvisioningSupport.h"

#include "core/host/HostCapabilities.h"
#include "models/HalvaneError.h"
#include "platform/virtualization/VZError.h"
#include "platform/virtualization/VZStartOptions.h"

#include <QCoreApplication>

namespace halvane {

namespace {

// The framework's codes for an account it refuses.
enum ProvisioningCode : int {
    invalidFullName = 40001,
    invalidUserName = 40002,
    invalidPassword = 40003,
};

QString describe(const std::exception &error)
{
    const ErrorInfo info = ErrorInfo::from(error);
    // These codes mean something only within the virtualization domain; an error from any other
    // domain keeps its own description.
    if (info.domain != vzError::Domain)
        return info.description;
    switch (info.code) {
    case invalidFullName:
        return QCoreApplication::translate("MacGuestProvisioningSupport",
                                           "The full name is not valid for a macOS account.");
    case invalidUserName:
        return QCoreApplication::translate(
            "MacGuestProvisioningSupport",
            "The username is not valid for a macOS account. Try a short name with only "
            "lowercase letters and digits.");
    case invalidPassword:
        return QCoreApplication::translate("MacGuestProvisioningSupport",
                                           "The password is not valid for a macOS account.");
    // Any other code of that domain keeps the framework's own text.
    default:
        return info.description;
    }
}

std::shared_ptr<VZMacGuestProvisioningOptions> makeOptions(const MacProvisioningRequest &request,
                                                          const QString &password)
{
    return std::make_shared<VZMacGuestProvisioningOptions>(request.fullName, request.username, password,
                                                           request.logsInAutomatically,
                                                           request.enablesRemoteLogin);
}

} // namespace

void MacGuestProvisioningSupport::validate(const MacProvisioningDraft &draft)
{
    // Checked before the account, so that on a host that runs no macOS guests the text gives the
    // host's reason, appended to the sentence about automatic account setup.
    if (!HostCapabilities::current()->runsMacOSGuests())
        throw HalvaneError::invalidConfiguration(
            QCoreApplication::translate("MacGuestProvisioningSupport", "Automatic account setup is for macOS guests. %1")
                .arg(HostCapabilities::macOSGuestsUnavailableReason()));
    // The options made here are discarded; only whether making them throws matters.
    try {
        // The options check themselves as they are made.
        (void)makeOptions(draft.request, draft.password);
    } catch (const Error &error) {
        throw HalvaneError::invalidConfiguration(describe(error));
    }
}

std::shared_ptr<VZMacOSVirtualMachineStartOptions>
MacGuestProvisioningSupport::makeStartOptions(const MacGuestProvisioning &provisioning)
{
    try {
        auto account = makeOptions(provisioning.request, provisioning.password);
        auto options = std::make_shared<VZMacOSVirtualMachineStartOptions>();
        options->setGuestProvisioningOptions(std::move(account));
        return options;
    } catch (const Error &error) {
        // At start the same refusal is reported as a startup failure, not as a configuration
        // error.
        throw HalvaneError::vmStartupFailed(describe(error));
    }
}

} // namespace halvane
