/*
 * Turns each QEMU component into an absolute path by taking its environment variable when set, or
 * else the matching entry of QEMUComponentLocations, and keeping it only when something exists
 * there. locate() needs the emulator, the firmware code and the variables template in that order,
 * and gives up at the first one missing. The optional parts (swtpm, data folder, drivers disc,
 * render server) are filled in afterwards and are simply left empty when absent. The image tool is
 * never looked up on its own; it is derived from the emulator's folder.
 */
#include "engine/qemu/QEMURuntimeResources.h"

#include "engine/qemu/WindowsDriversDisc.h"

#include <QDir>
#include <QFileInfo>

namespace halvane {

namespace {

// The variable's value when it is set, else the default; then whether anything exists there.
// A set but empty variable names no path, so the component is missing even when its default
// location exists: an override always wins.
std::optional<QString> component(const QProcessEnvironment &environment, const QString &variable,
                                  const std::optional<QString> &defaultPath)
{
    const std::optional<QString> candidate = environment.contains(variable)
                                                 ? std::optional<QString>(environment.value(variable))
                                                 : defaultPath;
    // A missing default (debian() sets no renderServer) and an empty value both end here with
    // nothing.
    if (!candidate || candidate->isEmpty())
        return std::nullopt;
    const QFileInfo info(*candidate);
    // exists() follows links: a dangling link names nothing that QEMU could open.
    if (!info.exists())
        return std::nullopt;
    // absoluteFilePath() resolves a relative override against the working directory without
    // resolving links, so "bin/qemu" run from /opt becomes "/opt/bin/qemu".
    return info.absoluteFilePath();
}

} // namespace

// Fixed package paths with no check that they exist; locate() does the checking.
QEMUComponentLocations QEMUComponentLocations::debian()
{
    QEMUComponentLocations locations;
    locations.executable = QStringLiteral("/usr/bin/qemu-system-aarch64");
    locations.firmwareCode = QStringLiteral("/usr/share/AAVMF/AAVMF_CODE.ms.fd");
    locations.nvramTemplate = QStringLiteral("/usr/share/AAVMF/AAVMF_VARS.ms.fd");
    locations.swtpm = QStringLiteral("/usr/bin/swtpm");
    locations.dataDirectory = QStringLiteral("/usr/share/qemu");
    // The drivers disc has no single default file, only folders that WindowsDriversDisc::locate
    // searches.
    locations.guestDriverFolders = WindowsDriversDisc::defaultFolders();
    return locations;
}

std::optional<QString> QEMURuntimeResources::locateEmulator(const QProcessEnvironment &environment,
                                                            const QEMUComponentLocations &defaults)
{
    return component(environment, EmulatorVariable, defaults.executable);
}

QString QEMURuntimeResources::imageToolBeside(const QString &emulator)
{
    // For example, "/opt/q/bin/qemu-system-aarch64" gives "/opt/q/bin/qemu-img".
    return QFileInfo(emulator).dir().filePath(ImageToolName);
}

std::optional<QEMURuntimeResources> QEMURuntimeResources::locate(const QProcessEnvironment &environment,
                                                                 const QEMUComponentLocations &defaults)
{
    // The three required components are checked before any optional one, so a missing firmware
    // returns early without scanning the drivers folders.
    const std::optional<QString> executable = locateEmulator(environment, defaults);
    if (!executable)
        return std::nullopt;
    const std::optional<QString> firmwareCode = component(environment, FirmwareVariable, defaults.firmwareCode);
    if (!firmwareCode)
        return std::nullopt;
    const std::optional<QString> nvramTemplate = component(environment, NvramVariable, defaults.nvramTemplate);
    if (!nvramTemplate)
        return std::nullopt;

    QEMURuntimeResources resources;
    resources.executable = *executable;
    // Derived from the located emulator, so an overridden HALVANE_QEMU_BIN also moves the image
    // tool.
    resources.imageTool = imageToolBeside(*executable);
    resources.firmwareCode = *firmwareCode;
    resources.nvramTemplate = *nvramTemplate;
    resources.swtpm = component(environment, SwtpmVariable, defaults.swtpm);
    resources.dataDirectory = component(environment, DataVariable, defaults.dataDirectory);
    // Only the disc's path is kept; the search itself reads the environment and the default
    // folders.
    if (const std::optional<WindowsDriversDisc> disc =
            WindowsDriversDisc::locate(environment, defaults.guestDriverFolders))
        resources.guestDrivers = disc->path;
    resources.renderServer = component(environment, RenderServerVariable, defaults.renderServer);
    return resources;
}

} // namespace halvane
