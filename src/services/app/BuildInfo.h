#pragma once

#include "core/json/JsonValue.h"

#include <QString>

namespace halvane {

// The facts the build carries about itself (the resource ":/buildinfo/BuildInfo.json" that CMake
// writes): "CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleVersion", and, when the
// build sets them, "HalvaneUpdateFeedURL", "HalvaneReleaseNotes",
// "HalvaneLocalizedReleaseNotes" and "HalvaneRollbackGuidance".
namespace BuildInfo {

// The build's dictionary; empty when the resource is missing or not a JSON object.
const JsonObject &infoDictionary();

// The value under `key` when it is text; nothing for a missing key or another type.
std::optional<QString> stringValue(const JsonObject &info, const QString &key);

// The language the application's texts are shown in: the first of its localizations the user
// prefers. The application ships English only.
QString interfaceLanguage();

} // namespace BuildInfo

} // namespace halvane
