/*
 * Renders a stop reason as its log-line text; only a failure carries its message, inside
 * parentheses after the kind's name.
 */
#include "engine/VMStopReason.h"

namespace halvane {

QString VMStopReason::text() const
{
    switch (m_kind) {
    case Kind::failure: return QStringLiteral("failure(%1)").arg(m_message);
    case Kind::guestInitiated: return QStringLiteral("guestInitiated");
    case Kind::requested: return QStringLiteral("requested");
    case Kind::forced: return QStringLiteral("forced");
    case Kind::suspended: return QStringLiteral("suspended");
    }
    // Reached only for a kind value outside the enum, which yields an empty string.
    return {};
}

} // namespace halvane
