/*
 * Maps the three operations to and from their wire names, writes a request head and reads a
 * response head. encode puts each request member into a JsonObjectBuilder, passing the optional
 * members as optionals, and writes compact JSON. Response::decode parses the head and reads every
 * known key as optional, so a missing key leaves its member absent and a key this code does not
 * read is ignored.
 */
#include "engine/vsock/GuestAgentProtocol.h"

#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"

namespace halvane::GuestAgentProtocol {

QString toString(Operation operation)
{
    // Each operation has a case. The empty string is returned only for a value outside the enum.
    switch (operation) {
    case Operation::ping: return QStringLiteral("ping");
    case Operation::exec: return QStringLiteral("exec");
    case Operation::screenshot: return QStringLiteral("screenshot");
    }
    return {};
}

std::optional<Operation> operationFromString(const QString &text)
{
    // The lookup goes back through toString, so each name is spelled in one place. Matching is
    // exact: "Ping" gives nothing.
    for (Operation operation : {Operation::ping, Operation::exec, Operation::screenshot}) {
        if (text == toString(operation))
            return operation;
    }
    return std::nullopt;
}

QByteArray encode(const Request &request)
{
    JsonObjectBuilder head;
    // The version and op are always written. The members passed as optionals below are left out
    // when absent.
    head.set(QStringLiteral("version"), JsonValue(request.version));
    head.set(QStringLiteral("op"), JsonValue(toString(request.op)));
    head.set(QStringLiteral("command"), request.command);
    head.set(QStringLiteral("user"), request.user);
    head.set(QStringLiteral("timeoutSeconds"), request.timeoutSeconds);
    head.set(QStringLiteral("id"), request.id);
    return writeJson(head.value(), JsonFormat::Compact);
}

Response Response::decode(const QByteArray &head)
{
    const JsonValue value = parseJson(head);
    const JsonObjectReader reader(value);
    Response response;
    response.version = reader.optional<qint64>(QStringLiteral("version"));
    response.error = reader.optional<QString>(QStringLiteral("error"));
    // The exit code is read as int and then stored as qint32, the member's type.
    if (const std::optional<int> exitCode = reader.optional<int>(QStringLiteral("exitCode")))
        response.exitCode = qint32(*exitCode);
    // The JSON key is "stderr", but the member is stderrText.
    response.stderrText = reader.optional<QString>(QStringLiteral("stderr"));
    response.timedOut = reader.optional<bool>(QStringLiteral("timedOut"));
    response.outputTruncated = reader.optional<bool>(QStringLiteral("outputTruncated"));
    response.agentVersion = reader.optional<qint64>(QStringLiteral("agentVersion"));
    response.os = reader.optional<QString>(QStringLiteral("os"));
    response.pythonVersion = reader.optional<QString>(QStringLiteral("pythonVersion"));
    response.screenshotTool = reader.optional<QString>(QStringLiteral("screenshotTool"));
    response.sessionUser = reader.optional<QString>(QStringLiteral("sessionUser"));
    response.tool = reader.optional<QString>(QStringLiteral("tool"));
    // Agents before version 6 send no id, and this stays absent for them.
    response.id = reader.optional<QString>(QStringLiteral("id"));
    return response;
}

} // namespace halvane::GuestAgentProtocol
