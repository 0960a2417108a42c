#pragma once

#include "platform/usb/UsbAccessory.h"
#include "platform/usb/UsbDeviceTree.h"

#include <QString>

#include <optional>
#include <utility>

namespace halvane {

// The description of one host USB device offered for passthrough. Its identity is `id`.
struct USBAccessoryInfo
{
    quint64 id = 0;       // the device's registry ID
    QString name;         // display name, see displayName()
    quint16 vendorID = 0; // 0 when unknown
    quint16 productID = 0;

    bool operator==(const USBAccessoryInfo &) const = default;

    // Vendor and product ID from a raw USB device descriptor (little-endian at byte offsets 8
    // and 10); nothing for a descriptor shorter than 18 bytes.
    static std::optional<std::pair<quint16, quint16>> parseIDs(const QByteArray &deviceDescriptor);

    // The name of a device: its product string, led by its vendor string unless the product
    // already contains it; the fallback name when the registry has no entry for it, it has no
    // product string, or it has a vendor string alone. Strings that are empty after trimming
    // count as missing.
    static QString displayName(quint64 registryID, quint16 vendorID, quint16 productID,
                               const UsbDeviceTree &registry = UsbDeviceTree());

    // "USB Device (05AC:12A8)": the IDs in four upper-case hexadecimal digits each.
    static QString fallbackName(quint16 vendorID, quint16 productID);

    // The info of an accessory: IDs from its descriptor (0 and 0 when it has none), named by
    // displayName().
    static USBAccessoryInfo describe(const UsbAccessory &accessory,
                                     const UsbDeviceTree &registry = UsbDeviceTree());
};

size_t qHash(const USBAccessoryInfo &info, size_t seed = 0);

} // namespace halvane
