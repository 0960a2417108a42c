#pragma once

#include "platform/usb/UsbAccessory.h"

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace halvane {

// The registry entry of one device: its string properties. Keys are those of the registry
// the naming rules ask: "kUSBProductString" (the device's product string) and
// "kUSBVendorString" (its manufacturer string); other keys have no value here.
struct UsbRegistryEntry
{
    QMap<QString, QString> properties;

    // The value as the device reports it (untrimmed); nothing when it has none.
    std::optional<QString> stringProperty(const QString &key) const;
};

// The host's USB devices as the kernel lists them under sysfs ("/sys/bus/usb/devices"): one
// folder per device and per interface. Only devices count; hubs (device class 9, root hubs
// included) and interfaces (names with a ":") are left out, as are folders without a bus
// number and device address. Reads only small attribute files; never blocks for long.
class UsbDeviceTree
{
public:
    static inline const QString SystemDevicesRoot = QStringLiteral("/sys/bus/usb/devices");
    // Where the kernel (devtmpfs) keeps the devices' nodes: <root>/<bus>/<address>, three
    // digits each.
    static inline const QString SystemNodesRoot = QStringLiteral("/dev/bus/usb");

    explicit UsbDeviceTree(QString devicesRoot = SystemDevicesRoot, QString nodesRoot = SystemNodesRoot);

    const QString &devicesRoot() const { return m_root; }
    const QString &nodesRoot() const { return m_nodesRoot; }
    // The device node a program opens to use the device, e.g. "/dev/bus/usb/001/005".
    QString nodePath(int busNumber, int deviceNumber) const;

    // The devices connected now, ordered by port path. Throws PlatformError (domain
    // UsbErrorDomain, code UsbErrorCode::devicesUnavailable) when the folder cannot be listed.
    QList<UsbAccessory> scan() const;

    // The registry entry of a connected device; nothing when no device has that ID.
    std::optional<UsbRegistryEntry> registryEntry(quint64 registryID) const;

private:
    QString m_root;
    QString m_nodesRoot;
};

inline const QString UsbErrorDomain = QStringLiteral("com.halvane.usb");

enum class UsbErrorCode {
    devicesUnavailable = 1, // the host's device list cannot be read
    notConnected,           // the device is not connected (any more)
    inUse,                  // another owner has claimed the device
    accessDenied,           // this user may not open the device's node
};

} // namespace halvane
