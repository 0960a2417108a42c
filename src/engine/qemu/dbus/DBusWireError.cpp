/*
 * Gives each DBusWireError case a text: toString spells the enumerator's own name, and description
 * returns that, so an error's message is just its case name.
 */
#include "engine/qemu/dbus/DBusWireError.h"

namespace halvane {

QString toString(DBusWireError::Kind kind)
{
    switch (kind) {
    case DBusWireError::Kind::badSignature:
        return QStringLiteral("badSignature");
    case DBusWireError::Kind::truncated:
        return QStringLiteral("truncated");
    case DBusWireError::Kind::bigEndianNotSupported:
        return QStringLiteral("bigEndianNotSupported");
    case DBusWireError::Kind::badHeader:
        return QStringLiteral("badHeader");
    case DBusWireError::Kind::valueDoesNotMatchType:
        return QStringLiteral("valueDoesNotMatchType");
    case DBusWireError::Kind::invalidString:
        return QStringLiteral("invalidString");
    case DBusWireError::Kind::nestingTooDeep:
        return QStringLiteral("nestingTooDeep");
    }
    // Reached only for a value outside the enum.
    return QStringLiteral("unknown");
}

QString DBusWireError::description() const
{
    return toString(m_kind);
}

} // namespace halvane
