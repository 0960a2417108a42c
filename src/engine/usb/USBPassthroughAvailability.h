#pragma once

#include <QCoreApplication>
#include <QString>

namespace halvane {

// Whether a VM can take host USB devices now.
enum class USBPassthroughAvailability {
    // No live instance of the VM (never started, or ended), or its emulator cannot take
    // host devices (a QEMU without its "usb-host" device).
    unsupported,
    // The VM runs but its machine has no USB controller (it was resumed from a state saved
    // without one): it must be shut down and started again.
    needsRestart,
    // The VM runs, its machine has a USB controller and its emulator can take host devices.
    available,
};

// What a running VM that cannot take host USB devices tells the user.
inline QString usbPassthroughUnsupportedText()
{
    return QCoreApplication::translate("USBPassthrough",
                                       "USB passthrough needs QEMU with its USB host device (usb-host) on this "
                                       "computer.");
}

// Why a device that was listed cannot be attached any more.
inline QString usbDeviceNoLongerConnectedText()
{
    return QCoreApplication::translate("USBPassthrough", "The device is no longer connected to this computer.");
}

// Why a VM's state is not saved while a host device is connected to it: the device's own
// state lives on the host and could not be given back to the guest.
inline QString usbDeviceBlocksSavingText()
{
    return QCoreApplication::translate("USBPassthrough",
                                       "A USB device from this computer is connected to this VM. Disconnect it "
                                       "in the VM's USB devices list, then try again.");
}

// The same as a clause that completes "… can't be suspended: ".
inline QString usbDeviceConnectedClause()
{
    return QCoreApplication::translate("USBPassthrough", "a USB device is connected");
}

} // namespace halvane
