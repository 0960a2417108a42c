#pragma once

#include "engine/qemu/dbus/DBusValue.h"

#include <QByteArray>

namespace halvane {

// Appends marshalled D-Bus values (little-endian) to one growable buffer; alignment counts
// from the buffer's first byte. Writing cannot fail: a signature longer than 255 bytes is
// cut at 255 bytes, a length beyond 32 bits wraps (no caller comes near either).
class DBusWriter final
{
public:
    const QByteArray &data() const { return m_data; }
    QByteArray takeData() { return std::move(m_data); }

    void align(int n);
    void write(const DBusValue &value);

private:
    void writeUInt32(quint32 value);
    void writeUInt64(quint64 value);
    void writeText(const QString &text);
    void writeSignature(const QByteArray &signature);

    QByteArray m_data;
};

} // namespace halvane
