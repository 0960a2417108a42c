/*
 * Finds the UEFI code image and variable-store template a Linux guest boots with. Each path comes
 * from its environment variable when that variable is set, and otherwise from the default for the
 * Secure Boot setting. A path is kept only when something exists there, and it is returned as an
 * absolute path. A pair comes back only when both files are found, and Secure Boot counts as
 * available exactly when that lookup succeeds.
 */
#include "engine/qemu/LinuxGuestFirmware.h"

#include "engine/qemu/QEMURuntimeResources.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace halvane {

namespace {

// The variable's value when it is set (an empty value names nothing), else the default; and
// only when something exists there.
std::optional<QString> linuxFirmwareFile(const QProcessEnvironment &environment, const QString &variable,
                                         const QString &defaultPath)
{
    // contains() rather than a non-empty check, so a variable set to an empty value overrides the
    // default and yields nothing instead of falling back to it.
    const QString candidate = environment.contains(variable) ? environment.value(variable) : defaultPath;
    if (candidate.isEmpty())
        return std::nullopt;
    const QFileInfo info(candidate);
    if (!info.exists())
        return std::nullopt;
    return info.absoluteFilePath();
}

} // namespace

std::optional<LinuxGuestFirmware> LinuxGuestFirmware::locate(bool secureBoot, const QProcessEnvironment &environment)
{
    const std::optional<QString> code = linuxFirmwareFile(environment, QEMURuntimeResources::FirmwareVariable,
                                                          secureBoot ? secureBootCode : plainCode);
    const std::optional<QString> variables = linuxFirmwareFile(
        environment, QEMURuntimeResources::NvramVariable, secureBoot ? secureBootVariables : plainVariables);
    // A half pair is never returned: either file missing means no firmware at all.
    if (!code || !variables)
        return std::nullopt;
    return LinuxGuestFirmware{*code, *variables};
}

bool LinuxGuestFirmware::isSecureBootAvailable(const QProcessEnvironment &environment)
{
    return locate(true, environment).has_value();
}

QString LinuxGuestFirmware::secureBootUnavailableReason()
{
    return QCoreApplication::translate("LinuxGuestFirmware",
                                       "Secure Boot for Linux guests needs the UEFI firmware with Microsoft's keys "
                                       "(%1, from the %2 package), which is not installed on this computer.")
        .arg(secureBootVariables, package);
}

} // namespace halvane
