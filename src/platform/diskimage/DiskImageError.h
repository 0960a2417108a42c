#pragma once

#include "core/errors/Error.h"

namespace halvane::diskimage {

// Errors of the disk-image layer, in the domain below. Their descriptions name the image
// file and say what is wrong with it.
inline const QString ErrorDomain = QStringLiteral("com.halvane.diskimage");

enum class ErrorCode {
    notFound = 1,       // no file at the path
    permissionDenied,   // the file cannot be opened with the access asked for
    notRegularFile,     // a folder, device, symbolic link or other non-file
    inUse,              // another open image holds the file (a writer, or readers of a write)
    damaged,            // the file is not a valid image (see the detail)
    incompatible,       // the images cannot be stacked, or the operation does not fit them
    notWritable,        // a write or resize of an image opened read-only
    outOfRange,         // a read or write past the end of the disk
    tooLarge,           // a size beyond the format's limits
    alreadyExists,      // a new image would replace an existing file
    ioFailed,           // the system refused a read, write or sync
};

// `path` is the image file; `detail` is added after the description when not empty.
PlatformError makeError(ErrorCode code, const QString &path, const QString &detail = {});

// The system error of errno `error` while working on `path`: notFound, permissionDenied,
// alreadyExists or notRegularFile where errno says so, ioFailed otherwise.
PlatformError makeSystemError(int error, const QString &path);

} // namespace halvane::diskimage
