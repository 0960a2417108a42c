/*
 * Converts a LinuxCloudSetupRequest to and from its JSON object. One set of key constants is
 * shared by toJson and fromJson, so the two directions cannot drift apart in spelling. The
 * distribution travels as its raw value string and is turned back into the enumeration on reading,
 * and unknown text is rejected.
 */
#include "models/LinuxCloudSetupRequest.h"

#include "core/json/JsonCodec.h"

namespace halvane {

namespace {
// Each constant names a key for both writing and reading, so changing one renames that key in
// stored documents as well.
const QString usernameKey = QStringLiteral("username");
const QString hostnameKey = QStringLiteral("hostname");
const QString installsDesktopKey = QStringLiteral("installsDesktop");
const QString logsInAutomaticallyKey = QStringLiteral("logsInAutomatically");
const QString packageMirrorKey = QStringLiteral("packageMirror");
const QString installsGuestAgentKey = QStringLiteral("installsGuestAgent");
const QString desktopScaleKey = QStringLiteral("desktopScale");
const QString installsBrowserKey = QStringLiteral("installsBrowser");
const QString distributionKey = QStringLiteral("distribution");
} // namespace

JsonValue LinuxCloudSetupRequest::toJson() const
{
    // The distribution is converted to its raw string first so that set receives an optional text,
    // and an unset distribution stays unset rather than becoming a value.
    std::optional<QString> distributionText;
    if (distribution)
        distributionText = rawValue(*distribution);
    return JsonObjectBuilder()
        .set(usernameKey, username)
        .set(hostnameKey, hostname)
        .set(installsDesktopKey, installsDesktop)
        .set(logsInAutomaticallyKey, logsInAutomatically)
        .set(packageMirrorKey, packageMirror)
        .set(installsGuestAgentKey, installsGuestAgent)
        .set(desktopScaleKey, desktopScale)
        .set(installsBrowserKey, installsBrowser)
        .set(distributionKey, distributionText)
        .value();
}

LinuxCloudSetupRequest LinuxCloudSetupRequest::fromJson(const JsonValue &value,
                                                        const QStringList &codingPath)
{
    const JsonObjectReader reader(value, codingPath);
    LinuxCloudSetupRequest request;
    request.username = reader.required<QString>(usernameKey);
    request.hostname = reader.required<QString>(hostnameKey);
    request.installsDesktop = reader.required<bool>(installsDesktopKey);
    request.logsInAutomatically = reader.required<bool>(logsInAutomaticallyKey);
    request.packageMirror = reader.optional<QString>(packageMirrorKey);
    request.installsGuestAgent = reader.required<bool>(installsGuestAgentKey);
    request.desktopScale = reader.optional<qint64>(desktopScaleKey);
    request.installsBrowser = reader.optional<bool>(installsBrowserKey);
    // Only text that is present is checked. An absent key leaves distribution unset, which the
    // struct treats as Ubuntu, and an unknown name such as "arch" throws with the path to the
    // distribution key.
    if (const auto text = reader.optional<QString>(distributionKey)) {
        request.distribution = linuxDistributionFromString(*text);
        if (!request.distribution)
            throw JsonDecodingError(JsonDecodingError::Kind::DataCorrupted,
                                    reader.pathTo(distributionKey),
                                    QStringLiteral("Cannot initialize LinuxDistribution from invalid "
                                                   "String value %1").arg(*text));
    }
    return request;
}

} // namespace halvane
