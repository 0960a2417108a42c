#include "services/app/URLCommand.h"

#include "core/text/TextTrimming.h"
#include "utilities/TextCharacters.h"

#include <QByteArray>
#include <QStringDecoder>
#include <QStringView>

namespace halvane {

namespace {

// The pieces of a URI reference as RFC 3986 splits them (its appendix B), kept raw
// (still percent-encoded). An absent part differs from an empty one: "halvane:///x" has an
// empty authority, "halvane:x" none.
struct UrlCommandParts
{
    QString scheme;
    std::optional<QString> authority;
    QString path;
    std::optional<QString> query;
};

// The first character must be a letter; later ones may also be digits, "+", "-" or ".".
bool isUrlCommandSchemeCharacter(QChar c, bool first)
{
    const char16_t u = c.unicode();
    const bool alpha = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (first)
        return alpha;
    return alpha || (u >= '0' && u <= '9') || u == '+' || u == '-' || u == '.';
}

std::optional<UrlCommandParts> splitUrlCommand(const QString &text)
{
    UrlCommandParts parts;
    // scheme ":" — the scheme runs up to the first ":" that comes before any "/", "?" or "#".
    qsizetype colon = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u':') {
            colon = i;
            break;
        }
        if (c == u'/' || c == u'?' || c == u'#')
            break;
    }
    // A leading ":", or no colon before the first "/", "?" or "#", means there is no scheme.
    if (colon <= 0)
        return std::nullopt; // no scheme
    parts.scheme = text.left(colon);
    for (qsizetype i = 0; i < parts.scheme.size(); ++i) {
        if (!isUrlCommandSchemeCharacter(parts.scheme.at(i), i == 0))
            return std::nullopt;
    }
    QStringView rest = QStringView(text).mid(colon + 1);
    const qsizetype hash = rest.indexOf(u'#');
    if (hash >= 0)
        rest = rest.left(hash);
    // The authority runs to the next "/" or "?"; any "#" is already cut off.
    if (rest.startsWith(u"//")) {
        rest = rest.mid(2);
        qsizetype end = 0;
        while (end < rest.size() && rest.at(end) != u'/' && rest.at(end) != u'?')
            ++end;
        parts.authority = rest.left(end).toString();
        rest = rest.mid(end);
    }
    const qsizetype question = rest.indexOf(u'?');
    if (question >= 0) {
        parts.query = rest.mid(question + 1).toString();
        rest = rest.left(question);
    }
    parts.path = rest.toString();
    return parts;
}

int urlCommandHexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decodes as UTF-8. A broken escape or bytes that are not UTF-8 make the whole link
// unusable rather than silently changing the text a VM is looked up by.
std::optional<QString> percentDecodedUrlText(QStringView text)
{
    // Text without "%" is returned as is, skipping the UTF-8 round trip.
    if (!text.contains(u'%'))
        return text.toString();
    const QByteArray raw = text.toUtf8();
    QByteArray bytes;
    bytes.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw.at(i) != '%') {
            bytes.append(raw.at(i));
            continue;
        }
        // A "%" with fewer than two characters after it, such as a trailing "%4", rejects the
        // text.
        if (i + 2 >= raw.size())
            return std::nullopt;
        const int high = urlCommandHexValue(raw.at(i + 1));
        const int low = urlCommandHexValue(raw.at(i + 2));
        if (high < 0 || low < 0)
            return std::nullopt;
        // "%20" gives high 2 and low 0, which is the byte 32, a space.
        bytes.append(char(high * 16 + low));
        i += 2;
    }
    // Stateless, so each call decodes on its own. hasError reports bytes that are not valid UTF-8.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return decoded;
}

enum class QueryLookup { found, absent, malformed };

// The first item named exactly `key`; later items of the same name are never looked at.
QueryLookup urlCommandQueryItem(const std::optional<QString> &query, const QString &key,
                                QString &value)
{
    if (!query)
        return QueryLookup::absent;
    for (QStringView item : QStringView(*query).split(u'&')) {
        const qsizetype equals = item.indexOf(u'=');
        const std::optional<QString> name =
            percentDecodedUrlText(equals < 0 ? item : item.left(equals));
        // An undecodable name in any item met before the key makes the whole query malformed.
        if (!name)
            return QueryLookup::malformed;
        if (*name != key)
            continue;
        // An item named "vm" with no "=" counts as absent.
        if (equals < 0)
            return QueryLookup::absent;
        const std::optional<QString> decoded = percentDecodedUrlText(item.mid(equals + 1));
        if (!decoded)
            return QueryLookup::malformed;
        value = trimWhitespaceAndNewlines(*decoded);
        // "vm=%20" trims to nothing and is treated as absent, like a missing item.
        return value.isEmpty() ? QueryLookup::absent : QueryLookup::found;
    }
    return QueryLookup::absent;
}

// The host of an authority: without "user@" before it and ":port" after it.
QStringView urlCommandHost(QStringView authority)
{
    // Uses the last "@", so "a@b@start" gives "start". Likewise the last ":" turns "start:80" into
    // "start".
    const qsizetype at = authority.lastIndexOf(u'@');
    if (at >= 0)
        authority = authority.mid(at + 1);
    if (authority.startsWith(u'['))
        return authority; // an IP literal is never a command word
    const qsizetype colon = authority.lastIndexOf(u':');
    if (colon >= 0)
        authority = authority.left(colon);
    return authority;
}

} // namespace

QString toString(URLCommand::Kind kind)
{
    switch (kind) {
    case URLCommand::Kind::start:
        return QStringLiteral("start");
    case URLCommand::Kind::stop:
        return QStringLiteral("stop");
    case URLCommand::Kind::show:
        return QStringLiteral("show");
    case URLCommand::Kind::snapshot:
        return QStringLiteral("snapshot");
    }
    // Reached only for a value outside the four enumerators.
    return {};
}

QString URLCommand::defaultSnapshotName(const QDateTime &now)
{
    return QStringLiteral("Shortcut ")
        + now.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

std::optional<URLCommand> URLCommand::parse(const QString &url, const QDateTime &now)
{
    const std::optional<UrlCommandParts> parts = splitUrlCommand(url);
    // The scheme is compared without regard to case.
    if (!parts || parts->scheme.toLower() != QLatin1String("halvane"))
        return std::nullopt;

    std::optional<QString> word = parts->authority
        ? percentDecodedUrlText(urlCommandHost(*parts->authority))
        : percentDecodedUrlText(parts->path);
    if (!word)
        return std::nullopt;
    // Lowercased, so "START" works like "start".
    const QString command = word->toLower();

    QString vm;
    // Every command needs a non-empty vm, so a link without one fails before the command word is
    // even checked.
    if (urlCommandQueryItem(parts->query, QStringLiteral("vm"), vm) != QueryLookup::found)
        return std::nullopt;

    if (command == QLatin1String("start"))
        return URLCommand::start(vm);
    if (command == QLatin1String("stop"))
        return URLCommand::stop(vm);
    if (command == QLatin1String("show"))
        return URLCommand::show(vm);
    if (command != QLatin1String("snapshot"))
        return std::nullopt;

    QString name;
    switch (urlCommandQueryItem(parts->query, QStringLiteral("name"), name)) {
    case QueryLookup::malformed:
        return std::nullopt;
    case QueryLookup::found:
        // The name is cut to at most maximumSnapshotNameCharacters by TextCharacters::leading.
        return URLCommand::snapshot(vm, TextCharacters::leading(name, maximumSnapshotNameCharacters));
    case QueryLookup::absent:
        break;
    }
    // With no usable name, the snapshot is named after now, in UTC.
    return URLCommand::snapshot(vm, defaultSnapshotName(now));
}

} // namespace halvane
