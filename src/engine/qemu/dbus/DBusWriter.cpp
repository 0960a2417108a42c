/*
 * Marshals DBusValue trees into a growing little-endian buffer in the layout DBusReader reads
 * back. Alignment counts from the first byte of m_data and pads with zero bytes. write dispatches
 * on the value's kind and recurses into containers; an array's length is written as a placeholder
 * and patched once its elements are out. Nothing about the values is validated.
 */
#include "engine/qemu/dbus/DBusWriter.h"

#include <QtEndian>

#include <cstring>

namespace halvane {

void DBusWriter::align(int n)
{
    // Example: size 5 and n 8 give remainder 5, so 3 zero bytes bring the size to 8.
    const qsizetype remainder = m_data.size() % n;
    if (remainder != 0)
        m_data.append(n - remainder, '\0');
}

void DBusWriter::writeUInt32(quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    m_data.append(bytes, 4);
}

void DBusWriter::writeUInt64(quint64 value)
{
    char bytes[8];
    qToLittleEndian(value, bytes);
    m_data.append(bytes, 8);
}

void DBusWriter::writeText(const QString &text)
{
    // The length is the UTF-8 byte count without the terminator, so "é" gives 2, not 1.
    const QByteArray utf8 = text.toUtf8();
    align(4);
    writeUInt32(quint32(utf8.size()));
    m_data.append(utf8);
    m_data.append('\0');
}

void DBusWriter::writeSignature(const QByteArray &signature)
{
    // Longer signatures are cut to 255 bytes so their length fits the single length byte; no
    // padding comes first, since signatures align to 1.
    const QByteArray limited = signature.left(255);
    m_data.append(char(quint8(limited.size())));
    m_data.append(limited);
    m_data.append('\0');
}

void DBusWriter::write(const DBusValue &value)
{
    using Kind = DBusValue::Kind;
    switch (value.kind()) {
    case Kind::byte:
        m_data.append(char(quint8(value.integerBits())));
        return;
    case Kind::boolean:
    case Kind::int32:
    case Kind::uint32:
    case Kind::unixFD:
        align(4);
        // A boolean's bits are 0 or 1 and travel as a 4-byte value.
        writeUInt32(quint32(value.integerBits()));
        return;
    case Kind::int16:
    case Kind::uint16: {
        align(2);
        char bytes[2];
        // Only the low 16 bits of the sign-extended pattern are written, so -1 becomes FF FF.
        qToLittleEndian(quint16(value.integerBits()), bytes);
        m_data.append(bytes, 2);
        return;
    }
    case Kind::int64:
    case Kind::uint64:
        align(8);
        writeUInt64(value.integerBits());
        return;
    case Kind::doubleValue: {
        align(8);
        const double number = value.toDouble();
        quint64 bits;
        std::memcpy(&bits, &number, sizeof bits);
        writeUInt64(bits);
        return;
    }
    case Kind::string:
    case Kind::objectPath:
        writeText(value.text());
        return;
    case Kind::signature:
        writeSignature(value.text().toUtf8());
        return;
    case Kind::bytes:
        align(4);
        // Byte elements align to 1, so the data follows the length with no padding.
        writeUInt32(quint32(value.byteArray().size()));
        m_data.append(value.byteArray());
        return;
    case Kind::array: {
        align(4);
        // Example: an int64 array at offset 0 puts the placeholder at 0 to 3, padding at 4 to 7
        // and elements from 8; two elements patch the length to 16.
        const qsizetype lengthAt = m_data.size();
        writeUInt32(0);
        // The padding before the first element is written even for an empty array and is
        // not part of the length.
        align(value.element().alignment());
        const qsizetype start = m_data.size();
        for (const DBusValue &element : value.items())
            write(element);
        qToLittleEndian(quint32(m_data.size() - start), m_data.data() + lengthAt);
        return;
    }
    case Kind::structure:
    case Kind::dictEntry:
        // Structures and dict entries pad to 8 before their first member, as the reader expects.
        align(8);
        for (const DBusValue &member : value.items())
            write(member);
        return;
    case Kind::variant: {
        const DBusValue &inner = value.items().front();
        // The signature comes from the inner value's type; the inner value then applies its own
        // alignment.
        writeSignature(inner.type().signature());
        write(inner);
        return;
    }
    }
}

} // namespace halvane
