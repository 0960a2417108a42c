/*
 * Builds PlatformError values in the disk-image domain whose translated message names the image
 * file, optionally followed by a detail sentence, and maps errno values to these error codes.
 */
#include "platform/diskimage/DiskImageError.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

namespace halvane::diskimage {

namespace {

QString tr(const char *text)
{
    // Strings are translated under the "DiskImage" context.
    return QCoreApplication::translate("DiskImage", text);
}

QString describe(ErrorCode code, const QString &name)
{
    switch (code) {
    case ErrorCode::notFound: return tr("The disk image \"%1\" couldn't be found.").arg(name);
    case ErrorCode::permissionDenied:
        return tr("You don't have permission to open the disk image \"%1\".").arg(name);
    case ErrorCode::notRegularFile: return tr("\"%1\" is not a disk image file.").arg(name);
    case ErrorCode::inUse: return tr("The disk image \"%1\" is in use.").arg(name);
    case ErrorCode::damaged: return tr("The disk image \"%1\" is damaged.").arg(name);
    case ErrorCode::incompatible:
        return tr("The disk image \"%1\" can't be used this way.").arg(name);
    case ErrorCode::notWritable: return tr("The disk image \"%1\" is read-only.").arg(name);
    case ErrorCode::outOfRange:
        return tr("The disk image \"%1\" was accessed past its end.").arg(name);
    case ErrorCode::tooLarge: return tr("The disk image \"%1\" would be too large.").arg(name);
    case ErrorCode::alreadyExists: return tr("A file named \"%1\" already exists.").arg(name);
    case ErrorCode::ioFailed:
        return tr("The disk image \"%1\" couldn't be read or written.").arg(name);
    }
    // Reached only for a value outside the enumerators, which then gets an empty description.
    return {};
}

} // namespace

PlatformError makeError(ErrorCode code, const QString &path, const QString &detail)
{
    // Only the file name is shown, not its folder: "/a/b/disk.asif" appears as "disk.asif".
    QString text = describe(code, QFileInfo(path).fileName());
    // The detail becomes its own sentence: "it is smaller than the layers below it" is appended as
    // " It is smaller than the layers below it." with the period added only when missing.
    if (!detail.isEmpty())
        text += QLatin1Char(' ') + detail.at(0).toUpper() + detail.mid(1)
                + (detail.endsWith(QLatin1Char('.')) ? QString() : QStringLiteral("."));
    return PlatformError(ErrorDomain, int(code), text);
}

PlatformError makeSystemError(int error, const QString &path)
{
    // The system's text is used only as the detail for permission and generic failures; the other
    // cases carry their own wording.
    const QString reason = QString::fromLocal8Bit(std::strerror(error));
    switch (error) {
    case ENOENT:
    case ENOTDIR: return makeError(ErrorCode::notFound, path);
    case EACCES:
    case EPERM:
    case EROFS: return makeError(ErrorCode::permissionDenied, path, reason);
    case EEXIST: return makeError(ErrorCode::alreadyExists, path);
    // Reported as notRegularFile with a translated detail, in line with that code covering
    // symbolic links.
    case ELOOP: return makeError(ErrorCode::notRegularFile, path, tr("it is a symbolic link"));
    case EISDIR: return makeError(ErrorCode::notRegularFile, path);
    default: return makeError(ErrorCode::ioFailed, path, reason);
    }
}

} // namespace halvane::diskimage
