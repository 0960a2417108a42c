/*
 * Unmarshals little-endian D-Bus values from the held buffer by walking a DBusType: read
 * dispatches on the type's kind, and the private helpers all advance one shared position, padding
 * to each value's alignment counted from the buffer's first byte before reading it. Every bounds
 * or content problem throws DBusWireError through the local fail helper. Variants re-enter read
 * with a type parsed from their embedded signature, and m_variantDepth, raised and lowered by a
 * scoped guard, caps that recursion. Byte arrays come back as one bytes value; other arrays are
 * read element by element until their announced length is used up.
 */
#include "engine/qemu/dbus/DBusReader.h"

#include "engine/qemu/dbus/DBusWireError.h"

#include <QByteArrayView>
#include <QtEndian>

#include <cstring>

namespace halvane {

namespace {

// Marked noreturn so read can end after its switch with a call to this instead of a return value.
[[noreturn]] void fail(DBusWireError::Kind kind)
{
    throw DBusWireError(kind);
}

} // namespace

void DBusReader::align(int n)
{
    // Example: position 5 and n 4 give remainder 1 and target 8; position 8 stays 8. A target
    // equal to the size passes, so an empty value may align to the very end.
    const qsizetype remainder = m_position % n;
    const qsizetype target = remainder == 0 ? m_position : m_position + (n - remainder);
    if (target > m_data.size())
        fail(DBusWireError::Kind::truncated);
    m_position = target;
}

quint8 DBusReader::readByte()
{
    // The position must be strictly below the size; reading at the end is truncated.
    if (m_position >= m_data.size())
        fail(DBusWireError::Kind::truncated);
    return quint8(m_data.at(m_position++));
}

quint64 DBusReader::readInteger(int size)
{
    // The integer is first padded to its own size, so a 4-byte value asked for at position 5 is
    // read from 8.
    align(size);
    if (m_data.size() - m_position < size)
        fail(DBusWireError::Kind::truncated);
    const char *at = m_data.constData() + m_position;
    m_position += size;
    // Only sizes 2, 4 and 8 are passed by read and readArray; any size other than 2 or 4 is
    // treated as 8.
    switch (size) {
    case 2: return qFromLittleEndian<quint16>(at);
    case 4: return qFromLittleEndian<quint32>(at);
    default: return qFromLittleEndian<quint64>(at);
    }
}

QByteArray DBusReader::readBytes(qint64 count)
{
    // Checked before slicing, so a failure takes no partial data.
    if (count < 0 || m_data.size() - m_position < count)
        fail(DBusWireError::Kind::truncated);
    QByteArray slice = m_data.mid(m_position, qsizetype(count));
    m_position += qsizetype(count);
    return slice;
}

QString DBusReader::readNulTerminated(qint64 count)
{
    if (count < 0 || m_data.size() - m_position < count)
        fail(DBusWireError::Kind::truncated);
    // The view is taken before readByte moves on; the zero must be the byte right after the count
    // bytes, so count 3 needs 4 bytes, and readByte itself fails with truncated when that byte is
    // missing.
    const QByteArrayView text(m_data.constData() + m_position, qsizetype(count));
    m_position += qsizetype(count);
    if (readByte() != 0)
        fail(DBusWireError::Kind::invalidString);
    if (!text.isValidUtf8())
        fail(DBusWireError::Kind::invalidString);
    return QString::fromUtf8(text);
}

DBusValue DBusReader::readVariant()
{
    // Depth 0 to 63 passes and increments, so 64 nested variants read and the 65th fails.
    if (m_variantDepth >= maximumVariantDepth)
        fail(DBusWireError::Kind::nestingTooDeep);
    // Lowers the depth again on every exit, including a throw from the nested read.
    struct DepthGuard
    {
        int &depth;
        explicit DepthGuard(int &d) : depth(d) { ++depth; }
        ~DepthGuard() { --depth; }
    } guard(m_variantDepth);

    // The signature length is one byte, so a variant's signature has at most 255 characters.
    const qint64 length = readByte();
    const QString signature = readNulTerminated(length);
    std::vector<DBusType> types = DBusType::parse(signature);
    // An empty signature or one holding two or more complete types is refused; parse may already
    // throw badSignature on its own.
    if (types.size() != 1)
        fail(DBusWireError::Kind::badSignature);
    return DBusValue::variant(read(types.front()));
}

DBusValue DBusReader::readArray(const DBusType &element)
{
    // The length is read with its own 4-byte alignment; the padding to the element's alignment
    // that follows is not counted in it, so an int64 array at position 0 has its length at 0 to 3
    // and elements from 8.
    const quint32 length = quint32(readInteger(4));
    align(element.alignment());
    if (element.kind() == DBusType::Kind::byte)
        return DBusValue::bytes(readBytes(length));

    // The whole announced length must fit before any element is read, so a huge length fails at
    // once.
    if (m_data.size() - m_position < qsizetype(length))
        fail(DBusWireError::Kind::truncated);
    const qsizetype end = m_position + qsizetype(length);
    std::vector<DBusValue> values;
    // An element may run past the end: length 6 with int32 elements reads a second element up to
    // position 8, and the check below then fails with truncated. Length 0 gives an empty array.
    while (m_position < end)
        values.push_back(read(element));
    if (m_position != end)
        fail(DBusWireError::Kind::truncated);
    return DBusValue::array(element, std::move(values));
}

DBusValue DBusReader::read(const DBusType &type)
{
    using Kind = DBusType::Kind;
    switch (type.kind()) {
    case Kind::byte:
        return DBusValue::byte(readByte());
    case Kind::boolean: {
        // Booleans travel as 4 bytes; only 0 and 1 are accepted.
        const quint64 number = readInteger(4);
        if (number > 1)
            fail(DBusWireError::Kind::valueDoesNotMatchType);
        return DBusValue::boolean(number == 1);
    }
    // Signed kinds reinterpret the bit pattern, so 0xFFFF reads as -1.
    case Kind::int16: return DBusValue::int16(qint16(quint16(readInteger(2))));
    case Kind::uint16: return DBusValue::uint16(quint16(readInteger(2)));
    case Kind::int32: return DBusValue::int32(qint32(quint32(readInteger(4))));
    case Kind::uint32: return DBusValue::uint32(quint32(readInteger(4)));
    case Kind::unixFD: return DBusValue::unixFD(quint32(readInteger(4)));
    case Kind::int64: return DBusValue::int64(qint64(readInteger(8)));
    case Kind::uint64: return DBusValue::uint64(readInteger(8));
    case Kind::doubleValue: {
        // The double's IEEE bits move unchanged through memcpy.
        const quint64 bits = readInteger(8);
        double number;
        std::memcpy(&number, &bits, sizeof number);
        return DBusValue::doubleValue(number);
    }
    case Kind::string:
    case Kind::objectPath: {
        // The 32-bit length cannot become negative as qint64; a length past the buffer fails in
        // readNulTerminated.
        const quint64 length = readInteger(4);
        QString text = readNulTerminated(qint64(length));
        return type.kind() == Kind::string ? DBusValue::string(std::move(text))
                                           : DBusValue::objectPath(std::move(text));
    }
    case Kind::signature: {
        const qint64 length = readByte();
        return DBusValue::signature(readNulTerminated(length));
    }
    case Kind::variant:
        return readVariant();
    case Kind::array:
        return readArray(type.element());
    case Kind::structure: {
        // Structures and dict entries pad to 8 before their first member.
        align(8);
        std::vector<DBusValue> members;
        members.reserve(type.children().size());
        for (const DBusType &member : type.children())
            members.push_back(read(member));
        return DBusValue::structure(std::move(members));
    }
    case Kind::dictEntry: {
        align(8);
        DBusValue key = read(type.children().at(0));
        DBusValue value = read(type.children().at(1));
        return DBusValue::dictEntry(std::move(key), std::move(value));
    }
    }
    // Reached only for a kind outside the enum.
    fail(DBusWireError::Kind::badSignature);
}

} // namespace halvane
