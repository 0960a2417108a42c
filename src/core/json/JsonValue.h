#pragma once

#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace halvane {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
// Ordered by key, which is the order our writer emits.
using JsonObject = std::map<QString, JsonValue>;

// A JSON value that keeps integers exact: whole numbers in the signed 64-bit range are kept
// as such, larger ones up to 2^64-1 as unsigned, everything else as a double. Qt's own JSON
// types turn integers above 2^53 into doubles, which our documents cannot afford.
class JsonValue
{
public:
    enum class Type { Null, Bool, Integer, Unsigned, Double, String, Array, Object };

    JsonValue() = default; // null
    JsonValue(std::nullptr_t) {}
    JsonValue(bool value) : m_value(value) {}
    JsonValue(int value) : m_value(qint64(value)) {}
    JsonValue(unsigned value) : m_value(qint64(value)) {}
    JsonValue(qint64 value) : m_value(value) {}
    JsonValue(quint64 value);
    JsonValue(double value) : m_value(value) {}
    JsonValue(const QString &value) : m_value(value) {}
    JsonValue(const char *value) : m_value(QString::fromUtf8(value)) {}
    JsonValue(JsonArray value) : m_value(std::move(value)) {}
    JsonValue(JsonObject value) : m_value(std::move(value)) {}

    Type type() const;
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isNumber() const;
    // A whole number (integer literal, or a double with no fraction inside the 64-bit range).
    bool isInteger() const;
    bool isString() const { return type() == Type::String; }
    bool isArray() const { return type() == Type::Array; }
    bool isObject() const { return type() == Type::Object; }

    std::optional<bool> toBool() const;
    std::optional<qint64> toInt64() const;
    std::optional<quint64> toUInt64() const;
    std::optional<double> toDouble() const;
    std::optional<QString> toString() const;

    // The held string without a copy, or nullptr.
    const QString *string() const { return std::get_if<QString>(&m_value); }
    const JsonArray *array() const { return std::get_if<JsonArray>(&m_value); }
    const JsonObject *object() const { return std::get_if<JsonObject>(&m_value); }
    JsonArray *array() { return std::get_if<JsonArray>(&m_value); }
    JsonObject *object() { return std::get_if<JsonObject>(&m_value); }

    // Member of an object, or nullptr (also for non-objects).
    const JsonValue *find(const QString &key) const;

    // Conversions from and to Qt's JSON values (large integers become doubles on the way).
    static JsonValue fromQJsonValue(const QJsonValue &value);
    QJsonValue toQJsonValue() const;

    bool operator==(const JsonValue &other) const;

private:
    using Storage = std::variant<std::monostate, bool, qint64, quint64, double, QString, JsonArray,
                                 JsonObject>;
    Storage m_value;
};

} // namespace halvane
