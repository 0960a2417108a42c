#pragma once

#include "engine/qemu/dbus/DBusType.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace halvane {

// One D-Bus value. Equality is member-wise. An array of bytes is always held as `bytes`
// (one buffer), never as an `array` of byte values once read.
class DBusValue final
{
public:
    enum class Kind {
        byte,
        boolean,
        int16,
        uint16,
        int32,
        uint32,
        int64,
        uint64,
        doubleValue,
        string,
        objectPath,
        signature,
        unixFD, // an index into the message's descriptors
        bytes,
        array,
        structure,
        dictEntry,
        variant,
    };

    DBusValue() = default; // byte 0

    static DBusValue byte(quint8 value) { return integer(Kind::byte, value); }
    static DBusValue boolean(bool value) { return integer(Kind::boolean, value ? 1 : 0); }
    static DBusValue int16(qint16 value) { return integer(Kind::int16, quint64(qint64(value))); }
    static DBusValue uint16(quint16 value) { return integer(Kind::uint16, value); }
    static DBusValue int32(qint32 value) { return integer(Kind::int32, quint64(qint64(value))); }
    static DBusValue uint32(quint32 value) { return integer(Kind::uint32, value); }
    static DBusValue int64(qint64 value) { return integer(Kind::int64, quint64(value)); }
    static DBusValue uint64(quint64 value) { return integer(Kind::uint64, value); }
    static DBusValue doubleValue(double value);
    static DBusValue string(QString text) { return textValue(Kind::string, std::move(text)); }
    static DBusValue objectPath(QString text) { return textValue(Kind::objectPath, std::move(text)); }
    static DBusValue signature(QString text) { return textValue(Kind::signature, std::move(text)); }
    static DBusValue unixFD(quint32 index) { return integer(Kind::unixFD, index); }
    static DBusValue bytes(QByteArray data);
    static DBusValue array(DBusType element, std::vector<DBusValue> values);
    static DBusValue structure(std::vector<DBusValue> members);
    static DBusValue dictEntry(DBusValue key, DBusValue value);
    static DBusValue variant(DBusValue inner);

    Kind kind() const { return m_kind; }

    // The number of byte … uint64, boolean (0/1) and unixFD, as its unsigned bit pattern
    // widened to 64 bits (signed cases sign-extended).
    quint64 integerBits() const { return m_integer; }
    qint64 toInt64() const { return qint64(m_integer); }
    quint64 toUInt64() const { return m_integer; }
    bool toBool() const { return m_integer != 0; }
    double toDouble() const { return m_double; }
    const QString &text() const { return m_text; }
    const QByteArray &byteArray() const { return m_bytes; }
    // Array: the element type.
    const DBusType &element() const { return m_element; }
    // Array: the elements; structure: the members; dict entry: key, value; variant: the inner
    // value.
    const std::vector<DBusValue> &items() const { return m_items; }

    DBusType type() const;
    // The text of a string, object path or signature; nothing for every other case.
    std::optional<QString> stringValue() const;

    bool operator==(const DBusValue &) const = default;

private:
    static DBusValue integer(Kind kind, quint64 bits)
    {
        DBusValue value;
        value.m_kind = kind;
        value.m_integer = bits;
        return value;
    }
    static DBusValue textValue(Kind kind, QString text)
    {
        DBusValue value;
        value.m_kind = kind;
        value.m_text = std::move(text);
        return value;
    }

    Kind m_kind = Kind::byte;
    quint64 m_integer = 0;
    double m_double = 0;
    QString m_text;
    QByteArray m_bytes;
    DBusType m_element;
    std::vector<DBusValue> m_items;
};

} // namespace halvane
