#pragma once

#include <QString>

#include <optional>

namespace halvane {

// Which list of update texts a sheet shows.
enum class UpdateInfoSheet { releaseNotes, rollbackGuidance, updateAvailable };

QString toString(UpdateInfoSheet sheet);
// Nothing for any text but the three raw values.
std::optional<UpdateInfoSheet> updateInfoSheetFromString(const QString &text);
// The sheet's localized navigation title.
QString title(UpdateInfoSheet sheet);

} // namespace halvane
