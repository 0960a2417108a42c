/*
 * Lists the host's USB devices from a sysfs-style devices folder. readDevices checks the folder,
 * reads each subfolder that is not an interface, skips hubs and entries without a valid bus and
 * address, and sorts the result by bus. Each device's 18-byte descriptor comes from the first
 * bytes of its "descriptors" file, or is built from single attributes when that file is missing or
 * too short. registryEntry reads the folder again to find one device by registry ID and returns
 * its product and manufacturer strings, and nodePath turns a bus and address into the path of its
 * device node.
 */
#include "platform/usb/UsbDeviceTree.h"

#include "core/errors/Error.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>

namespace halvane {

namespace {

// Attribute files of sysfs are at most a page long.
constexpr qint64 AttributeLimit = 4096;
constexpr int DeviceDescriptorLength = 18;
constexpr quint64 HubClass = 0x09;

const QString ProductKey = QStringLiteral("kUSBProductString");
const QString VendorKey = QStringLiteral("kUSBVendorString");

std::optional<QByteArray> readAttribute(const QDir &device, const QString &name)
{
    QFile file(device.filePath(name));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A file that cannot be opened gives no value; one that opens but is empty gives an empty
    // array.
    return file.read(AttributeLimit);
}

// The text of an attribute without the line break the kernel ends it with.
std::optional<QString> textAttribute(const QDir &device, const QString &name)
{
    auto bytes = readAttribute(device, name);
    if (!bytes)
        return std::nullopt;
    if (bytes->endsWith('\n'))
        bytes->chop(1);
    return QString::fromUtf8(*bytes);
}

std::optional<quint64> numberAttribute(const QDir &device, const QString &name, int base)
{
    const auto text = textAttribute(device, name);
    if (!text)
        return std::nullopt;
    bool ok = false;
    // Example: "046d\n" read with base 16 gives 1133; text that does not parse gives no value.
    const quint64 value = text->trimmed().toULongLong(&ok, base);
    return ok ? std::optional(value) : std::nullopt;
}

// "2.00" or " 1.10" as the binary-coded decimal of a descriptor's bcdUSB field.
quint16 usbVersionBcd(const QString &text)
{
    const QStringList parts = text.trimmed().split(QLatin1Char('.'));
    // Examples: "2.00" gives 0x0200, " 1.10" gives 0x0110, and "3.1" pads its minor part to "10"
    // and gives 0x0310. A missing or non-numeric part counts as 0.
    const int major = std::clamp(parts.value(0).toInt(), 0, 99);
    const QString minor = parts.value(1).leftJustified(2, QLatin1Char('0')).left(2);
    auto digit = [](QChar c) { return std::max(c.digitValue(), 0); };
    return quint16(((major / 10) << 12) | ((major % 10) << 8) | (digit(minor.at(0)) << 4)
                   | digit(minor.at(1)));
}

// The device descriptor put together from the attributes, for kernels that give no
// "descriptors" file.
QByteArray synthesizeDescriptor(const QDir &device, quint16 vendor, quint16 product)
{
    auto byte = [&](const QString &name, int base) {
        // A missing or unparsable attribute becomes 0; only the low byte is kept.
        return char(numberAttribute(device, name, base).value_or(0) & 0xff);
    };
    QByteArray descriptor(DeviceDescriptorLength, '\0');
    char *data = descriptor.data();
    // The fields follow the standard device descriptor layout: length, type, bcdUSB at 2, class,
    // subclass and protocol at 4 to 6, max packet size at 7, vendor, product and bcdDevice as
    // little-endian words at 8, 10 and 12, then three string indexes and the configuration count.
    data[0] = char(DeviceDescriptorLength);
    data[1] = 0x01; // device descriptor
    qToLittleEndian<quint16>(usbVersionBcd(textAttribute(device, QStringLiteral("version")).value_or(QString())),
                             data + 2);
    data[4] = byte(QStringLiteral("bDeviceClass"), 16);
    data[5] = byte(QStringLiteral("bDeviceSubClass"), 16);
    data[6] = byte(QStringLiteral("bDeviceProtocol"), 16);
    // Read in base 10, unlike the class fields above, which are read in base 16.
    data[7] = byte(QStringLiteral("bMaxPacketSize0"), 10);
    qToLittleEndian<quint16>(vendor, data + 8);
    qToLittleEndian<quint16>(product, data + 10);
    qToLittleEndian<quint16>(quint16(numberAttribute(device, QStringLiteral("bcdDevice"), 16).value_or(0)),
                             data + 12);
    // String indexes 1, 2 and 3 mark strings the device has; 0 means it has none.
    data[14] = QFileInfo::exists(device.filePath(QStringLiteral("manufacturer"))) ? 1 : 0;
    data[15] = QFileInfo::exists(device.filePath(QStringLiteral("product"))) ? 2 : 0;
    data[16] = QFileInfo::exists(device.filePath(QStringLiteral("serial"))) ? 3 : 0;
    data[17] = byte(QStringLiteral("bNumConfigurations"), 10);
    return descriptor;
}

struct DeviceRecord
{
    UsbAccessory accessory;
    QDir folder;
};

std::optional<DeviceRecord> readDevice(const QDir &root, const QString &name)
{
    // Interface folders carry a colon, e.g. "1-1.2:1.0".
    if (name.contains(QLatin1Char(':')))
        return std::nullopt; // an interface of a device
    const QDir folder(root.filePath(name));
    const auto vendor = numberAttribute(folder, QStringLiteral("idVendor"), 16);
    if (!vendor)
        return std::nullopt;
    // Hubs, root hubs among them, have class 0x09 and are not offered for passthrough.
    if (numberAttribute(folder, QStringLiteral("bDeviceClass"), 16) == HubClass)
        return std::nullopt;
    const auto bus = numberAttribute(folder, QStringLiteral("busnum"), 10);
    const auto address = numberAttribute(folder, QStringLiteral("devnum"), 10);
    // Bus and address must lie in 1…0xffff, so makeRegistryID always gets a positive number for
    // each half.
    if (!bus || !address || *bus == 0 || *bus > 0xffff || *address == 0 || *address > 0xffff)
        return std::nullopt;

    DeviceRecord record{{}, folder};
    UsbAccessory &accessory = record.accessory;
    accessory.busNumber = int(*bus);
    accessory.deviceNumber = int(*address);
    accessory.registryID = UsbAccessory::makeRegistryID(accessory.busNumber, accessory.deviceNumber);
    accessory.portPath = name;
    // A vendor or product number wider than 16 bits is stored as 0, not cut down.
    accessory.vendorID = quint16(*vendor > 0xffff ? 0 : *vendor);
    const auto product = numberAttribute(folder, QStringLiteral("idProduct"), 16).value_or(0);
    accessory.productID = quint16(product > 0xffff ? 0 : product);
    const auto descriptors = readAttribute(folder, QStringLiteral("descriptors"));
    // The file may hold configuration descriptors after the device descriptor; only the first 18
    // bytes are kept.
    if (descriptors && descriptors->size() >= DeviceDescriptorLength)
        accessory.deviceDescriptorData = descriptors->left(DeviceDescriptorLength);
    else
        accessory.deviceDescriptorData = synthesizeDescriptor(folder, accessory.vendorID, accessory.productID);
    return record;
}

QList<DeviceRecord> readDevices(const QString &rootPath)
{
    const QFileInfo rootInfo(rootPath);
    // The kernel makes the folder with its USB support; without it there is nothing to list.
    if (!rootInfo.exists())
        throw PlatformError(UsbErrorDomain, int(UsbErrorCode::devicesUnavailable),
                            QCoreApplication::translate("UsbDeviceTree",
                                                        "This computer has no USB support, so it has no USB "
                                                        "devices to connect."));
    if (!rootInfo.isDir() || !rootInfo.isReadable())
        throw PlatformError(UsbErrorDomain, int(UsbErrorCode::devicesUnavailable),
                            QCoreApplication::translate("UsbDeviceTree",
                                                        "The USB devices of this computer can't be "
                                                        "listed: %1 can't be read.")
                                .arg(rootPath));
    const QDir root(rootPath);
    QList<DeviceRecord> records;
    for (const QString &name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (auto record = readDevice(root, name))
            records.append(std::move(*record));
    }
    // Stable, so devices on the same bus stay in the folder-name order that entryList gave.
    std::stable_sort(records.begin(), records.end(), [](const DeviceRecord &a, const DeviceRecord &b) {
        return a.accessory.busNumber < b.accessory.busNumber;
    });
    return records;
}

} // namespace

std::optional<QString> UsbRegistryEntry::stringProperty(const QString &key) const
{
    // Gives no value when the key is absent; registryEntry adds a key only when its attribute file
    // can be read.
    const auto it = properties.constFind(key);
    if (it == properties.constEnd())
        return std::nullopt;
    return *it;
}

UsbDeviceTree::UsbDeviceTree(QString devicesRoot, QString nodesRoot)
    : m_root(std::move(devicesRoot)), m_nodesRoot(std::move(nodesRoot))
{
}

QString UsbDeviceTree::nodePath(int busNumber, int deviceNumber) const
{
    // Example: bus 1, address 5 gives "<nodesRoot>/001/005"; numbers above 999 come out longer
    // than three digits.
    return QStringLiteral("%1/%2/%3")
        .arg(m_nodesRoot)
        .arg(busNumber, 3, 10, QLatin1Char('0'))
        .arg(deviceNumber, 3, 10, QLatin1Char('0'));
}

QList<UsbAccessory> UsbDeviceTree::scan() const
{
    QList<UsbAccessory> accessories;
    for (const DeviceRecord &record : readDevices(m_root))
        accessories.append(record.accessory);
    return accessories;
}

std::optional<UsbRegistryEntry> UsbDeviceTree::registryEntry(quint64 registryID) const
{
    QList<DeviceRecord> records;
    try {
        // An unreadable folder is treated like an unknown ID.
        records = readDevices(m_root);
    } catch (const PlatformError &) {
        return std::nullopt;
    }
    for (const DeviceRecord &record : records) {
        if (record.accessory.registryID != registryID)
            continue;
        UsbRegistryEntry entry;
        if (auto product = textAttribute(record.folder, QStringLiteral("product")))
            entry.properties.insert(ProductKey, *product);
        if (auto manufacturer = textAttribute(record.folder, QStringLiteral("manufacturer")))
            entry.properties.insert(VendorKey, *manufacturer);
        return entry;
    }
    return std::nullopt;
}

} // namespace halvane
