#pragma once

#include "core/errors/Error.h"

namespace halvane {

// The failures of a QMP connection. The supervisor and the engine wrap them into
// HalvaneError cases; their descriptions are user-facing.
class QMPConnectionError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("Halvane.QMPConnection.ConnectionError");

    enum class Kind {
        socketPathTooLong, // path and limit
        socketUnavailable, // the socket path
        commandFailed,     // the error text QEMU sent
        commandTimedOut,   // the command name
        peerExited,
        connectionClosed,
    };

    static QMPConnectionError socketPathTooLong(const QString &path, qint64 limit);
    static QMPConnectionError socketUnavailable(const QString &path);
    static QMPConnectionError commandFailed(const QString &text);
    static QMPConnectionError commandTimedOut(const QString &command);
    static QMPConnectionError peerExited();
    static QMPConnectionError connectionClosed();

    Kind kind() const { return m_kind; }
    // The path, QEMU's text or the command name, by case.
    const QString &text() const { return m_text; }
    qint64 limit() const { return m_limit; }

    QString domain() const override { return Domain; }
    int code() const override { return int(m_kind); }
    QString description() const override;

    void raise() const override { throw *this; }
    QMPConnectionError *clone() const override { return new QMPConnectionError(*this); }

    bool operator==(const QMPConnectionError &other) const
    {
        return m_kind == other.m_kind && m_text == other.m_text && m_limit == other.m_limit;
    }

private:
    QMPConnectionError(Kind kind, QString text = {}, qint64 limit = 0)
        : m_kind(kind), m_text(std::move(text)), m_limit(limit)
    {
    }

    Kind m_kind;
    QString m_text;
    qint64 m_limit;
};

} // namespace halvane
