#pragma once

#include "engine/qemu/dbus/DBusValue.h"

#include <QByteArray>

namespace halvane {

// Reads marshalled D-Bus values (little-endian) from a byte buffer, moving forward only;
// alignment counts from the buffer's first byte. Every failure throws DBusWireError; the
// position after a failure is of no further use.
class DBusReader final
{
public:
    // Variants may nest this deep; the next level fails with nestingTooDeep.
    static constexpr int maximumVariantDepth = 64;

    explicit DBusReader(QByteArray data) : m_data(std::move(data)) {}

    qsizetype position() const { return m_position; }
    qsizetype size() const { return m_data.size(); }

    // Moves to the next multiple of n; beyond the end fails with truncated (exactly the end
    // is allowed). The skipped bytes are not inspected.
    void align(int n);
    DBusValue read(const DBusType &type);

private:
    quint8 readByte();
    quint64 readInteger(int size);
    QByteArray readBytes(qint64 count);
    QString readNulTerminated(qint64 count);
    DBusValue readVariant();
    DBusValue readArray(const DBusType &element);

    QByteArray m_data;
    qsizetype m_position = 0;
    int m_variantDepth = 0;
};

} // namespace halvane
