#include "services/provisioning/LinuxCloudSetupValidation.h"

namespace halvane::LinuxCloudSetupValidation {

std::optional<QUrl> packageMirror(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    // Strict parsing: the address ends up in the guest's package sources and in download
    // requests, so characters a URL may not hold (spaces, control characters) are refused
    // rather than quietly encoded.
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("https") || url.host().isEmpty())
        return std::nullopt;
    // Credentials are refused even when empty ("https://@host"): an address that carries a
    // user part is never one the user meant to share with every download.
    if (url.authority(QUrl::FullyEncoded).contains(u'@') || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    return url;
}

} // namespace halvane::LinuxCloudSetupValidation
