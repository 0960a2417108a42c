#pragma once

#include "core/async/Task.h"
#include "engine/VMBundle.h"

#include <QString>

namespace halvane {

// Makes new VM bundles.
class VMCreationService final
{
public:
    // A new bundle whose only file is the raw system disk "disk.img", converted from the qcow2
    // cloud image at `cloudImagePath`. The disk is as long as the larger of `diskSizeBytes`
    // and the image's virtual size, so it can come out larger than asked: read its real
    // length from the bundle. Must be called on the GUI thread; the conversion runs on the
    // thread pool meanwhile.
    //
    // Throws HalvaneError::vmCreationFailed ("A folder already exists at …") when anything
    // exists at `bundlePath`, leaving it alone; FileError when the folder cannot be made; and
    // HalvaneError::vmCreationFailed ("Could not prepare the system disk from the Linux image:
    // …") when the image cannot be read or converted, after removing the folder again.
    // Cancelling the caller does not stop a conversion that has begun: the caller gets
    // CancelledError at once, and the unfinished bundle is removed when the conversion ends.
    static Task<VMBundle> createBundle(QString cloudImagePath, QString bundlePath, quint64 diskSizeBytes);
};

} // namespace halvane
