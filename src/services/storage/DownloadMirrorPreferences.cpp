/*
 * Trims the typed text, treats an empty result as no mirror, and passes anything else to the
 * package-mirror check of the cloud setup validation; isInvalid is built on validated.
 */
#include "services/storage/DownloadMirrorPreferences.h"

#include "services/provisioning/LinuxCloudSetupValidation.h"

namespace halvane::DownloadMirrorPreferences {

std::optional<QUrl> validated(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return LinuxCloudSetupValidation::packageMirror(trimmed);
}

bool isInvalid(const QString &text)
{
    return !text.trimmed().isEmpty() && !validated(text);
}

} // namespace halvane::DownloadMirrorPreferences
