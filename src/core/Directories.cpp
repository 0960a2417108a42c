#include "core/Directories.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

std::mutex &rootMutex()
{
    static std::mutex mutex;
    return mutex;
}

QString &rootSlot()
{
    static QString root;
    return root;
}

QString underRoot(const QString &relative)
{
    const QString root = Directories::testRoot();
    if (root.isEmpty())
        return {};
    return QDir(root).filePath(relative);
}

// Absolute and clean: a location derived from a relative environment value (HOME, XDG_*)
// would otherwise mean another folder for every working directory, and paths recorded from it
// would point elsewhere in the next run.
QString standard(QStandardPaths::StandardLocation location)
{
    const QString path = QStandardPaths::writableLocation(location);
    return path.isEmpty() ? path : QDir::cleanPath(QDir(path).absolutePath());
}

} // namespace

QString Directories::applicationData()
{
    if (QString path = underRoot(QStringLiteral("AppData/Halvane")); !path.isEmpty())
        return path;
    // Not QStandardPaths::AppDataLocation itself: that folder is named after the organization
    // and application, which would differ between the application and its tests.
    return QDir(standard(QStandardPaths::GenericDataLocation)).filePath(QStringLiteral("Halvane"));
}

QString Directories::documents()
{
    if (QString path = underRoot(QStringLiteral("Documents")); !path.isEmpty())
        return path;
    return standard(QStandardPaths::DocumentsLocation);
}

QString Directories::caches()
{
    if (QString path = underRoot(QStringLiteral("Caches/Halvane")); !path.isEmpty())
        return path;
    return QDir(standard(QStandardPaths::GenericCacheLocation)).filePath(QStringLiteral("Halvane"));
}

QString Directories::configuration()
{
    if (QString path = underRoot(QStringLiteral("Config/Halvane")); !path.isEmpty())
        return path;
    return QDir(standard(QStandardPaths::GenericConfigLocation)).filePath(QStringLiteral("Halvane"));
}

QString Directories::temporary()
{
    if (QString path = underRoot(QStringLiteral("Temp")); !path.isEmpty())
        return path;
    return QDir::cleanPath(QDir(QDir::tempPath()).absolutePath());
}

QString Directories::runtime()
{
    if (QString path = underRoot(QStringLiteral("Runtime")); !path.isEmpty())
        return path;
    const std::optional<QString> base =
        privateRuntimeBase(qEnvironmentVariable("XDG_RUNTIME_DIR"), QDir::tempPath());
    return base ? QDir(*base).filePath(QStringLiteral("halvane")) : QString();
}

bool Directories::isPrivateRuntimeFolder(const QString &path)
{
    // Not Qt's runtime location: it accepts a relative value and may fall back to a folder
    // it does not check the owner of. A folder others may enter or write to could let them
    // watch, replace or answer in place of a socket put there.
    struct stat info {};
    return QDir::isAbsolutePath(path) && ::lstat(QFile::encodeName(path).constData(), &info) == 0
           && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0777) == 0700;
}

QString Directories::runtimeFallback(const QString &temporaryFolder)
{
    return QDir(QDir::cleanPath(temporaryFolder)).filePath(QStringLiteral("halvane-%1").arg(::geteuid()));
}

std::optional<QString> Directories::privateRuntimeBase(const QString &xdgRuntimeDir, const QString &temporaryFolder,
                                                       QString *problem)
{
    if (isPrivateRuntimeFolder(xdgRuntimeDir))
        return QDir::cleanPath(xdgRuntimeDir);
    if (!QDir::isAbsolutePath(temporaryFolder)) {
        if (problem)
            *problem = QStringLiteral("The temporary folder %1 is not an absolute path").arg(temporaryFolder);
        return std::nullopt;
    }
    const QString fallback = runtimeFallback(temporaryFolder);
    const QByteArray native = QFile::encodeName(fallback);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        if (problem)
            *problem = QStringLiteral("Could not create %1: %2").arg(fallback, QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        // Someone else's folder, or a link, in a shared folder: it could watch or replace
        // what is put inside.
        if (problem)
            *problem = QStringLiteral("%1 is not a folder of this user").arg(fallback);
        return std::nullopt;
    }
    if ((info.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        if (problem)
            *problem = QStringLiteral("Could not close %1 to other users: %2")
                           .arg(fallback, QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    return fallback;
}

void Directories::setTestRoot(const QString &root)
{
    std::lock_guard lock(rootMutex());
    rootSlot() = root;
    if (!root.isEmpty()) {
        for (const char *sub : {"AppData/Halvane", "Documents", "Caches/Halvane", "Config/Halvane",
                                "Temp", "Runtime"})
            QDir(root).mkpath(QString::fromLatin1(sub));
    }
}

QString Directories::testRoot()
{
    std::lock_guard lock(rootMutex());
    return rootSlot();
}

} // namespace halvane
