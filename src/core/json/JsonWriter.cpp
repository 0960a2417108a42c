#include "core/json/JsonWriter.h"

#include "core/files/FileIO.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace halvane {

namespace {

// The text is made in two passes over the value: the first adds up its exact length (for
// doubles an upper bound: their shortest form is found only by writing it), the second writes
// into one buffer of that size through a plain pointer. A document is then allocated once and
// never copied while it grows, which is most of the cost of growing a QByteArray for
// string-heavy documents.

// Room reserved for a double: std::to_chars' shortest form is at most 24 characters
// ("-2.2250738585072014e-308").
constexpr qsizetype doubleRoom = 32;

// Extra bytes of an ASCII character beyond the one it takes unescaped: '"', '\\', '/' and
// the named controls take two, other controls six ("\u00XX").
constexpr std::array<quint8, 128> asciiExtra = [] {
    std::array<quint8, 128> extra{};
    for (int c = 0; c < 0x20; ++c)
        extra[size_t(c)] = 5;
    for (char c : {'"', '\\', '/', '\b', '\f', '\n', '\r', '\t'})
        extra[size_t(c)] = 1;
    return extra;
}();

[[noreturn]] void throwLoneSurrogate()
{
    throw std::invalid_argument("JSON text cannot hold a lone UTF-16 surrogate");
}

// The quoted, escaped UTF-8 form's length of `text`; throws for a lone surrogate.
qsizetype measureString(const QString &text)
{
    // constData(), not utf16(): utf16() copies a literal's text to a new buffer to end it with a
    // zero, once per call, and the keys of most documents are literals. The length bounds the
    // walk, so no terminator is needed.
    const char16_t *p = reinterpret_cast<const char16_t *>(text.constData());
    const char16_t *const end = p + text.size();
    qsizetype length = 2 + text.size();
    for (; p < end; ++p) {
        const char16_t unit = *p;
        if (unit < 0x80) {
            length += asciiExtra[unit];
        } else if (unit < 0x800) {
            length += 1;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            if (unit > 0xDBFF || p + 1 == end || p[1] < 0xDC00 || p[1] > 0xDFFF)
                throwLoneSurrogate();
            // Two units, four bytes.
            length += 2;
            ++p;
        } else {
            length += 2;
        }
    }
    return length;
}

// Encodes UTF-16 straight into the output: no UTF-8 copy of the whole string. The string was
// measured, so surrogates are paired.
char *writeString(char *out, const QString &text)
{
    static constexpr char hex[] = "0123456789abcdef";
    *out++ = '"';
    const char16_t *p = reinterpret_cast<const char16_t *>(text.constData());
    const char16_t *const end = p + text.size();
    for (; p < end; ++p) {
        const char16_t unit = *p;
        if (unit < 0x80) {
            if (asciiExtra[unit] == 0) {
                *out++ = char(unit);
                continue;
            }
            *out++ = '\\';
            switch (unit) {
            case '"': *out++ = '"'; break;
            case '\\': *out++ = '\\'; break;
            case '/': *out++ = '/'; break;
            case '\b': *out++ = 'b'; break;
            case '\f': *out++ = 'f'; break;
            case '\n': *out++ = 'n'; break;
            case '\r': *out++ = 'r'; break;
            case '\t': *out++ = 't'; break;
            default:
                *out++ = 'u';
                *out++ = '0';
                *out++ = '0';
                *out++ = hex[unit >> 4];
                *out++ = hex[unit & 0xF];
            }
        } else if (unit < 0x800) {
            *out++ = char(0xC0 | (unit >> 6));
            *out++ = char(0x80 | (unit & 0x3F));
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            const char32_t cp = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(p[1]) - 0xDC00);
            ++p;
            *out++ = char(0xF0 | (cp >> 18));
            *out++ = char(0x80 | ((cp >> 12) & 0x3F));
            *out++ = char(0x80 | ((cp >> 6) & 0x3F));
            *out++ = char(0x80 | (cp & 0x3F));
        } else {
            *out++ = char(0xE0 | (unit >> 12));
            *out++ = char(0x80 | ((unit >> 6) & 0x3F));
            *out++ = char(0x80 | (unit & 0x3F));
        }
    }
    *out++ = '"';
    return out;
}

qsizetype decimalDigits(quint64 value)
{
    qsizetype digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

double finiteDouble(const JsonValue &value)
{
    const double d = *value.toDouble();
    if (!std::isfinite(d))
        throw std::invalid_argument("JSON cannot hold a NaN or infinite number");
    return d;
}

qsizetype measure(const JsonValue &value, bool pretty, int level)
{
    switch (value.type()) {
    case JsonValue::Type::Null: return 4;
    case JsonValue::Type::Bool: return *value.toBool() ? 4 : 5;
    case JsonValue::Type::Integer: {
        const qint64 v = *value.toInt64();
        return v < 0 ? 1 + decimalDigits(0 - quint64(v)) : decimalDigits(quint64(v));
    }
    case JsonValue::Type::Unsigned: return decimalDigits(*value.toUInt64());
    case JsonValue::Type::Double: finiteDouble(value); return doubleRoom;
    case JsonValue::Type::String: return measureString(*value.string());
    case JsonValue::Type::Array: {
        const JsonArray &array = *value.array();
        if (array.empty())
            return 2;
        // Brackets, commas, and when pretty a line break and indent before every element
        // and before the closing bracket.
        qsizetype length = 2 + qsizetype(array.size()) - 1;
        if (pretty)
            length += qsizetype(array.size()) * (1 + 2 * (level + 1)) + 1 + 2 * level;
        for (const JsonValue &element : array)
            length += measure(element, pretty, level + 1);
        return length;
    }
    case JsonValue::Type::Object: {
        const JsonObject &object = *value.object();
        if (object.empty())
            return 2;
        const qsizetype members = qsizetype(object.size());
        qsizetype length = 2 + members - 1 + members * (pretty ? 3 : 1);
        if (pretty)
            length += members * (1 + 2 * (level + 1)) + 1 + 2 * level;
        for (const auto &[key, element] : object)
            length += measureString(key) + measure(element, pretty, level + 1);
        return length;
    }
    }
    return 0;
}

char *indent(char *out, int level)
{
    *out++ = '\n';
    std::memset(out, ' ', size_t(level) * 2);
    return out + size_t(level) * 2;
}

char *writeMember(char *out, const QString &key, bool pretty)
{
    out = writeString(out, key);
    if (pretty) {
        std::memcpy(out, " : ", 3);
        return out + 3;
    }
    *out++ = ':';
    return out;
}

char *write(char *out, const JsonValue &value, bool pretty, int level, const QStringList *keyOrder)
{
    switch (value.type()) {
    case JsonValue::Type::Null: std::memcpy(out, "null", 4); return out + 4;
    case JsonValue::Type::Bool:
        if (*value.toBool()) {
            std::memcpy(out, "true", 4);
            return out + 4;
        }
        std::memcpy(out, "false", 5);
        return out + 5;
    case JsonValue::Type::Integer: return std::to_chars(out, out + 20, *value.toInt64()).ptr;
    case JsonValue::Type::Unsigned: return std::to_chars(out, out + 20, *value.toUInt64()).ptr;
    case JsonValue::Type::Double:
        // Shortest text that reads back as the same double.
        return std::to_chars(out, out + doubleRoom, *value.toDouble()).ptr;
    case JsonValue::Type::String: return writeString(out, *value.string());
    case JsonValue::Type::Array: {
        const JsonArray &array = *value.array();
        *out++ = '[';
        if (array.empty()) {
            *out++ = ']';
            return out;
        }
        bool first = true;
        for (const JsonValue &element : array) {
            if (!first)
                *out++ = ',';
            first = false;
            if (pretty)
                out = indent(out, level + 1);
            out = write(out, element, pretty, level + 1, keyOrder);
        }
        if (pretty)
            out = indent(out, level);
        *out++ = ']';
        return out;
    }
    case JsonValue::Type::Object: {
        const JsonObject &object = *value.object();
        *out++ = '{';
        if (object.empty()) {
            *out++ = '}';
            return out;
        }
        bool first = true;
        const auto writeOne = [&](const QString &key, const JsonValue &element) {
            if (!first)
                *out++ = ',';
            first = false;
            if (pretty)
                out = indent(out, level + 1);
            out = writeMember(out, key, pretty);
            out = write(out, element, pretty, level + 1, keyOrder);
        };
        if (keyOrder) {
            std::vector<const JsonObject::value_type *> members;
            members.reserve(object.size());
            for (const auto &member : object)
                members.push_back(&member);
            const auto rank = [keyOrder](const QString &key) {
                const qsizetype index = keyOrder->indexOf(key);
                return index < 0 ? keyOrder->size() : index;
            };
            std::stable_sort(members.begin(), members.end(), [&rank](auto *a, auto *b) {
                return rank(a->first) < rank(b->first);
            });
            for (const auto *member : members)
                writeOne(member->first, member->second);
        } else {
            // std::map keeps keys in UTF-16 code-unit order, the order our documents use.
            for (const auto &[key, element] : object)
                writeOne(key, element);
        }
        if (pretty)
            out = indent(out, level);
        *out++ = '}';
        return out;
    }
    }
    return out;
}

QByteArray writeText(const JsonValue &value, JsonFormat format, const QStringList *keyOrder)
{
    const bool pretty = format == JsonFormat::Pretty;
    const qsizetype room = measure(value, pretty, 0);
    QByteArray out(room, Qt::Uninitialized);
    char *const begin = out.data();
    const char *const end = write(begin, value, pretty, 0, keyOrder);
    // A measure that fell short has written past the buffer: stop rather than go on with a
    // damaged heap (the fuzz target of the parser and writer checks the measure).
    if (end - begin > room)
        qFatal("JSON writer measured %lld bytes and wrote %lld", qlonglong(room), qlonglong(end - begin));
    // Shrinking keeps the buffer: only doubles may have left room unused.
    out.resize(end - begin);
    return out;
}

} // namespace

QByteArray writeJson(const JsonValue &value, JsonFormat format)
{
    return writeText(value, format, nullptr);
}

QByteArray writeJsonOrdered(const JsonValue &value, const QStringList &keyOrder)
{
    return writeText(value, JsonFormat::Pretty, &keyOrder);
}

void writeJsonFile(const QString &path, const JsonValue &value,
                   std::optional<QFileDevice::Permissions> permissions, JsonFormat format)
{
    files::writeAtomically(path, writeJson(value, format), permissions);
}

} // namespace halvane
