#include "core/json/JsonWriter.h"

#include "core/files/FileIO.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace halvane {

namespace {

// Encodes UTF-16 straight into the output through a small buffer: no UTF-8 copy of the
// whole string, and a lone surrogate is an error instead of a silent '?'.
void writeString(QByteArray &out, const QString &text)
{
    static constexpr char hex[] = "0123456789abcdef";
    constexpr int Capacity = 4096;
    char buffer[Capacity + 16];
    int used = 0;
    out.append('"');
    const char16_t *p = reinterpret_cast<const char16_t *>(text.utf16());
    const char16_t *const end = p + text.size();
    for (; p < end; ++p) {
        if (used >= Capacity) {
            out.append(buffer, used);
            used = 0;
        }
        const char16_t unit = *p;
        if (unit < 0x80) {
            const char c = char(unit);
            switch (c) {
            case '"': buffer[used++] = '\\'; buffer[used++] = '"'; break;
            case '\\': buffer[used++] = '\\'; buffer[used++] = '\\'; break;
            case '/': buffer[used++] = '\\'; buffer[used++] = '/'; break;
            case '\b': buffer[used++] = '\\'; buffer[used++] = 'b'; break;
            case '\f': buffer[used++] = '\\'; buffer[used++] = 'f'; break;
            case '\n': buffer[used++] = '\\'; buffer[used++] = 'n'; break;
            case '\r': buffer[used++] = '\\'; buffer[used++] = 'r'; break;
            case '\t': buffer[used++] = '\\'; buffer[used++] = 't'; break;
            default:
                if (unit < 0x20) {
                    const char escape[] = {'\\', 'u', '0', '0', hex[unit >> 4], hex[unit & 0xF]};
                    std::memcpy(buffer + used, escape, sizeof escape);
                    used += int(sizeof escape);
                } else {
                    buffer[used++] = c;
                }
            }
        } else if (unit < 0x800) {
            buffer[used++] = char(0xC0 | (unit >> 6));
            buffer[used++] = char(0x80 | (unit & 0x3F));
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            if (unit > 0xDBFF || p + 1 == end || p[1] < 0xDC00 || p[1] > 0xDFFF)
                throw std::invalid_argument("JSON text cannot hold a lone UTF-16 surrogate");
            const char32_t cp = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(p[1]) - 0xDC00);
            ++p;
            buffer[used++] = char(0xF0 | (cp >> 18));
            buffer[used++] = char(0x80 | ((cp >> 12) & 0x3F));
            buffer[used++] = char(0x80 | ((cp >> 6) & 0x3F));
            buffer[used++] = char(0x80 | (cp & 0x3F));
        } else {
            buffer[used++] = char(0xE0 | (unit >> 12));
            buffer[used++] = char(0x80 | ((unit >> 6) & 0x3F));
            buffer[used++] = char(0x80 | (unit & 0x3F));
        }
    }
    out.append(buffer, used);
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

void write(QByteArray &out, const JsonValue &value, JsonFormat format, int level,
           const QStringList *keyOrder)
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
            write(out, element, format, level + 1, keyOrder);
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
        std::vector<const JsonObject::value_type *> members;
        members.reserve(object.size());
        for (const auto &member : object)
            members.push_back(&member);
        if (keyOrder) {
            const auto rank = [keyOrder](const QString &key) {
                const qsizetype index = keyOrder->indexOf(key);
                return index < 0 ? keyOrder->size() : index;
            };
            std::stable_sort(members.begin(), members.end(), [&rank](auto *a, auto *b) {
                return rank(a->first) < rank(b->first);
            });
        }
        for (const auto *member : members) {
            const QString &key = member->first;
            const JsonValue &element = member->second;
            if (!first)
                out.append(',');
            first = false;
            if (pretty)
                indent(out, level + 1);
            writeString(out, key);
            out.append(pretty ? " : " : ":");
            write(out, element, format, level + 1, keyOrder);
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
    write(out, value, format, 0, nullptr);
    return out;
}

QByteArray writeJsonOrdered(const JsonValue &value, const QStringList &keyOrder)
{
    QByteArray out;
    write(out, value, JsonFormat::Pretty, 0, &keyOrder);
    return out;
}

void writeJsonFile(const QString &path, const JsonValue &value,
                   std::optional<QFileDevice::Permissions> permissions, JsonFormat format)
{
    files::writeAtomically(path, writeJson(value, format), permissions);
}

} // namespace halvane
