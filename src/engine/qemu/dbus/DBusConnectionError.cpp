/*
 * Builds the connection's errors through named factories and turns each kind into a user-facing
 * sentence, translated in the "DBusConnection" context with the stored text filled in; a remote
 * error shows the peer's own message untranslated.
 */
#include "engine/qemu/dbus/DBusConnectionError.h"

#include <QCoreApplication>

namespace halvane {

namespace {

// Every description goes through this one translation context; a string with no translation comes
// back as the source text.
QString trDBusConnectionError(const char *text)
{
    return QCoreApplication::translate("DBusConnection", text);
}

} // namespace

DBusConnectionError DBusConnectionError::authenticationFailed(const QString &line)
{
    return DBusConnectionError(Kind::authenticationFailed, line);
}

DBusConnectionError DBusConnectionError::remote(const QString &name, const QString &message)
{
    // The message goes into the text slot and the name into the name slot, so text() and
    // description() give the peer's message and name() the D-Bus error name.
    return DBusConnectionError(Kind::remote, message, name);
}

DBusConnectionError DBusConnectionError::timedOut(const QString &member)
{
    return DBusConnectionError(Kind::timedOut, member);
}

DBusConnectionError DBusConnectionError::protocolError(const QString &what)
{
    return DBusConnectionError(Kind::protocolError, what);
}

DBusConnectionError DBusConnectionError::connectionClosed()
{
    return DBusConnectionError(Kind::connectionClosed);
}

QString DBusConnectionError::description() const
{
    switch (m_kind) {
    case Kind::authenticationFailed:
        return trDBusConnectionError("The VM display connection could not be set up (%1).").arg(m_text);
    case Kind::remote:
        return m_text;
    case Kind::timedOut:
        return trDBusConnectionError("The VM did not respond to the display request \"%1\" in time.").arg(m_text);
    case Kind::protocolError:
        return trDBusConnectionError("The VM display connection sent data that could not be read (%1).").arg(m_text);
    case Kind::connectionClosed:
        return trDBusConnectionError("The VM display connection was closed.");
    }
    // Reached only for a value outside the five kinds, which gives an empty description.
    return {};
}

} // namespace halvane
