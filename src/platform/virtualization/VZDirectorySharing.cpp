/*
 * Checks share names and file-system tags, and answers whether Rosetta can be used or installed.
 * Every refusal is a PlatformError made by vzError::make: invalidVirtualMachineConfiguration for a
 * bad name or tag, notSupported or internalError for Rosetta. Both the Rosetta share's constructor
 * and installRosetta read the host's state through availability(), which asks VZHostSupport.
 */
#include "platform/virtualization/VZDirectorySharing.h"

#include "platform/virtualization/VZError.h"

namespace halvane {

namespace {

// Only builds the error; each caller throws it.
PlatformError refused(const QString &reason)
{
    return vzError::make(vzError::invalidVirtualMachineConfiguration, reason);
}

} // namespace

void VZMultipleDirectoryShare::validateName(const QString &name)
{
    if (name.isEmpty())
        throw refused(QStringLiteral("A shared directory name must not be empty."));
    // Counts UTF-8 bytes, not characters: 128 copies of "é" are 128 QChars but 256 bytes, and are
    // refused.
    if (name.toUtf8().size() > 255)
        throw refused(QStringLiteral("A shared directory name must not be longer than 255 bytes."));
    // Only the whole name is compared, so ".hidden" or "a..b" pass.
    if (name == u"." || name == u"..")
        throw refused(QStringLiteral("A shared directory name must not be “.” or “..”."));
    if (name.contains(u'/'))
        throw refused(QStringLiteral("A shared directory name must not contain “/”."));
    if (name.contains(QChar(u'\0')))
        throw refused(QStringLiteral("A shared directory name must not contain a NUL character."));
}

VZLinuxRosettaDirectoryShare::VZLinuxRosettaDirectoryShare()
{
    // Only an installed Rosetta lets construction succeed; notSupported, and any value the switch
    // does not list, reach the throw after it.
    switch (availability()) {
    case VZLinuxRosettaAvailability::installed:
        return;
    case VZLinuxRosettaAvailability::notInstalled:
        throw vzError::make(vzError::notSupported, QStringLiteral("Rosetta is not installed."));
    case VZLinuxRosettaAvailability::notSupported:
        break;
    }
    throw vzError::make(vzError::notSupported, QStringLiteral("Rosetta is not supported on this host."));
}

VZLinuxRosettaAvailability VZLinuxRosettaDirectoryShare::availability()
{
    return VZHostSupport::rosettaAvailability();
}

Task<void> VZLinuxRosettaDirectoryShare::installRosetta()
{
    // The answer comes later, like the system installer's.
    co_await yieldToEventLoop();
    // Read only after the yield, so a change made while the task waited is seen.
    switch (availability()) {
    case VZLinuxRosettaAvailability::installed:
        co_return;
    case VZLinuxRosettaAvailability::notInstalled:
        if (!VZHostSupport::rosettaInstallSucceeds())
            throw vzError::make(vzError::internalError, QStringLiteral("Rosetta could not be installed."));
        // Recorded in VZHostSupport, so later availability() calls and the share's constructor see
        // Rosetta as installed.
        VZHostSupport::setRosettaInstalled();
        co_return;
    case VZLinuxRosettaAvailability::notSupported:
        break;
    }
    throw vzError::make(vzError::notSupported, QStringLiteral("Rosetta is not supported on this host."));
}

QString VZVirtioFileSystemDeviceConfiguration::macOSGuestAutomountTag()
{
    return QStringLiteral("com.apple.virtio-fs.automount");
}

void VZVirtioFileSystemDeviceConfiguration::validateTag(const QString &tag)
{
    if (tag.isEmpty())
        throw refused(QStringLiteral("A file system tag must not be empty."));
    // The automount tag "com.apple.virtio-fs.automount" is 29 bytes and passes this limit.
    if (tag.toUtf8().size() > 36)
        throw refused(QStringLiteral("A file system tag must not be longer than 36 bytes."));
    if (tag.contains(QChar(u'\0')))
        throw refused(QStringLiteral("A file system tag must not contain a NUL character."));
}

} // namespace halvane
