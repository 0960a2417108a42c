/*
 * Runs a fixed series of host and storage checks and gathers their results into a
 * DiagnosticReport. The checks cover KVM acceleration, the QEMU engine, optional host tools, free
 * disk space, write access to the storage folder, the storage folder's contents and the operating
 * system. Environment holds the state the checks share: the settings pointer, a replaceable
 * volume-capacity probe, a log-file lister and a logger. The service owns Environment through a
 * shared_ptr, so work on a background thread keeps it alive. runDiagnostics sets the running flag,
 * runs every check in the background, stores the report only if the service still exists, and
 * clears the flag on a later event-loop turn.
 */
#include "services/app/DiagnosticsService.h"

#include "core/async/Future.h"
#include "core/files/FileIO.h"
#include "core/host/HostCapabilities.h"
#include "services/app/BuildInfo.h"
#include "services/app/DiagnosticsEnvironment.h"
#include "services/app/LoggingService.h"
#include "services/storage/SettingsService.h"
#include "utilities/ByteCountFormatter.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QStorageInfo>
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

// Every user-facing string goes through the one "DiagnosticsService" translation context, so
// callers can pass untranslated literals.
QString trDiagnostics(const char *text)
{
    return QCoreApplication::translate("DiagnosticsService", text);
}

// Translates only name and description. message must already be translated, which is why every
// caller wraps it in trDiagnostics itself. Each check is stamped with the UTC time at which it was
// built.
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

// Returns the bytes the volume holding path reports as available. stat runs first, so a missing
// path throws a FileError built from the real errno (such as ENOENT) instead of producing an
// invalid QStorageInfo. A volume that is invalid or not ready throws ReadFailed. A negative byte
// count becomes nullopt, which diskSpace reports as unknown.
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
    // stat follows links, so a dangling link counts as absent.
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0;
}

using Component = HostCapabilities::Component;

// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-arm64 on aarch64".
QString diagnosticsSystemDescription(const HostCapabilities &host)
{
    const std::optional<HostCapabilities::OperatingSystem> os = host.operatingSystem();
    // Without os-release data the description starts with just "Linux".
    QString text = os ? os->prettyName : QStringLiteral("Linux");
    const QString kernel = host.kernelRelease();
    if (!kernel.isEmpty())
        text += QStringLiteral(", Linux ") + kernel;
    const QString architecture = host.architecture();
    if (!architecture.isEmpty())
        text += QStringLiteral(" on ") + architecture;
    return text;
}

// debian also covers testing and unstable; olderDebian is any numbered release below 12.
enum class DiagnosticsSystemFit { debian, debianBased, olderDebian, other };

// Only the part before the first dot is compared. "12.4" gives 12, which is debian; "11" gives
// olderDebian; an empty VERSION_ID fails toInt, which is debian. Any other id whose idLike
// contains "debian" is debianBased; anything else is other.
DiagnosticsSystemFit diagnosticsSystemFit(const HostCapabilities::OperatingSystem &os)
{
    if (os.id == QLatin1String("debian")) {
        bool numeric = false;
        const int major = os.versionID.section(u'.', 0, 0).toInt(&numeric);
        // Testing and unstable have no VERSION_ID: they are newer than any release.
        return !numeric || major >= 12 ? DiagnosticsSystemFit::debian : DiagnosticsSystemFit::olderDebian;
    }
    return os.idLike.contains(QStringLiteral("debian")) ? DiagnosticsSystemFit::debianBased
                                                        : DiagnosticsSystemFit::other;
}

// "name (path)" for each component that is missing, and the Debian packages that bring them.
struct DiagnosticsMissing
{
    // One display entry per missing component, as "name (path)" when a path is known, or the bare
    // name otherwise.
    QStringList items;
    // Packages are kept in first-seen order without repeats, so two missing components from the
    // same package produce a single apt argument.
    QStringList packages;

    // A present component adds nothing, so isEmpty stays true only when every component passed to
    // add was found.
    void add(const HostCapabilities &host, Component component)
    {
        const HostCapabilities::ComponentStatus status = host.component(component);
        if (status.present)
            return;
        items.append(status.path.isEmpty() ? HostCapabilities::componentName(component)
                                           : QStringLiteral("%1 (%2)").arg(HostCapabilities::componentName(component),
                                                                           status.path));
        const QString package = HostCapabilities::debianPackage(component);
        if (!packages.contains(package))
            packages.append(package);
    }
    bool isEmpty() const { return items.isEmpty(); }
    // With two missing items whose packages are P and Q, the text reads "Not installed: A, B
    // (path). Install with: sudo apt install P Q".
    QString installText() const
    {
        return trDiagnostics("Not installed: %1. Install with: sudo apt install %2")
            .arg(items.join(QStringLiteral(", ")), packages.join(u' '));
    }
};

// A version that could not be read shows as a translated placeholder instead of an empty string.
QString diagnosticsVersionText(const std::optional<QVersionNumber> &version)
{
    return version ? version->toString() : trDiagnostics("(version unknown)");
}

} // namespace

namespace diagnosticsfiles {

// Returns the names in readdir order without sorting. Every entry starting with a dot is dropped,
// including "." and "..". errno is reset before each readdir, because a null return means either
// end of listing or an error, and only errno tells them apart.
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
    // errno is saved before closedir, which may overwrite it. The directory is then closed before
    // any throw, so it never leaks.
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
    // settings is set in the constructor; Environment does not own it.
    return settings->storagePath();
}

// A host that is not ARM64 always gets a warning, whatever its KVM state. On ARM64 hosts, usable
// KVM passes and any other state warns.
DiagnosticCheck DiagnosticsService::Environment::virtualizationSupport() const
{
    const char *name = "Virtualization Support";
    const char *description = "Check whether this computer can accelerate virtual machines";
    const std::shared_ptr<const HostCapabilities> host = HostCapabilities::current();
    if (!host->isArm64Host())
        // Guests are ARM64: KVM on another processor cannot run them, QEMU emulates them.
        return diagnosticsCheck(name, description, DiagnosticStatus::warning,
                                trDiagnostics("This %1 computer runs ARM64 guests in emulation (QEMU TCG): they work, "
                                              "but much slower than with KVM on an ARM64 computer.")
                                    .arg(host->architecture()));
    switch (host->kvm()) {
    case HostCapabilities::KvmState::usable:
        return diagnosticsCheck(name, description, DiagnosticStatus::passed,
                                trDiagnostics("KVM is available: guests run with hardware acceleration."));
    case HostCapabilities::KvmState::notUsable:
        return diagnosticsCheck(name, description, DiagnosticStatus::warning,
                                trDiagnostics("/dev/kvm exists, but Halvane cannot open it, so guests run in emulation, "
                                              "which is much slower. Add your user to the kvm group "
                                              "(sudo adduser $USER kvm) and log in again."));
    case HostCapabilities::KvmState::absent:
        // absent leaves the switch for the final return, which also catches any value outside the
        // three listed cases.
        break;
    }
    return diagnosticsCheck(name, description, DiagnosticStatus::warning,
                            trDiagnostics("KVM is not available (there is no /dev/kvm), so guests run in emulation, "
                                          "which is much slower. Turn on virtualization in the firmware settings, or "
                                          "load the kvm module."));
}

// Checks all four required components before reporting, so a single failure message lists every
// missing one with its packages. Only when all are present must the emulator also report a
// version.
DiagnosticCheck DiagnosticsService::Environment::backendAvailability() const
{
    const char *name = "Engine Availability";
    const char *description = "Check that QEMU can run virtual machines";
    const std::shared_ptr<const HostCapabilities> host = HostCapabilities::current();
    DiagnosticsMissing missing;
    for (const Component component :
         {Component::emulator, Component::firmwareCode, Component::firmwareVariables, Component::imageTool})
        missing.add(*host, component);
    if (!missing.isEmpty())
        return diagnosticsCheck(name, description, DiagnosticStatus::failed,
                                trDiagnostics("Virtual machines cannot run. %1").arg(missing.installText()));
    const std::optional<QVersionNumber> emulator = host->programVersion(Component::emulator);
    // The file exists but gave no version, so it is reported as broken instead of missing.
    if (!emulator)
        return diagnosticsCheck(name, description, DiagnosticStatus::failed,
                                trDiagnostics("%1 is installed but does not run: it gave no version when asked. "
                                              "Reinstall the Debian package qemu-system-arm.")
                                    .arg(host->component(Component::emulator).path));
    // A missing qemu-img version does not fail the check; it only shows the unknown-version
    // placeholder.
    return diagnosticsCheck(name, description, DiagnosticStatus::passed,
                            trDiagnostics("Built-in engine is available (%1): QEMU %2, qemu-img %3 and the ARM64 "
                                          "UEFI firmware are installed.")
                                .arg(DiagnosticsService::engineVersionDescription(), emulator->toString(),
                                     diagnosticsVersionText(host->programVersion(Component::imageTool))));
}

// Checks optional tools in this order: TPM emulator, disc tool, SSH tools, Secret Service, bridge
// helper. A missing optional tool yields a warning, never a failure, because guests can still run
// without it.
QList<DiagnosticCheck> DiagnosticsService::Environment::hostComponents() const
{
    const std::shared_ptr<const HostCapabilities> host = HostCapabilities::current();
    QList<DiagnosticCheck> checks;

    const HostCapabilities::ComponentStatus tpm = host->component(Component::tpmEmulator);
    checks.append(tpm.present
                      ? diagnosticsCheck("TPM Emulator", "Check for the TPM emulator Windows 11 needs",
                                         DiagnosticStatus::passed,
                                         trDiagnostics("swtpm %1 is installed.")
                                             .arg(diagnosticsVersionText(host->programVersion(Component::tpmEmulator))))
                      : diagnosticsCheck("TPM Emulator", "Check for the TPM emulator Windows 11 needs",
                                         DiagnosticStatus::warning,
                                         trDiagnostics("swtpm is not installed, so Windows 11 guests cannot be created. "
                                                       "Install the Debian package swtpm.")));

    checks.append(host->component(Component::discTool).present
                      ? diagnosticsCheck("Disc Image Tool", "Check for the tool that makes guest setup discs",
                                         DiagnosticStatus::passed, trDiagnostics("xorriso is installed."))
                      : diagnosticsCheck("Disc Image Tool", "Check for the tool that makes guest setup discs",
                                         DiagnosticStatus::warning,
                                         trDiagnostics("xorriso is not installed, so setup discs for Linux cloud images "
                                                       "and Windows guests cannot be made. Install the Debian package "
                                                       "xorriso.")));

    // The three SSH tools share one check, so its message lists only the ones that are missing.
    DiagnosticsMissing ssh;
    for (const Component component : {Component::sshClient, Component::secureCopy, Component::sshKeyTool})
        ssh.add(*host, component);
    checks.append(ssh.isEmpty()
                      ? diagnosticsCheck("SSH Client", "Check for the SSH tools that reach guests",
                                         DiagnosticStatus::passed, trDiagnostics("ssh, scp and ssh-keygen are installed."))
                      : diagnosticsCheck("SSH Client", "Check for the SSH tools that reach guests",
                                         DiagnosticStatus::warning,
                                         trDiagnostics("Commands and file copies in guests need them. %1")
                                             .arg(ssh.installText())));

    checks.append(host->hasSecretService()
                      ? diagnosticsCheck("Secret Service", "Check for the keyring that keeps passwords",
                                         DiagnosticStatus::passed,
                                         trDiagnostics("A Secret Service answers on the session bus."))
                      : diagnosticsCheck("Secret Service", "Check for the keyring that keeps passwords",
                                         DiagnosticStatus::warning,
                                         trDiagnostics("No Secret Service answers on the session bus, so guest setup "
                                                       "passwords and the automation token cannot be stored. Install "
                                                       "gnome-keyring (or another Secret Service) and log in to a "
                                                       "desktop session.")));

    const char *bridgeName = "Bridged Networking";
    const char *bridgeDescription = "Check for the helper that connects guests to host bridges";
    // Only the three listed states append a check. Shared (NAT) networking is described as working
    // in both warning cases.
    switch (host->bridgeHelper()) {
    case HostCapabilities::BridgeHelperState::usable:
        checks.append(diagnosticsCheck(bridgeName, bridgeDescription, DiagnosticStatus::passed,
                                       trDiagnostics("qemu-bridge-helper can connect guests to the bridges that "
                                                     "/etc/qemu/bridge.conf allows.")));
        break;
    case HostCapabilities::BridgeHelperState::notPrivileged:
        checks.append(diagnosticsCheck(bridgeName, bridgeDescription, DiagnosticStatus::warning,
                                       trDiagnostics("qemu-bridge-helper is not setuid root, so bridged and host-only "
                                                     "networks are unavailable; shared (NAT) networking works. An "
                                                     "administrator can allow them: sudo chmod u+s %1")
                                           .arg(QStringLiteral("/usr/lib/qemu/qemu-bridge-helper"))));
        break;
    case HostCapabilities::BridgeHelperState::absent:
        checks.append(diagnosticsCheck(bridgeName, bridgeDescription, DiagnosticStatus::warning,
                                       trDiagnostics("qemu-bridge-helper is not installed, so bridged and host-only "
                                                     "networks are unavailable; shared (NAT) networking works. Install "
                                                     "the Debian package qemu-system-common.")));
        break;
    }
    return checks;
}

// Measures the free space on the volume that does or will hold the storage folder. The result
// passes when it is at or above RecommendedFreeBytes, so exactly the threshold passes.
DiagnosticCheck DiagnosticsService::Environment::diskSpace() const
{
    const char *name = "Disk Space";
    const char *description = "Check available disk space";
    const QString path = storagePath();
    // A folder not made yet will live on its parent's volume.
    const QString target = diagnosticsExists(path) ? path : QFileInfo(path).path();
    std::optional<qint64> available;
    // The probe can be replaced through setVolumeCapacityProbe, so every std::exception is caught,
    // not just FileError. The cause is logged, and the user sees a warning instead of a failure.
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
                            trDiagnostics("Low disk space: %1 available. At least %2 recommended "
                                          "for VM operations.")
                                .arg(amount, ByteCountFormatter::string(RecommendedFreeBytes,
                                                                        ByteCountFormatter::CountStyle::File)));
}

// Has a side effect: a missing storage folder is created here. runChecks calls this before
// vmStorageContents, so that check normally finds the folder. diskSpace runs earlier and may still
// measure the parent.
DiagnosticCheck DiagnosticsService::Environment::permissions() const
{
    const char *name = "Permissions";
    const char *description = "Check file system permissions";
    const QString path = storagePath();
    if (!diagnosticsExists(path)) {
        std::error_code error;
        // The error_code overload reports failure through error instead of throwing.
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
    // failure keeps the first error seen, so a later close error cannot hide an earlier write
    // error.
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

// Counts visible direct subfolders, using lstat so links do not count. With "a" (folder), "b"
// (link to a folder) and "c.txt", the count is 1. Zero folders warns, and any listing or lstat
// error fails the whole check.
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

// Debian 12 or later and Debian-based systems pass, with the system description as the message.
// Every other case warns but never fails.
DiagnosticCheck DiagnosticsService::Environment::osVersion() const
{
    const char *name = "Operating System";
    const char *description = "Check the operating system";
    const std::shared_ptr<const HostCapabilities> host = HostCapabilities::current();
    const std::optional<HostCapabilities::OperatingSystem> os = host->operatingSystem();
    if (!os)
        return diagnosticsCheck(name, description, DiagnosticStatus::warning,
                                trDiagnostics("Could not read /etc/os-release to tell which system this is."));
    const QString running = diagnosticsSystemDescription(*host);
    const DiagnosticsSystemFit fit = diagnosticsSystemFit(*os);
    switch (fit) {
    case DiagnosticsSystemFit::debian:
    case DiagnosticsSystemFit::debianBased:
        return diagnosticsCheck(name, description, DiagnosticStatus::passed, running);
    case DiagnosticsSystemFit::olderDebian:
        return diagnosticsCheck(name, description, DiagnosticStatus::warning,
                                trDiagnostics("%1. Halvane needs Debian 12 or later.").arg(running));
    case DiagnosticsSystemFit::other:
        break;
    }
    return diagnosticsCheck(name, description, DiagnosticStatus::warning,
                            trDiagnostics("%1. Halvane is made for Debian 12 or later; the package names in these "
                                          "checks are Debian's.")
                                .arg(running));
}

// Runs every check in sequence on the calling thread; run calls it on a background thread.
// permissions must stay before vmStorageContents, because it may create the folder the later check
// inspects.
DiagnosticReport DiagnosticsService::Environment::runChecks() const
{
    DiagnosticReport report;
    report.checks = {virtualizationSupport(), backendAvailability()};
    report.checks.append(hostComponents());
    report.checks.append(diskSpace());
    report.checks.append(permissions());
    report.checks.append(vmStorageContents());
    report.checks.append(osVersion());
    report.id = QUuid::createUuid();
    report.timestamp = QDateTime::currentDateTimeUtc();
    report.appVersion = DiagnosticsService::appVersion(BuildInfo::infoDictionary());
    report.backendVersion = DiagnosticsService::engineVersionDescription();
    // The macOSVersion field carries the Linux system description, the same text osVersion shows.
    report.macOSVersion = diagnosticsSystemDescription(*HostCapabilities::current());
    report.hardwareModel = DiagnosticReport::getHardwareModel();
    return report;
}

// --- The service --------------------------------------------------------------------------

DiagnosticsService::DiagnosticsService(SettingsService &settingsService, QObject *parent)
    : QObject(parent), m_environment(std::make_shared<Environment>())
{
    // Installs the defaults that setVolumeCapacityProbe and setLogFileLister can later replace.
    // Only a pointer to settingsService is kept.
    m_environment->settings = &settingsService;
    m_environment->volumeCapacity = &diagnosticsVolumeCapacity;
    m_environment->logFiles = [] { return LoggingService::shared().getAllLogFiles(); };
}

DiagnosticsService::~DiagnosticsService() = default;

void DiagnosticsService::setVolumeCapacityProbe(VolumeCapacityProbe probe)
{
    // An empty probe restores the default, so volumeCapacity is never empty when diskSpace calls
    // it.
    m_environment->volumeCapacity = probe ? std::move(probe) : VolumeCapacityProbe(&diagnosticsVolumeCapacity);
}

void DiagnosticsService::setLogFileLister(LogFileLister lister)
{
    // An empty lister is ignored, so the previous lister stays in place.
    if (lister)
        m_environment->logFiles = std::move(lister);
}

void DiagnosticsService::setRunning(bool running)
{
    // isRunningChanged is emitted only on a real change, so repeated calls with the same value
    // stay silent.
    if (m_isRunning == running)
        return;
    m_isRunning = running;
    Q_EMIT isRunningChanged();
}

Task<DiagnosticReport> DiagnosticsService::runDiagnostics()
{
    // The QPointer lets the coroutine tell whether the service was destroyed while it was
    // suspended.
    return run(QPointer<DiagnosticsService>(this), m_environment);
}

Task<DiagnosticReport> DiagnosticsService::run(QPointer<DiagnosticsService> self,
                                               std::shared_ptr<const Environment> environment)
{
    // self is still valid here because this runs synchronously inside runDiagnostics, before the
    // first suspension.
    self->setRunning(true);
    // The lambda holds its own copy of the environment shared_ptr, so the checks can finish even
    // if the service is destroyed meanwhile.
    QFuture<DiagnosticReport> checks = runInBackground([environment] { return environment->runChecks(); });
    DiagnosticReport report = co_await checks;
    // After resuming, the service may be gone. The report is still logged and returned, but it is
    // stored only on a live service.
    if (self) {
        self->m_currentReport = report;
        Q_EMIT self->currentReportChanged();
    }
    // The logger lives in Environment, so this works without the service.
    environment->logger.info(QStringLiteral("Diagnostics completed with status: %1")
                                 .arg(displayName(report.overallStatus())));
    if (self) {
        // The flag is cleared on a later event-loop turn instead of inside this resumption. With
        // self as the context object, Qt drops the lambda if the service is destroyed before it
        // runs.
        QTimer::singleShot(0, self.data(), [self] {
            if (self)
                self->setRunning(false);
        });
    }
    co_return report;
}

// Each check* method runs one check synchronously on the caller's thread, using the same
// environment as runDiagnostics.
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

// Returns all the host-component checks together, in the order hostComponents builds them.
QList<DiagnosticCheck> DiagnosticsService::checkHostComponents() const
{
    return m_environment->hostComponents();
}

DiagnosticCheck DiagnosticsService::checkVMStorageContents() const
{
    return m_environment->vmStorageContents();
}

DiagnosticCheck DiagnosticsService::checkOSVersion() const
{
    return m_environment->osVersion();
}

// The environment and report are copied into the lambda, so the export does not depend on the
// service while it runs in the background. A nullopt destinationPath is passed through unchanged
// to exportBundle.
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
    // Uses local time, not the report's UTC value, in the form "halvane-diagnostics-" +
    // yyyyMMdd-HHmmss + ".diagnosticsbundle".
    return QStringLiteral("halvane-diagnostics-")
        + report.timestamp.toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))
        + QStringLiteral(".diagnosticsbundle");
}

QString DiagnosticsService::engineVersionDescription()
{
    // Reads the build info dictionary; the overload below does the formatting.
    return engineVersionDescription(BuildInfo::infoDictionary());
}

QString DiagnosticsService::engineVersionDescription(const JsonObject &info)
{
    // With short version "2.3" the text is "Halvane Native Engine 2.3 (QEMU)". Without that key it
    // is "Halvane Native Engine Unknown (QEMU)".
    return QStringLiteral("Halvane Native Engine ")
        + BuildInfo::stringValue(info, QStringLiteral("CFBundleShortVersionString"))
              .value_or(QStringLiteral("Unknown"))
        + QStringLiteral(" (QEMU)");
}

QString DiagnosticsService::appVersion(const JsonObject &info)
{
    const QString unknown = QStringLiteral("Unknown");
    // Each key falls back on its own: short version "2.3" with no build number gives "2.3
    // (Unknown)".
    return BuildInfo::stringValue(info, QStringLiteral("CFBundleShortVersionString")).value_or(unknown)
        + QStringLiteral(" (")
        + BuildInfo::stringValue(info, QStringLiteral("CFBundleVersion")).value_or(unknown)
        + QStringLiteral(")");
}

} // namespace halvane
