#include "core/json/JsonParser.h"

#include <QByteArrayView>
#include <QCoreApplication>
#include <QHash>

#include <charconv>
#include <vector>

namespace halvane {

QString JsonParseError::description() const
{
    return QCoreApplication::translate("JSON", "The data is not valid JSON (%1 at byte %2).")
        .arg(m_reason)
        .arg(m_offset);
}

namespace {

constexpr int MaximumDepth = 512;

// What a parser on this thread reuses from one document to the next.
//
// Object keys come from a small vocabulary ("name", "path", "interface") that repeats in every
// document a program reads. The last key seen is kept for each of a fixed number of hash
// slots, so the documents parsed share their key strings instead of allocating one per member:
// less to allocate, free and keep in the processor's cache. A slot taken by another key is
// simply replaced, so the table never grows and adapts to whatever documents are read.
//
// Text that is not plain ASCII is decoded into one buffer and copied out once; the buffer keeps
// its capacity for the next document unless it grew large.
class JsonParserScratch
{
public:
    static constexpr qsizetype MaximumKeyLength = 32;

    std::vector<char16_t> text;

    // The key for plain ASCII bytes no longer than MaximumKeyLength.
    QString key(const char *bytes, qsizetype length)
    {
        // FNV-1a: keys are short, and only a slot number is needed.
        quint32 hash = 2166136261u;
        for (qsizetype i = 0; i < length; ++i)
            hash = (hash ^ uchar(bytes[i])) * 16777619u;
        QString &slot = m_keys[(hash ^ (hash >> 16)) % KeySlotCount];
        const QLatin1StringView bytesText(bytes, length);
        if (slot.size() != length || slot != bytesText)
            slot = QString(bytesText);
        return slot;
    }

    // Called when a parse ends.
    void release()
    {
        if (text.capacity() > MaximumKeptText)
            std::vector<char16_t>().swap(text);
    }

    static JsonParserScratch &forThisThread()
    {
        thread_local JsonParserScratch scratch;
        return scratch;
    }

private:
    static constexpr quint32 KeySlotCount = 512;
    static constexpr size_t MaximumKeptText = 64 * 1024;
    QString m_keys[KeySlotCount];
};

class Parser
{
public:
    explicit Parser(const QByteArray &data)
        : m_begin(data.constData()), m_p(data.constData()), m_end(data.constData() + data.size()),
          m_sharing(data.size() >= MinimumSharingSize), m_scratch(JsonParserScratch::forThisThread()),
          m_text(m_scratch.text)
    {
    }
    ~Parser() { m_scratch.release(); }
    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;

    JsonValue parseDocument()
    {
        // A UTF-8 byte order mark is tolerated.
        if (m_end - m_p >= 3 && uchar(m_p[0]) == 0xEF && uchar(m_p[1]) == 0xBB && uchar(m_p[2]) == 0xBF)
            m_p += 3;
        skipWhitespace();
        JsonValue value = parseValue(0);
        skipWhitespace();
        if (m_p != m_end)
            fail(QStringLiteral("unexpected data after the value"));
        return value;
    }

private:
    [[noreturn]] void fail(const QString &reason) const { throw JsonParseError(m_p - m_begin, reason); }

    void skipWhitespace()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
            ++m_p;
    }

    bool consumeLiteral(const char *literal)
    {
        const char *q = m_p;
        for (; *literal; ++literal, ++q) {
            if (q >= m_end || *q != *literal)
                return false;
        }
        m_p = q;
        return true;
    }

    JsonValue parseValue(int depth)
    {
        if (m_p >= m_end)
            fail(QStringLiteral("unexpected end of data"));
        switch (*m_p) {
        case '{': return parseObject(depth + 1);
        case '[': return parseArray(depth + 1);
        case '"': return parseString();
        case 't':
            if (consumeLiteral("true"))
                return true;
            break;
        case 'f':
            if (consumeLiteral("false"))
                return false;
            break;
        case 'n':
            if (consumeLiteral("null"))
                return nullptr;
            break;
        default:
            if (*m_p == '-' || (*m_p >= '0' && *m_p <= '9'))
                return parseNumber();
        }
        fail(QStringLiteral("unexpected character"));
    }

    JsonValue parseObject(int depth)
    {
        if (depth > MaximumDepth)
            fail(QStringLiteral("nesting too deep"));
        ++m_p; // {
        JsonObject object;
        skipWhitespace();
        if (m_p < m_end && *m_p == '}') {
            ++m_p;
            return object;
        }
        while (true) {
            skipWhitespace();
            if (m_p >= m_end || *m_p != '"')
                fail(QStringLiteral("expected a key"));
            QString key = parseText(true);
            skipWhitespace();
            if (m_p >= m_end || *m_p != ':')
                fail(QStringLiteral("expected ':'"));
            ++m_p;
            skipWhitespace();
            // Documents we write list keys in order: a key after the last one goes to the
            // end without a search. A repeated key keeps the last value.
            if (object.empty() || object.rbegin()->first < key)
                object.emplace_hint(object.end(), std::move(key), parseValue(depth));
            else
                object.insert_or_assign(std::move(key), parseValue(depth));
            skipWhitespace();
            if (m_p < m_end && *m_p == ',') {
                ++m_p;
                continue;
            }
            if (m_p < m_end && *m_p == '}') {
                ++m_p;
                return object;
            }
            fail(QStringLiteral("expected ',' or '}'"));
        }
    }

    JsonValue parseArray(int depth)
    {
        if (depth > MaximumDepth)
            fail(QStringLiteral("nesting too deep"));
        ++m_p; // [
        skipWhitespace();
        if (m_p < m_end && *m_p == ']') {
            ++m_p;
            return JsonArray();
        }
        JsonArray array;
        while (true) {
            skipWhitespace();
            array.push_back(parseValue(depth));
            skipWhitespace();
            if (m_p < m_end && *m_p == ',') {
                ++m_p;
                continue;
            }
            if (m_p < m_end && *m_p == ']') {
                ++m_p;
                return array;
            }
            fail(QStringLiteral("expected ',' or ']'"));
        }
    }

    static int hexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    char16_t parseHex4()
    {
        if (m_end - m_p < 4)
            fail(QStringLiteral("truncated \\u escape"));
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(m_p[i]);
            if (digit < 0)
                fail(QStringLiteral("bad \\u escape"));
            value = value * 16 + digit;
        }
        m_p += 4;
        return char16_t(value);
    }

    // Decodes one UTF-8 sequence of two or more bytes starting at m_p into m_text, rejecting
    // overlong forms, surrogates and values past U+10FFFF.
    void decodeUtf8()
    {
        const uchar lead = uchar(*m_p);
        int length = 0;
        char32_t cp = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            cp = lead & 0x07;
        } else {
            fail(QStringLiteral("invalid UTF-8"));
        }
        if (m_end - m_p < length)
            fail(QStringLiteral("truncated UTF-8"));
        for (int i = 1; i < length; ++i) {
            const uchar c = uchar(m_p[i]);
            if ((c & 0xC0) != 0x80)
                fail(QStringLiteral("invalid UTF-8"));
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            fail(QStringLiteral("invalid UTF-8"));
        m_p += length;
        if (cp < 0x10000) {
            m_text.push_back(char16_t(cp));
        } else {
            m_text.push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
            m_text.push_back(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }

    JsonValue parseString() { return JsonValue(parseText(false)); }

    QString parseText(bool isKey)
    {
        ++m_p; // opening quote
        const char *const run = m_p;
        // Most keys and values are plain ASCII without escapes: found in one scan and converted
        // in one piece, with no intermediate copy.
        while (m_p < m_end) {
            const uchar c = uchar(*m_p);
            if (c == '"')
                return plainText(run, isKey);
            if (c == '\\' || c < 0x20 || c >= 0x80)
                break;
            ++m_p;
        }
        // Anything else is decoded into a buffer the parser reuses and copied out once: a
        // QString grown piece by piece would reallocate at every escape.
        m_text.clear();
        appendLatin1(run, m_p);
        while (true) {
            const char *plain = m_p;
            while (m_p < m_end) {
                const uchar c = uchar(*m_p);
                if (c >= 0x80) {
                    appendLatin1(plain, m_p);
                    decodeUtf8();
                    plain = m_p;
                    continue;
                }
                if (c == '"' || c == '\\' || c < 0x20)
                    break;
                ++m_p;
            }
            appendLatin1(plain, m_p);
            if (m_p >= m_end)
                fail(QStringLiteral("unterminated string"));
            const char c = *m_p;
            if (c == '"') {
                ++m_p;
                return QString(reinterpret_cast<const QChar *>(m_text.data()), qsizetype(m_text.size()));
            }
            if (uchar(c) < 0x20)
                fail(QStringLiteral("control character in string"));
            ++m_p; // the backslash
            if (m_p >= m_end)
                fail(QStringLiteral("unterminated escape"));
            const char escape = *m_p++;
            switch (escape) {
            case '"': m_text.push_back(u'"'); break;
            case '\\': m_text.push_back(u'\\'); break;
            case '/': m_text.push_back(u'/'); break;
            case 'b': m_text.push_back(u'\b'); break;
            case 'f': m_text.push_back(u'\f'); break;
            case 'n': m_text.push_back(u'\n'); break;
            case 'r': m_text.push_back(u'\r'); break;
            case 't': m_text.push_back(u'\t'); break;
            case 'u': {
                const char16_t unit = parseHex4();
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u')
                        fail(QStringLiteral("lone surrogate"));
                    m_p += 2;
                    const char16_t low = parseHex4();
                    if (low < 0xDC00 || low > 0xDFFF)
                        fail(QStringLiteral("lone surrogate"));
                    m_text.push_back(unit);
                    m_text.push_back(low);
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    fail(QStringLiteral("lone surrogate"));
                } else {
                    m_text.push_back(unit);
                }
                break;
            }
            default:
                fail(QStringLiteral("bad escape"));
            }
        }
    }

    // The plain ASCII text from run to the closing quote at m_p.
    QString plainText(const char *run, bool isKey)
    {
        const qsizetype length = m_p - run;
        ++m_p; // closing quote
        if (length == 0)
            return QString();
        if (isKey && length <= JsonParserScratch::MaximumKeyLength)
            return m_scratch.key(run, length);
        // Keys and short values repeat throughout larger configuration documents ("name",
        // "virtio"): they share one QString each instead of allocating anew. Small documents
        // skip this; building the table would cost more than it saves.
        if (!m_sharing || length > MaximumSharedLength)
            return QString::fromLatin1(run, length);
        const QByteArrayView bytes(run, length);
        if (const auto it = m_shared.constFind(bytes); it != m_shared.constEnd())
            return *it;
        QString text = QString::fromLatin1(run, length);
        if (m_shared.size() < MaximumSharedCount)
            m_shared.insert(bytes, text);
        return text;
    }

    void appendLatin1(const char *begin, const char *end)
    {
        // Only ever called with ASCII, where each byte is its UTF-16 code unit.
        m_text.insert(m_text.end(), reinterpret_cast<const uchar *>(begin), reinterpret_cast<const uchar *>(end));
    }

    JsonValue parseNumber()
    {
        const char *start = m_p;
        bool negative = false;
        bool integral = true;
        if (*m_p == '-') {
            negative = true;
            ++m_p;
        }
        if (m_p >= m_end || !(*m_p >= '0' && *m_p <= '9'))
            fail(QStringLiteral("bad number"));
        if (*m_p == '0') {
            ++m_p;
            if (m_p < m_end && *m_p >= '0' && *m_p <= '9')
                fail(QStringLiteral("leading zero in number"));
        } else {
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
        }
        if (m_p < m_end && *m_p == '.') {
            integral = false;
            ++m_p;
            if (m_p >= m_end || !(*m_p >= '0' && *m_p <= '9'))
                fail(QStringLiteral("bad fraction"));
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
        }
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            integral = false;
            ++m_p;
            if (m_p < m_end && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            if (m_p >= m_end || !(*m_p >= '0' && *m_p <= '9'))
                fail(QStringLiteral("bad exponent"));
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
        }
        if (integral) {
            if (negative) {
                qint64 value = 0;
                auto [ptr, ec] = std::from_chars(start, m_p, value);
                if (ec == std::errc() && ptr == m_p)
                    return value;
            } else {
                quint64 value = 0;
                auto [ptr, ec] = std::from_chars(start, m_p, value);
                if (ec == std::errc() && ptr == m_p)
                    return value;
            }
        }
        // from_chars ignores the C locale, unlike strtod.
        double value = 0;
        auto [ptr, ec] = std::from_chars(start, m_p, value);
        // Too large, or so small it would read as zero, however it is written (1e-400 and
        // the same value with 400 zeros alike): a double cannot hold it.
        if (ec == std::errc::result_out_of_range)
            fail(QStringLiteral("number out of range"));
        if (ec != std::errc() || ptr != m_p)
            fail(QStringLiteral("bad number"));
        return value;
    }

    static constexpr qsizetype MinimumSharingSize = 16 * 1024;
    static constexpr qsizetype MaximumSharedLength = 48;
    static constexpr qsizetype MaximumSharedCount = 4096;

    const char *m_begin;
    const char *m_p;
    const char *m_end;
    const bool m_sharing;
    JsonParserScratch &m_scratch;
    std::vector<char16_t> &m_text;
    // Views into the document being parsed, which outlives the parser.
    QHash<QByteArrayView, QString> m_shared;
};

} // namespace

JsonValue parseJson(const QByteArray &data)
{
    return Parser(data).parseDocument();
}

} // namespace halvane
