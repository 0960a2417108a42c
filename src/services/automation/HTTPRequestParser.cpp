/*
 * Turns the bytes of one HTTP/1.x request into an HTTPRequest, and writes responses back out.
 * append() keeps every chunk in m_buffer. Until the blank line that ends the head arrives, it only
 * checks size. Then it parses the request line and headers once, runs the caller's head check,
 * stores the result in m_parsedHead and drops the head bytes, so later calls only wait for the
 * body. MCPHTTPResponse::serialized() is the separate writing side, used for answers.
 */
#include "services/automation/HTTPRequestParser.h"

#include "core/text/StrictUtf8.h"
#include "core/text/TextTrimming.h"

#include <QStringList>

#include <limits>

namespace halvane {

namespace {

// The blank line that ends the head. Its index is the head's length, and the body starts four
// bytes after it.
const QByteArray httpHeadTerminator = QByteArrayLiteral("\r\n\r\n");

// A decimal integer with an optional sign and nothing else; nothing when it does not fit.
std::optional<qint64> httpDecimal(const QString &text)
{
    qsizetype index = 0;
    bool negative = false;
    if (index < text.size() && (text[index] == u'+' || text[index] == u'-')) {
        negative = text[index] == u'-';
        ++index;
    }
    if (index == text.size())
        return std::nullopt;
    qint64 value = 0;
    for (; index < text.size(); ++index) {
        const char16_t c = text[index].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        // The check comes before multiplying, so value * 10 + digit never goes past the qint64
        // maximum; one digit too many gives nothing instead of wrapping. Examples: "+42" gives 42,
        // "-7" gives -7, and "", "+" or "4a" give nothing.
        if (value > (std::numeric_limits<qint64>::max() - (c - u'0')) / 10)
            return std::nullopt;
        value = value * 10 + (c - u'0');
    }
    return negative ? -value : value;
}

} // namespace

HTTPRequestParser::HTTPRequestParser(HeadCheck authorizeHead)
    : m_authorizeHead(std::move(authorizeHead))
{
}

std::optional<QString> HTTPRequestParser::pathFromRequestTarget(const QString &target)
{
    const qsizetype query = target.indexOf(u'?');
    const QString path = query < 0 ? target : target.left(query);
    if (!path.startsWith(u'/'))
        return std::nullopt;
    return path;
}

HTTPRequestParser::ParseResult HTTPRequestParser::append(const QByteArray &chunk)
{
    m_buffer.append(chunk);
    if (!m_parsedHead) {
        const qsizetype end = m_buffer.indexOf(httpHeadTerminator);
        if (end < 0) {
            // Without the terminator every buffered byte still counts as head, so the limit
            // applies to the whole buffer.
            if (m_buffer.size() > MaximumHeadBytes)
                return Invalid{QStringLiteral("header too large")};
            return NeedMoreData{};
        }
        if (end > MaximumHeadBytes)
            return Invalid{QStringLiteral("header too large")};
        const std::optional<QString> headText = decodeStrictUtf8(m_buffer.left(end));
        if (!headText)
            return Invalid{QStringLiteral("header is not valid UTF-8")};

        const QStringList lines = headText->split(QStringLiteral("\r\n"));
        // Empty parts are skipped, so extra spaces between the words are tolerated. "GET /x
        // HTTP/1.1" passes; "GET /x" has two words and is refused.
        const QStringList words = lines.first().split(u' ', Qt::SkipEmptyParts);
        if (words.size() != 3 || !words[2].startsWith(QStringLiteral("HTTP/1.")))
            return Invalid{QStringLiteral("malformed request line")};
        const std::optional<QString> path = pathFromRequestTarget(words[1]);
        if (!path)
            return Invalid{QStringLiteral("malformed request target")};

        std::map<QString, QString> headers;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QString &line = lines[i];
            if (line.isEmpty())
                continue;
            const qsizetype colon = line.indexOf(u':');
            if (colon < 0)
                return Invalid{QStringLiteral("malformed header line")};
            // Only the value is trimmed. The name keeps everything before the colon apart from
            // case, so "Host : a" stores the name "host ". A later line with the same name
            // overwrites the earlier value.
            headers[line.left(colon).toLower()] = trimSpacesAndTabs(line.mid(colon + 1));
        }

        if (const auto framing = headers.find(QStringLiteral("transfer-encoding"));
            framing != headers.end() && framing->second.toLower().contains(QStringLiteral("chunked")))
            return Invalid{QStringLiteral("chunked encoding not supported")};

        const auto lengthHeader = headers.find(QStringLiteral("content-length"));
        // A missing Content-Length counts as zero. "+5" reads as 5 and "-0" as 0, but any negative
        // value is refused.
        const std::optional<qint64> length =
            httpDecimal(lengthHeader == headers.end() ? QStringLiteral("0") : lengthHeader->second);
        if (!length || *length < 0)
            return Invalid{QStringLiteral("malformed Content-Length")};
        if (*length > MaximumBodyBytes)
            return Invalid{QStringLiteral("body too large")};

        // The check runs before the head is stored. A refused request therefore never reports
        // hasAcceptedHead(), and no body is waited for.
        if (m_authorizeHead && !m_authorizeHead(*path, headers)) {
            // Nothing a refused caller sent is kept, not even what came with its head.
            m_buffer.clear();
            return Unauthorized{};
        }
        m_parsedHead = ParsedHead{words[0], *path, std::move(headers), *length};
        // Dropping the head and its terminator leaves only body bytes, so the comparison below
        // counts body alone.
        m_buffer.remove(0, end + httpHeadTerminator.size());
    }

    // Bytes beyond the announced length stay buffered and are left out of the request; any later
    // call returns the same request again.
    if (m_buffer.size() < m_parsedHead->contentLength)
        return NeedMoreData{};
    return HTTPRequest{m_parsedHead->method, m_parsedHead->path, m_parsedHead->headers,
                       m_buffer.left(m_parsedHead->contentLength)};
}

QByteArray MCPHTTPResponse::serialized() const
{
    // std::map orders the names by UTF-16 code units: byte order for ASCII names, so
    // upper-case names come before lower-case ones.
    std::map<QString, QString> all = headers;
    // These are set after the copy, so they replace caller entries spelled exactly the same.
    all[QStringLiteral("Content-Length")] = QString::number(body.size());
    all[QStringLiteral("Connection")] = QStringLiteral("close");

    QByteArray out;
    out.reserve(128 + body.size());
    // Example: status 404 with reason "Not Found" writes "HTTP/1.1 404 Not Found" and CRLF.
    out += "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason.toUtf8() + "\r\n";
    for (const auto &[name, value] : all)
        out += name.toUtf8() + ": " + value.toUtf8() + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

} // namespace halvane
