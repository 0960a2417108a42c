/*
 * Decodes the update feed's JSON into an UpdateManifest through JsonObjectReader. "version" is
 * required; the other members are optional and stay empty when missing. localizedNotes is first
 * checked for presence, then read as an object whose every member must be an array of strings. A
 * bad member throws with its path through languages.pathTo, so the error names the language.
 */
#include "services/app/UpdateManifest.h"

#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"

namespace halvane {

UpdateManifest UpdateManifest::fromJson(const QByteArray &data)
{
    const JsonValue document = parseJson(data);
    const JsonObjectReader reader(document);
    UpdateManifest manifest;
    manifest.version = reader.required<QString>(QStringLiteral("version"));
    if (auto notes = reader.optional<std::vector<QString>>(QStringLiteral("notes")))
        manifest.notes = QStringList(notes->begin(), notes->end());
    manifest.downloadURL = reader.optional<QString>(QStringLiteral("downloadURL"));
    const QString localizedKey = QStringLiteral("localizedNotes");
    if (reader.optional<JsonValue>(localizedKey)) {
        const JsonObjectReader languages = reader.nested(localizedKey);
        std::map<QString, QStringList> byLanguage;
        for (const auto &[language, value] : languages.object()) {
            const auto lines = JsonObjectReader::decode<std::vector<QString>>(
                value, languages.pathTo(language));
            byLanguage.emplace(language, QStringList(lines.begin(), lines.end()));
        }
        manifest.localizedNotes = std::move(byLanguage);
    }
    manifest.releasedAt = reader.optional<QString>(QStringLiteral("releasedAt"));
    return manifest;
}

} // namespace halvane
