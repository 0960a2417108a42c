/*
 * Frames a list of arguments as a 4-byte big-endian length followed by a compact JSON array of
 * strings, and unframes it again from a buffer that may still be growing. encode returns an empty
 * array when the payload would exceed maximumPayloadSize. decode reports one of three outcomes:
 * how many more bytes it needs, a parsed message with the number of bytes it used, or an invalid
 * frame.
 */
#include "services/app/SingleInstanceFrame.h"

#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"

namespace halvane::SingleInstanceFrame {

QByteArray encode(const QStringList &arguments)
{
    JsonArray array;
    array.reserve(arguments.size());
    for (const QString &argument : arguments)
        array.emplace_back(argument);
    const QByteArray payload = writeJson(JsonValue(std::move(array)), JsonFormat::Compact);
    if (payload.size() > maximumPayloadSize)
        return {};
    QByteArray frame;
    frame.reserve(headerSize + payload.size());
    // The length is written most significant byte first, so a 300-byte payload gets the header
    // bytes 0, 0, 1, 44.
    const quint32 length = quint32(payload.size());
    frame.append(char((length >> 24) & 0xff));
    frame.append(char((length >> 16) & 0xff));
    frame.append(char((length >> 8) & 0xff));
    frame.append(char(length & 0xff));
    frame.append(payload);
    return frame;
}

Decoded decode(QByteArrayView buffer)
{
    Decoded result;
    if (buffer.size() < headerSize) {
        // A 1-byte buffer asks for 3 more, just enough to read the length.
        result.needed = headerSize - buffer.size();
        return result;
    }
    // Each byte is widened to an unsigned 64-bit value, so the shifts can never reach a sign bit
    // of char or int.
    const auto byte = [&buffer](qsizetype i) { return quint64(quint8(buffer.at(i))); };
    const quint64 length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    if (length > quint64(maximumPayloadSize)) {
        result.status = Decoded::Status::invalid;
        return result;
    }
    // With a length of 10, total is 14; an 8-byte buffer then gets needed 6.
    const qsizetype total = headerSize + qsizetype(length);
    if (buffer.size() < total) {
        result.needed = total - buffer.size();
        return result;
    }
    JsonValue value;
    try {
        value = parseJson(buffer.sliced(headerSize, qsizetype(length)).toByteArray());
    } catch (const JsonParseError &) {
        result.status = Decoded::Status::invalid;
        return result;
    }
    const JsonArray *array = value.array();
    if (!array) {
        result.status = Decoded::Status::invalid;
        return result;
    }
    QStringList arguments;
    arguments.reserve(qsizetype(array->size()));
    for (const JsonValue &item : *array) {
        const std::optional<QString> text = item.toString();
        if (!item.isString() || !text) {
            result.status = Decoded::Status::invalid;
            return result;
        }
        arguments.append(*text);
    }
    result.status = Decoded::Status::message;
    result.arguments = std::move(arguments);
    // Only this frame is consumed. Bytes past total belong to the next message, and the caller
    // must feed them again.
    result.consumed = total;
    return result;
}

} // namespace halvane::SingleInstanceFrame
