#pragma once

#include <QList>
#include <QString>

#include <memory>
#include <sys/types.h>

namespace halvane {

// Whether a program may open a USB device's node (/dev/bus/usb/BBB/DDD) for reading and
// writing, which it must to take the device over: QEMU opens it that way when a device is
// handed to a guest, as the user QEMU runs as. Asking first lets the refusal say what to do
// instead of passing on the emulator's terse error.
class UsbDeviceNode
{
public:
    // A user as the kernel's permission check sees it.
    struct User
    {
        uid_t uid = 0;
        gid_t gid = 0;
        QList<gid_t> groups; // supplementary groups

        // This process's effective user, group and supplementary groups.
        static User effective();
        bool operator==(const User &) const = default;
    };

    enum class Access {
        usable,  // may be opened for reading and writing
        missing, // no node at the path
        denied,  // there, but not readable and writable by the user
    };

    // For this process's effective user, the kernel's own answer (faccessat with AT_EACCESS,
    // so access control lists that udev and logind put on device nodes count). For another
    // user, the node's owner, group and mode bits decide (root may open anything).
    static Access access(const QString &path, const User &user);

    // The user the emulator runs as: this process's effective user (QEMU is its child), unless
    // an EmulatorUserOverride is alive (tests run as root, whom no mode refuses).
    static User emulatorUser();
    class EmulatorUserOverride
    {
    public:
        explicit EmulatorUserOverride(User user);
        ~EmulatorUserOverride();
        EmulatorUserOverride(const EmulatorUserOverride &) = delete;
        EmulatorUserOverride &operator=(const EmulatorUserOverride &) = delete;

    private:
        std::shared_ptr<const User> m_previous;
    };

    // What to tell the user when a device cannot be handed over: the node and how to get
    // access (a udev rule for the device's IDs, or the group that owns the node). Empty for
    // a usable node.
    static QString problemText(Access access, const QString &path, const QString &deviceName, quint16 vendorID,
                               quint16 productID);
};

} // namespace halvane
