/*
 * Supplies this host's macOS restore-image catalogue and macOS guest installer, and both decline
 * the work. The catalogue's latest image comes back empty. Loading a file or installing throws a
 * not-supported error that carries one translated message. Each host() accessor returns a
 * function-local static that is created on its first call and shared for the rest of the program.
 */
#include "platform/virtualization/VZMacOSRestoreImage.h"

#include "platform/virtualization/VZError.h"

#include <QCoreApplication>

namespace halvane {

namespace {

QString unsupportedText()
{
    return QCoreApplication::translate("VZMacOSRestoreImage", "macOS virtual machines are not supported on this host.");
}

class HostRestoreImageSource final : public MacRestoreImageSource
{
public:
    Task<VZMacOSRestoreImage> fetchLatestSupported() override
    {
        // No macOS release runs on this host, so the catalogue offers none of its
        // configurations; callers report that in their own words.
        co_return VZMacOSRestoreImage{};
    }

    Task<VZMacOSRestoreImage> load(QString ipswPath) override
    {
        Q_UNUSED(ipswPath);
        throw vzError::make(vzError::notSupported, unsupportedText());
        // The co_return turns this body into a coroutine, so the throw above goes to the task's
        // promise through unhandled_exception rather than straight out of the call.
        co_return VZMacOSRestoreImage{};
    }
};

class HostGuestInstaller final : public MacGuestInstaller
{
public:
    Task<void> install(VZVirtualMachineConfiguration configuration, QString ipswPath, OnFraction onFraction) override
    {
        Q_UNUSED(configuration);
        Q_UNUSED(ipswPath);
        Q_UNUSED(onFraction);
        throw vzError::make(vzError::notSupported, unsupportedText());
        co_return;
    }
};

} // namespace

MacRestoreImageSource &MacRestoreImageSource::host()
{
    static HostRestoreImageSource instance;
    return instance;
}

MacGuestInstaller &MacGuestInstaller::host()
{
    static HostGuestInstaller instance;
    return instance;
}

} // namespace halvane
