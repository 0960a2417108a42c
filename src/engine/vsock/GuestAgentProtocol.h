#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace halvane {

// The JSON heads the host and the guest agent exchange inside frames (GuestAgentFrame).
// One connection carries one request and its answer. Agents from version 6 on echo the
// request's "id" in its answer; older ones leave it out.
namespace GuestAgentProtocol {

enum class Operation { ping, exec, screenshot };

// "ping", "exec", "screenshot".
QString toString(Operation operation);
// Nothing for any other text.
std::optional<Operation> operationFromString(const QString &text);

// Host to guest.
struct Request
{
    qint64 version = 1;
    Operation op = Operation::ping;
    std::optional<QString> command;       // shell command text ("exec")
    std::optional<QString> user;          // guest account; absent: the agent's own context
    std::optional<double> timeoutSeconds; // command budget ("exec"); absent or 0: the guest's 60 s
    std::optional<QString> id;            // names this request in its answer

    bool operator==(const Request &) const = default;
};

// The head of a request: compact JSON with sorted keys ("command", "id", "op",
// "timeoutSeconds", "user", "version"), absent members left out. Throws
// std::invalid_argument for a timeout that JSON cannot hold (NaN, infinite).
QByteArray encode(const Request &request);

// Guest to host. Every member is optional; a member that is missing or null is absent.
struct Response
{
    std::optional<qint64> version;
    std::optional<QString> error;       // the request failed; text meant for the user
    std::optional<qint32> exitCode;     // "exec": -N when ended by signal N; 0 on a screenshot
    std::optional<QString> stderrText;  // JSON key "stderr"
    std::optional<bool> timedOut;
    std::optional<bool> outputTruncated;
    std::optional<qint64> agentVersion; // "ping"
    std::optional<QString> os;
    std::optional<QString> pythonVersion;
    std::optional<QString> screenshotTool;
    std::optional<QString> sessionUser;
    std::optional<QString> tool;        // "screenshot": what took it
    std::optional<QString> id;          // the id of the request this answers

    bool operator==(const Response &) const = default;

    // Throws JsonParseError when the head is not JSON, JsonDecodingError when it is not an
    // object or a known member has the wrong type (a string for a number, a fraction for an
    // integer, an exit code outside 32 bits). Unknown members are ignored.
    static Response decode(const QByteArray &head);
};

} // namespace GuestAgentProtocol

} // namespace halvane
