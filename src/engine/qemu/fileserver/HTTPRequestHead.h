#pragma once

#include <QByteArray>
#include <QString>

#include <map>
#include <optional>

namespace halvane {

// One parsed HTTP/1.1 request head of the guest file server.
struct HTTPRequestHead
{
    QString method; // the request line's first word, upper-cased
    QString target; // the second word as sent
    QString path;   // target up to its first "?"
    std::map<QString, QString> headers; // lower-case names, values trimmed of spaces and tabs
    bool isHTTP11 = false;

    std::optional<QString> header(const QString &name) const;
    // The Content-Length as a non-negative decimal, or nothing when missing or unreadable.
    std::optional<qint64> contentLength() const;
    bool isChunked() const;
    bool wantsClose() const;
    bool expectsContinue() const;
    // The Depth value lower-cased without blanks; "infinity" when missing.
    QString depth() const;

    bool operator==(const HTTPRequestHead &) const = default;
};

// Turns received bytes into a request head. One parser serves one head; feed it every
// received piece until it answers something other than needMoreData.
class HTTPRequestHeadParser final
{
public:
    // Longest head (blank line excluded) and most bytes held while no head end was seen.
    static constexpr qsizetype maxHeadBytes = 65536;

    struct Result
    {
        enum class Kind { head, invalid, needMoreData };
        Kind kind = Kind::needMoreData;
        HTTPRequestHead head;  // for head
        QByteArray remainder;  // for head: the bytes after the blank line
        QString reason;        // for invalid

        bool operator==(const Result &) const = default;
    };

    Result append(const QByteArray &bytes);

private:
    QByteArray m_buffer;
};

} // namespace halvane
