#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <vector>

namespace halvane {

// One complete D-Bus type. Equality is structural.
class DBusType final
{
public:
    enum class Kind {
        array,      // one child: the element
        structure,  // the members, in order (at least one)
        dictEntry,  // two children: key, value
        byte,
        boolean,
        int16,
        uint16,
        int32,
        uint32,
        int64,
        uint64,
        doubleValue,
        string,
        objectPath,
        signature,
        unixFD,
        variant,
    };

    // Deepest nesting of arrays, and separately of structures and dict entries, that a
    // signature may hold; deeper signatures are refused so parsing cannot exhaust the stack.
    static constexpr int maximumArrayNesting = 32;
    static constexpr int maximumStructureNesting = 32;

    DBusType() = default; // a byte
    static DBusType basic(Kind kind) { return DBusType(kind, {}); }
    static DBusType array(DBusType element) { return DBusType(Kind::array, {std::move(element)}); }
    static DBusType structure(std::vector<DBusType> members)
    {
        return DBusType(Kind::structure, std::move(members));
    }
    static DBusType dictEntry(DBusType key, DBusType value)
    {
        return DBusType(Kind::dictEntry, {std::move(key), std::move(value)});
    }

    Kind kind() const { return m_kind; }
    // Array: the element; dict entry: key then value; structure: the members.
    const std::vector<DBusType> &children() const { return m_children; }
    const DBusType &element() const { return m_children.front(); }

    // Bytes of padding before a value of this type.
    int alignment() const;
    QByteArray signature() const;
    void appendSignature(QByteArray &out) const;

    // The complete types of a signature, in order; "" gives none. Throws DBusWireError
    // (badSignature).
    static std::vector<DBusType> parse(const QByteArray &signature);
    static std::vector<DBusType> parse(const QString &signature) { return parse(signature.toUtf8()); }

    bool operator==(const DBusType &) const = default;

private:
    DBusType(Kind kind, std::vector<DBusType> children)
        : m_kind(kind), m_children(std::move(children))
    {
    }

    Kind m_kind = Kind::byte;
    std::vector<DBusType> m_children;
};

} // namespace halvane
