/*
 * Turns a guest's percent-encoded request path into a share and host path, and turns share paths
 * back into percent-encoded hrefs. resolve decodes the segments with decodeSegments and compares
 * the first one to the token in constant time. It then picks the share by case-insensitive name
 * and walks the rest on disk with physicalLocation, refusing links that lead out of the root.
 * Every failure is thrown as a ResolveError value. href and encodeHrefPiece go the other way: they
 * keep letters, marks, numbers and a few punctuation marks and escape every other UTF-8 byte as
 * upper-case hex.
 */
#include "engine/qemu/fileserver/WebDAVShareTable.h"

#include "core/text/StrictUtf8.h"

#include <QDir>
#include <QFile>

#include <cstdlib>

#include <sys/stat.h>

namespace halvane {

namespace {

int hexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// Decodes byte-wise on the UTF-8 form, so a character split over several escapes is rebuilt whole.
// For example, "a%C3%A9" gives the bytes 61 C3 A9 and then "aé". A result that is not strict UTF-8
// gives nothing.
std::optional<QString> percentDecode(const QString &piece)
{
    if (!piece.contains(u'%'))
        return piece;
    QByteArray bytes;
    const QByteArray utf8 = piece.toUtf8();
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        if (c != '%') {
            bytes.append(c);
            continue;
        }
        // A truncated escape such as "%4" at the end is refused, because the two hex digits must
        // both lie inside the text.
        if (i + 2 >= utf8.size())
            return std::nullopt;
        const int high = hexValue(char16_t(uchar(utf8[i + 1])));
        const int low = hexValue(char16_t(uchar(utf8[i + 2])));
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.append(char(high * 16 + low));
        i += 2;
    }
    return decodeStrictUtf8(bytes);
}

// Cleaning before the split makes the root's components comparable with realpath's output, which
// has no "." pieces or doubled slashes.
QStringList pathComponents(const QString &path)
{
    return QDir::cleanPath(path).split(u'/', Qt::SkipEmptyParts);
}

bool isHrefCharacter(char32_t c)
{
    static const QString allowed = QStringLiteral("-._~!$&'()*+,;=@");
    // Only ASCII characters are looked up in the punctuation list; every other character is judged
    // by its Unicode category alone.
    if (c < 0x80 && allowed.contains(QChar(char16_t(c))))
        return true;
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

} // namespace

QStringList WebDAVShareTable::decodeSegments(const QString &path)
{
    // The query is cut off before decoding, so a literal "?" ends the path. An escaped "%3F" is
    // decoded after the split and stays inside its segment.
    const qsizetype query = path.indexOf(u'?');
    const QString withoutQuery = query < 0 ? path : path.left(query);
    QStringList segments;
    const QStringList pieces = withoutQuery.split(u'/', Qt::SkipEmptyParts);
    for (const QString &piece : pieces) {
        const std::optional<QString> decoded = percentDecode(piece);
        // The safety check runs after decoding, so "%2E%2E" or "%2F" cannot carry a ".." or a
        // slash past the split.
        if (!decoded || !isSafeComponent(*decoded))
            throw ResolveError::badRequest;
        segments.append(*decoded);
    }
    return segments;
}

bool WebDAVShareTable::isSafeComponent(const QString &segment)
{
    if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
        return false;
    for (QChar c : segment) {
        const char16_t u = c.unicode();
        // Control characters below 32, DEL and both kinds of slash are refused.
        if (u == u'\\' || u == u'/' || u < 32 || u == 127)
            return false;
    }
    return true;
}

bool WebDAVShareTable::constantTimeEquals(const QString &a, const QString &b)
{
    const QByteArray left = a.toUtf8();
    const QByteArray right = b.toUtf8();
    // Texts of different lengths return early, so the timing reveals only the length. Equal-length
    // texts always go through every byte.
    if (left.size() != right.size())
        return false;
    unsigned char accumulator = 0;
    for (qsizetype i = 0; i < left.size(); ++i)
        accumulator |= uchar(left[i]) ^ uchar(right[i]);
    return accumulator == 0;
}

std::optional<QString> WebDAVShareTable::physicalLocation(const QStringList &components,
                                                          const QString &root)
{
    QString current = root;
    const QStringList rootComponents = pathComponents(root);
    for (qsizetype i = 0; i < components.size(); ++i) {
        const QString candidate = current + u'/' + components[i];
        const QByteArray native = QFile::encodeName(candidate);
        struct stat status{};
        // The first missing component ends the walk. It and everything after it are appended
        // without checks, so a name about to be created by PUT or MKCOL still resolves.
        if (::lstat(native.constData(), &status) != 0) {
            // Nothing there yet: a name about to be created still resolves.
            QString rest = candidate;
            for (qsizetype j = i + 1; j < components.size(); ++j)
                rest += u'/' + components[j];
            return rest;
        }
        if (!S_ISLNK(status.st_mode)) {
            current = candidate;
            continue;
        }
        // realpath resolves the whole chain of links, so the walk continues from the link's real
        // target.
        char *real = ::realpath(native.constData(), nullptr);
        if (!real)
            return std::nullopt;
        current = QFile::decodeName(real);
        std::free(real);
        const QStringList realComponents = pathComponents(current);
        // Whole components are compared, so a target under "/data/share-other" does not pass for
        // the root "/data/share".
        if (realComponents.size() < rootComponents.size()
            || realComponents.mid(0, rootComponents.size()) != rootComponents)
            return std::nullopt;
    }
    return current;
}

WebDAVShareTable::Resolved WebDAVShareTable::resolve(const QString &percentEncodedPath) const
{
    const QStringList segments = decodeSegments(percentEncodedPath);
    // An empty path, or one made only of slashes, resolves to the server root.
    if (segments.isEmpty())
        return {};
    if (!constantTimeEquals(segments[0], m_token))
        throw ResolveError::notFound;
    if (segments.size() == 1)
        return {Resolved::Kind::tokenRoot, {}, {}, {}};
    const WebDAVShare *share = nullptr;
    for (const WebDAVShare &candidate : m_shares) {
        // The share name is matched ignoring case, and the first match wins.
        if (QString::compare(candidate.name, segments[1], Qt::CaseInsensitive) == 0) {
            share = &candidate;
            break;
        }
    }
    if (!share)
        throw ResolveError::notFound;
    const QStringList rest = segments.mid(2);
    QString fileURL = share->rootURL;
    for (const QString &component : rest)
        fileURL += u'/' + component;
    // fileURL is built from the path as named, not from physicalLocation's result, so it keeps the
    // links; the walk only decides whether the path is allowed.
    fileURL = QDir::cleanPath(fileURL);
    if (!physicalLocation(rest, share->rootURL))
        throw ResolveError::badRequest;
    return {Resolved::Kind::inShare, *share, rest.join(u'/'), fileURL};
}

QString WebDAVShareTable::encodeHrefPiece(const QString &piece)
{
    QString result;
    const QList<uint> codePoints = piece.toUcs4();
    for (const uint c : codePoints) {
        // The text is taken one code point at a time so that surrogate pairs stay whole. An
        // escaped character emits each of its UTF-8 bytes, so a space becomes "%20" and "/"
        // becomes "%2F".
        const QString character = QString::fromUcs4(reinterpret_cast<const char32_t *>(&c), 1);
        if (isHrefCharacter(c)) {
            result += character;
            continue;
        }
        const QByteArray bytes = character.toUtf8();
        for (const char byte : bytes)
            result += QStringLiteral("%%1").arg(uint(uchar(byte)), 2, 16, QLatin1Char('0')).toUpper();
    }
    return result;
}

QString WebDAVShareTable::href(const QString &token, const std::optional<QString> &shareName,
                               const QString &relativePath, bool isCollection)
{
    QString href = u'/' + encodeHrefPiece(token);
    if (shareName) {
        href += u'/' + encodeHrefPiece(*shareName);
        if (!relativePath.isEmpty()) {
            QStringList pieces = relativePath.split(u'/', Qt::SkipEmptyParts);
            for (QString &piece : pieces)
                piece = encodeHrefPiece(piece);
            href += u'/' + pieces.join(u'/');
        }
    }
    // A collection gets a trailing slash; for a token alone the href is "/" plus the encoded token
    // plus "/".
    if (isCollection && !href.endsWith(u'/'))
        href += u'/';
    return href;
}

} // namespace halvane
