/*
 * Decides whether a user may open a USB device node for reading and writing, and writes the
 * message shown when it may not. access stats the node first, then asks the kernel when the user
 * is this process's effective user and otherwise compares the owner, group and mode bits itself.
 * One process-wide override of the emulator's user sits behind a mutex; overrides nest because
 * each saves the one before it and restores it when destroyed.
 */
#include "platform/usb/UsbDeviceNode.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

std::mutex usbNodeUserMutex;
std::shared_ptr<const UsbDeviceNode::User> &usbNodeUserOverride()
{
    // Read and written only while usbNodeUserMutex is held.
    static std::shared_ptr<const UsbDeviceNode::User> user;
    return user;
}

QString usbNodeGroupName(gid_t gid)
{
    group entry{};
    group *found = nullptr;
    // An entry larger than this fixed buffer makes the lookup fail, and the group hint is then
    // left out of the message.
    QByteArray buffer(16384, Qt::Uninitialized);
    if (::getgrgid_r(gid, &entry, buffer.data(), size_t(buffer.size()), &found) != 0 || !found || !found->gr_name)
        return {};
    return QString::fromLocal8Bit(found->gr_name);
}

QString trUsbNode(const char *text)
{
    return QCoreApplication::translate("UsbDeviceNode", text);
}

} // namespace

UsbDeviceNode::User UsbDeviceNode::User::effective()
{
    User user;
    user.uid = ::geteuid();
    user.gid = ::getegid();
    // With a size of 0, getgroups only returns how many groups there are.
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<size_t>(count));
        // May return fewer than asked if the groups changed in between, and -1 on failure, in
        // which case the loop adds nothing.
        const int read = ::getgroups(count, groups.data());
        for (int i = 0; i < read; ++i)
            user.groups.append(groups[size_t(i)]);
    }
    return user;
}

UsbDeviceNode::Access UsbDeviceNode::access(const QString &path, const User &user)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat status{};
    if (::stat(name.constData(), &status) != 0)
        return errno == ENOENT || errno == ENOTDIR ? Access::missing : Access::denied;
    const User self = User::effective();
    // Equality covers the supplementary groups too, so a User built by hand with the same IDs and
    // groups also gets the kernel's check.
    if (user == self) {
        if (::faccessat(AT_FDCWD, name.constData(), R_OK | W_OK, AT_EACCESS) == 0)
            return Access::usable;
        return errno == ENOENT ? Access::missing : Access::denied;
    }
    if (user.uid == 0)
        return Access::usable;
    mode_t granted = 0;
    // Exactly one set of bits applies, as in the kernel: owner, else group, else others. Example:
    // mode 0664 gives the group 6, so usable; others get 4, so denied.
    if (status.st_uid == user.uid)
        granted = (status.st_mode >> 6) & 07;
    else if (status.st_gid == user.gid || user.groups.contains(status.st_gid))
        granted = (status.st_mode >> 3) & 07;
    else
        granted = status.st_mode & 07;
    // Both read (4) and write (2) must be granted.
    return (granted & 06) == 06 ? Access::usable : Access::denied;
}

UsbDeviceNode::User UsbDeviceNode::emulatorUser()
{
    {
        std::lock_guard lock(usbNodeUserMutex);
        if (const auto &user = usbNodeUserOverride())
            return *user;
    }
    return User::effective();
}

UsbDeviceNode::EmulatorUserOverride::EmulatorUserOverride(User user)
{
    std::lock_guard lock(usbNodeUserMutex);
    m_previous = usbNodeUserOverride();
    // The previous override, possibly none, is restored by the destructor, so overrides must end
    // in the reverse order they began.
    usbNodeUserOverride() = std::make_shared<const User>(std::move(user));
}

UsbDeviceNode::EmulatorUserOverride::~EmulatorUserOverride()
{
    std::lock_guard lock(usbNodeUserMutex);
    usbNodeUserOverride() = m_previous;
}

QString UsbDeviceNode::problemText(Access access, const QString &path, const QString &deviceName,
                                   quint16 vendorID, quint16 productID)
{
    switch (access) {
    case Access::usable:
        return {};
    case Access::missing:
        return trUsbNode("“%1” has no device node at %2. Unplug the device, plug it in again and try once more.")
            .arg(deviceName, path);
    case Access::denied:
        break;
    }
    // Four lowercase hex digits, e.g. 0x46d gives "046d", the form the idVendor and idProduct
    // attributes use.
    const QString vendor = QStringLiteral("%1").arg(vendorID, 4, 16, QLatin1Char('0'));
    const QString product = QStringLiteral("%1").arg(productID, 4, 16, QLatin1Char('0'));
    QString text = trUsbNode("Your user may not use “%1”: its device node %2 is not readable and writable "
                             "for you. Give your user access with a udev rule, for example a file "
                             "/etc/udev/rules.d/70-halvane-usb.rules holding the line "
                             "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"%3\", ATTR{idProduct}==\"%4\", "
                             "TAG+=\"uaccess\" (then run \"sudo udevadm control --reload\" and plug the "
                             "device in again)")
                       .arg(deviceName, path, vendor, product);
    struct stat status{};
    // The group is suggested only when it may read and write the node and is not group 0.
    const QString group = ::stat(QFile::encodeName(path).constData(), &status) == 0
                              && (status.st_mode & 060) == 060 && status.st_gid != 0
                              ? usbNodeGroupName(status.st_gid)
                              : QString();
    if (!group.isEmpty())
        text += trUsbNode(", or add your user to the group “%1” that owns the node and log in again").arg(group);
    return text + QLatin1Char('.');
}

} // namespace halvane
