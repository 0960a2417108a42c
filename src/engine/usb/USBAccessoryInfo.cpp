/*
 * Turns a host USB accessory into the description offered for passthrough. It reads the vendor and
 * product IDs from the raw device descriptor and builds a display name from the registry entry's
 * vendor and product strings, falling back to a name made of the hex IDs. It also supplies a hash
 * for use in Qt hashed containers.
 */
#include "engine/usb/USBAccessoryInfo.h"

#include <QCoreApplication>
#include <QHashFunctions>
#include <QtEndian>

namespace halvane {

namespace {

// The size of a standard USB device descriptor; anything shorter cannot hold both ID fields.
constexpr qsizetype DeviceDescriptorLength = 18;

// A string property that holds something besides white space, trimmed.
std::optional<QString> usableString(const UsbRegistryEntry &entry, const QString &key)
{
    const auto value = entry.stringProperty(key);
    if (!value)
        return std::nullopt;
    QString trimmed = value->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

} // namespace

std::optional<std::pair<quint16, quint16>> USBAccessoryInfo::parseIDs(const QByteArray &deviceDescriptor)
{
    if (deviceDescriptor.size() < DeviceDescriptorLength)
        return std::nullopt;
    const char *data = deviceDescriptor.constData();
    return std::pair(qFromLittleEndian<quint16>(data + 8), qFromLittleEndian<quint16>(data + 10));
}

QString USBAccessoryInfo::displayName(quint64 registryID, quint16 vendorID, quint16 productID,
                                      const UsbDeviceTree &registry)
{
    const auto entry = registry.registryEntry(registryID);
    if (!entry)
        return fallbackName(vendorID, productID);
    // The first key wins; the second is used only when the first is missing or blank. Because
    // value_or takes its argument eagerly, both lookups always run.
    const auto product = usableString(*entry, QStringLiteral("kUSBProductString"))
                             .value_or(usableString(*entry, QStringLiteral("USB Product Name")).value_or(QString()));
    const auto vendor = usableString(*entry, QStringLiteral("kUSBVendorString"))
                            .value_or(usableString(*entry, QStringLiteral("USB Vendor Name")).value_or(QString()));
    // A vendor string without a product string gives the fallback name, while a product string
    // alone is used as it is.
    if (vendor.isEmpty())
        return product.isEmpty() ? fallbackName(vendorID, productID) : product;
    if (product.isEmpty())
        return fallbackName(vendorID, productID);
    // For vendor "Foo" and product "foo mouse" this gives "foo mouse", since the check ignores
    // case.
    if (product.contains(vendor, Qt::CaseInsensitive))
        return product;
    return vendor + QLatin1Char(' ') + product;
}

QString USBAccessoryInfo::fallbackName(quint16 vendorID, quint16 productID)
{
    // Each ID is padded to four digits, and toUpper affects only the hex letters: IDs 0x1 and 0xab
    // give "0001:00AB".
    const QString ids = QStringLiteral("%1:%2")
                            .arg(vendorID, 4, 16, QLatin1Char('0'))
                            .arg(productID, 4, 16, QLatin1Char('0'))
                            .toUpper();
    return QCoreApplication::translate("USBAccessoryInfo", "USB Device (%1)").arg(ids);
}

USBAccessoryInfo USBAccessoryInfo::describe(const UsbAccessory &accessory, const UsbDeviceTree &registry)
{
    // A missing or short descriptor gives IDs 0 and 0, so the fallback reads "0000:0000".
    const auto ids = parseIDs(accessory.deviceDescriptorData).value_or(std::pair<quint16, quint16>(0, 0));
    return {accessory.registryID, displayName(accessory.registryID, ids.first, ids.second, registry),
            ids.first, ids.second};
}

size_t qHash(const USBAccessoryInfo &info, size_t seed)
{
    // Hashes the same four fields that the defaulted operator== compares, so equal infos hash
    // alike.
    return qHashMulti(seed, info.id, info.name, info.vendorID, info.productID);
}

} // namespace halvane
