#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace halvane {

// The update feed's document: the newest version and what to tell about it.
struct UpdateManifest
{
    QString version;
    std::optional<QStringList> notes;
    std::optional<QString> downloadURL;
    // Release notes by language code.
    std::optional<std::map<QString, QStringList>> localizedNotes;
    // "yyyy-MM-dd"; carried along, never evaluated.
    std::optional<QString> releasedAt;

    bool operator==(const UpdateManifest &) const = default;

    // Decodes the feed's JSON. Members other than the five above are ignored; a missing
    // "version" or a member of the wrong JSON type throws JsonDecodingError, text that is not
    // JSON throws JsonParseError.
    static UpdateManifest fromJson(const QByteArray &data);
};

} // namespace halvane
