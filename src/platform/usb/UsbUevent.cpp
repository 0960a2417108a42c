#include "platform/usb/UsbUevent.h"

namespace halvane {

std::optional<QByteArray> UsbUevent::value(QByteArrayView key) const
{
    for (const auto &[name, text] : properties) {
        if (name == key)
            return text;
    }
    return std::nullopt;
}

bool UsbUevent::isUsbDevice() const
{
    return value("SUBSYSTEM") == QByteArrayView("usb") && value("DEVTYPE") == QByteArrayView("usb_device");
}

QString UsbUevent::deviceName() const
{
    const qsizetype slash = devpath.lastIndexOf('/');
    return QString::fromUtf8(devpath.mid(slash + 1));
}

std::optional<UsbUevent> UsbUevent::parse(QByteArrayView message)
{
    if (message.isEmpty() || message.size() > MaximumSize)
        return std::nullopt;
    // udevd's own messages start with this magic and a binary header; they are not the
    // kernel's and are never taken for one.
    if (message.startsWith(QByteArrayView("libudev\0", 8)))
        return std::nullopt;

    // Fields end with a NUL; a last field without one ends with the message.
    QList<QByteArrayView> fields;
    qsizetype start = 0;
    while (start < message.size()) {
        qsizetype end = message.indexOf('\0', start);
        if (end < 0)
            end = message.size();
        fields.append(message.sliced(start, end - start));
        start = end + 1;
    }
    if (fields.isEmpty())
        return std::nullopt;

    UsbUevent event;
    const QByteArrayView header = fields.first();
    const qsizetype at = header.indexOf('@');
    if (at <= 0)
        return std::nullopt;
    event.action = header.first(at).toByteArray();
    event.devpath = header.sliced(at + 1).toByteArray();
    if (!event.devpath.startsWith('/') || event.action.contains('/'))
        return std::nullopt;

    for (qsizetype i = 1; i < fields.size(); ++i) {
        const QByteArrayView field = fields.at(i);
        if (field.isEmpty())
            continue; // padding the kernel may leave at the end
        const qsizetype equals = field.indexOf('=');
        if (equals <= 0)
            return std::nullopt;
        if (event.properties.size() == MaximumProperties)
            return std::nullopt;
        event.properties.append({field.first(equals).toByteArray(), field.sliced(equals + 1).toByteArray()});
    }
    if (const auto action = event.value("ACTION"); action && *action != event.action)
        return std::nullopt;
    if (const auto devpath = event.value("DEVPATH"); devpath && *devpath != event.devpath)
        return std::nullopt;
    return event;
}

} // namespace halvane
