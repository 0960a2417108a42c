#pragma once

#include "core/errors/Error.h"

namespace halvane {

// A failure an automation tool words itself; its message becomes the failed tool result's
// text unchanged.
class MCPToolError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("com.halvane.mcp-tool");

    explicit MCPToolError(QString message) : m_message(std::move(message)) {}

    QString domain() const override { return Domain; }
    int code() const override { return 1; }
    QString description() const override { return m_message; }
    const QString &message() const { return m_message; }

    void raise() const override { throw *this; }
    MCPToolError *clone() const override { return new MCPToolError(*this); }

private:
    QString m_message;
};

} // namespace halvane
