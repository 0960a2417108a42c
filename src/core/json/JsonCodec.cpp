/*
 * Converts dates, UUIDs and bytes to and from the text forms the documents store, and reports
 * documents of the wrong shape as JsonDecodingError. The jsonText functions return nothing for
 * text they reject, so callers choose which error to throw. JsonObjectReader wraps one object and
 * throws KeyNotFound or TypeMismatch with the coding path of the offending key. description()
 * turns that path and the reason into a translated message.
 */
#include "core/json/JsonCodec.h"

#include <QCoreApplication>
#include <QRegularExpression>

namespace halvane {

namespace jsonText {

QString fromDate(const QDateTime &date)
{
    // Converting first makes a date in any zone write its UTC instant; the format has no
    // milliseconds, so 12:00:00.750 writes as 12:00:00Z.
    const QDateTime utc = date.toUTC();
    return utc.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

std::optional<QDateTime> toDate(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|[+-]\d{2}:?\d{2})$)"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
    // QDate and QTime reject what the pattern still lets through, such as month 13, hour 24 or
    // second 60.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    QDateTime result(date, time, Qt::UTC);
    // Padding with two zeros and keeping three digits turns ".5" into 500 ms and ".123456" into
    // 123 ms; later digits are dropped, not rounded.
    if (const QString fraction = match.captured(7); !fraction.isEmpty()) {
        // Milliseconds from the first three digits, exactly (no binary fractions).
        const QString digits = QString(fraction.mid(1) + QStringLiteral("00")).left(3);
        result = result.addMSecs(digits.toInt());
    }
    const QString zone = match.captured(8);
    if (zone != QLatin1String("Z")) {
        QString digits = zone.mid(1);
        digits.remove(u':');
        const int hours = digits.left(2).toInt();
        const int minutes = digits.mid(2).toInt();
        // An offset is a time of day's hours and minutes: "+25:99" names no zone.
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        const int offset = hours * 3600 + minutes * 60;
        // Subtracting a local time's offset gives UTC: 14:00 at "+02:00" has an offset of 7200
        // seconds and becomes 12:00Z, while a "-" offset is added instead.
        result = result.addSecs(zone.startsWith(u'+') ? -offset : offset);
    }
    return result;
}

QString fromUuid(const QUuid &uuid)
{
    // The text is hexadecimal digits and hyphens only, so the letters are raised in place
    // rather than through QString::toUpper's full case mapping, which showed in every listing
    // of a large library.
    QString text = uuid.toString(QUuid::WithoutBraces);
    for (QChar &c : text) {
        if (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            c = QChar(c.unicode() - ('a' - 'A'));
    }
    return text;
}

std::optional<QUuid> toUuid(const QString &text)
{
    // Exactly the 36-character hyphenated form; QUuid would also take braces.
    static const QRegularExpression pattern(QStringLiteral(
        "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    return QUuid::fromString(text);
}

QString fromBytes(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

std::optional<QByteArray> toBytes(const QString &text)
{
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(),
                                                 QByteArray::AbortOnBase64DecodingErrors);
    // Text whose length is not a multiple of four is rejected even when it decodes, so unpadded
    // Base64 fails.
    if (!result || text.size() % 4 != 0)
        return std::nullopt;
    return *result;
}

} // namespace jsonText

JsonDecodingError::JsonDecodingError(Kind kind, QStringList codingPath, QString reason)
    : m_kind(kind), m_codingPath(std::move(codingPath)), m_reason(std::move(reason))
{
}

QString JsonDecodingError::description() const
{
    // An empty coding path stands for the top-level value itself, so the message reads "the
    // document".
    const QString path = m_codingPath.isEmpty() ? QStringLiteral("the document")
                                                : m_codingPath.join(u'.');
    switch (m_kind) {
    case Kind::KeyNotFound:
        return QCoreApplication::translate("JSON", "The data couldn’t be read because it is missing (%1).")
            .arg(path);
    // Only a missing key gets its own message; every other kind falls through to the format
    // message, which includes the reason.
    case Kind::ValueNotFound:
    case Kind::TypeMismatch:
    case Kind::DataCorrupted:
        break;
    }
    return QCoreApplication::translate(
               "JSON", "The data couldn’t be read because it isn’t in the correct format (%1: %2).")
        .arg(path, m_reason);
}

JsonObjectReader::JsonObjectReader(const JsonValue &value, QStringList codingPath)
    : m_object(value.object()), m_codingPath(std::move(codingPath))
{
    // Throwing here means every constructed reader has a non-null m_object, which contains(),
    // object() and the templates dereference without checking.
    if (!m_object)
        typeMismatch(m_codingPath, QStringLiteral("Dictionary"));
}

bool JsonObjectReader::contains(const QString &key) const
{
    return m_object->count(key) != 0;
}

JsonObjectReader JsonObjectReader::nested(const QString &key) const
{
    const JsonValue *value = m_object->count(key) ? &m_object->at(key) : nullptr;
    if (!value)
        throw JsonDecodingError(JsonDecodingError::Kind::KeyNotFound, pathTo(key),
                                QStringLiteral("No value associated with key \"%1\".").arg(key));
    // The constructor throws TypeMismatch at this key's path when the value found is not an
    // object.
    return JsonObjectReader(*value, pathTo(key));
}

void JsonObjectReader::typeMismatch(const QStringList &path, const QString &expected)
{
    throw JsonDecodingError(JsonDecodingError::Kind::TypeMismatch, path,
                            QStringLiteral("Expected to decode %1 but found another type.").arg(expected));
}

} // namespace halvane
