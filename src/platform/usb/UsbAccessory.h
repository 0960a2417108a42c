#pragma once

#include <QByteArray>
#include <QString>

namespace halvane {

// One host USB device as the accessory layer lists it: a device, never a hub or one of a
// device's interfaces. A value; the identity is `registryID`.
struct UsbAccessory
{
    // Unique among the devices connected now; a device that is plugged in again gets a new
    // one. Made from the bus number (high 32 bits) and the device address on that bus.
    quint64 registryID = 0;
    // The standard 18-byte USB device descriptor.
    QByteArray deviceDescriptorData;

    // Where the device is on the host.
    QString portPath;  // the kernel's name of the device, "<bus>-<port>[.<port>…]", e.g. "1-1.2"
    int busNumber = 0;
    int deviceNumber = 0; // the address on the bus
    quint16 vendorID = 0;
    quint16 productID = 0;

    static quint64 makeRegistryID(int busNumber, int deviceNumber)
    {
        return (quint64(quint32(busNumber)) << 32) | quint32(deviceNumber);
    }

    bool operator==(const UsbAccessory &) const = default;
};

} // namespace halvane
