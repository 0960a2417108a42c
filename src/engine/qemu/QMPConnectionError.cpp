/*
 * Builds each connection failure with the path, text or limit it carries and turns it into a
 * user-facing description, with most cases translated under the "QMPConnection" context.
 */
#include "engine/qemu/QMPConnectionError.h"

#include <QCoreApplication>

namespace halvane {

namespace {

QString trQMPConnectionError(const char *text)
{
    // All strings share the "QMPConnection" context, so translators find them under that name.
    return QCoreApplication::translate("QMPConnection", text);
}

} // namespace

QMPConnectionError QMPConnectionError::socketPathTooLong(const QString &path, qint64 limit)
{
    return QMPConnectionError(Kind::socketPathTooLong, path, limit);
}

QMPConnectionError QMPConnectionError::socketUnavailable(const QString &path)
{
    return QMPConnectionError(Kind::socketUnavailable, path);
}

QMPConnectionError QMPConnectionError::commandFailed(const QString &text)
{
    return QMPConnectionError(Kind::commandFailed, text);
}

QMPConnectionError QMPConnectionError::commandTimedOut(const QString &command)
{
    return QMPConnectionError(Kind::commandTimedOut, command);
}

QMPConnectionError QMPConnectionError::peerExited()
{
    return QMPConnectionError(Kind::peerExited);
}

QMPConnectionError QMPConnectionError::connectionClosed()
{
    return QMPConnectionError(Kind::connectionClosed);
}

QString QMPConnectionError::description() const
{
    switch (m_kind) {
    case Kind::socketPathTooLong:
        // For example path "/tmp/x" with limit 104 reads "(6 bytes, limit 104): /tmp/x"; the byte
        // count is the UTF-8 size of the stored path.
        return trQMPConnectionError("The VM control socket path is too long (%1 bytes, limit %2): %3")
            .arg(m_text.toUtf8().size())
            .arg(m_limit)
            .arg(m_text);
    case Kind::socketUnavailable:
        return trQMPConnectionError("Could not connect to the VM control socket at %1.").arg(m_text);
    case Kind::commandFailed:
        // QEMU's own text is passed through untranslated.
        return m_text;
    case Kind::commandTimedOut:
        return trQMPConnectionError("The VM did not respond to the control command \"%1\" in time.").arg(m_text);
    case Kind::peerExited:
        return trQMPConnectionError("The VM process exited before its control socket became available.");
    case Kind::connectionClosed:
        return trQMPConnectionError("The VM control connection was closed.");
    }
    // Reached only for a value outside the enumeration, giving an empty description.
    return {};
}

} // namespace halvane
