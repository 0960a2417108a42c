#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace halvane {

// Whether a mirror address the user typed (for cloud images or Ubuntu packages) is usable.
// Pure functions.
namespace DownloadMirrorPreferences {

// The mirror URL, or nothing when the trimmed text is empty or not an https address without
// credentials, query or fragment.
std::optional<QUrl> validated(const QString &text);

// True when the field should be flagged as wrong: the trimmed text is not empty and gives no
// mirror. An empty field means "no mirror" and is never flagged.
bool isInvalid(const QString &text);

} // namespace DownloadMirrorPreferences

} // namespace halvane
