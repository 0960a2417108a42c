/*
 * Reads and checks single tool arguments for MCPRequestHandler and turns them into values ready
 * for the guest: a remote path, a transfer timeout, whole-number coordinates, a task ID and a
 * composed shell command. It also builds the JSON description of a guest task. Each reader throws
 * MCPToolError with a message meant for the tool caller. Errors from GuestShellCommand are wrapped
 * the same way, so callers only handle one exception type.
 */
#include "services/automation/MCPRequestHandler.h"

#include "models/VMRecord.h"
#include "services/automation/MCPToolError.h"
#include "services/guest/GuestShellCommand.h"

#include <QMap>

#include <algorithm>

namespace halvane {

namespace {

// A number argument as a count of seconds; a Boolean reads as 1 or 0 the way the JSON layer
// hands it over, anything else as absent.
std::optional<double> agentArgumentSeconds(const JsonObject &arguments, const char *key)
{
    const auto found = arguments.find(QString::fromLatin1(key));
    if (found == arguments.end())
        return std::nullopt;
    // The Boolean test runs first, so true and false become 1 and 0 seconds instead of being
    // treated as absent.
    if (const std::optional<bool> flag = found->second.toBool())
        return *flag ? 1.0 : 0.0;
    if (found->second.isNumber())
        return found->second.toDouble();
    return std::nullopt;
}

} // namespace

QString MCPRequestHandler::remotePath(const JsonObject &arguments, const VMRecord &vm) const
{
    const auto found = arguments.find(QStringLiteral("path"));
    const QString path =
        found != arguments.end() ? found->second.toString().value_or(QString()) : QString();
    try {
        return GuestShellCommand::remotePath(path, vm.osType());
    } catch (const GuestShellCommand::InvalidArgument &invalid) {
        throw MCPToolError(invalid.message());
    }
}

double MCPRequestHandler::transferTimeout(const JsonObject &arguments)
{
    const double seconds = agentArgumentSeconds(arguments, "timeout").value_or(120.0);
    // The negated comparison also sends NaN to 1. Examples: an absent timeout gives 120, 0.5 or
    // false gives 1, and 900 gives 600.
    if (!(seconds > 1.0))
        return 1.0;
    return std::min(seconds, 600.0);
}

qint64 MCPRequestHandler::coordinate(const JsonObject &arguments, const QString &name)
{
    const auto found = arguments.find(name);
    const std::optional<qint64> value =
        wholeNumber(found != arguments.end() ? &found->second : nullptr, name);
    if (!value)
        throw MCPToolError(QStringLiteral("Missing required argument: ") + name);
    return *value;
}

QString MCPRequestHandler::taskID(const JsonObject &arguments)
{
    const auto found = arguments.find(QStringLiteral("task_id"));
    const std::optional<QString> id =
        found != arguments.end() ? found->second.toString() : std::nullopt;
    // A task_id that is not a string, or is empty, is reported as missing.
    if (!id || id->isEmpty())
        throw MCPToolError(QStringLiteral("Missing required argument: task_id"));
    return *id;
}

JsonObject MCPRequestHandler::describe(const GuestTaskManager::Entry &entry, const QDateTime &now)
{
    JsonObject description{{QStringLiteral("taskId"), entry.id}, {QStringLiteral("vm"), entry.vmName}};
    using Kind = GuestTaskManager::State::Kind;
    // Only an exited task gets exitCode and only a lost one gets a note; every kind gets status
    // and runningSeconds.
    switch (entry.state.kind) {
    case Kind::exited:
        description[QStringLiteral("status")] = QStringLiteral("exited");
        description[QStringLiteral("exitCode")] = entry.state.code;
        break;
    case Kind::running:
        description[QStringLiteral("status")] = QStringLiteral("running");
        break;
    case Kind::cancelled:
        description[QStringLiteral("status")] = QStringLiteral("cancelled");
        break;
    case Kind::lost:
        description[QStringLiteral("status")] = QStringLiteral("lost");
        description[QStringLiteral("note")] =
            QStringLiteral("The task is gone from the guest without an exit status (the guest restarted, "
                           "or the process was killed from inside the guest).");
        break;
    }
    // Whole seconds, truncated toward zero.
    description[QStringLiteral("runningSeconds")] = entry.startedAt.msecsTo(now) / 1000;
    return description;
}

QString MCPRequestHandler::composedCommand(const QString &command, const JsonObject &arguments,
                                           const VMRecord &vm) const
{
    QMap<QString, QString> environment;
    // An absent or null env means no variables. Any other value must be an object whose values are
    // all strings.
    if (const auto env = arguments.find(QStringLiteral("env"));
        env != arguments.end() && !env->second.isNull()) {
        if (!env->second.isObject())
            throw MCPToolError(QStringLiteral(
                "env must be an object of string values, for example {\"DEBUG\": \"1\"}."));
        // Names go into a QMap, so compose sees them ordered by name. The first non-string value
        // stops with an error that names it.
        for (const auto &[name, value] : *env->second.object()) {
            const std::optional<QString> text = value.toString();
            if (!text)
                throw MCPToolError(QStringLiteral("env values must be strings; ") + name
                                   + QStringLiteral(" is not."));
            environment.insert(name, *text);
        }
    }
    std::optional<QString> cwd;
    // A cwd that is not a string, or is empty, is dropped, so compose gets no working folder
    // rather than an empty one.
    if (const auto found = arguments.find(QStringLiteral("cwd")); found != arguments.end())
        if (const std::optional<QString> text = found->second.toString(); text && !text->isEmpty())
            cwd = *text;
    try {
        // Quoting and OS-specific syntax are left to GuestShellCommand; its InvalidArgument
        // becomes an MCPToolError.
        return GuestShellCommand::compose(command, cwd, environment, vm.osType());
    } catch (const GuestShellCommand::InvalidArgument &invalid) {
        throw MCPToolError(invalid.message());
    }
}

} // namespace halvane
