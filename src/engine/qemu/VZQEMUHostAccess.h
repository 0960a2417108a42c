#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace halvane {

// Which bridges qemu-bridge-helper lets an unprivileged QEMU put a tap on, read as the helper
// reads its ACL file ("/etc/qemu/bridge.conf"): lines "allow NAME", "deny NAME", "allow all",
// "deny all" and "include PATH"; a line starting with "#" is a comment. A deny wins over
// every allow, and nothing is allowed unless a line allows it.
struct VZQEMUBridgeACL
{
    // Gives the text of an included file, or nothing when it cannot be read.
    using IncludeReader = std::function<std::optional<QByteArray>(const QString &path)>;

    // Interface names are shorter than this (the kernel's IFNAMSIZ with its terminator).
    static constexpr int interfaceNameLimit = 16;
    // Includes are followed this deep and this many times in all; more (a loop) is
    // refused.
    static constexpr int includeDepthLimit = 8;
    static constexpr int includeCountLimit = 32;

    QSet<QString> allowed;
    QSet<QString> denied;
    bool allowsAll = false;
    bool deniesAll = false;

    bool allows(const QString &bridge) const;

    // The ACL of one file's text. The helper refuses every bridge when any line of the
    // files is one it cannot take (an unknown command, a command without argument, a name
    // of 16 bytes or more, an include it cannot read); the ACL then allows nothing too, as it
    // does for includes beyond the limits.
    static VZQEMUBridgeACL parse(const QByteArray &text, const IncludeReader &readInclude);
};

// Which of this host's bridges a QEMU guest may join: through qemu-bridge-helper, which makes
// the tap device with the privilege an application does not have. Read afresh at every
// start; tests put their own in place.
struct VZQEMUHostAccess
{
    static inline const QString defaultBridgeHelper = QStringLiteral("/usr/lib/qemu/qemu-bridge-helper");
    static inline const QString defaultBridgeACL = QStringLiteral("/etc/qemu/bridge.conf");
    // The bridge a host-only network is: one the administrator made without an uplink, so
    // guests on it reach the host and each other but nothing beyond.
    static inline const QString hostOnlyBridge = QStringLiteral("halvane0");

    // The helper when it can make taps for this process (installed setuid root, or this
    // process is root); empty otherwise.
    QString bridgeHelper;
    // Which bridges the helper allows.
    VZQEMUBridgeACL bridgeACL;
    // Each host interface that is a bridge or a port of one, with that bridge (a bridge
    // with itself).
    QHash<QString, QString> bridgeOfInterface;

    // The bridge a guest reaches the network of `interface` through, when the helper may
    // use it; empty otherwise.
    QString usableBridge(const QString &interface) const;

    // This host as it is now, for a process of `effectiveUserID` (absent: this process's).
    static VZQEMUHostAccess probe(const QString &helper = defaultBridgeHelper,
                                  const QString &acl = defaultBridgeACL,
                                  const QString &sysClassNet = QStringLiteral("/sys/class/net"),
                                  std::optional<uint> effectiveUserID = std::nullopt);
    // What a start uses: the test's replacement while one exists, else probe().
    static VZQEMUHostAccess current();

    class Override;
};

// Replaces what VZQEMUHostAccess::current() answers until destroyed (tests).
class VZQEMUHostAccess::Override
{
public:
    explicit Override(VZQEMUHostAccess access);
    ~Override();
    Override(const Override &) = delete;
    Override &operator=(const Override &) = delete;

private:
    std::optional<VZQEMUHostAccess> m_previous;
};

} // namespace halvane
