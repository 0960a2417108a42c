#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

namespace halvane {

// Where the QEMU components are looked for when no "HALVANE_QEMU_*" variable names them.
// On this platform they are Debian's packages; the drivers disc is the user's (or the
// virtio-win package's) disc image in one of the drivers folders (WindowsDriversDisc), and
// the render server has no package, so it is found only through its variable.
struct QEMUComponentLocations
{
    QString executable;
    QString firmwareCode;
    QString nvramTemplate;
    QString swtpm;
    QString dataDirectory;
    QStringList guestDriverFolders;
    std::optional<QString> renderServer;

    bool operator==(const QEMUComponentLocations &) const = default;

    // qemu-system-aarch64 (qemu-system-arm), the Secure Boot AAVMF flash pair
    // (qemu-efi-aarch64), swtpm, QEMU's data folder and WindowsDriversDisc's folders.
    static QEMUComponentLocations debian();
};

// The QEMU components a Windows (or QEMU-run Linux) guest needs, as absolute paths.
// Equality is memberwise.
struct QEMURuntimeResources
{
    static inline const QString EmulatorVariable = QStringLiteral("HALVANE_QEMU_BIN");
    static inline const QString FirmwareVariable = QStringLiteral("HALVANE_QEMU_FIRMWARE");
    static inline const QString NvramVariable = QStringLiteral("HALVANE_QEMU_NVRAM");
    static inline const QString SwtpmVariable = QStringLiteral("HALVANE_QEMU_SWTPM");
    static inline const QString DataVariable = QStringLiteral("HALVANE_QEMU_DATA");
    static inline const QString DriversVariable = QStringLiteral("HALVANE_QEMU_DRIVERS");
    static inline const QString RenderServerVariable = QStringLiteral("HALVANE_QEMU_RENDER_SERVER");
    static inline const QString ImageToolName = QStringLiteral("qemu-img");

    QString executable;
    QString imageTool; // "qemu-img" beside `executable`; whether it exists is not checked
    QString firmwareCode;
    QString nvramTemplate;
    std::optional<QString> swtpm;
    std::optional<QString> dataDirectory;
    std::optional<QString> guestDrivers;
    std::optional<QString> renderServer; // the only field a caller may change after locating

    bool operator==(const QEMURuntimeResources &) const = default;

    // Finds every component: a variable that is set (even to an empty text) names the
    // component's path, else `defaults` does; a component counts only when a file or folder
    // exists at that path (nothing else about it is checked), except the drivers disc, which
    // must be an ISO 9660 or UDF image (WindowsDriversDisc::locate over the default folders).
    // Nothing when the emulator, the firmware code or the variables template is missing; a
    // missing optional component is only left out. Never throws; reads the file system.
    static std::optional<QEMURuntimeResources>
    locate(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
           const QEMUComponentLocations &defaults = QEMUComponentLocations::debian());

    // The emulator alone, by the rule of locate(): for tools that only need qemu-img and must
    // not depend on the firmware being installed.
    static std::optional<QString>
    locateEmulator(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                   const QEMUComponentLocations &defaults = QEMUComponentLocations::debian());

    // "qemu-img" in the emulator's folder: an overridden emulator brings its own image tool.
    static QString imageToolBeside(const QString &emulator);
};

} // namespace halvane
