#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace halvane {

// One message of the kernel's device event channel (netlink, NETLINK_KOBJECT_UEVENT, group
// 1): a header "<action>@<devpath>" and NUL-separated "KEY=VALUE" properties, e.g.
//   "add@/devices/pci0000:00/0000:00:14.0/usb1/1-2\0ACTION=add\0DEVPATH=…\0SUBSYSTEM=usb\0
//    DEVTYPE=usb_device\0BUSNUM=001\0DEVNUM=005\0…"
// The bytes come from outside the process: parse() accepts only well-formed messages and
// never reads past the given bytes.
struct UsbUevent
{
    // The kernel's largest message is a page; anything longer is not one of its messages.
    static constexpr qsizetype MaximumSize = 8192;
    // The kernel sends at most 64 properties with an event.
    static constexpr int MaximumProperties = 64;

    QByteArray action;  // "add", "remove", "bind", "change", …
    QByteArray devpath; // below /sys, starting with "/"
    QList<QPair<QByteArray, QByteArray>> properties; // in the order sent

    // The value of a property; nothing when the message has none of that name.
    std::optional<QByteArray> value(QByteArrayView key) const;
    // A whole USB device (not one of its interfaces, not another subsystem's device): what
    // the host's list of USB devices changes with.
    bool isUsbDevice() const;
    // The kernel's name of the device, the last component of its path ("1-2", "1-1.4").
    QString deviceName() const;

    // Nothing for anything that is not a kernel event message: empty or longer than
    // MaximumSize, a header without "@" or with an empty action, a path that does not start
    // with "/", a property without "=" or with an empty key, more than MaximumProperties
    // properties, ACTION or DEVPATH properties that disagree with the header, and the
    // messages udev's daemon sends to its own listeners ("libudev" header).
    static std::optional<UsbUevent> parse(QByteArrayView message);

    bool operator==(const UsbUevent &) const = default;
};

} // namespace halvane
