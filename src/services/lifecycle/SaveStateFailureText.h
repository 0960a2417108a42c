#pragma once

#include <QString>

namespace halvane {

// Why a VM's memory could not be written into its folder, in words the user can act on: the
// folder cannot be written, its disk is read-only or full; else the engine's own reason. The
// system's detail follows the words; the saved state's internal file name never shows.
namespace SaveStateFailureText {

// The words for a write into `folder` refused with `errorNumber` (EACCES, EPERM, EROFS,
// ENOSPC, EDQUOT; `needBytes` is about what the state takes); nothing for any other number.
QString forErrno(int errorNumber, const QString &folder, qint64 needBytes);

// Tries a write into `folder` to learn why the engine's save of about `needBytes` failed,
// else reads the system's words in `engineReason` (what the engine said), and gives the
// words for it.
QString describe(const QString &folder, qint64 needBytes, const QString &engineReason);

} // namespace SaveStateFailureText

} // namespace halvane
