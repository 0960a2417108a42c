/*
 * Parses an HTTP/1.x request head out of accumulated bytes. The parser buffers input until it
 * finds the blank line that ends the head. It checks the size limit and strict UTF-8, then splits
 * the text into the request line and lower-cased headers. HTTPRequestHead's accessors read those
 * headers by lower-cased name and interpret the few the file server uses.
 */
#include "engine/qemu/fileserver/HTTPRequestHead.h"

#include "core/text/StrictUtf8.h"
#include "engine/network/IntegerText.h"

#include <QStringList>

#include <limits>

namespace halvane {

namespace {

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

QString trimBlanks(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

QString withoutBlanks(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (QChar c : text) {
        if (!isBlank(c))
            result.append(c);
    }
    return result;
}

HTTPRequestHeadParser::Result invalid(const QString &reason)
{
    HTTPRequestHeadParser::Result result;
    result.kind = HTTPRequestHeadParser::Result::Kind::invalid;
    result.reason = reason;
    return result;
}

} // namespace

std::optional<QString> HTTPRequestHead::header(const QString &name) const
{
    // Parsed names are stored lower-cased, so lookups are case-insensitive.
    const auto it = headers.find(name.toLower());
    if (it == headers.end())
        return std::nullopt;
    return it->second;
}

std::optional<qint64> HTTPRequestHead::contentLength() const
{
    const std::optional<QString> value = header(QStringLiteral("content-length"));
    if (!value)
        return std::nullopt;
    // Blanks are removed anywhere in the value, not only at its ends. Only "-0" is accepted with a
    // sign, and the bound is one larger for negatives.
    QString text = withoutBlanks(*value);
    bool negative = false;
    if (text.startsWith(u'-')) {
        negative = true;
        text = text.mid(1);
        // A second sign after the first is no number.
        if (text.startsWith(u'+'))
            return std::nullopt;
    }
    const std::optional<quint64> magnitude = integerText::parseUnsigned(
        text, 10, quint64(std::numeric_limits<qint64>::max()) + (negative ? 1 : 0));
    if (!magnitude || (negative && *magnitude != 0))
        return std::nullopt;
    return qint64(*magnitude);
}

bool HTTPRequestHead::isChunked() const
{
    const std::optional<QString> value = header(QStringLiteral("transfer-encoding"));
    // A substring test, so "gzip, chunked" counts as chunked.
    return value && value->toLower().contains(QLatin1String("chunked"));
}

bool HTTPRequestHead::wantsClose() const
{
    // "close" is checked first, so a value naming both close and keep-alive closes. Without either
    // word, HTTP/1.0 closes and HTTP/1.1 stays open.
    if (const std::optional<QString> value = header(QStringLiteral("connection"))) {
        const QString lower = value->toLower();
        if (lower.contains(QLatin1String("close")))
            return true;
        if (lower.contains(QLatin1String("keep-alive")))
            return false;
    }
    return !isHTTP11;
}

bool HTTPRequestHead::expectsContinue() const
{
    const std::optional<QString> value = header(QStringLiteral("expect"));
    return value && value->toLower().contains(QLatin1String("100-continue"));
}

QString HTTPRequestHead::depth() const
{
    return withoutBlanks(header(QStringLiteral("depth")).value_or(QStringLiteral("infinity"))).toLower();
}

HTTPRequestHeadParser::Result HTTPRequestHeadParser::append(const QByteArray &bytes)
{
    // A terminator can straddle the previous end by three bytes; earlier bytes were searched.
    const qsizetype searchFrom = std::max<qsizetype>(0, m_buffer.size() - 3);
    m_buffer.append(bytes);
    const qsizetype end = m_buffer.indexOf("\r\n\r\n", searchFrom);
    if (end < 0) {
        // Before the terminator arrives, the buffer may hold up to maxHeadBytes. A terminator
        // found beyond that point is rejected too.
        if (m_buffer.size() > maxHeadBytes)
            return invalid(QStringLiteral("header too large"));
        return {};
    }
    if (end > maxHeadBytes)
        return invalid(QStringLiteral("header too large"));
    const std::optional<QString> text = decodeStrictUtf8(m_buffer.left(end));
    if (!text)
        return invalid(QStringLiteral("header is not valid UTF-8"));

    const QStringList lines = text->split(QStringLiteral("\r\n"));
    // Example: "GET /a?b=1 HTTP/1.1" gives method GET, target "/a?b=1", path "/a" and isHTTP11.
    // Runs of spaces between words are tolerated.
    const QStringList words = lines.first().split(u' ', Qt::SkipEmptyParts);
    if (words.size() != 3 || !words[2].startsWith(QLatin1String("HTTP/1.")))
        return invalid(QStringLiteral("malformed request line"));

    Result result;
    result.kind = Result::Kind::head;
    HTTPRequestHead &head = result.head;
    head.method = words[0].toUpper();
    head.target = words[1];
    const qsizetype query = head.target.indexOf(u'?');
    head.path = query < 0 ? head.target : head.target.left(query);
    head.isHTTP11 = words[2] == QLatin1String("HTTP/1.1");
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString &line = lines[i];
        if (line.isEmpty())
            continue;
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0)
            return invalid(QStringLiteral("malformed header line"));
        // A repeated header keeps only its last value.
        head.headers[line.left(colon).toLower()] = trimBlanks(line.mid(colon + 1));
    }
    // Bytes received past the blank line belong to the body or the next request, so they go back
    // to the caller.
    result.remainder = m_buffer.mid(end + 4);
    return result;
}

} // namespace halvane
