#include "core/Directories.h"

#include <QDir>
#include <QStandardPaths>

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

QString standard(QStandardPaths::StandardLocation location)
{
    return QStandardPaths::writableLocation(location);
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
    return QDir::tempPath();
}

QString Directories::runtime()
{
    if (QString path = underRoot(QStringLiteral("Runtime")); !path.isEmpty())
        return path;
    QString base = standard(QStandardPaths::RuntimeLocation);
    if (base.isEmpty()) {
        // No XDG runtime folder: make a private one.
        base = QDir(QDir::tempPath()).filePath(QStringLiteral("halvane-runtime-%1").arg(::getuid()));
        ::mkdir(QFile::encodeName(base).constData(), 0700);
    }
    return QDir(base).filePath(QStringLiteral("halvane"));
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
