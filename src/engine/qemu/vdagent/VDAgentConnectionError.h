/*
 * Declares the error the agent channel throws: a kind plus a path and a limit that only some kinds
 * fill. Values are made only through the three named factories, so each kind carries the fields
 * its text needs and leaves the others empty or zero.
 */
#pragma once

#include "core/errors/Error.h"

namespace halvane {

// The failures of the SPICE agent channel; descriptions are user-facing.
class VDAgentConnectionError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("Halvane.VDAgentConnection.ConnectionError");

    enum class Kind { socketPathTooLong, socketUnavailable, connectionClosed };

    static VDAgentConnectionError socketPathTooLong(const QString &path, qint64 limit)
    {
        return VDAgentConnectionError(Kind::socketPathTooLong, path, limit);
    }
    static VDAgentConnectionError socketUnavailable(const QString &path)
    {
        return VDAgentConnectionError(Kind::socketUnavailable, path);
    }
    static VDAgentConnectionError connectionClosed()
    {
        return VDAgentConnectionError(Kind::connectionClosed);
    }

    Kind kind() const { return m_kind; }
    const QString &path() const { return m_path; }
    qint64 limit() const { return m_limit; }

    QString domain() const override { return Domain; }
    // The code is the enum's position: socketPathTooLong 0, socketUnavailable 1, connectionClosed
    // 2. Reordering the enum changes the codes.
    int code() const override { return int(m_kind); }
    QString description() const override;

    // Throws a copy with its concrete type, so handlers can catch VDAgentConnectionError by type.
    void raise() const override { throw *this; }
    VDAgentConnectionError *clone() const override { return new VDAgentConnectionError(*this); }

    // All three fields are compared. Kinds that do not set a path or limit hold empty and 0, so
    // two connectionClosed values are always equal.
    bool operator==(const VDAgentConnectionError &other) const
    {
        return m_kind == other.m_kind && m_path == other.m_path && m_limit == other.m_limit;
    }

private:
    VDAgentConnectionError(Kind kind, QString path = {}, qint64 limit = 0)
        : m_kind(kind), m_path(std::move(path)), m_limit(limit)
    {
    }

    Kind m_kind;
    QString m_path;
    qint64 m_limit;
};

} // namespace halvane
