/*
 * Creates a new VM bundle and its library record, without starting the VM. createVM checks the
 * name, ranges, name uniqueness, each family's account request, and that a Linux cloud image and
 * its account come as a pair; no file is written before these checks finish. It then sweeps
 * interrupted macOS installations from the storage folder and refuses a path that already exists.
 * The bundle is built per family: the macOS installer, with the long-operation registry and phase
 * callback; a raw or cloud-converted Linux disk with its "config.json"; or makeWindowsBundle.
 * Finally the bundle is excluded from backup and the record is inserted, saved and synced. A
 * QPointer to the service detects its destruction across each await.
 */
#include "services/provisioning/VMCreationService.h"

#include "core/files/FileIO.h"
#include "core/host/HostCapabilities.h"
#include "engine/GuestProvisioningStoring.h"
#include "models/HalvaneError.h"
#include "platform/virtualization/VZMACAddress.h"
#include "platform/virtualization/VZPlatformIdentity.h"
#include "services/lifecycle/VMRecordStore.h"
#include "services/power/BackupExclusion.h"
#include "services/provisioning/LinuxCloudSetupStoring.h"
#include "services/provisioning/LinuxCloudSetupValidation.h"
#include "services/provisioning/MacOSInstallService.h"
#include "services/provisioning/WindowsSetupStore.h"
#include "services/provisioning/WindowsSetupValidation.h"
#include "services/storage/LongOperationRegistry.h"
#include "services/storage/ModelContext.h"
#include "services/storage/SettingsService.h"

#include "engine/MacGuestProvisioningSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QUrl>

#include <sys/stat.h>

namespace halvane {

namespace {

// Defaults applied when the request omits a size or display.
constexpr qint64 defaultCPUCount = 4;
constexpr qint64 defaultMemoryMB = 4096;
constexpr qint64 defaultDiskSizeGB = 64;
constexpr qint64 displayPixelsPerInch = 80;
const DisplayResolution defaultDisplay{1440, 900};

// Uses lstat, so a dangling link at the bundle path still counts as occupied.
bool entryExists(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// Uses lstat, so a symbolic link to a directory is not a real directory and is never swept.
bool isRealDirectory(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Horizontal white space only: a line break inside a user name is not trimmed away.
bool isBlank(QChar c)
{
    // Vertical and line separators are excluded from trimming. For example, " alice\n" trims to
    // "alice\n".
    switch (c.unicode()) {
    case u'\n':
    case u'\r':
    case u'\v':
    case u'\f':
    case 0x0085:
    case 0x2028:
    case 0x2029:
        return false;
    default:
        return c.isSpace();
    }
}

// Two indices move inward past blanks, and the text between them is returned.
QString trimmedOfBlanks(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isBlank(text.at(start)))
        ++start;
    while (end > start && isBlank(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

QString localPath(const QString &pathOrURL)
{
    if (pathOrURL.startsWith(QStringLiteral("file:")))
        return QUrl(pathOrURL).toLocalFile();
    return pathOrURL;
}

void removeBundle(const QString &path)
{
    // The error that made us clean up is the one worth reporting.
    QDir(path).removeRecursively();
}

} // namespace

// A null registry falls back to the shared one.
VMCreationService::VMCreationService(VMRecordStore &store, SettingsService &settingsService,
                                     MacOSInstallerProvider macOSInstaller, QEMUResourcesProvider qemuResources,
                                     std::optional<WindowsGuestAvailability::SystemVersion> hostSystemVersion,
                                     GuestProvisioningStoring &provisioningStore,
                                     WindowsSetupStoring &windowsSetupStore, LinuxCloudSetupStoring &cloudSetupStore,
                                     Logger logger, LongOperationRegistry *longOperations, QObject *parent)
    : QObject(parent),
      m_store(store),
      m_settingsService(settingsService),
      m_macOSInstaller(std::move(macOSInstaller)),
      m_qemuResources(std::move(qemuResources)),
      m_hostSystemVersion(hostSystemVersion),
      m_provisioningStore(provisioningStore),
      m_windowsSetupStore(windowsSetupStore),
      m_cloudSetupStore(cloudSetupStore),
      m_logger(std::move(logger)),
      m_longOperations(longOperations ? longOperations : &LongOperationRegistry::shared())
{
}

VMCreationService::~VMCreationService() = default;

QStringList VMCreationService::sweepUnfinishedInstallations(const QString &storagePath,
                                                            const LongOperationRegistry &longOperations,
                                                            const Logger &logger)
{
    // A running installation's bundle carries the marker too.
    if (longOperations.activeNames().contains(installingMacOSOperation))
        return {};
    const QDir folder(storagePath);
    // Hidden is included so that dot-named bundles are swept too.
    const QStringList names = folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    QStringList removed;
    for (const QString &name : names) {
        const QString path = folder.filePath(name);
        // Skips plain files, links, and folders without the marker. The marker itself is tested
        // with lstat, so a link marker counts.
        if (!isRealDirectory(path) || !entryExists(QDir(path).filePath(VMBundle::installingMarkerFileName)))
            continue;
        // A folder that cannot be removed is logged and left out of the returned list.
        if (QDir(path).removeRecursively()) {
            logger.info(QStringLiteral("Removed the unfinished macOS installation at %1").arg(path));
            removed.append(path);
        } else {
            logger.error(QStringLiteral("Could not remove the unfinished macOS installation at %1").arg(path));
        }
    }
    return removed;
}

Task<std::shared_ptr<VMRecord>> VMCreationService::createVM(QString name, VMOSType osType,
                                                            VMConfiguration configuration)
{
    // Name and range errors are thrown before the store is even read.
    VMNameRules::validate(name);
    configuration.validateRanges();

    const QList<std::shared_ptr<VMRecord>> records = m_store.sync();
    for (const auto &record : records) {
        // The comparison ignores case: "Ubuntu" is refused when "ubuntu" exists.
        if (record->name().compare(name, Qt::CaseInsensitive) == 0)
            throw HalvaneError::invalidConfiguration(tr("A VM with name '%1' already exists").arg(name));
    }

    // The id is made before the bundle so that the provisioning and setup stores can be keyed by
    // it.
    const QUuid id = QUuid::createUuid();

    std::optional<QString> cloudImagePath;
    std::optional<LinuxCloudSetupDraft> cloudSetup;
    switch (osType) {
    case VMOSType::macOS:
        // Before anything is downloaded: a macOS guest could never start here.
        if (!HostCapabilities::current()->runsMacOSGuests())
            throw HalvaneError::vmCreationFailed(HostCapabilities::macOSGuestsUnavailableReason());
        if (configuration.macProvisioning)
            MacGuestProvisioningSupport::validate(*configuration.macProvisioning);
        break;
    case VMOSType::windows:
        // The username is checked first, and the password only if the username passed; only the
        // first problem is reported.
        if (configuration.windowsSetup) {
            std::optional<QString> problem =
                WindowsSetupValidation::usernameProblem(configuration.windowsSetup->request.username);
            if (!problem)
                problem = WindowsSetupValidation::passwordProblem(configuration.windowsSetup->password);
            if (problem)
                throw HalvaneError::invalidConfiguration(*problem);
        }
        break;
    case VMOSType::linux:
        // Cloud fields are read only for Linux. Other families leave both empty, which passes the
        // pairing check below.
        if (configuration.cloudImagePath)
            cloudImagePath = localPath(*configuration.cloudImagePath);
        cloudSetup = configuration.linuxCloudSetup;
        break;
    }
    // Exactly one of the two present is refused; both or neither pass.
    if (cloudImagePath.has_value() != cloudSetup.has_value())
        throw HalvaneError::invalidConfiguration(
            tr("A Linux cloud image needs an account, and an account needs a cloud image."));
    if (cloudSetup) {
        std::optional<QString> problem = LinuxCloudSetupValidation::usernameProblem(cloudSetup->request.username);
        if (!problem)
            problem = LinuxCloudSetupValidation::passwordProblem(cloudSetup->password);
        if (problem)
            throw HalvaneError::invalidConfiguration(*problem);
    }

    // The request's folder takes precedence over the settings' storage path.
    const QString storagePath = configuration.storagePath.value_or(m_settingsService.storagePath());
    const QString bundlePath = QDir(storagePath).filePath(name);
    // The list of removed paths is not used here. The sweep runs before the existence check, so a
    // leftover installation at this very path is cleared first.
    sweepUnfinishedInstallations(storagePath, *m_longOperations, m_logger);
    if (entryExists(bundlePath))
        throw HalvaneError::vmCreationFailed(tr("A folder already exists at %1.").arg(bundlePath));

    Sizes sizes;
    sizes.cpuCount = configuration.cpuCount.value_or(defaultCPUCount);
    sizes.memoryMB = configuration.memoryMB.value_or(defaultMemoryMB);
    // Shifting by 30 multiplies by 1 GiB: 64 becomes 68,719,476,736 bytes.
    sizes.diskSizeBytes = quint64(configuration.diskSizeGB.value_or(defaultDiskSizeGB)) << 30;
    sizes.display = configuration.displayResolution.value_or(defaultDisplay);

    // Becomes null if the service is destroyed while a step is awaited.
    QPointer<VMCreationService> self(this);
    std::optional<QString> osVersionLabel;
    std::optional<QString> imageSource;
    // The record uses the requested sizes unless the macOS installer reports its own.
    qint64 recordCPUCount = sizes.cpuCount;
    qint64 recordMemoryMB = sizes.memoryMB;
    std::optional<QString> sshUsername;

    switch (osType) {
    case VMOSType::macOS: {
        QPointer<LongOperationRegistry> longOperations(m_longOperations);
        // While registered, this operation makes sweeps skip its bundle, which carries the
        // installing marker.
        const QUuid operation = longOperations->begin(installingMacOSOperation);
        MacOSInstallResult result;
        std::exception_ptr failure;
        try {
            MacOSInstallServiceProtocol &installer = m_macOSInstaller();
            // Phases go to whatever callback the owner holds when they arrive; none once the
            // service is gone.
            const auto onProgress = [self](const MacOSInstallPhase &phase) {
                if (self)
                    self->m_onInstallPhase(phase);
            };
            result = co_await installer.installLatestMacOS(
                bundlePath, sizes.cpuCount, sizes.memoryMB, sizes.diskSizeBytes,
                VMDisplayConfig{sizes.display.width, sizes.display.height, displayPixelsPerInch}, onProgress);
        } catch (...) {
            // The failure is held so the operation ends and the callback is reset before it is
            // rethrown.
            failure = std::current_exception();
        }
        if (longOperations)
            longOperations->end(operation);
        // Nullopt tells the owner that the installation has ended.
        if (self)
            self->m_onInstallPhase(std::nullopt);
        if (failure)
            std::rethrow_exception(failure);
        // The installation finished, but the service is gone, so the caller is told it was
        // cancelled.
        if (!self)
            throw CancelledError();

        if (configuration.macProvisioning) {
            try {
                // A failed save removes the installed bundle and rethrows the store's own error.
                m_provisioningStore.save(*configuration.macProvisioning, id, VMBundle(bundlePath));
            } catch (...) {
                removeBundle(bundlePath);
                throw;
            }
        }
        osVersionLabel = result.osVersionLabel;
        imageSource = result.imageSource;
        recordCPUCount = result.config.cpuCount;
        // Shifting by 20 gives MB: 8,589,934,592 bytes becomes 8192.
        recordMemoryMB = qint64(result.config.memoryBytes >> 20);
        break;
    }
    case VMOSType::linux: {
        VMBundle bundle;
        if (cloudImagePath) {
            // A cloud image is converted by createBundle; otherwise an empty bundle of the
            // requested size is made directly.
            bundle = co_await createBundle(*cloudImagePath, bundlePath, sizes.diskSizeBytes);
            // If the service is gone after conversion, the new bundle is removed.
            if (!self) {
                removeBundle(bundlePath);
                throw CancelledError();
            }
        } else {
            bundle = VMBundle::create(bundlePath, sizes.diskSizeBytes);
        }
        try {
            HalvaneVMConfig config;
            config.version = HalvaneVMConfig::currentVersion;
            config.os = VMOSType::linux;
            config.cpuCount = sizes.cpuCount;
            // Shifting by 20 turns MB into bytes: 4096 becomes 4,294,967,296.
            config.memoryBytes = quint64(sizes.memoryMB) << 20;
            config.diskSizeBytes = sizes.diskSizeBytes;
            config.macAddress = VZMACAddress::randomLocallyAdministeredAddress().string();
            config.display = VMDisplayConfig{sizes.display.width, sizes.display.height, displayPixelsPerInch};
            config.linuxPlatform = LinuxPlatformIdentity{VZGenericMachineIdentifier().dataRepresentation()};
            config.linuxRosetta = configuration.linuxRosetta;
            // Clipboard and guest agent default to on. The other optional settings are copied as
            // given.
            config.linuxClipboard = configuration.linuxClipboard.value_or(true);
            config.linuxGuestAgent = configuration.linuxGuestAgent.value_or(true);
            config.network = configuration.network;
            config.audioInput = configuration.audioInput;
            config.audioOutput = configuration.audioOutput;
            config.serialConsole = configuration.serialConsole;
            if (cloudSetup) {
                // The desktop flag is only ever set to true, and only for cloud setups that
                // request it.
                config.linuxCloudInit = true;
                if (cloudSetup->request.installsDesktop)
                    config.linuxDesktop = true;
            }
            config.write(bundle.filePath(VMBundle::configFileName));
            if (cloudSetup)
                m_cloudSetupStore.save(*cloudSetup, id, bundle);
        } catch (...) {
            // The error is captured before removal, then rethrown as vmCreationFailed with its
            // description.
            const ErrorInfo error = ErrorInfo::from(std::current_exception());
            removeBundle(bundlePath);
            throw HalvaneError::vmCreationFailed(error.description);
        }
        // Only horizontal blanks are trimmed from the SSH user name.
        if (cloudSetup)
            sshUsername = trimmedOfBlanks(cloudSetup->request.username);
        break;
    }
    case VMOSType::windows: {
        // The returned bundle is not used; the record is built from bundlePath.
        co_await makeWindowsBundle(bundlePath, sizes, configuration, id);
        if (!self)
            throw CancelledError();
        if (configuration.windowsSetup)
            sshUsername = trimmedOfBlanks(configuration.windowsSetup->request.username);
        break;
    }
    }

    // Applies to bundles of every family.
    BackupExclusion::excludeFromBackup(bundlePath);

    // New records always start stopped, in native mode, with the requested disk size.
    auto record = std::make_shared<VMRecord>(
        id, name, osType, osVersionLabel, BackendMode::native, bundlePath, qint64(sizes.diskSizeBytes),
        int(recordMemoryMB), int(recordCPUCount), VMStatus::stopped, imageSource,
        configuration.sharedFolders.value_or(QList<SharedFolder>{}), configuration.pendingInstallerImagePath,
        configuration.mountedImages.value_or(QStringList{}), configuration.usbStorageDevices.value_or(QStringList{}),
        sizes.display);
    record->setSshUsername(sshUsername);
    // An empty bookmark map leaves the record without bookmarks, rather than with an empty map.
    if (configuration.bookmarksByPath && !configuration.bookmarksByPath->isEmpty()) {
        QMap<QString, QByteArray> bookmarks;
        for (auto entry = configuration.bookmarksByPath->cbegin(); entry != configuration.bookmarksByPath->cend(); ++entry)
            bookmarks.insert(entry.key(), entry.value());
        record->setBookmarksByPath(bookmarks);
    }

    // Without a model context the record is neither inserted nor saved, but sync still runs.
    if (ModelContext *context = m_store.modelContext()) {
        context->insert(record);
        context->save();
    }
    m_store.sync();
    m_logger.info(QStringLiteral("Created VM: %1").arg(name));
    co_return record;
}

} // namespace halvane
