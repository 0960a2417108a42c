#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace halvane {

// One host folder published to a guest.
struct WebDAVShare
{
    QString name;    // as the guest sees it
    QString rootURL; // absolute host path, links and dot components resolved
    bool isReadOnly = false;

    bool operator==(const WebDAVShare &) const = default;
};

// The name space of one guest's file server: "/" + token + "/" + share + "/" + path. It is the
// only place where a guest's path becomes a host path, and it refuses paths that are not safe
// or that leave a share through a symbolic link. Immutable; safe to use from any thread.
class WebDAVShareTable final
{
public:
    enum class ResolveError {
        notFound,   // wrong token, or no share of that name
        badRequest, // a segment that cannot be decoded or is not safe, or a link leading out
    };

    struct Resolved
    {
        enum class Kind { inShare, serverRoot, tokenRoot };
        Kind kind = Kind::serverRoot;
        WebDAVShare share;    // inShare only
        QString relativePath; // decoded segments joined by "/", empty for the share's root
        QString fileURL;      // the host path as named (not with links resolved)

        bool operator==(const Resolved &) const = default;
    };

    WebDAVShareTable() = default;
    WebDAVShareTable(QString token, QList<WebDAVShare> shares)
        : m_token(std::move(token)), m_shares(std::move(shares))
    {
    }

    const QString &token() const { return m_token; }
    const QList<WebDAVShare> &shares() const { return m_shares; }

    // Throws ResolveError.
    Resolved resolve(const QString &percentEncodedPath) const;

    // The decoded segments of a path (query cut off, empty pieces dropped). Throws
    // ResolveError::badRequest for a bad escape, bytes that are not UTF-8 or an unsafe segment.
    static QStringList decodeSegments(const QString &path);
    static bool isSafeComponent(const QString &segment);
    // Whether two texts are equal, in a time that depends only on their length.
    static bool constantTimeEquals(const QString &a, const QString &b);
    // Walks `components` below `root` as the file system would, following links; nothing
    // when a link on the way is dangling, loops or leads outside the root.
    static std::optional<QString> physicalLocation(const QStringList &components, const QString &root);
    static QString href(const QString &token, const std::optional<QString> &shareName,
                        const QString &relativePath, bool isCollection);
    // One href piece percent-encoded (letters, marks, numbers and "-._~!$&'()*+,;=@" stay).
    static QString encodeHrefPiece(const QString &piece);

    bool operator==(const WebDAVShareTable &) const = default;

private:
    QString m_token;
    QList<WebDAVShare> m_shares;
};

} // namespace halvane
