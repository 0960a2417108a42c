#pragma once

#include "models/MacProvisioningRequest.h"

#include <memory>

namespace halvane {

class VZMacOSVirtualMachineStartOptions;

// Turns a stored account request into what the virtualization layer needs to set the account
// up when the guest starts.
namespace MacGuestProvisioningSupport {

// macOS start options carrying the request's account. Throws vmStartupFailed with a text
// that explains why the virtualization layer refused the account.
std::shared_ptr<VZMacOSVirtualMachineStartOptions>
makeStartOptions(const MacGuestProvisioning &provisioning);

} // namespace MacGuestProvisioningSupport

} // namespace halvane
