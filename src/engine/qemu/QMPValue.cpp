/*
 * Reads typed payloads out of a QMPValue and renders values as compact JSON-like text. Each
 * accessor checks the variant's alternative with std::get_if and returns nothing on a mismatch,
 * without converting. find() and findMember() look keys up in the ordered map. debugText()
 * recurses through arrays and objects, quoting strings and keys the way the JSON writer does.
 */
#include "engine/qemu/QMPValue.h"

#include "core/json/JsonValue.h"
#include "core/json/JsonWriter.h"

#include <QStringList>

namespace halvane {

namespace {

// JSON string syntax without the writer's escaped slashes, which only hinder reading.
QString quoted(const QString &text)
{
    // Writes the string as a one-value JSON document so its escaping matches the writer's, then
    // turns "\/" back into "/", so a/b prints as "a/b".
    return QString::fromUtf8(writeJson(JsonValue(text), JsonFormat::Compact))
        .replace(QLatin1String("\\/"), QLatin1String("/"));
}

} // namespace

std::optional<QString> QMPValue::stringValue() const
{
    if (const QString *text = std::get_if<QString>(&m_value))
        return *text;
    return std::nullopt;
}

std::optional<qint64> QMPValue::integerValue() const
{
    if (const qint64 *number = std::get_if<qint64>(&m_value))
        return *number;
    return std::nullopt;
}

std::optional<bool> QMPValue::boolValue() const
{
    if (const bool *flag = std::get_if<bool>(&m_value))
        return *flag;
    return std::nullopt;
}

const QMPValue *QMPValue::find(const QString &key) const
{
    const QMPObject *members = objectValue();
    return members ? findMember(*members, key) : nullptr;
}

const QMPValue *findMember(const QMPObject &object, const QString &key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

QString QMPValue::debugText() const
{
    switch (type()) {
    case Type::string:
        // Each dereference follows type() having picked that alternative, so the optional holds a
        // value.
        return quoted(*stringValue());
    case Type::integer:
        return QString::number(*integerValue());
    case Type::boolean:
        return *boolValue() ? QStringLiteral("true") : QStringLiteral("false");
    case Type::object:
        return halvane::debugText(*objectValue());
    case Type::array: {
        QStringList parts;
        for (const QMPValue &element : *arrayValue())
            parts << element.debugText();
        return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    // Null falls out of the switch to the shared "null" return below.
    case Type::null:
        break;
    }
    return QStringLiteral("null");
}

QString debugText(const QMPObject &object)
{
    QStringList parts;
    // Members come out in key order because QMPObject is a std::map: {"b":1,"a":true} prints as
    // {"a":true,"b":1}.
    for (const auto &[key, value] : object)
        parts << quoted(key)
                     + QLatin1Char(':') + value.debugText();
    return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

} // namespace halvane
