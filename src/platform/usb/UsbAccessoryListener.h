#pragma once

#include "platform/usb/UsbAccessory.h"

namespace halvane {

// Told when host USB devices come and go, once registered with UsbAccessoryManager. Called on
// the thread that owns the manager.
class UsbAccessoryListener
{
public:
    virtual ~UsbAccessoryListener() = default;
    virtual void usbAccessoryDidConnect(const UsbAccessory &accessory) = 0;
    virtual void usbAccessoryDidDisconnect(const UsbAccessory &accessory) = 0;
};

} // namespace halvane
