#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace halvane {

// Whether the Rosetta translation share for Linux guests can be used on this host.
enum class VZLinuxRosettaAvailability : int {
    notSupported = 0, // the host cannot run it (always so on Linux unless a test says otherwise)
    notInstalled = 1, // it could run but is not installed
    installed = 2,
};

// A host network interface a guest's network device can be bridged to.
struct VZBridgedNetworkInterfaceInfo
{
    QString identifier;           // the interface's name, e.g. "eth0"
    QString localizedDisplayName; // what the user sees

    bool operator==(const VZBridgedNetworkInterfaceInfo &) const = default;
};

// What this host offers the virtualization layer. Read from the real host where Linux has a
// counterpart; tests replace the facts with an Override. Safe to use from any thread.
class VZHostSupport
{
public:
    struct Facts
    {
        VZLinuxRosettaAvailability rosetta = VZLinuxRosettaAvailability::notSupported;
        // Whether installing Rosetta succeeds (only asked when it is notInstalled).
        bool rosettaInstallSucceeds = true;
        // Unset: the host's answer (HostCapabilities::nestedVirtualizationProblem()).
        std::optional<bool> nestedVirtualizationSupported;
        // Unset: the host's Ethernet and Wi-Fi interfaces (QNetworkInterface).
        std::optional<QList<VZBridgedNetworkInterfaceInfo>> bridgedInterfaces;
    };

    static VZLinuxRosettaAvailability rosettaAvailability();
    static bool rosettaInstallSucceeds();
    // Marks Rosetta installed (after a successful installation).
    static void setRosettaInstalled();
    static bool isNestedVirtualizationSupported();
    static QList<VZBridgedNetworkInterfaceInfo> bridgedInterfaces();
    // Whether the interface `name` under a /sys/class/net tree is a Wi-Fi interface (it has a
    // "wireless" folder or a "phy80211" link there).
    static bool isWirelessInterface(const QString &sysClassNet, const QString &name);

    // Replaces the facts until destroyed, then restores the previous ones (tests).
    class Override
    {
    public:
        explicit Override(Facts facts);
        ~Override();
        Override(const Override &) = delete;
        Override &operator=(const Override &) = delete;

    private:
        Facts m_previous;
    };
};

} // namespace halvane
