/*
 * Builds container and double values and recovers a value's DBusType. Each factory starts from a
 * default value and sets only the fields its kind uses, so the others keep their defaults;
 * equality compares every member, so this keeps equal values equal. type() rebuilds structures and
 * dict entries recursively from their members, while arrays report their stored element type.
 */
#include "engine/qemu/dbus/DBusValue.h"

namespace halvane {

DBusValue DBusValue::doubleValue(double value)
{
    DBusValue result;
    result.m_kind = Kind::doubleValue;
    result.m_double = value;
    return result;
}

// Stands for an array of bytes held as one buffer; type() reports it as an array of byte.
DBusValue DBusValue::bytes(QByteArray data)
{
    DBusValue result;
    result.m_kind = Kind::bytes;
    result.m_bytes = std::move(data);
    return result;
}

// The element type is stored apart from the values so that an empty array still has a type; type()
// uses it without looking at the items.
DBusValue DBusValue::array(DBusType element, std::vector<DBusValue> values)
{
    DBusValue result;
    result.m_kind = Kind::array;
    result.m_element = std::move(element);
    result.m_items = std::move(values);
    return result;
}

DBusValue DBusValue::structure(std::vector<DBusValue> members)
{
    DBusValue result;
    result.m_kind = Kind::structure;
    result.m_items = std::move(members);
    return result;
}

DBusValue DBusValue::dictEntry(DBusValue key, DBusValue value)
{
    DBusValue result;
    result.m_kind = Kind::dictEntry;
    // Key at index 0, value at index 1; type() reads them by those indices.
    result.m_items = {std::move(key), std::move(value)};
    return result;
}

DBusValue DBusValue::variant(DBusValue inner)
{
    DBusValue result;
    result.m_kind = Kind::variant;
    // The inner value is the only item; the writer takes it with front().
    result.m_items = {std::move(inner)};
    return result;
}

DBusType DBusValue::type() const
{
    using T = DBusType::Kind;
    switch (m_kind) {
    case Kind::byte: return DBusType::basic(T::byte);
    case Kind::boolean: return DBusType::basic(T::boolean);
    case Kind::int16: return DBusType::basic(T::int16);
    case Kind::uint16: return DBusType::basic(T::uint16);
    case Kind::int32: return DBusType::basic(T::int32);
    case Kind::uint32: return DBusType::basic(T::uint32);
    case Kind::int64: return DBusType::basic(T::int64);
    case Kind::uint64: return DBusType::basic(T::uint64);
    case Kind::doubleValue: return DBusType::basic(T::doubleValue);
    case Kind::string: return DBusType::basic(T::string);
    case Kind::objectPath: return DBusType::basic(T::objectPath);
    case Kind::signature: return DBusType::basic(T::signature);
    case Kind::unixFD: return DBusType::basic(T::unixFD);
    // A bytes value and an array value of byte elements both report "ay" yet compare unequal,
    // since their kinds differ.
    case Kind::bytes: return DBusType::array(DBusType::basic(T::byte));
    case Kind::array: return DBusType::array(m_element);
    case Kind::structure: {
        std::vector<DBusType> members;
        members.reserve(m_items.size());
        for (const DBusValue &member : m_items)
            members.push_back(member.type());
        return DBusType::structure(std::move(members));
    }
    case Kind::dictEntry: return DBusType::dictEntry(m_items.at(0).type(), m_items.at(1).type());
    // The inner value's type shows only in the variant's wire signature, not here.
    case Kind::variant: return DBusType::basic(T::variant);
    }
    return DBusType::basic(T::byte);
}

std::optional<QString> DBusValue::stringValue() const
{
    // Other kinds give nothing even though their text field exists and is empty.
    if (m_kind == Kind::string || m_kind == Kind::objectPath || m_kind == Kind::signature)
        return m_text;
    return std::nullopt;
}

} // namespace halvane
