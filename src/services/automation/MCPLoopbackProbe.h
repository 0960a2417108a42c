#pragma once

#include "core/async/Task.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <variant>

namespace halvane {

class Clock;

// The automation settings' connection test: talks to the server the way an outside client
// would (a raw TCP connection to 127.0.0.1 and a fixed "tools/list" request with the token in
// the path) and folds the reply into one of four outcomes. Depends only on the server's wire
// behaviour, so it also covers a server that is off, a stale token and another program on the
// port. Every probe ends within about 3 seconds.
namespace MCPLoopbackProbe {

struct Ok
{
    int toolCount = 0;
    bool operator==(const Ok &) const = default;
};
struct Unreachable
{
    QString error;
    bool operator==(const Unreachable &) const = default;
};
struct UnexpectedResponse
{
    QString description;
    bool operator==(const UnexpectedResponse &) const = default;
};
struct Unauthorized
{
    bool operator==(const Unauthorized &) const = default;
};
using Result = std::variant<Ok, Unreachable, UnexpectedResponse, Unauthorized>;

// The request bytes the probe sends.
QByteArray requestBytes(int port, const QString &token);
// Never throws. `clock` times the 3-second limit (absent: the system clock); it must outlive
// the task.
Task<Result> probe(int port, QString token, Clock *clock = nullptr);
Result interpret(const QByteArray &reply);

} // namespace MCPLoopbackProbe

// The configuration a user pastes into an MCP client.
namespace MCPClientSetupSnippets {

// {"mcpServers": {"halvane": {"headers": {"Authorization": "Bearer <token>"}, "type": "http",
// "url": "http://127.0.0.1:<port>/mcp"}}}, pretty-printed with sorted keys and unescaped
// slashes. The token travels in a header, not in the address, so client logs that show the
// address do not show it. Nothing when the endpoint cannot be read.
std::optional<QString> jsonConfigSnippet(int port, const QString &token);

} // namespace MCPClientSetupSnippets

} // namespace halvane
