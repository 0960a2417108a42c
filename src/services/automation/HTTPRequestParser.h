#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <variant>

namespace halvane {

// One HTTP/1.x request as the automation server hands it on.
struct HTTPRequest
{
    // The first word of the request line as sent (case kept, not validated).
    QString method;
    // The request target up to its first "?"; always begins with "/"; not percent-decoded.
    QString path;
    // Names lower-cased; values without surrounding spaces and tabs; a repeated name keeps
    // its last value.
    std::map<QString, QString> headers;
    // Exactly the announced number of bytes.
    QByteArray body;

    bool operator==(const HTTPRequest &) const = default;
};

// Incremental parser for exactly one request of the automation server. Given the bytes
// received so far it answers complete, invalid (with a reason that is never sent), need more
// data, or unauthorized. The head is checked by the caller's callback before any body byte is
// waited for, so a caller without the token never gets to send a body.
//
// Limits: the head (request line and header lines) at most 65,536 bytes; the announced body
// at most 25,165,824 bytes. Chunked framing is refused. One parser serves one request.
class HTTPRequestParser
{
public:
    static constexpr qsizetype MaximumHeadBytes = 65536;
    static constexpr qint64 MaximumBodyBytes = 25165824;

    using HeadCheck =
        std::function<bool(const QString &path, const std::map<QString, QString> &headers)>;

    struct Invalid
    {
        QString reason;
        bool operator==(const Invalid &) const = default;
    };
    struct NeedMoreData
    {
        bool operator==(const NeedMoreData &) const = default;
    };
    struct Unauthorized
    {
        bool operator==(const Unauthorized &) const = default;
    };
    using ParseResult = std::variant<HTTPRequest, Invalid, NeedMoreData, Unauthorized>;

    // Without a head check every well-formed head is accepted.
    explicit HTTPRequestParser(HeadCheck authorizeHead = {});

    // Takes the next chunk (possibly empty) and says where the request stands.
    ParseResult append(const QByteArray &chunk);

    // True once a head has been parsed and accepted.
    bool hasAcceptedHead() const { return m_parsedHead.has_value(); }
    qsizetype bufferedBytes() const { return m_buffer.size(); }

    // The path part of a request target, or nothing when the target is not a path.
    static std::optional<QString> pathFromRequestTarget(const QString &target);

private:
    struct ParsedHead
    {
        QString method;
        QString path;
        std::map<QString, QString> headers;
        qint64 contentLength = 0;
    };

    HeadCheck m_authorizeHead;
    QByteArray m_buffer;
    std::optional<ParsedHead> m_parsedHead;
};

// A response of the automation server, written by serialized() with "Content-Length" and
// "Connection: close" and the headers sorted by name.
struct MCPHTTPResponse
{
    int status = 200;
    QString reason;
    std::map<QString, QString> headers;
    QByteArray body;

    QByteArray serialized() const;

    bool operator==(const MCPHTTPResponse &) const = default;
};

} // namespace halvane
