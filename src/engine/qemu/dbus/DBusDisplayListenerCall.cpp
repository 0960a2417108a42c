/*
 * Turns a method call that QEMU makes on the display listener into one Request alternative. parse
 * first picks the member by the message's interface. A per-member parser then checks the count and
 * kinds of the body's values and builds the matching struct, or InvalidArguments with a short
 * text. The two map members are accepted only under the map interface or with no interface, and
 * the listener interface accepts the other listener members. Calls that match nothing become
 * UnknownMethod.
 */
#include "engine/qemu/dbus/DBusDisplayListenerCall.h"

namespace halvane {

namespace {

using Call = DBusDisplayListenerCall;
using ListenerValueKind = DBusValue::Kind;

// The match is exact, position by position: a Scanout body with a sixth value fails on size before
// any kind is looked at. The size test also keeps the iterator from passing the end of the body.
bool kindsAre(const std::vector<DBusValue> &body, std::initializer_list<ListenerValueKind> kinds)
{
    if (body.size() != kinds.size())
        return false;
    auto value = body.begin();
    for (ListenerValueKind kind : kinds) {
        if (value->kind() != kind)
            return false;
        ++value;
    }
    return true;
}

bool isText(const DBusValue &value)
{
    return value.stringValue().has_value();
}

// Keeps the low 32 bits of the value; i32 below narrows the signed 64-bit value the same way.
quint32 u32(const DBusValue &value)
{
    return quint32(value.integerBits());
}

qint32 i32(const DBusValue &value)
{
    return qint32(value.toInt64());
}

Call::Request parseScanout(const DBusMessage &message)
{
    const auto &b = message.body;
    if (!kindsAre(b, {ListenerValueKind::uint32, ListenerValueKind::uint32, ListenerValueKind::uint32, ListenerValueKind::uint32, ListenerValueKind::bytes}))
        return Call::InvalidArguments{QStringLiteral("Bad Scanout")};
    return Call::Scanout{u32(b[0]), u32(b[1]), u32(b[2]), u32(b[3]), b[4].byteArray()};
}

Call::Request parseUpdate(const DBusMessage &message)
{
    const auto &b = message.body;
    // The format (the sixth argument) may be of any type: it is not used.
    const bool valid = b.size() == 7 && b[0].kind() == ListenerValueKind::int32 && b[1].kind() == ListenerValueKind::int32
        && b[2].kind() == ListenerValueKind::int32 && b[3].kind() == ListenerValueKind::int32
        && b[4].kind() == ListenerValueKind::uint32 && b[6].kind() == ListenerValueKind::bytes;
    if (!valid)
        return Call::InvalidArguments{QStringLiteral("Bad Update")};
    // Index 5, the format, is skipped, so the struct takes values 0 to 4 and 6.
    return Call::Update{i32(b[0]), i32(b[1]), i32(b[2]), i32(b[3]), u32(b[4]), b[6].byteArray()};
}

Call::Request parseCursorDefine(const DBusMessage &message)
{
    const auto &b = message.body;
    if (!kindsAre(b, {ListenerValueKind::int32, ListenerValueKind::int32, ListenerValueKind::int32, ListenerValueKind::int32, ListenerValueKind::bytes}))
        return Call::InvalidArguments{QStringLiteral("Bad CursorDefine")};
    return Call::CursorDefine{i32(b[0]), i32(b[1]), i32(b[2]), i32(b[3]), b[4].byteArray()};
}

Call::Request parseMouseSet(const DBusMessage &message)
{
    const auto &b = message.body;
    // Only the third value, the visibility flag, is checked; the first two may be of any type. Any
    // non-zero flag means visible.
    if (b.size() != 3 || b[2].kind() != ListenerValueKind::int32)
        return Call::InvalidArguments{QStringLiteral("Bad MouseSet")};
    return Call::MouseSet{i32(b[2]) != 0};
}

Call::Request parseScanoutMap(const DBusMessage &message)
{
    const auto &b = message.body;
    // The first value is an index into the message's descriptors, not a descriptor itself. For
    // example, index 1 in a message carrying one descriptor gives InvalidArguments, so the int
    // cast below always stays in range.
    if (!kindsAre(b, {ListenerValueKind::unixFD, ListenerValueKind::uint32, ListenerValueKind::uint32, ListenerValueKind::uint32, ListenerValueKind::uint32,
                      ListenerValueKind::uint32})
        || b[0].integerBits() >= quint64(message.fds.size()))
        return Call::InvalidArguments{QStringLiteral("Bad ScanoutMap")};
    return Call::ScanoutMap{int(b[0].integerBits()), u32(b[1]), u32(b[2]), u32(b[3]),
                            u32(b[4]), u32(b[5])};
}

Call::Request parseGet(const DBusMessage &message)
{
    const auto &b = message.body;
    // Wrong argument types give UnknownProperty here rather than InvalidArguments.
    if (b.size() != 2 || !isText(b[0]) || !isText(b[1]))
        return Call::UnknownProperty{};
    if (b[0].text() == Call::listenerInterface && b[1].text() == QLatin1String("Interfaces"))
        return Call::GetInterfaces{};
    return Call::UnknownProperty{};
}

Call::Request parseGetAll(const DBusMessage &message)
{
    const auto &b = message.body;
    // GetAll never fails: an empty body or a first value that is not text gives listener = false.
    return Call::GetAll{!b.empty() && isText(b[0]) && b[0].text() == Call::listenerInterface};
}

// The listener and map members, by member name alone.
std::optional<Call::Request> parseDisplayMember(const QString &member, const DBusMessage &message)
{
    // nullopt means the name is not a listener member, and parse turns it into UnknownMethod.
    // UpdateMap and Disable take no arguments and their bodies are not checked.
    if (member == QLatin1String("ScanoutMap"))
        return parseScanoutMap(message);
    if (member == QLatin1String("UpdateMap"))
        return Call::UpdateMap{};
    if (member == QLatin1String("Scanout"))
        return parseScanout(message);
    if (member == QLatin1String("Update"))
        return parseUpdate(message);
    if (member == QLatin1String("Disable"))
        return Call::Disable{};
    if (member == QLatin1String("CursorDefine"))
        return parseCursorDefine(message);
    if (member == QLatin1String("MouseSet"))
        return parseMouseSet(message);
    return std::nullopt;
}

bool isMapMember(const QString &member)
{
    return member == QLatin1String("ScanoutMap") || member == QLatin1String("UpdateMap");
}

} // namespace

DBusDisplayListenerCall::Request DBusDisplayListenerCall::parse(const DBusMessage &message)
{
    // A call without a member is compared as an empty name and so matches no member.
    const QString member = message.member.value_or(QString());
    if (!message.interface) {
        if (auto request = parseDisplayMember(member, message))
            return *request;
        return UnknownMethod{};
    }
    const QString &interface = *message.interface;
    // The isMapMember guards keep each member under its own interface: ScanoutMap under the
    // listener interface, or Update under the map interface, falls through to UnknownMethod.
    if (interface == listenerInterface && !isMapMember(member)) {
        if (auto request = parseDisplayMember(member, message))
            return *request;
    } else if (interface == mapInterface && isMapMember(member)) {
        if (auto request = parseDisplayMember(member, message))
            return *request;
    } else if (interface == propertiesInterface) {
        // Only Get and GetAll are answered; any other Properties member, such as Set, ends as
        // UnknownMethod.
        if (member == QLatin1String("Get"))
            return parseGet(message);
        if (member == QLatin1String("GetAll"))
            return parseGetAll(message);
    } else if (interface == peerInterface && member == QLatin1String("Ping")) {
        return Ping{};
    }
    return UnknownMethod{};
}

} // namespace halvane
