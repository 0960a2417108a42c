#pragma once

#include <QSet>

namespace halvane {

// The attaches of host USB devices that have begun and not yet ended on one VM, so that a
// second attach of the same device while the first is under way does nothing.
struct USBAttachLedger
{
    QSet<quint64> inFlight; // registry IDs

    // Whether the caller may go on attaching `registryID`: not when the device is already
    // attached to this VM or its attach is under way. When it may, the ID is recorded as in
    // flight until the caller removes it from `inFlight`, whatever the attach's outcome.
    bool begin(quint64 registryID, bool alreadyAttached)
    {
        if (alreadyAttached || inFlight.contains(registryID))
            return false;
        inFlight.insert(registryID);
        return true;
    }

    bool operator==(const USBAttachLedger &) const = default;
};

} // namespace halvane
