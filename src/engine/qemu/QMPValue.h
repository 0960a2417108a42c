#pragma once

#include <QString>

#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace halvane {

class QMPValue;
// Members of a QMP object, ordered by key.
using QMPObject = std::map<QString, QMPValue>;
using QMPArray = std::vector<QMPValue>;

// One JSON value of a QMP reply or event. QMP has no use for fractions: every number is
// carried as a signed 64-bit integer, and anything JSON holds that is not listed (null) is
// null.
class QMPValue
{
public:
    enum class Type { string, integer, boolean, object, array, null };

    QMPValue() = default; // null

    static QMPValue string(QString text) { return QMPValue(Storage(std::move(text))); }
    static QMPValue integer(qint64 number) { return QMPValue(Storage(number)); }
    static QMPValue boolean(bool flag) { return QMPValue(Storage(flag)); }
    static QMPValue object(QMPObject members) { return QMPValue(Storage(std::move(members))); }
    static QMPValue array(QMPArray elements) { return QMPValue(Storage(std::move(elements))); }
    static QMPValue null() { return {}; }

    Type type() const { return Type(m_value.index()); }
    bool isNull() const { return type() == Type::null; }

    // The payload when the value is of that type, else nothing (no conversions).
    std::optional<QString> stringValue() const;
    std::optional<qint64> integerValue() const;
    std::optional<bool> boolValue() const;
    const QMPObject *objectValue() const { return std::get_if<QMPObject>(&m_value); }
    const QMPArray *arrayValue() const { return std::get_if<QMPArray>(&m_value); }

    // Member of an object, or nullptr (also for a value that is no object).
    const QMPValue *find(const QString &key) const;

    // Compact JSON-like text for logs and test failures (not meant to be parsed back).
    QString debugText() const;

    bool operator==(const QMPValue &other) const { return m_value == other.m_value; }

private:
    // Index order is the Type order above.
    using Storage = std::variant<QString, qint64, bool, QMPObject, QMPArray, std::monostate>;
    explicit QMPValue(Storage value) : m_value(std::move(value)) {}

    Storage m_value = std::monostate();
};

// The member `key` of `object`, or nullptr.
const QMPValue *findMember(const QMPObject &object, const QString &key);

QString debugText(const QMPObject &object);

} // namespace halvane
