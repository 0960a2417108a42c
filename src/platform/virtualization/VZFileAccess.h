#pragma once

#include "core/errors/Error.h"

#include <QByteArray>
#include <QString>

namespace halvane::vzdetail {

// File access with the framework's error codes (NSCocoaErrorDomain): a missing file is 260,
// a denied one 257, one that is too large or not a regular file 259, other read failures 256;
// write failures 512/513, and 516 when the file exists and `overwrite` is false.

QByteArray readFile(const QString &path, qint64 limit);

enum class Overwrite { Refuse, Allow };
// Replaces the file atomically.
void writeFile(const QString &path, const QByteArray &data, Overwrite overwrite);

// A sealed file's problem, or a read failure, as the error the framework reports for a file
// it cannot use (259, "isn't in the correct format").
PlatformError damagedFile(const QString &path, const QString &reason);

} // namespace halvane::vzdetail
