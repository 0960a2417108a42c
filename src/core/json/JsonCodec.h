#pragma once

#include "core/errors/Error.h"
#include "core/json/JsonValue.h"

#include <QByteArray>
#include <QDateTime>
#include <QStringList>
#include <QUuid>

#include <limits>
#include <optional>

namespace halvane {

// The text forms our documents use for values JSON has no type for.
namespace jsonText {

// ISO 8601 in UTC with whole seconds and "Z", e.g. "2026-03-01T12:00:00Z".
QString fromDate(const QDateTime &date);
// Accepts the form above and fractional seconds or a numeric offset; nothing for other text.
std::optional<QDateTime> toDate(const QString &text);

// Upper case, without braces.
QString fromUuid(const QUuid &uuid);
std::optional<QUuid> toUuid(const QString &text);

QString fromBytes(const QByteArray &bytes);
std::optional<QByteArray> toBytes(const QString &text);

} // namespace jsonText

// A document that did not have the shape its type needs: which key, and why.
class JsonDecodingError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("com.halvane.json-decoding");

    enum class Kind { KeyNotFound, ValueNotFound, TypeMismatch, DataCorrupted };

    JsonDecodingError(Kind kind, QStringList codingPath, QString reason);

    QString domain() const override { return Domain; }
    int code() const override { return int(m_kind); }
    QString description() const override;

    Kind kind() const { return m_kind; }
    const QStringList &codingPath() const { return m_codingPath; }
    const QString &reason() const { return m_reason; }

    void raise() const override { throw *this; }
    JsonDecodingError *clone() const override { return new JsonDecodingError(*this); }

private:
    Kind m_kind;
    QStringList m_codingPath;
    QString m_reason;
};

// Reads the members of one JSON object with typed, path-aware errors (the value it reads
// must outlive it):
// required<T>() fails on a missing key (KeyNotFound), a null (ValueNotFound) or a wrong type
// (TypeMismatch); optional<T>() gives nothing for a missing key or a null and fails on a
// wrong type. Supported T: bool, int, qint64, quint64, double, QString, QUuid, QDateTime,
// QByteArray (Base64), JsonValue, and std::vector of those.
class JsonObjectReader
{
public:
    // Throws TypeMismatch when `value` is not an object.
    explicit JsonObjectReader(const JsonValue &value, QStringList codingPath = {});

    bool contains(const QString &key) const;
    const JsonObject &object() const { return *m_object; }
    const QStringList &codingPath() const { return m_codingPath; }
    QStringList pathTo(const QString &key) const { return m_codingPath + QStringList{key}; }

    template<typename T>
    T required(const QString &key) const
    {
        const JsonValue *value = m_object->count(key) ? &m_object->at(key) : nullptr;
        if (!value)
            throw JsonDecodingError(JsonDecodingError::Kind::KeyNotFound, pathTo(key),
                                    QStringLiteral("No value associated with key \"%1\".").arg(key));
        if (value->isNull())
            throw JsonDecodingError(JsonDecodingError::Kind::ValueNotFound, pathTo(key),
                                    QStringLiteral("Expected a value but found null."));
        return decode<T>(*value, pathTo(key));
    }

    template<typename T>
    std::optional<T> optional(const QString &key) const
    {
        auto it = m_object->find(key);
        if (it == m_object->end() || it->second.isNull())
            return std::nullopt;
        return decode<T>(it->second, pathTo(key));
    }

    // A nested object, read with its own coding path.
    JsonObjectReader nested(const QString &key) const;

    template<typename T>
    static T decode(const JsonValue &value, const QStringList &path);

    [[noreturn]] static void typeMismatch(const QStringList &path, const QString &expected);

private:
    const JsonObject *m_object;
    QStringList m_codingPath;
};

namespace detail {
template<typename T>
struct IsVector : std::false_type {};
template<typename T>
struct IsVector<std::vector<T>> : std::true_type { using Element = T; };
} // namespace detail

template<typename T>
T JsonObjectReader::decode(const JsonValue &value, const QStringList &path)
{
    if constexpr (std::is_same_v<T, JsonValue>) {
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (auto v = value.toBool())
            return *v;
        typeMismatch(path, QStringLiteral("Bool"));
    } else if constexpr (std::is_same_v<T, int>) {
        auto v = value.toInt64();
        if (v && *v >= std::numeric_limits<int>::min() && *v <= std::numeric_limits<int>::max())
            return int(*v);
        typeMismatch(path, QStringLiteral("Int"));
    } else if constexpr (std::is_same_v<T, qint64>) {
        if (auto v = value.toInt64())
            return *v;
        typeMismatch(path, QStringLiteral("Int64"));
    } else if constexpr (std::is_same_v<T, quint64>) {
        if (auto v = value.toUInt64())
            return *v;
        typeMismatch(path, QStringLiteral("UInt64"));
    } else if constexpr (std::is_same_v<T, double>) {
        if (auto v = value.toDouble())
            return *v;
        typeMismatch(path, QStringLiteral("Double"));
    } else if constexpr (std::is_same_v<T, QString>) {
        if (auto v = value.toString())
            return *v;
        typeMismatch(path, QStringLiteral("String"));
    } else if constexpr (std::is_same_v<T, QUuid>) {
        auto text = value.toString();
        if (!text)
            typeMismatch(path, QStringLiteral("String"));
        if (auto uuid = jsonText::toUuid(*text))
            return *uuid;
        throw JsonDecodingError(JsonDecodingError::Kind::DataCorrupted, path,
                                QStringLiteral("Attempted to decode UUID from invalid UUID string."));
    } else if constexpr (std::is_same_v<T, QDateTime>) {
        auto text = value.toString();
        if (!text)
            typeMismatch(path, QStringLiteral("String"));
        if (auto date = jsonText::toDate(*text))
            return *date;
        throw JsonDecodingError(JsonDecodingError::Kind::DataCorrupted, path,
                                QStringLiteral("Expected date string to be ISO8601-formatted."));
    } else if constexpr (std::is_same_v<T, QByteArray>) {
        auto text = value.toString();
        if (!text)
            typeMismatch(path, QStringLiteral("String"));
        if (auto bytes = jsonText::toBytes(*text))
            return *bytes;
        throw JsonDecodingError(JsonDecodingError::Kind::DataCorrupted, path,
                                QStringLiteral("Encountered Data is not valid Base64."));
    } else if constexpr (detail::IsVector<T>::value) {
        const JsonArray *array = value.array();
        if (!array)
            typeMismatch(path, QStringLiteral("Array"));
        T result;
        result.reserve(array->size());
        int index = 0;
        for (const JsonValue &element : *array) {
            const QStringList elementPath = path + QStringList{QStringLiteral("Index %1").arg(index++)};
            if (element.isNull())
                throw JsonDecodingError(JsonDecodingError::Kind::ValueNotFound, elementPath,
                                        QStringLiteral("Expected a value but found null."));
            result.push_back(decode<typename detail::IsVector<T>::Element>(element, elementPath));
        }
        return result;
    } else {
        static_assert(sizeof(T) == 0, "unsupported type");
    }
}

// Builds a JSON object; unset optionals are left out, never written as null.
class JsonObjectBuilder
{
public:
    JsonObjectBuilder &set(const QString &key, JsonValue value)
    {
        m_object.insert_or_assign(key, std::move(value));
        return *this;
    }
    JsonObjectBuilder &set(const QString &key, const QUuid &uuid)
    {
        return set(key, JsonValue(jsonText::fromUuid(uuid)));
    }
    JsonObjectBuilder &set(const QString &key, const QDateTime &date)
    {
        return set(key, JsonValue(jsonText::fromDate(date)));
    }
    JsonObjectBuilder &set(const QString &key, const QByteArray &bytes)
    {
        return set(key, JsonValue(jsonText::fromBytes(bytes)));
    }
    template<typename T>
    JsonObjectBuilder &set(const QString &key, const std::optional<T> &value)
    {
        if (value)
            set(key, *value);
        return *this;
    }

    JsonObject build() const { return m_object; }
    JsonValue value() const { return JsonValue(m_object); }

private:
    JsonObject m_object;
};

} // namespace halvane
