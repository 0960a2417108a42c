/*
 * Implements a JSON value held in one variant whose alternative decides its type. Numeric
 * accessors convert between the signed, unsigned and double forms, and give nullopt when the value
 * is out of range or not whole. Conversions to and from Qt's JSON types recurse through arrays and
 * objects. Equality compares numbers by value across their forms and compares everything else by
 * alternative and content.
 */
#include "core/json/JsonValue.h"

#include <QJsonArray>
#include <QJsonObject>

#include <cmath>
#include <limits>

namespace halvane {

// Values up to 2^63-1 are stored as Integer and only larger ones as Unsigned, so 5u becomes
// Integer 5 and 2^63 becomes Unsigned.
JsonValue::JsonValue(quint64 value)
{
    if (value <= quint64(std::numeric_limits<qint64>::max()))
        m_value = qint64(value);
    else
        m_value = value;
}

JsonValue::Type JsonValue::type() const
{
    // Relies on the Type enumerators being in the same order as the Storage alternatives
    // (monostate is Null, qint64 is Integer, and so on), so reordering either one breaks every
    // type check.
    return Type(m_value.index());
}

bool JsonValue::isNumber() const
{
    const Type t = type();
    return t == Type::Integer || t == Type::Unsigned || t == Type::Double;
}

bool JsonValue::isInteger() const
{
    switch (type()) {
    case Type::Integer:
    case Type::Unsigned:
        return true;
    case Type::Double: {
        const double d = std::get<double>(m_value);
        // A double counts when it is finite and has no fractional part: 3.0 does, while 3.5 and
        // infinity do not.
        return std::isfinite(d) && std::trunc(d) == d;
    }
    default:
        return false;
    }
}

std::optional<bool> JsonValue::toBool() const
{
    if (const bool *b = std::get_if<bool>(&m_value))
        return *b;
    return std::nullopt;
}

std::optional<qint64> JsonValue::toInt64() const
{
    switch (type()) {
    case Type::Integer:
        return std::get<qint64>(m_value);
    case Type::Double: {
        const double d = std::get<double>(m_value);
        // 2^63 itself is out of range; anything below it converts exactly when whole.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0
            && d < 9223372036854775808.0)
            return qint64(d);
        return std::nullopt;
    }
    // Unsigned lands here because its constructor only stores values above qint64's maximum, so
    // none of them fit.
    default:
        return std::nullopt;
    }
}

std::optional<quint64> JsonValue::toUInt64() const
{
    switch (type()) {
    case Type::Integer: {
        const qint64 v = std::get<qint64>(m_value);
        if (v < 0)
            return std::nullopt;
        return quint64(v);
    }
    case Type::Unsigned:
        return std::get<quint64>(m_value);
    case Type::Double: {
        const double d = std::get<double>(m_value);
        // 2^64 is excluded: the double nearest 2^64-1 rounds to 2^64, so it gives nullopt rather
        // than wrapping.
        if (std::isfinite(d) && std::trunc(d) == d && d >= 0 && d < 18446744073709551616.0)
            return quint64(d);
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

std::optional<double> JsonValue::toDouble() const
{
    switch (type()) {
    // Above 2^53 this rounds; for example 2^53+1 comes back as 2^53.
    case Type::Integer: return double(std::get<qint64>(m_value));
    case Type::Unsigned: return double(std::get<quint64>(m_value));
    case Type::Double: return std::get<double>(m_value);
    default: return std::nullopt;
    }
}

std::optional<QString> JsonValue::toString() const
{
    if (const QString *s = std::get_if<QString>(&m_value))
        return *s;
    return std::nullopt;
}

const JsonValue *JsonValue::find(const QString &key) const
{
    const JsonObject *obj = object();
    if (!obj)
        return nullptr;
    auto it = obj->find(key);
    // The pointer refers into the map node, so it stays valid as long as that member exists.
    return it == obj->end() ? nullptr : &it->second;
}

JsonValue JsonValue::fromQJsonValue(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return {};
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double: {
        const QVariant v = value.toVariant();
        // When Qt reports the number as a 64-bit integer it is kept as Integer, so whole numbers
        // read from Qt stay exact instead of becoming Double.
        if (v.typeId() == QMetaType::LongLong)
            return qint64(v.toLongLong());
        return value.toDouble();
    }
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Array: {
        JsonArray array;
        for (const QJsonValue &element : value.toArray())
            array.push_back(fromQJsonValue(element));
        return array;
    }
    case QJsonValue::Object: {
        JsonObject object;
        const QJsonObject source = value.toObject();
        for (auto it = source.begin(); it != source.end(); ++it)
            object.emplace(it.key(), fromQJsonValue(it.value()));
        return object;
    }
    }
    return {};
}

QJsonValue JsonValue::toQJsonValue() const
{
    switch (type()) {
    case Type::Null: return QJsonValue(QJsonValue::Null);
    case Type::Bool: return std::get<bool>(m_value);
    case Type::Integer: return std::get<qint64>(m_value);
    // Qt has no unsigned form, so this rounds; for example 2^64-1 becomes 18446744073709551616.0.
    case Type::Unsigned: return double(std::get<quint64>(m_value));
    case Type::Double: return std::get<double>(m_value);
    case Type::String: return std::get<QString>(m_value);
    case Type::Array: {
        QJsonArray array;
        for (const JsonValue &element : std::get<JsonArray>(m_value))
            array.append(element.toQJsonValue());
        return array;
    }
    case Type::Object: {
        QJsonObject object;
        for (const auto &[key, element] : std::get<JsonObject>(m_value))
            object.insert(key, element.toQJsonValue());
        return object;
    }
    }
    return {};
}

bool JsonValue::operator==(const JsonValue &other) const
{
    if (isNumber() && other.isNumber()) {
        // When neither side is a double, both conversions must agree. This keeps Integer -1
        // (signed -1, no unsigned value) apart from Unsigned 2^64-1 (unsigned value, no signed
        // one).
        if (type() != Type::Double && other.type() != Type::Double)
            return toUInt64() == other.toUInt64() && toInt64() == other.toInt64();
        // With a double on either side the comparison is by value as doubles, so Integer 3 equals
        // Double 3.0.
        return toDouble() == other.toDouble();
    }
    // Other values must hold the same alternative. Arrays and objects compare element by element
    // through this same operator.
    return m_value == other.m_value;
}

} // namespace halvane
