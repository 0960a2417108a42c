#include "services/app/DiagnosticsService.h"

#include "core/async/Future.h"
#include "core/files/FileIO.h"
#include "core/host/HostSystem.h"
#include "platform/virtualization/VZVirtualMachineConfiguration.h"
#include "services/app/BuildInfo.h"
#include "services/app/DiagnosticsEnvironment.h"
#include "services/app/LoggingService.h"
#include "services/storage/SettingsService.h"
#include "utilities/ByteCountFormatter.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QStorageInfo>
#include <QSysInfo>
#include <QTimer>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

QString trDiagnostics(const char *text)
{
    return QCoreApplication::translate("DiagnosticsService", text);
}

DiagnosticCheck diagnosticsCheck(const char *name, const char *description, DiagnosticStatus status,
                                 QString message)
{
    DiagnosticCheck check;
    check.name = trDiagnostics(name);
    check.description = trDiagnostics(description);
    check.status = status;
    check.message = std::move(message);
    check.timestamp = QDateTime::currentDateTimeUtc();
    return check;
}

std::optional<qint64> diagnosticsVolumeCapacity(const QString &path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        throw FileError::fromErrno(errno, path);
    const QStorageInfo volume(path);
    if (!volume.isValid() || !volume.isReady())
        throw FileError(FileError::Kind::ReadFailed, path);
    const qint64 available = volume.bytesAvailable();
    if (available < 0)
        return std::nullopt;
    return available;
}

// Whether anything is at `path`, following a link as a file manager would.
bool diagnosticsExists(const QString &path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0;
}

// The three parts of the host's platform version.
struct DiagnosticsVersion
{
    int major = 0;
    int minor = 0;
    int patch = 0;
};

DiagnosticsVersion diagnosticsPlatformVersion()
{
    const QVersionNumber &version = HostSystem::current()->platformVersion();
    return {version.majorVersion(), version.minorVersion(), version.microVersion()};
}

} // namespace

namespace diagnosticsfiles {

QStringList visibleChildren(const QString &folder)
{
    DIR *directory = ::opendir(QFile::encodeName(folder).constData());
    if (!directory)
        throw FileError::fromErrno(errno, folder, FileError::Kind::ReadFailed);
    QStringList names;
    errno = 0;
    while (const dirent *entry = ::readdir(directory)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (!name.startsWith(QLatin1Char('.')))
            names.append(name);
        errno = 0;
    }
    const int failure = errno;
    ::closedir(directory);
    if (failure != 0)
        throw FileError::fromErrno(failure, folder, FileError::Kind::ReadFailed);
    return names;
}

} // namespace diagnosticsfiles

// --- Checks -----------------------------------------------------------------------------

QString DiagnosticsService::Environment::storagePath() const
{
    return settings->storagePath();
}

DiagnosticCheck DiagnosticsService::Environment::virtualizationSupport() const
{
    const char *name = "Virtualization Support";
    if (HostSystem::current()->architecture() != QLatin1String("arm64"))
        return diagnosticsCheck(name, "Check if Mac supports virtualization", DiagnosticStatus::failed,
                                trDiagnostics("This Mac does not have Apple Silicon (M1/M2/M3). "
                                              "Virtualization is not supported."));
    const DiagnosticsVersion version = diagnosticsPlatformVersion();
    if (version.major > 13)
        return diagnosticsCheck(name, "Check if Mac supports virtualization", DiagnosticStatus::passed,
                                trDiagnostics("Apple Silicon detected with macOS %1.%2. "
                                              "Virtualization is supported.")
                                    .arg(version.major)
                                    .arg(version.minor));
    return diagnosticsCheck(name, "Check if macOS version is compatible", DiagnosticStatus::warning,
                            trDiagnostics("macOS %1.%2 detected. macOS 14.0+ recommended for best "
                                          "compatibility.")
                                .arg(version.major)
                                .arg(version.minor));
}

DiagnosticCheck DiagnosticsService::Environment::backendAvailability() const
{
    const char *name = "Engine Availability";
    const char *description = "Check if the built-in virtualization engine is available";
    if (VZVirtualMachineConfiguration::maximumAllowedCPUCount() < 1)
        return diagnosticsCheck(name, description, DiagnosticStatus::failed,
                                trDiagnostics("Virtualization.framework is unavailable on this Mac."));
    return diagnosticsCheck(name, description, DiagnosticStatus::passed,
                            trDiagnostics("Built-in engine is available (%1)")
                                .arg(DiagnosticsService::engineVersionDescription()));
}

DiagnosticCheck DiagnosticsService::Environment::diskSpace() const
{
    const char *name = "Disk Space";
    const char *description = "Check available disk space";
    const QString path = storagePath();
    // A folder not made yet will live on its parent's volume.
    const QString target = diagnosticsExists(path) ? path : QFileInfo(path).path();
    std::optional<qint64> available;
    try {
        available = volumeCapacity(target);
    } catch (const std::exception &error) {
        logger.error(QStringLiteral("Failed to check disk space: %1").arg(ErrorInfo::from(error).description));
        return diagnosticsCheck(name, description, DiagnosticStatus::warning,
                                trDiagnostics("Could not determine disk space. Please verify manually."));
    }
    if (!available)
        return diagnosticsCheck(name, description, DiagnosticStatus::warning,
                                trDiagnostics("Could not determine disk space. Please verify manually."));
    const QString amount = ByteCountFormatter::string(*available, ByteCountFormatter::CountStyle::File);
    if (*available >= RecommendedFreeBytes)
        return diagnosticsCheck(name, description, DiagnosticStatus::passed,
                                trDiagnostics("Sufficient disk space: %1 available").arg(amount));
    return diagnosticsCheck(name, description, DiagnosticStatus::warning,
                            trDiagnostics("Low disk space: %1 available. At least 50 GB recommended "
                                          "for VM operations.")
                                .arg(amount));
}

DiagnosticCheck DiagnosticsService::Environment::permissions() const
{
    const char *name = "Permissions";
    const char *description = "Check file system permissions";
    const QString path = storagePath();
    if (!diagnosticsExists(path)) {
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(path).toStdString()), error);
        if (error)
            return diagnosticsCheck(name, description, DiagnosticStatus::failed,
                                    trDiagnostics("Cannot create VM storage directory: %1")
                                        .arg(FileError::fromErrno(error.value(), path).description()));
    }
    // Created exclusively and without following a link, so a link planted under the test
    // file's name cannot redirect the write; a leftover of an interrupted check goes first.
    const QString testPath = path + QStringLiteral("/.write_test");
    const QByteArray nativeTestPath = QFile::encodeName(testPath);
    // A failure here is reported by the exclusive create below.
    ::unlink(nativeTestPath.constData());
    const int fd = ::open(nativeTestPath.constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int failure = fd < 0 ? errno : 0;
    if (fd >= 0) {
        const char text[] = {'t', 'e', 's', 't'};
        if (::write(fd, text, sizeof text) != ssize_t(sizeof text))
            failure = errno ? errno : EIO;
        if (::close(fd) != 0 && failure == 0)
            failure = errno;
        ::unlink(nativeTestPath.constData());
    }
    if (failure != 0)
        return diagnosticsCheck(name, description, DiagnosticStatus::failed,
                                trDiagnostics("Cannot write to VM storage directory: %1")
                                    .arg(FileError::fromErrno(failure, testPath).description()));
    return diagnosticsCheck(name, description, DiagnosticStatus::passed,
                            trDiagnostics("File system permissions are correct"));
}

DiagnosticCheck DiagnosticsService::Environment::vmStorageContents() const
{
    const char *name = "VM Storage Contents";
    const char *description = "Check configured VM storage directory contents";
    const QString path = storagePath();
    if (!diagnosticsExists(path))
        return diagnosticsCheck(name, description, DiagnosticStatus::warning,
                                trDiagnostics("Configured VM storage directory does not exist yet."));
    try {
        int folders = 0;
        for (const QString &child : diagnosticsfiles::visibleChildren(path)) {
            const QString childPath = path + QLatin1Char('/') + child;
            struct stat status {};
            // The child itself: a link to a folder is not a VM folder.
            if (::lstat(QFile::encodeName(childPath).constData(), &status) != 0)
                throw FileError::fromErrno(errno, childPath, FileError::Kind::ReadFailed);
            if (S_ISDIR(status.st_mode))
                ++folders;
        }
        if (folders > 0)
            return diagnosticsCheck(name, description, DiagnosticStatus::passed,
                                    trDiagnostics("Found %1 VM folder(s) in the configured storage "
                                                  "directory.")
                                        .arg(folders));
        return diagnosticsCheck(name, description, DiagnosticStatus::warning,
                                trDiagnostics("VM storage directory is accessible, but no VM folders "
                                              "were found."));
    } catch (const FileError &error) {
        return diagnosticsCheck(name, description, DiagnosticStatus::failed,
                                trDiagnostics("Could not inspect VM storage directory: %1")
                                    .arg(error.description()));
    }
}

DiagnosticCheck DiagnosticsService::Environment::osVersion() const
{
    const char *name = "macOS Version";
    const char *description = "Check macOS version compatibility";
    const DiagnosticsVersion v = diagnosticsPlatformVersion();
    if (v.major >= 14) {
        DiagnosticCheck check = diagnosticsCheck(name, description, DiagnosticStatus::passed, {});
        // Assembled from the numbers alone: nothing in it to translate.
        check.message = QStringLiteral("macOS %1.%2.%3").arg(v.major).arg(v.minor).arg(v.patch);
        return check;
    }
    if (v.major == 13)
        return diagnosticsCheck(name, description, DiagnosticStatus::warning,
                                trDiagnostics("macOS %1.%2.%3. macOS 14.0+ recommended.")
                                    .arg(v.major)
                                    .arg(v.minor)
                                    .arg(v.patch));
    return diagnosticsCheck(name, description, DiagnosticStatus::failed,
                            trDiagnostics("macOS %1.%2.%3 is not supported. Please upgrade to macOS 13+.")
                                .arg(v.major)
                                .arg(v.minor)
                                .arg(v.patch));
}

DiagnosticReport DiagnosticsService::Environment::runChecks() const
{
    DiagnosticReport report;
    report.checks = {virtualizationSupport(), backendAvailability(), diskSpace(), permissions(),
                     vmStorageContents(), osVersion()};
    report.id = QUuid::createUuid();
    report.timestamp = QDateTime::currentDateTimeUtc();
    report.appVersion = DiagnosticsService::appVersion(BuildInfo::infoDictionary());
    report.backendVersion = DiagnosticsService::engineVersionDescription();
    report.macOSVersion = QSysInfo::prettyProductName();
    report.hardwareModel = DiagnosticReport::getHardwareModel();
    return report;
}

// --- The service --------------------------------------------------------------------------

DiagnosticsService::DiagnosticsService(SettingsService &settingsService, QObject *parent)
    : QObject(parent), m_environment(std::make_shared<Environment>())
{
    m_environment->settings = &settingsService;
    m_environment->volumeCapacity = &diagnosticsVolumeCapacity;
    m_environment->logFiles = [] { return LoggingService::shared().getAllLogFiles(); };
}

DiagnosticsService::~DiagnosticsService() = default;

void DiagnosticsService::setVolumeCapacityProbe(VolumeCapacityProbe probe)
{
    m_environment->volumeCapacity = probe ? std::move(probe) : VolumeCapacityProbe(&diagnosticsVolumeCapacity);
}

void DiagnosticsService::setLogFileLister(LogFileLister lister)
{
    if (lister)
        m_environment->logFiles = std::move(lister);
}

void DiagnosticsService::setRunning(bool running)
{
    if (m_isRunning == running)
        return;
    m_isRunning = running;
    Q_EMIT isRunningChanged();
}

Task<DiagnosticReport> DiagnosticsService::runDiagnostics()
{
    return run(QPointer<DiagnosticsService>(this), m_environment);
}

Task<DiagnosticReport> DiagnosticsService::run(QPointer<DiagnosticsService> self,
                                               std::shared_ptr<const Environment> environment)
{
    self->setRunning(true);
    QFuture<DiagnosticReport> checks = runInBackground([environment] { return environment->runChecks(); });
    DiagnosticReport report = co_await checks;
    if (self) {
        self->m_currentReport = report;
        Q_EMIT self->currentReportChanged();
    }
    environment->logger.info(QStringLiteral("Diagnostics completed with status: %1")
                                 .arg(displayName(report.overallStatus())));
    if (self) {
        QTimer::singleShot(0, self.data(), [self] {
            if (self)
                self->setRunning(false);
        });
    }
    co_return report;
}

DiagnosticCheck DiagnosticsService::checkVirtualizationSupport() const
{
    return m_environment->virtualizationSupport();
}

DiagnosticCheck DiagnosticsService::checkBackendAvailability() const
{
    return m_environment->backendAvailability();
}

DiagnosticCheck DiagnosticsService::checkDiskSpace() const
{
    return m_environment->diskSpace();
}

DiagnosticCheck DiagnosticsService::checkPermissions() const
{
    return m_environment->permissions();
}

DiagnosticCheck DiagnosticsService::checkVMStorageContents() const
{
    return m_environment->vmStorageContents();
}

DiagnosticCheck DiagnosticsService::checkOSVersion() const
{
    return m_environment->osVersion();
}

Task<QString> DiagnosticsService::exportReport(DiagnosticReport report,
                                               std::optional<QString> destinationPath)
{
    std::shared_ptr<const Environment> environment = m_environment;
    QFuture<QString> work = runInBackground([environment, report, destinationPath] {
        return environment->exportBundle(report, destinationPath);
    });
    QString bundle = co_await work;
    co_return bundle;
}

QString DiagnosticsService::suggestedExportBundleName(const DiagnosticReport &report)
{
    return QStringLiteral("halvane-diagnostics-")
        + report.timestamp.toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))
        + QStringLiteral(".diagnosticsbundle");
}

QString DiagnosticsService::engineVersionDescription()
{
    return engineVersionDescription(BuildInfo::infoDictionary());
}

QString DiagnosticsService::engineVersionDescription(const JsonObject &info)
{
    return QStringLiteral("Halvane Native Engine ")
        + BuildInfo::stringValue(info, QStringLiteral("CFBundleShortVersionString"))
              .value_or(QStringLiteral("Unknown"))
        + QStringLiteral(" (Virtualization.framework)");
}

QString DiagnosticsService::appVersion(const JsonObject &info)
{
    const QString unknown = QStringLiteral("Unknown");
    return BuildInfo::stringValue(info, QStringLiteral("CFBundleShortVersionString")).value_or(unknown)
        + QStringLiteral(" (")
        + BuildInfo::stringValue(info, QStringLiteral("CFBundleVersion")).value_or(unknown)
        + QStringLiteral(")");
}

} // namespace halvane
