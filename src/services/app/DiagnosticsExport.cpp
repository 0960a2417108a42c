// The diagnostics bundle: a plain folder ending in ".diagnosticsbundle" that a user sends with
// a problem report.
//
//   report.json       the report, "logsArchivePath" naming this folder
//   settings.json     the storage folder and the backend mode, nothing else
//   system.json       bundle identifier, versions, hardware model, export time
//   storage.json      the storage folder's visible children
//   engine/metadata.json, engine/vm-list.json, engine/<VM folder>/console.log (its tail)
//   logs/             the application's log files, or "README.txt" when there are none
//
// JSON is pretty-printed with the keys in record order.

#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "core/json/JsonWriter.h"
#include "engine/VMBundle.h"
#include "services/app/BuildInfo.h"
#include "services/app/DiagnosticsEnvironment.h"
#include "services/storage/SettingsService.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

std::filesystem::path diagnosticsExportNativePath(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

void diagnosticsExportMakeFolder(const QString &path)
{
    std::error_code error;
    std::filesystem::create_directories(diagnosticsExportNativePath(path), error);
    if (error)
        throw FileError::fromErrno(error.value(), path, FileError::Kind::WriteFailed);
}

// Removes whatever is at `path`; a link is removed itself, and nothing inside a removed
// folder is followed out of it.
void diagnosticsExportRemove(const QString &path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        if (errno == ENOENT)
            return;
        throw FileError::fromErrno(errno, path);
    }
    std::error_code error;
    std::filesystem::remove_all(diagnosticsExportNativePath(path), error);
    if (error)
        throw FileError::fromErrno(error.value(), path, FileError::Kind::WriteFailed);
}

void diagnosticsExportWriteJson(const QString &path, const JsonValue &value, const QStringList &keyOrder)
{
    files::writeAtomically(path, writeJsonOrdered(value, keyOrder));
}

// The last `limit` bytes of a regular file, read without following a link; nothing when it
// cannot be read or is empty.
std::optional<QByteArray> diagnosticsExportTail(const QString &path, qint64 limit)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<QByteArray> tail;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        const qint64 length = std::min<qint64>(status.st_size, limit);
        QByteArray bytes(length, Qt::Uninitialized);
        qint64 done = 0;
        off_t offset = status.st_size - length;
        while (done < length) {
            const ssize_t got = ::pread(fd, bytes.data() + done, size_t(length - done), offset + done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += got;
        }
        // A log cut short while we read keeps what was there.
        bytes.truncate(done);
        if (!bytes.isEmpty())
            tail = std::move(bytes);
    }
    ::close(fd);
    return tail;
}

// A new folder only this user can enter in the temporary folder.
QString diagnosticsExportPrivateTemporaryFolder()
{
    QDir().mkpath(Directories::temporary());
    QByteArray pattern = QFile::encodeName(Directories::temporary() + QStringLiteral("/halvane-diagnostics-XXXXXX"));
    if (!::mkdtemp(pattern.data()))
        throw FileError::fromErrno(errno, QFile::decodeName(pattern), FileError::Kind::WriteFailed);
    return QFile::decodeName(pattern);
}

DiagnosticsStorageSnapshot diagnosticsExportStorageSnapshot(const QString &storagePath)
{
    DiagnosticsStorageSnapshot snapshot;
    struct stat status {};
    snapshot.exists = ::stat(QFile::encodeName(storagePath).constData(), &status) == 0;
    if (snapshot.exists) {
        QStringList names;
        try {
            names = diagnosticsfiles::visibleChildren(storagePath);
        } catch (const FileError &) {
        }
        for (const QString &name : names) {
            DiagnosticsStorageEntry entry;
            entry.name = name;
            entry.path = storagePath + QLatin1Char('/') + name;
            struct stat child {};
            if (::lstat(QFile::encodeName(entry.path).constData(), &child) == 0) {
                entry.isDirectory = S_ISDIR(child.st_mode);
                entry.fileSize = entry.isDirectory ? 0 : qint64(child.st_size);
            }
            snapshot.entries.append(entry);
        }
    }
    snapshot.storagePath = storagePath;
    return snapshot;
}

qint64 diagnosticsExportSigned(quint64 value)
{
    // Sizes beyond the signed range are not real; the largest signed value stands for them.
    return value > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                : qint64(value);
}

void diagnosticsExportEngine(const QString &engineFolder, const QString &storagePath)
{
    diagnosticsExportMakeFolder(engineFolder);
    DiagnosticsEngineMetadata metadata{DiagnosticsService::engineVersionDescription(),
                                       QDateTime::currentDateTimeUtc()};
    diagnosticsExportWriteJson(engineFolder + QStringLiteral("/metadata.json"), metadata.toJson(),
                               DiagnosticsEngineMetadata::jsonKeyOrder());

    const QList<VMBundle> bundles = VMBundle::discoverBundles(storagePath);
    JsonArray list;
    for (const VMBundle &bundle : bundles) {
        DiagnosticsVMBundleEntry entry;
        entry.name = QFileInfo(bundle.directoryPath()).fileName();
        entry.path = bundle.directoryPath();
        try {
            const HalvaneVMConfig config = bundle.readConfig();
            entry.os = rawValue(config.os);
            entry.cpuCount = config.cpuCount;
            entry.memoryBytes = diagnosticsExportSigned(config.memoryBytes);
            entry.diskSizeBytes = diagnosticsExportSigned(config.diskSizeBytes);
        } catch (const std::exception &) {
            // Listed with its name and path only.
        }
        list.push_back(entry.toJson());
    }
    diagnosticsExportWriteJson(engineFolder + QStringLiteral("/vm-list.json"), JsonValue(std::move(list)),
                               DiagnosticsVMBundleEntry::jsonKeyOrder());

    for (const VMBundle &bundle : bundles) {
        const auto tail = diagnosticsExportTail(bundle.filePath(VMBundle::consoleLogFileName),
                                                DiagnosticsService::ConsoleLogTailBytes);
        if (!tail)
            continue;
        const QString folder = engineFolder + QLatin1Char('/') + QFileInfo(bundle.directoryPath()).fileName();
        // A console tail is a courtesy: failing to keep one does not fail the export.
        try {
            diagnosticsExportMakeFolder(folder);
            files::writeAtomically(folder + QLatin1Char('/') + VMBundle::consoleLogFileName, *tail);
        } catch (const std::exception &) {
        }
    }
}

void diagnosticsExportLogs(const QString &logsFolder, const QList<QUrl> &logFiles)
{
    diagnosticsExportMakeFolder(logsFolder);
    if (logFiles.isEmpty()) {
        files::writeAtomically(logsFolder + QStringLiteral("/README.txt"),
                               QByteArrayLiteral("No Halvane log files were found at export time.\n"));
        return;
    }
    for (const QUrl &url : logFiles) {
        const QString source = url.toLocalFile();
        const QString target = logsFolder + QLatin1Char('/') + QFileInfo(source).fileName();
        diagnosticsExportRemove(target);
        QFile file(source);
        if (!file.copy(target))
            throw FileError(FileError::Kind::WriteFailed, target, file.errorString());
    }
}

} // namespace

QString DiagnosticsService::Environment::exportBundle(DiagnosticReport report,
                                                      const std::optional<QString> &destinationPath) const
{
    // Without a chosen place the bundle goes into a folder of its own that nobody else can
    // enter, never under a predictable name in the shared temporary folder.
    const QString bundle = destinationPath
        ? *destinationPath
        : diagnosticsExportPrivateTemporaryFolder() + QLatin1Char('/') + suggestedExportBundleName(report);
    diagnosticsExportRemove(bundle);
    diagnosticsExportMakeFolder(bundle);

    report.logsArchivePath = bundle;
    diagnosticsExportWriteJson(bundle + QStringLiteral("/report.json"), report.toJson(),
                               DiagnosticReport::jsonKeyOrder());

    const DiagnosticsSettingsSnapshot settingsSnapshot{storagePath(), QStringLiteral("native")};
    diagnosticsExportWriteJson(bundle + QStringLiteral("/settings.json"), settingsSnapshot.toJson(),
                               DiagnosticsSettingsSnapshot::jsonKeyOrder());

    DiagnosticsSystemSnapshot system;
    system.bundleIdentifier = BuildInfo::stringValue(BuildInfo::infoDictionary(),
                                                     QStringLiteral("CFBundleIdentifier"))
                                  .value_or(QStringLiteral("com.halvane.app"));
    system.appVersion = report.appVersion;
    system.backendVersion = report.backendVersion;
    system.macOSVersion = report.macOSVersion;
    system.hardwareModel = report.hardwareModel;
    system.exportedAt = QDateTime::currentDateTimeUtc();
    diagnosticsExportWriteJson(bundle + QStringLiteral("/system.json"), system.toJson(),
                               DiagnosticsSystemSnapshot::jsonKeyOrder());

    const DiagnosticsStorageSnapshot storage = diagnosticsExportStorageSnapshot(storagePath());
    diagnosticsExportWriteJson(bundle + QStringLiteral("/storage.json"), storage.toJson(),
                               DiagnosticsStorageSnapshot::jsonKeyOrder());

    diagnosticsExportEngine(bundle + QStringLiteral("/engine"), storagePath());
    diagnosticsExportLogs(bundle + QStringLiteral("/logs"), logFiles());
    return bundle;
}

} // namespace halvane
