/*
 * Implements the out-of-line parts of UserDefaultsValue. Each typed reader looks into the variant
 * with std::get_if and answers only for the exact alternative it asks for, so an integer is never
 * read as a double. Equality compares which alternative is held before it compares content.
 */
#include "core/settings/UserDefaultsValue.h"

#include <cmath>

namespace halvane {

// Converted to UTC on the way in, so the stored value keeps the instant but drops the caller's
// zone or offset.
UserDefaultsValue::UserDefaultsValue(const QDateTime &value) : m_value(value.toUTC())
{
}

QString UserDefaultsValue::typeName(Type type)
{
    switch (type) {
    case Type::Bool: return QStringLiteral("bool");
    case Type::Integer: return QStringLiteral("integer");
    case Type::Double: return QStringLiteral("double");
    case Type::Text: return QStringLiteral("text");
    case Type::Bytes: return QStringLiteral("bytes");
    case Type::Date: return QStringLiteral("date");
    case Type::List: return QStringLiteral("list");
    case Type::Map: return QStringLiteral("map");
    }
    return {};
}

std::optional<bool> UserDefaultsValue::toBool() const
{
    if (const bool *value = std::get_if<bool>(&m_value))
        return *value;
    return std::nullopt;
}

std::optional<qint64> UserDefaultsValue::toInteger() const
{
    if (const qint64 *value = std::get_if<qint64>(&m_value))
        return *value;
    return std::nullopt;
}

std::optional<double> UserDefaultsValue::toDouble() const
{
    if (const double *value = std::get_if<double>(&m_value))
        return *value;
    return std::nullopt;
}

std::optional<QString> UserDefaultsValue::toText() const
{
    if (const QString *value = std::get_if<QString>(&m_value))
        return *value;
    return std::nullopt;
}

std::optional<QByteArray> UserDefaultsValue::toBytes() const
{
    if (const QByteArray *value = std::get_if<QByteArray>(&m_value))
        return *value;
    return std::nullopt;
}

std::optional<QDateTime> UserDefaultsValue::toDate() const
{
    if (const QDateTime *value = std::get_if<QDateTime>(&m_value))
        return *value;
    return std::nullopt;
}

bool UserDefaultsValue::operator==(const UserDefaultsValue &other) const
{
    // Different alternatives never compare equal: the integer 1 differs from the double 1.0.
    if (m_value.index() != other.m_value.index())
        return false;
    if (const double *value = std::get_if<double>(&m_value)) {
        // A stored NaN is the same value when it is stored again.
        const double otherValue = std::get<double>(other.m_value);
        // NaN == NaN is false under IEEE rules, hence the isnan pair; 0.0 and -0.0 still compare
        // equal here.
        return *value == otherValue || (std::isnan(*value) && std::isnan(otherValue));
    }
    // The variant's own == compares every other alternative; for lists and maps it recurses into
    // this operator element by element.
    return m_value == other.m_value;
}

} // namespace halvane
