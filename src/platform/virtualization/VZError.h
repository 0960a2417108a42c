#pragma once

#include "core/errors/Error.h"

#include <QString>

namespace halvane {

// The error domains and codes of the virtualization layer. Callers match failures by
// domain and code (PlatformError::domain()/code()), the way they would match the framework's
// own errors; the descriptions are the user-facing texts.
namespace vzError {

inline const QString Domain = QStringLiteral("VZErrorDomain");
// File-system failures (a missing, unreadable, damaged or already existing file).
inline const QString CocoaDomain = QStringLiteral("NSCocoaErrorDomain");
// A failed system call; the code is the host's errno.
inline const QString PosixDomain = QStringLiteral("NSPOSIXErrorDomain");

// Codes of Domain.
enum Code : int {
    internalError = 1,
    invalidVirtualMachineConfiguration = 2,
    invalidVirtualMachineState = 3,
    invalidVirtualMachineStateTransition = 4,
    invalidDiskImage = 5,
    operationCancelled = 9,
    notSupported = 10,
    save = 11,
    restore = 12,
    usbControllerNotFound = 30001,
    deviceAlreadyAttached = 30002,
    deviceInitializationFailure = 30003,
    deviceNotFound = 30004,
    // An automatic account setup the guest would refuse.
    invalidProvisioningFullName = 40001,
    invalidProvisioningUserName = 40002,
    invalidProvisioningPassword = 40003,
};

// Codes of CocoaDomain.
enum CocoaCode : int {
    fileNoSuchFile = 4,
    fileReadUnknown = 256,
    fileReadNoPermission = 257,
    fileReadCorruptFile = 259,
    fileReadNoSuchFile = 260,
    fileWriteUnknown = 512,
    fileWriteNoPermission = 513,
    fileWriteFileExists = 516,
};

PlatformError make(Code code, const QString &description);
PlatformError cocoa(CocoaCode code, const QString &description);
// From the current errno-style value; `what` says what was being done.
PlatformError posix(int errorNumber, const QString &what);

// "Invalid virtual machine configuration. <reason>"
PlatformError invalidConfiguration(const QString &reason);

} // namespace vzError

} // namespace halvane
