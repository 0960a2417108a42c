/*
 * Builds the translated, user-facing text for each kind of error. The path-too-long text counts
 * the path in UTF-8 bytes, the same measure connect() compares against the limit.
 */
#include "engine/qemu/vdagent/VDAgentConnectionError.h"

#include <QCoreApplication>

namespace halvane {

QString VDAgentConnectionError::description() const
{
    switch (m_kind) {
    case Kind::socketPathTooLong:
        return QCoreApplication::translate(
                   "VDAgentConnection",
                   "The guest agent socket path is too long (%1 bytes, limit %2): %3")
            .arg(m_path.toUtf8().size())
            .arg(m_limit)
            .arg(m_path);
    case Kind::socketUnavailable:
        return QCoreApplication::translate("VDAgentConnection",
                                           "Could not connect to the guest agent channel at %1.")
            .arg(m_path);
    case Kind::connectionClosed:
        return QCoreApplication::translate("VDAgentConnection",
                                           "The guest agent connection was closed.");
    }
    // Reached only for a value outside the three kinds; such a value gets an empty text.
    return {};
}

} // namespace halvane
