#pragma once

#include "core/errors/Error.h"

namespace halvane {

// The failures of a D-Bus peer connection; descriptions are user-facing.
class DBusConnectionError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("Halvane.DBusConnection.ConnectionError");

    enum class Kind {
        authenticationFailed, // the peer's line, or why no line could be read
        remote,               // an error reply: name and message
        timedOut,             // the call's member, or "?"
        protocolError,        // what could not be read
        connectionClosed,
    };

    static DBusConnectionError authenticationFailed(const QString &line);
    static DBusConnectionError remote(const QString &name, const QString &message);
    static DBusConnectionError timedOut(const QString &member);
    static DBusConnectionError protocolError(const QString &what);
    static DBusConnectionError connectionClosed();

    Kind kind() const { return m_kind; }
    // The line, the member, what could not be read, or (remote) the message.
    const QString &text() const { return m_text; }
    // remote: the error name.
    const QString &name() const { return m_name; }

    QString domain() const override { return Domain; }
    int code() const override { return int(m_kind); }
    QString description() const override;

    void raise() const override { throw *this; }
    DBusConnectionError *clone() const override { return new DBusConnectionError(*this); }

    bool operator==(const DBusConnectionError &other) const
    {
        return m_kind == other.m_kind && m_text == other.m_text && m_name == other.m_name;
    }

private:
    DBusConnectionError(Kind kind, QString text = {}, QString name = {})
        : m_kind(kind), m_text(std::move(text)), m_name(std::move(name))
    {
    }

    Kind m_kind;
    QString m_text;
    QString m_name;
};

} // namespace halvane
