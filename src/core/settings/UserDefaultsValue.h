#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <concepts>
#include <map>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace halvane {

// One value of the user defaults, with the type it was stored as. Readers ask for the type
// they expect and get nothing for any other, so "a text where a number belongs" stays
// distinguishable from a number.
class UserDefaultsValue
{
public:
    enum class Type { Bool, Integer, Double, Text, Bytes, Date, List, Map };

    using List = std::vector<UserDefaultsValue>;
    // Ordered by key.
    using Map = std::map<QString, UserDefaultsValue>;

    UserDefaultsValue(bool value) : m_value(value) {}
    // Every integer type that fits a signed 64-bit integer.
    template<typename Integer>
        requires(std::integral<Integer> && !std::same_as<Integer, bool>
                 && (std::is_signed_v<Integer> || sizeof(Integer) < sizeof(qint64)))
    UserDefaultsValue(Integer value) : m_value(qint64(value))
    {
    }
    UserDefaultsValue(double value) : m_value(value) {}
    UserDefaultsValue(const QString &value) : m_value(value) {}
    UserDefaultsValue(const char *value) : m_value(QString::fromUtf8(value)) {}
    UserDefaultsValue(const QByteArray &value) : m_value(value) {}
    // Kept in UTC to the millisecond.
    UserDefaultsValue(const QDateTime &value);
    UserDefaultsValue(List value) : m_value(std::move(value)) {}
    UserDefaultsValue(Map value) : m_value(std::move(value)) {}

    Type type() const { return Type(m_value.index()); }
    static QString typeName(Type type);

    std::optional<bool> toBool() const;
    std::optional<qint64> toInteger() const;
    std::optional<double> toDouble() const;
    std::optional<QString> toText() const;
    std::optional<QByteArray> toBytes() const;
    std::optional<QDateTime> toDate() const;
    const List *list() const { return std::get_if<List>(&m_value); }
    const Map *map() const { return std::get_if<Map>(&m_value); }

    // Same type and same content; dates compare as instants.
    bool operator==(const UserDefaultsValue &other) const;

private:
    using Storage = std::variant<bool, qint64, double, QString, QByteArray, QDateTime, List, Map>;
    Storage m_value;
};

} // namespace halvane
