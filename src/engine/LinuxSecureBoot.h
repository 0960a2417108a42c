#pragma once

namespace halvane {

class VZEFIVariableStore;

// Keeps a Linux guest's EFI variable store in step with its Secure Boot setting. Runs at every
// launch, so a changed setting takes effect at the next boot.
namespace LinuxSecureBoot {

// Switches the store's Secure Boot to `enabled`; a store that already matches is not written.
// Throws HalvaneError::invalidConfiguration: when Secure Boot is asked for on a host without
// the firmware that has Microsoft's keys (LinuxGuestFirmware), and (with the store's reason)
// when the store cannot be read or changed. Without that firmware a store is left alone.
void reconcile(VZEFIVariableStore &store, bool enabled);

} // namespace LinuxSecureBoot

} // namespace halvane
