#include "core/json/JsonWriter.h"

#include "core/files/FileIO.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace halvane {

namespace {

void writeString(QByteArray &out, const QString &text)
{
    out.append('"');
    const QByteArray utf8 = text.toUtf8();
    for (const char c : utf8) {
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '/': out.append("\\/"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
            if (uchar(c) < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out.append("\\u00");
                out.append(hex[(uchar(c) >> 4) & 0xF]);
                out.append(hex[uchar(c) & 0xF]);
            } else {
                out.append(c);
            }
        }
    }
    out.append('"');
}

void writeNumber(QByteArray &out, const JsonValue &value)
{
    char buffer[64];
    std::to_chars_result result{};
    switch (value.type()) {
    case JsonValue::Type::Integer:
        result = std::to_chars(buffer, buffer + sizeof buffer, *value.toInt64());
        break;
    case JsonValue::Type::Unsigned:
        result = std::to_chars(buffer, buffer + sizeof buffer, *value.toUInt64());
        break;
    default: {
        const double d = *value.toDouble();
        if (!std::isfinite(d))
            throw std::invalid_argument("JSON cannot hold a NaN or infinite number");
        // Shortest text that reads back as the same double.
        result = std::to_chars(buffer, buffer + sizeof buffer, d);
        break;
    }
    }
    out.append(buffer, result.ptr - buffer);
}

void indent(QByteArray &out, int level)
{
    out.append('\n');
    out.append(QByteArray(level * 2, ' '));
}

void write(QByteArray &out, const JsonValue &value, JsonFormat format, int level)
{
    const bool pretty = format == JsonFormat::Pretty;
    switch (value.type()) {
    case JsonValue::Type::Null: out.append("null"); break;
    case JsonValue::Type::Bool: out.append(*value.toBool() ? "true" : "false"); break;
    case JsonValue::Type::Integer:
    case JsonValue::Type::Unsigned:
    case JsonValue::Type::Double: writeNumber(out, value); break;
    case JsonValue::Type::String: writeString(out, *value.toString()); break;
    case JsonValue::Type::Array: {
        const JsonArray &array = *value.array();
        out.append('[');
        if (array.empty()) {
            out.append(']');
            break;
        }
        bool first = true;
        for (const JsonValue &element : array) {
            if (!first)
                out.append(',');
            first = false;
            if (pretty)
                indent(out, level + 1);
            write(out, element, format, level + 1);
        }
        if (pretty)
            indent(out, level);
        out.append(']');
        break;
    }
    case JsonValue::Type::Object: {
        const JsonObject &object = *value.object();
        out.append('{');
        if (object.empty()) {
            out.append('}');
            break;
        }
        bool first = true;
        // std::map keeps keys in UTF-16 code-unit order, the order our documents use.
        for (const auto &[key, element] : object) {
            if (!first)
                out.append(',');
            first = false;
            if (pretty)
                indent(out, level + 1);
            writeString(out, key);
            out.append(pretty ? " : " : ":");
            write(out, element, format, level + 1);
        }
        if (pretty)
            indent(out, level);
        out.append('}');
        break;
    }
    }
}

} // namespace

QByteArray writeJson(const JsonValue &value, JsonFormat format)
{
    QByteArray out;
    write(out, value, format, 0);
    return out;
}

void writeJsonFile(const QString &path, const JsonValue &value,
                   std::optional<QFileDevice::Permissions> permissions, JsonFormat format)
{
    files::writeAtomically(path, writeJson(value, format), permissions);
}

} // namespace halvane
