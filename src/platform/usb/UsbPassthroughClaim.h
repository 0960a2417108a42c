#pragma once

#include <QString>

namespace halvane {

// A host USB device claimed for a guest: what a VM's USB controller attaches. The device is
// not taken from the host; the claim only records who holds it.
struct UsbPassthroughClaim
{
    quint64 registryID = 0;
    quint16 vendorID = 0;
    quint16 productID = 0;
    QString name;  // the display name the claimer gave
    QString owner; // who holds it, e.g. a VM identifier
    int busNumber = 0;
    int deviceNumber = 0;
    QString portPath;

    bool operator==(const UsbPassthroughClaim &) const = default;
};

} // namespace halvane
