/*
 * Builds PlatformError values for the three error domains, pairing each code with its description;
 * posix appends the system's message for the errno value as "<what>: <message>", and
 * invalidConfiguration puts a fixed sentence before the reason.
 */
#include "platform/virtualization/VZError.h"

#include <cstring>

namespace halvane::vzError {

PlatformError make(Code code, const QString &description)
{
    return PlatformError(Domain, int(code), description);
}

PlatformError cocoa(CocoaCode code, const QString &description)
{
    return PlatformError(CocoaDomain, int(code), description);
}

PlatformError posix(int errorNumber, const QString &what)
{
    return PlatformError(PosixDomain, errorNumber,
                         QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errorNumber))));
}

PlatformError invalidConfiguration(const QString &reason)
{
    return make(invalidVirtualMachineConfiguration,
                QStringLiteral("Invalid virtual machine configuration. %1").arg(reason));
}

} // namespace halvane::vzError
