#pragma once

#include <QString>
#include <QtGlobal>

namespace halvane {

// The status codes of keychain operations (32-bit, 0 is success). The values are those of
// the platform keychain whose items and statuses the stores reproduce, so callers, logs and
// messages ("OSStatus %d") keep one vocabulary on every platform.
namespace KeychainStatus {

inline constexpr qint32 success = 0;
inline constexpr qint32 unimplemented = -4;
inline constexpr qint32 param = -50;
inline constexpr qint32 userCanceled = -128;
inline constexpr qint32 internalComponent = -2070;
// No keychain service can be reached (no Secret Service on the session bus).
inline constexpr qint32 notAvailable = -25291;
inline constexpr qint32 authFailed = -25293;
inline constexpr qint32 duplicateItem = -25299;
inline constexpr qint32 itemNotFound = -25300;
// The item exists but cannot be used now (a locked keyring, an unanswered unlock prompt).
inline constexpr qint32 interactionNotAllowed = -25308;

// A short English explanation for logs.
QString description(qint32 status);

} // namespace KeychainStatus

} // namespace halvane
