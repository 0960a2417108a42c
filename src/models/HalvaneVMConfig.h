#pragma once

#include "models/PortForwardRule.h"
#include "models/RecordValueTypes.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace halvane {

struct VMDisplayConfig
{
    qint64 widthInPixels = 0;
    qint64 heightInPixels = 0;
    qint64 pixelsPerInch = 0;
    bool operator==(const VMDisplayConfig &) const = default;
};

// Data representations of a macOS guest's hardware model and machine identifier.
struct MacPlatformIdentity
{
    QByteArray hardwareModelData;
    QByteArray machineIdentifierData;
    bool operator==(const MacPlatformIdentity &) const = default;
};

struct LinuxPlatformIdentity
{
    QByteArray machineIdentifierData;
    bool operator==(const LinuxPlatformIdentity &) const = default;
};

struct WindowsPlatformIdentity
{
    QString machineType; // the QEMU machine type the guest was set up with
    bool hasTPM = false;
    bool hasSecureBoot = false;
    bool operator==(const WindowsPlatformIdentity &) const = default;
};

// The shared-folder server of a Windows guest. The token is a credential the guest presents
// to that server: never log it.
struct WindowsSharesConfig
{
    bool enabled = false;
    qint64 hostPort = 0;
    QString token;
    bool operator==(const WindowsSharesConfig &) const = default;
};

struct WindowsSSHConfig
{
    bool enabled = false;
    qint64 hostPort = 0;
    bool operator==(const WindowsSSHConfig &) const = default;
};

struct NetworkConfig
{
    enum class Mode { nat, bridged, isolated, hostOnly };

    Mode mode = Mode::nat;
    std::optional<QString> bridgedInterfaceIdentifier;

    bool operator==(const NetworkConfig &) const = default;

    static QString toString(Mode mode);
    static std::optional<Mode> modeFromString(const QString &text);

    // What the configuration editor shows for a stored attachment: the mode and the bridged
    // interface (empty unless bridged to a named interface).
    static std::pair<Mode, QString> editorSelection(const std::optional<NetworkConfig> &config);
};

enum class WindowsGraphicsMode { basic, accelerated };
QString rawValue(WindowsGraphicsMode mode);
std::optional<WindowsGraphicsMode> windowsGraphicsModeFromString(const QString &text);

// The configuration document "config.json" at the top of every VM bundle: everything an
// engine needs to build the virtual machine. Optional fields left unset are omitted when
// written; the document supplies no defaults, each consumer decides.
struct HalvaneVMConfig
{
    static constexpr qint64 currentVersion = 1;

    qint64 version = currentVersion;
    VMOSType os = VMOSType::linux;
    qint64 cpuCount = 0;
    quint64 memoryBytes = 0;
    quint64 diskSizeBytes = 0;
    QString macAddress;
    VMDisplayConfig display;
    std::optional<MacPlatformIdentity> macPlatform;
    std::optional<LinuxPlatformIdentity> linuxPlatform;
    std::optional<WindowsPlatformIdentity> windowsPlatform;
    std::optional<bool> linuxRosetta;
    std::optional<bool> linuxClipboard;
    std::optional<bool> linuxGuestAgent;
    std::optional<bool> linuxSecureBoot;
    std::optional<bool> windowsClipboard;
    std::optional<WindowsSharesConfig> windowsShares;
    std::optional<bool> windowsFileDrop;
    std::optional<WindowsSSHConfig> windowsSSH;
    std::optional<bool> windowsDisplayDriverMissing;
    std::optional<WindowsGraphicsMode> windowsGraphics;
    std::optional<bool> windowsGraphicsAutoDisabled;
    std::optional<bool> windowsDynamicResolution;
    std::optional<NetworkConfig> network;
    std::optional<bool> audioInput;
    std::optional<bool> audioOutput;
    std::optional<bool> serialConsole;
    std::optional<bool> linuxCloudInit;
    std::optional<bool> linuxDesktop;
    std::optional<bool> linuxNestedVirtualization;
    std::optional<QList<PortForwardRule>> portForwards;

    bool operator==(const HalvaneVMConfig &) const = default;

    // True only for a Windows guest set to accelerated graphics.
    bool isGraphicsAccelerated() const;
    // The forwards in force: none for a macOS or Linux guest on an isolated network.
    QList<PortForwardRule> activePortForwards() const;

    JsonValue toJson() const;
    // Throws JsonDecodingError: a missing required key, a wrong type, an unknown enumeration
    // text or an incomplete nested object fails the whole document. Unknown keys are dropped.
    static HalvaneVMConfig fromJson(const JsonValue &value);
    static HalvaneVMConfig decode(const QByteArray &data);

    // Pretty-printed, keys sorted, replaced atomically. The file is owner-only (0600): it
    // holds the Windows shared-folder token.
    void write(const QString &path) const;
};

} // namespace halvane
