/*
 * Encodes and decodes D-Bus wire messages in little-endian byte order only; other input throws
 * DBusWireError. encode writes the body first, to learn its length and signature, then the fixed
 * header, the field array and padding to 8 bytes, and appends the body. completeLength lets a
 * stream reader tell from the first 16 bytes whether a whole message is buffered. decode then
 * parses one complete message, takes the announced number of descriptors through its callback, and
 * reads the body by its signature.
 */
#include "engine/qemu/dbus/DBusMessage.h"

#include "engine/qemu/dbus/DBusReader.h"
#include "engine/qemu/dbus/DBusWireError.h"
#include "engine/qemu/dbus/DBusWriter.h"

#include <QtEndian>

namespace halvane {

namespace {

// Header field codes as the D-Bus specification numbers them; decode skips any other code.
enum Field : quint8 {
    PATH = 1,
    INTERFACE = 2,
    MEMBER = 3,
    ERROR_NAME = 4,
    REPLY_SERIAL = 5,
    DESTINATION = 6,
    SENDER = 7,
    SIGNATURE = 8,
    UNIX_FDS = 9,
};

constexpr char littleEndian = 'l';
constexpr char bigEndian = 'B';

const DBusType &headerFieldsType()
{
    // The a(yv) type of the header field array, built once and shared by encode and decode.
    static const DBusType type = DBusType::array(DBusType::structure(
        {DBusType::basic(DBusType::Kind::byte), DBusType::basic(DBusType::Kind::variant)}));
    return type;
}

DBusValue field(Field code, DBusValue value)
{
    return DBusValue::structure({DBusValue::byte(code), DBusValue::variant(std::move(value))});
}

[[noreturn]] void failMessage(DBusWireError::Kind kind)
{
    throw DBusWireError(kind);
}

} // namespace

std::optional<DBusMessage::Kind> DBusMessage::kindFromRaw(quint8 raw)
{
    // 1 to 4 are method call, method return, error and signal; any other type byte is refused.
    if (raw >= 1 && raw <= 4)
        return Kind(raw);
    return std::nullopt;
}

QByteArray DBusMessage::bodySignature() const
{
    QByteArray signature;
    for (const DBusValue &value : body)
        value.type().appendSignature(signature);
    return signature;
}

QByteArray DBusMessage::encode() const
{
    std::vector<DBusValue> fields;
    if (path)
        fields.push_back(field(PATH, DBusValue::objectPath(*path)));
    if (interface)
        fields.push_back(field(INTERFACE, DBusValue::string(*interface)));
    if (member)
        fields.push_back(field(MEMBER, DBusValue::string(*member)));
    if (errorName)
        fields.push_back(field(ERROR_NAME, DBusValue::string(*errorName)));
    if (replySerial)
        fields.push_back(field(REPLY_SERIAL, DBusValue::uint32(*replySerial)));
    if (destination)
        fields.push_back(field(DESTINATION, DBusValue::string(*destination)));
    if (sender)
        fields.push_back(field(SENDER, DBusValue::string(*sender)));
    // A signature field is written only for a non-empty body, and a descriptor count only when
    // descriptors go with the message.
    if (!body.empty())
        fields.push_back(field(SIGNATURE, DBusValue::signature(QString::fromUtf8(bodySignature()))));
    if (!fds.isEmpty())
        fields.push_back(field(UNIX_FDS, DBusValue::uint32(quint32(fds.size()))));

    DBusWriter bodyWriter;
    for (const DBusValue &value : body)
        bodyWriter.write(value);

    DBusWriter header;
    // The fixed part is endianness, message type, flags, protocol version 1, body length and
    // serial. The final align(8) makes the body start on an 8-byte boundary.
    header.write(DBusValue::byte(quint8(littleEndian)));
    header.write(DBusValue::byte(quint8(kind)));
    header.write(DBusValue::byte(flags));
    header.write(DBusValue::byte(1));
    header.write(DBusValue::uint32(quint32(bodyWriter.data().size())));
    header.write(DBusValue::uint32(serial));
    header.write(DBusValue::array(headerFieldsType().element(), std::move(fields)));
    header.align(8);

    QByteArray message = header.takeData();
    message.append(bodyWriter.data());
    return message;
}

std::optional<qsizetype> DBusMessage::completeLength(QByteArrayView buffer)
{
    // Sixteen bytes cover the 12-byte fixed part plus the field array's length at offset 12.
    if (buffer.size() < 16)
        return std::nullopt;
    if (buffer.at(0) != littleEndian)
        failMessage(buffer.at(0) == bigEndian ? DBusWireError::Kind::bigEndianNotSupported
                                       : DBusWireError::Kind::badHeader);
    const quint32 bodyLength = qFromLittleEndian<quint32>(buffer.data() + 4);
    const quint32 fieldsLength = qFromLittleEndian<quint32>(buffer.data() + 12);
    // Both lengths are checked against their limits before the total is computed. An over-long
    // message throws rather than making the caller wait for more data.
    if (bodyLength > maximumBodyLength || fieldsLength > maximumHeaderFieldsLength)
        failMessage(DBusWireError::Kind::badHeader);
    // The field array is padded to a multiple of 8. For example, fields of 61 bytes and a body of
    // 100 bytes give 16 + 64 + 100 = 180.
    const qint64 total = 16 + ((qint64(fieldsLength) + 7) / 8) * 8 + qint64(bodyLength);
    if (buffer.size() < total)
        return std::nullopt;
    return qsizetype(total);
}

DBusMessage DBusMessage::decode(const QByteArray &data, const TakeFDs &takeFDs)
{
    DBusReader reader(data);
    if (data.isEmpty())
        failMessage(DBusWireError::Kind::truncated);
    // Unlike completeLength, decode reports every first byte other than 'l' as
    // bigEndianNotSupported.
    if (data.at(0) != littleEndian)
        failMessage(DBusWireError::Kind::bigEndianNotSupported);
    (void)reader.read(DBusType::basic(DBusType::Kind::byte));

    DBusMessage message;
    const auto kind = kindFromRaw(quint8(reader.read(DBusType::basic(DBusType::Kind::byte))
                                             .integerBits()));
    if (!kind)
        failMessage(DBusWireError::Kind::badHeader);
    message.kind = *kind;
    message.flags = quint8(reader.read(DBusType::basic(DBusType::Kind::byte)).integerBits());
    // The fourth byte is the protocol version, and only 1 is accepted.
    if (reader.read(DBusType::basic(DBusType::Kind::byte)).integerBits() != 1)
        failMessage(DBusWireError::Kind::badHeader);
    const quint32 bodyLength =
        quint32(reader.read(DBusType::basic(DBusType::Kind::uint32)).integerBits());
    message.serial = quint32(reader.read(DBusType::basic(DBusType::Kind::uint32)).integerBits());

    const DBusValue fields = reader.read(headerFieldsType());
    QString signature;
    quint32 descriptorCount = 0;
    for (const DBusValue &entry : fields.items()) {
        // The element type is fixed above, so each entry is a (byte, variant) structure.
        if (entry.kind() != DBusValue::Kind::structure || entry.items().size() != 2
            || entry.items()[0].kind() != DBusValue::Kind::byte
            || entry.items()[1].kind() != DBusValue::Kind::variant)
            failMessage(DBusWireError::Kind::badHeader);
        const quint8 code = quint8(entry.items()[0].integerBits());
        const DBusValue &inner = entry.items()[1].items().front();
        const bool isUInt32 = inner.kind() == DBusValue::Kind::uint32;
        switch (code) {
        case PATH: message.path = inner.stringValue(); break;
        case INTERFACE: message.interface = inner.stringValue(); break;
        case MEMBER: message.member = inner.stringValue(); break;
        case ERROR_NAME: message.errorName = inner.stringValue(); break;
        case DESTINATION: message.destination = inner.stringValue(); break;
        case SENDER: message.sender = inner.stringValue(); break;
        case REPLY_SERIAL:
            // A reply serial of any other type is dropped without error. A code that appears twice
            // keeps its last value.
            message.replySerial =
                isUInt32 ? std::optional<quint32>(quint32(inner.integerBits())) : std::nullopt;
            break;
        case SIGNATURE: signature = inner.stringValue().value_or(QString()); break;
        // A descriptor count of any other type counts as zero, so no descriptors are taken.
        case UNIX_FDS: descriptorCount = isUInt32 ? quint32(inner.integerBits()) : 0; break;
        default: break;
        }
    }

    // The callback receives only the count the header announces; without a callback, fds stays
    // empty.
    message.fds = takeFDs ? takeFDs(descriptorCount) : QList<int>();

    reader.align(8);
    // The body must end exactly at the end of `data`: extra trailing bytes are reported as
    // truncated too.
    if (qint64(reader.position()) + qint64(bodyLength) != qint64(reader.size()))
        failMessage(DBusWireError::Kind::truncated);
    const std::vector<DBusType> types = DBusType::parse(signature);
    message.body.reserve(types.size());
    // Body values are read in signature order, one per complete type.
    for (const DBusType &type : types)
        message.body.push_back(reader.read(type));
    return message;
}

} // namespace halvane
