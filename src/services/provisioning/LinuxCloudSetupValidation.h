#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace halvane {

// Checks of what the user types for a Linux cloud setup. Pure functions.
namespace LinuxCloudSetupValidation {

// The mirror address (of packages or of cloud images) in `text`, trimmed of white space and
// line breaks at both ends: an https URL (scheme in any letter case) with a host, and without
// user, password, query or fragment, all in strict URL syntax. Anything else gives nothing.
std::optional<QUrl> packageMirror(const QString &text);

} // namespace LinuxCloudSetupValidation

} // namespace halvane
