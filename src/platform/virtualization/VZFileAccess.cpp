/*
 * Wraps the core file helpers so their FileError failures surface as NSCocoaErrorDomain errors
 * whose texts name only the file's last path component. Reads translate each failure kind to its
 * own code and route oversized or non-regular files through damagedFile. Writes first check for an
 * existing file when overwriting is refused, then replace the file atomically, mapping permission
 * failures apart from all other write failures.
 */
#include "platform/virtualization/VZFileAccess.h"

#include "core/files/FileIO.h"
#include "platform/virtualization/VZError.h"

#include <QFileInfo>

namespace halvane::vzdetail {

QByteArray readFile(const QString &path, qint64 limit)
{
    try {
        return files::read(path, limit);
    } catch (const FileError &error) {
        const QString name = QFileInfo(path).fileName();
        switch (error.kind()) {
        case FileError::Kind::NotFound:
            throw vzError::cocoa(vzError::fileReadNoSuchFile,
                                 QStringLiteral("The file “%1” couldn’t be opened because there is "
                                                "no such file.").arg(name));
        case FileError::Kind::PermissionDenied:
            throw vzError::cocoa(vzError::fileReadNoPermission,
                                 QStringLiteral("The file “%1” couldn’t be opened because you don’t "
                                                "have permission to view it.").arg(name));
        // Both kinds end in the damaged-file error, carrying the FileError's own description as
        // the reason.
        case FileError::Kind::TooLarge:
        case FileError::Kind::NotRegularFile:
            throw damagedFile(path, error.description());
        default:
            throw vzError::cocoa(vzError::fileReadUnknown,
                                 QStringLiteral("The file “%1” couldn’t be opened. %2")
                                     .arg(name, error.reason()));
        }
    }
}

void writeFile(const QString &path, const QByteArray &data, Overwrite overwrite)
{
    const QString name = QFileInfo(path).fileName();
    // Checked before the write: with Overwrite::Refuse an existing path of any kind is refused
    // with 516 and nothing is written.
    if (overwrite == Overwrite::Refuse && QFileInfo(path).exists())
        throw vzError::cocoa(vzError::fileWriteFileExists,
                             QStringLiteral("The file “%1” couldn’t be saved because a file with "
                                            "the same name already exists.").arg(name));
    try {
        files::writeAtomically(path, data);
    } catch (const FileError &error) {
        if (error.kind() == FileError::Kind::PermissionDenied)
            throw vzError::cocoa(vzError::fileWriteNoPermission,
                                 QStringLiteral("You don’t have permission to save the file “%1”.")
                                     .arg(name));
        throw vzError::cocoa(vzError::fileWriteUnknown,
                             QStringLiteral("The file “%1” couldn’t be saved. %2")
                                 .arg(name, error.reason()));
    }
}

PlatformError damagedFile(const QString &path, const QString &reason)
{
    // trimmed() drops the space left after "format." when the reason is empty, so an empty reason
    // gives a message ending in that full stop.
    return vzError::cocoa(vzError::fileReadCorruptFile,
                          QStringLiteral("The file “%1” couldn’t be opened because it isn’t in "
                                         "the correct format. %2")
                              .arg(QFileInfo(path).fileName(), reason)
                              .trimmed());
}

} // namespace halvane::vzdetail
