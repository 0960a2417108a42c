/*
 * Installs the newest supported macOS into a new VM bundle. The steps are: fetch the restore
 * image's description, get a local IPSW from a cache or by download, create the bundle with an
 * installing marker, auxiliary storage and configuration, then run the guest installer.
 * installLatestMacOS drives the steps and reports a MacOSInstallPhase for each. localIPSW names
 * the file after the build, checks that a downloaded file loads as that build and prunes other
 * IPSWs. A failure while setting up the bundle or installing removes the whole bundle before the
 * error reaches the caller.
 */
#include "services/provisioning/MacOSInstallService.h"

#include "core/files/FileIO.h"
#include "engine/VMAttachments.h"
#include "engine/VMConfigurationBuilder.h"
#include "models/HalvaneError.h"
#include "models/VMConfiguration.h"
#include "platform/virtualization/VZError.h"
#include "platform/virtualization/VZMACAddress.h"
#include "platform/virtualization/VZMacOSRestoreImage.h"
#include "platform/virtualization/VZPlatformConfiguration.h"
#include "services/provisioning/StreamingDownloadError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace halvane {

namespace {

QString trMacOSInstallService(const char *text)
{
    return QCoreApplication::translate("MacOSInstallService", text);
}

QString versionLabel(const VZMacOSRestoreImage &image)
{
    // Example: version 15.1.0 with build "24B83" gives "macOS 15.1.0 (24B83)".
    const VZOperatingSystemVersion &version = image.operatingSystemVersion;
    return QStringLiteral("macOS %1.%2.%3 (%4)")
        .arg(version.majorVersion)
        .arg(version.minorVersion)
        .arg(version.patchVersion)
        .arg(image.buildVersion);
}

// The build names a file in the cache; anything but letters and digits could lead the name
// out of the cache folder.
bool isPlainBuildVersion(const QString &build)
{
    // One to 32 ASCII letters or digits, so an empty build, or one with "/" or ".", is refused.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9]{1,32}$"));
    return plain.match(build).hasMatch();
}

void createMarker(const QString &path)
{
    // O_EXCL makes creation fail when anything, a symbolic link included, already has this name.
    // The file is empty and readable only by its owner.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // errno is saved before any other call can overwrite it.
        const int error = errno;
        throw vzError::cocoa(vzError::fileWriteUnknown,
                             trMacOSInstallService("The file “%1” couldn’t be saved: %2")
                                 .arg(path, QString::fromLocal8Bit(std::strerror(error))));
    }
    ::close(fd);
}

} // namespace

MacOSInstallService::MacOSInstallService(MacRestoreImageSource &images, MacGuestInstaller &installer,
                                         QString legacyDirectory, StreamingFileDownloader::Configuration downloads)
    : m_images(images), m_installer(installer), m_legacyDirectory(std::move(legacyDirectory)), m_downloads(downloads)
{
}

MacOSInstallService &MacOSInstallService::shared()
{
    // Created on first use and never destroyed, so no destructor runs at exit. Function-static
    // initialisation makes the first call thread-safe.
    static MacOSInstallService *const instance = new MacOSInstallService(
        MacRestoreImageSource::host(), MacGuestInstaller::host(), DownloadCacheLocation::legacyIPSWDirectory());
    return *instance;
}

QString MacOSInstallService::downloadDirectory(const QString &storagePath)
{
    // Example: storage "/VMs" gives "/VMs/.halvane-downloads/IPSW".
    return QDir(storagePath).filePath(QStringLiteral(".halvane-downloads/IPSW"));
}

std::optional<QString> MacOSInstallService::cachedIPSW(const QString &name, const QString &storagePath,
                                                       const QString &legacyDirectory)
{
    // The per-storage folder is searched before the legacy one, and an empty folder string is
    // skipped. Only existence is tested here.
    for (const QString &folder : {downloadDirectory(storagePath), legacyDirectory}) {
        if (folder.isEmpty())
            continue;
        const QString candidate = QDir(folder).filePath(name);
        if (QFileInfo::exists(candidate))
            return candidate;
    }
    return std::nullopt;
}

QStringList MacOSInstallService::staleIPSWFiles(const QString &directory, const QString &keeping)
{
    const QDir folder(directory);
    // An empty path is refused explicitly because QDir("") means the current directory.
    if (directory.isEmpty() || !folder.exists())
        return {};
    QStringList names;
    const QStringList entries = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : entries) {
        if (!name.startsWith(QStringLiteral("macOS-")))
            continue;
        if (!name.endsWith(QStringLiteral(".ipsw")) && !name.endsWith(QStringLiteral(".ipsw.part")))
            continue;
        // Spares the kept image and its partial download. With keeping "macOS-B.ipsw",
        // "macOS-B.ipsw.part" stays, while "macOS-A.ipsw" and "macOS-A.ipsw.part" are returned in
        // name order.
        if (name == keeping || name == keeping + QStringLiteral(".part"))
            continue;
        names.append(name);
    }
    std::sort(names.begin(), names.end());
    QStringList paths;
    for (const QString &name : std::as_const(names))
        paths.append(folder.filePath(name));
    return paths;
}

Task<MacOSInstallResult> MacOSInstallService::installLatestMacOS(QString bundlePath, qint64 cpuCount,
                                                                 qint64 memoryMB, quint64 diskSizeBytes,
                                                                 VMDisplayConfig display, OnProgress onProgress)
{
    const auto report = [onProgress](const MacOSInstallPhase &phase) {
        if (onProgress)
            onProgress(phase);
    };
    report(MacOSInstallPhase::fetchingRestoreImage());

    const VZMacOSRestoreImage image = co_await m_images.fetchLatestSupported();
    // An image with no configuration this host supports, or with an unsupported hardware model,
    // stops the install before anything is downloaded or created.
    if (!image.mostFeaturefulSupportedConfiguration)
        throw HalvaneError::vmCreationFailed(trMacOSInstallService("This computer cannot run the latest macOS restore image."));
    const VZMacOSConfigurationRequirements requirements = *image.mostFeaturefulSupportedConfiguration;
    if (!requirements.hardwareModel.isSupported())
        throw HalvaneError::vmCreationFailed(trMacOSInstallService("The required virtual hardware model is not supported on this computer."));

    // The path is cleaned first because a trailing slash would change the parent. "/VMs/a/"
    // becomes "/VMs/a", whose storage folder is "/VMs".
    bundlePath = QDir::cleanPath(bundlePath);
    const QString storagePath = QFileInfo(bundlePath).path();
    const QString ipswPath = co_await localIPSW(image, storagePath, onProgress);

    report(MacOSInstallPhase::preparingBundle());
    // CPU count and memory are raised to the image's minimums and never lowered. A negative
    // memoryMB counts as 0, so the minimum applies. 2048 MB is 2048 × 1048576 = 2147483648 bytes.
    const qint64 cpus = std::max(cpuCount, requirements.minimumSupportedCPUCount);
    const quint64 requestedMemory = quint64(std::max<qint64>(memoryMB, 0)) * 1048576u;
    const quint64 memory = std::max(requestedMemory, requirements.minimumSupportedMemorySize);

    // Refuses an existing folder and cleans up after itself: nothing to remove here yet.
    const VMBundle bundle = VMBundle::create(bundlePath, diskSizeBytes);
    const QString markerPath = bundle.filePath(VMBundle::installingMarkerFileName);

    HalvaneVMConfig config;
    std::exception_ptr failure;
    try {
        // The marker is created first and removed only after the installer succeeds, so while it
        // exists the bundle is unfinished.
        createMarker(markerPath);
        VZMacAuxiliaryStorage::create(bundle.filePath(VMBundle::macAuxiliaryStorageFileName),
                                      requirements.hardwareModel);
        config.version = HalvaneVMConfig::currentVersion;
        config.os = VMOSType::macOS;
        config.cpuCount = cpus;
        config.memoryBytes = memory;
        config.diskSizeBytes = diskSizeBytes;
        // Each new VM gets a random locally administered MAC address.
        config.macAddress = VZMACAddress::randomLocallyAdministeredAddress().string();
        config.display = display;
        // The platform identity pairs the image's hardware model with a fresh machine identifier;
        // both are saved in the configuration.
        config.macPlatform = MacPlatformIdentity{requirements.hardwareModel.dataRepresentation(),
                                                 VZMacMachineIdentifier().dataRepresentation()};
        config.write(bundle.filePath(VMBundle::configFileName));
    } catch (...) {
        failure = std::current_exception();
    }
    // The installer runs only if setup succeeded. Either step's exception is kept so that the
    // cleanup below runs once, outside any handler.
    if (!failure) {
        try {
            co_await runInstaller(bundle, config, ipswPath, onProgress);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        // An unfinished bundle must not be taken for a VM; the caller gets the step's error.
        QDir(bundle.directoryPath()).removeRecursively();
        std::rethrow_exception(failure);
    }

    // A failed marker removal is only logged, since the VM is installed. A marker that is already
    // gone is not an error.
    if (!QFile::remove(markerPath) && QFileInfo(markerPath).exists()) {
        m_logger.error(QStringLiteral("Could not remove the installing marker in %1: %2")
                           .arg(markerPath, QFile(markerPath).errorString()));
    }

    // The source is "ipsw:" followed by the build, for example "ipsw:24B83".
    MacOSInstallResult result{config, versionLabel(image), QStringLiteral("ipsw:") + image.buildVersion};
    m_logger.info(QStringLiteral("Installed %1 into %2").arg(result.osVersionLabel, bundle.directoryPath()));
    co_return result;
}

Task<QString> MacOSInstallService::localIPSW(VZMacOSRestoreImage image, QString storagePath, OnProgress onProgress)
{
    // The build is checked before it becomes part of a file name.
    if (!isPlainBuildVersion(image.buildVersion))
        throw HalvaneError::vmCreationFailed(trMacOSInstallService("The latest macOS restore image has an invalid build version."));
    const QString name = QStringLiteral("macOS-") + image.buildVersion + QStringLiteral(".ipsw");

    // A cached file with the build's name is returned without being loaded or pruned.
    if (const std::optional<QString> cached = cachedIPSW(name, storagePath, m_legacyDirectory)) {
        m_logger.info(QStringLiteral("Using cached IPSW at %1").arg(*cached));
        co_return *cached;
    }

    const QString directory = downloadDirectory(storagePath);
    if (!QDir().mkpath(directory))
        throw FileError(FileError::Kind::WriteFailed, directory);
    // Reports an unknown fraction before the first byte arrives.
    if (onProgress)
        onProgress(MacOSInstallPhase::downloadingRestoreImage(std::nullopt));

    const QString destination = QDir(directory).filePath(name);
    const StreamingFileDownloader::OnFraction onFraction = [onProgress](std::optional<double> fraction) {
        if (onProgress)
            onProgress(MacOSInstallPhase::downloadingRestoreImage(fraction));
    };
    // Only StreamingDownloadError becomes a creation failure carrying its HTTP status. Other
    // errors, cancellation included, propagate unchanged and the file is not deleted here.
    try {
        co_await StreamingFileDownloader::download(image.url, destination, m_downloads, downloadResumeAttempts,
                                                   downloadRetryBackoff, onFraction);
    } catch (const StreamingDownloadError &error) {
        throw HalvaneError::vmCreationFailed(
            trMacOSInstallService("The macOS restore image download failed (HTTP %1).").arg(error.status()));
    }

    VZMacOSRestoreImage loaded;
    try {
        // A file the image source cannot load is deleted so that it is not found in the cache
        // later.
        loaded = co_await m_images.load(destination);
    } catch (...) {
        QFile::remove(destination);
        throw;
    }
    // A file that loads but reports another build is also deleted, so a cached name always matches
    // the build inside it.
    if (loaded.buildVersion != image.buildVersion) {
        QFile::remove(destination);
        throw vzError::cocoa(vzError::fileReadCorruptFile,
                             trMacOSInstallService("The file “%1” couldn’t be opened because it isn’t in the correct format.")
                                 .arg(destination));
    }

    // Pruning runs only after the new image is verified. It covers both the per-storage and the
    // legacy folder and keeps the name just downloaded.
    removeStaleImages(directory, name);
    removeStaleImages(m_legacyDirectory, name);
    co_return destination;
}

void MacOSInstallService::removeStaleImages(const QString &directory, const QString &keeping) const
{
    const QStringList stale = staleIPSWFiles(directory, keeping);
    // Each failed removal is logged, and the remaining files are still tried.
    for (const QString &path : stale) {
        QFile file(path);
        if (file.remove()) {
            m_logger.info(QStringLiteral("Removed outdated restore image %1").arg(QFileInfo(path).fileName()));
        } else {
            m_logger.error(QStringLiteral("Could not remove outdated restore image %1: %2").arg(path, file.errorString()));
        }
    }
}

Task<void> MacOSInstallService::runInstaller(VMBundle bundle, HalvaneVMConfig config, QString ipswPath,
                                             OnProgress onProgress)
{
    // Built without attachments, so the devices come from the configuration and bundle alone.
    const VMDeviceSpec spec = VMConfigurationBuilder::buildSpec(config, bundle, VMAttachments{});
    VZVirtualMachineConfiguration configuration = VMConfigurationBuilder::materialize(spec, config);

    const MacGuestInstaller::OnFraction onFraction = [onProgress](double fraction) {
        if (onProgress)
            onProgress(MacOSInstallPhase::installing(fraction));
    };
    // Reports 0 before the installer's first callback.
    if (onProgress)
        onProgress(MacOSInstallPhase::installing(0));
    // Cancellation is rethrown unchanged. Any other installer error becomes vmCreationFailed with
    // its description, which installLatestMacOS rethrows after removing the bundle.
    try {
        co_await m_installer.install(std::move(configuration), ipswPath, onFraction);
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        throw HalvaneError::vmCreationFailed(
            trMacOSInstallService("macOS installation failed: %1").arg(ErrorInfo::from(std::current_exception()).description));
    }
}

} // namespace halvane
