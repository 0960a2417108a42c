/*
 * Serialises WindowsSetupRequest to JSON and back, with both directions sharing one set of key
 * constants so they stay in step.
 */
#include "models/WindowsSetupRequest.h"

#include "core/json/JsonCodec.h"

namespace halvane {

namespace {
// These key names are the format of the stored setup file; renaming one makes existing files
// unreadable for that key.
const QString windowsUsernameKey = QStringLiteral("username");
const QString editionIndexKey = QStringLiteral("editionIndex");
const QString languageKey = QStringLiteral("language");
const QString computerNameKey = QStringLiteral("computerName");
const QString windowsLogsInAutomaticallyKey = QStringLiteral("logsInAutomatically");
} // namespace

JsonValue WindowsSetupRequest::toJson() const
{
    return JsonObjectBuilder()
        .set(windowsUsernameKey, username)
        .set(editionIndexKey, editionIndex)
        .set(languageKey, language)
        .set(computerNameKey, computerName)
        .set(windowsLogsInAutomaticallyKey, logsInAutomatically)
        .value();
}

WindowsSetupRequest WindowsSetupRequest::fromJson(const JsonValue &value, const QStringList &codingPath)
{
    // codingPath is handed to the reader so errors name the request's position inside a larger
    // document.
    const JsonObjectReader reader(value, codingPath);
    WindowsSetupRequest request;
    request.username = reader.required<QString>(windowsUsernameKey);
    // Missing optional keys decode to nullopt, matching toJson leaving them out when unset.
    request.editionIndex = reader.optional<qint64>(editionIndexKey);
    request.language = reader.optional<QString>(languageKey);
    request.computerName = reader.optional<QString>(computerNameKey);
    request.logsInAutomatically = reader.required<bool>(windowsLogsInAutomaticallyKey);
    return request;
}

} // namespace halvane
