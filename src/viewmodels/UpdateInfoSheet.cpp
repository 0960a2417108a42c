/*
 * Maps each update info sheet to its raw string, back again, and to a localized title.
 */
#include "viewmodels/UpdateInfoSheet.h"

#include <QCoreApplication>

namespace halvane {

QString toString(UpdateInfoSheet sheet)
{
    switch (sheet) {
    case UpdateInfoSheet::releaseNotes:
        return QStringLiteral("releaseNotes");
    case UpdateInfoSheet::rollbackGuidance:
        return QStringLiteral("rollbackGuidance");
    case UpdateInfoSheet::updateAvailable:
        return QStringLiteral("updateAvailable");
    }
    // Reached only for a value outside the three enumerators, giving an empty string.
    return QString();
}

std::optional<UpdateInfoSheet> updateInfoSheetFromString(const QString &text)
{
    // Matches through toString, so the raw strings exist in one place. Example: "releaseNotes"
    // gives releaseNotes, but "ReleaseNotes" gives nothing, because the comparison is
    // case-sensitive.
    for (UpdateInfoSheet sheet : {UpdateInfoSheet::releaseNotes, UpdateInfoSheet::rollbackGuidance,
                                  UpdateInfoSheet::updateAvailable}) {
        if (text == toString(sheet))
            return sheet;
    }
    return std::nullopt;
}

QString title(UpdateInfoSheet sheet)
{
    switch (sheet) {
    case UpdateInfoSheet::releaseNotes:
        // All three titles are translated under the UpdateInfoSheet context.
        return QCoreApplication::translate("UpdateInfoSheet", "Release Notes");
    case UpdateInfoSheet::rollbackGuidance:
        return QCoreApplication::translate("UpdateInfoSheet", "Rollback Guidance");
    case UpdateInfoSheet::updateAvailable:
        return QCoreApplication::translate("UpdateInfoSheet", "Available Update");
    }
    return QString();
}

} // namespace halvane
