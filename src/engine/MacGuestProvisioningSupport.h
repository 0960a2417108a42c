#pragma once

#include "models/MacProvisioningRequest.h"

#include <memory>

namespace halvane {

class VZMacOSVirtualMachineStartOptions;

// Turns a stored account request into what the virtualization layer needs to set the account
// up when the guest starts.
namespace MacGuestProvisioningSupport {

// Checks an account request before the VM is made, against the same rules the guest applies
// at its first start. Throws HalvaneError::invalidConfiguration: on a host that runs no macOS
// guests (every Linux host) with a text that says so, else with a text that says which of full
// name, user name or password the virtualization layer refused.
void validate(const MacProvisioningDraft &draft);

// macOS start options carrying the request's account. Throws vmStartupFailed with a text
// that explains why the virtualization layer refused the account.
std::shared_ptr<VZMacOSVirtualMachineStartOptions>
makeStartOptions(const MacGuestProvisioning &provisioning);

} // namespace MacGuestProvisioningSupport

} // namespace halvane
