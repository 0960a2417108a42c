/*
 * Runs the onboarding's five host checks and keeps their statuses, their messages and the storage
 * folder's free space in step, emitting stateChanged after each write. performChecks fills the
 * status map one key at a time and ends with updateOverallStatus, which derives the two summary
 * flags from the whole map. Picking a folder reruns only the disk and permission checks against
 * the new path. Bookmarks of picked folders wait by path until completeOnboarding writes the final
 * path, and its bookmark if it has one, through the settings service.
 */
#include "viewmodels/OnboardingViewModel.h"

#include "core/host/HostCapabilities.h"
#include "services/storage/SecurityScopedBookmarkStore.h"
#include "services/storage/SettingsService.h"
#include "utilities/ByteCountFormatter.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace halvane {

namespace {

// Returns nothing when QStorageInfo cannot describe the volume, for instance a bad path or a
// volume that is not ready; measureAvailableSpace later turns that into 0.
std::optional<qint64> onboardingVolumeAvailableSpace(const QString &path)
{
    const QStorageInfo volume(path);
    if (!volume.isValid() || !volume.isReady())
        return std::nullopt;
    return volume.bytesAvailable();
}

// Creates the probe file exclusively and without following a link planted at its name, so the
// check can never write through a link into another folder.
bool onboardingWriteProbe(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // O_CREAT with O_EXCL fails on any existing name, even a dangling link, and O_NOFOLLOW refuses
    // a link as the last path component; mode 0600 keeps the probe private.
    int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only EEXIST earns the single retry; any other open error, such as permission denied or a
    // read-only volume, falls through to return false.
    if (fd < 0 && errno == EEXIST) {
        // A probe left behind by an interrupted run; unlink removes a link, never its target.
        if (::unlink(native.constData()) != 0)
            return false;
        // The retry uses the same flags, so if the name reappeared in between, this open fails and
        // the probe reports false.
        fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0)
        return false;
    static const char probe[] = "test";
    // Writes the four characters of the literal without its terminating null; a short or failed
    // write counts as failure.
    const ssize_t written = ::write(fd, probe, 4);
    // The descriptor is closed even after a failed write, and a close error also fails the probe,
    // since write errors can surface at close.
    const bool closed = ::close(fd) == 0;
    return written == 4 && closed;
}

} // namespace

OnboardingViewModel::OnboardingViewModel(Dependencies dependencies, QObject *parent)
    : QObject(parent), m_deps(std::move(dependencies))
{
    // Host and free-space sources fall back to the real machine; every key starts as running, so
    // checkStatus has a value for each key and both message getters stay empty until results
    // arrive.
    Q_ASSERT(m_deps.settingsService);
    if (!m_deps.host)
        m_deps.host = HostCapabilities::current();
    if (!m_deps.availableSpace)
        m_deps.availableSpace = onboardingVolumeAvailableSpace;
    for (const QString &key : {VirtualizationKey, EngineKey, SystemKey, DiskKey, PermissionsKey})
        m_checks.insert(key, CheckStatus::running);
    // The settings' current path is what the disk and permission checks measure until the user
    // picks another folder.
    m_storagePath = m_deps.settingsService->storagePath();
}

OnboardingViewModel::~OnboardingViewModel() = default;

void OnboardingViewModel::setCurrentStep(int step)
{
    // An equal step emits nothing; no range check is made, so any int is stored.
    if (step == m_currentStep)
        return;
    m_currentStep = step;
    Q_EMIT currentStepChanged();
}

std::optional<CheckStatus> OnboardingViewModel::checkStatus(const QString &key) const
{
    const auto it = m_checks.constFind(key);
    if (it == m_checks.constEnd())
        return std::nullopt;
    return *it;
}

void OnboardingViewModel::runCompatibilityChecks()
{
    // A zero-delay single shot with this as context runs on a later event-loop turn and is dropped
    // if the model is destroyed first.
    QTimer::singleShot(0, this, [this] { performChecks(); });
}

void OnboardingViewModel::performChecks()
{
    // Each setCheck emits stateChanged, so a view sees the statuses arrive one by one; the summary
    // flags stay stale until updateOverallStatus at the end.
    setCheck(VirtualizationKey, checkVirtualization());
    setCheck(EngineKey, checkEngine());
    setCheck(SystemKey, checkSystem());
    // One measurement serves both the status and the figure, so the two always agree.
    const qint64 space = measureAvailableSpace();
    m_availableSpace = space;
    // For example, 40 GiB (42,949,672,960 bytes) is below 53,687,091,200 and warns; an unknown
    // space, measured as 0, also warns.
    setCheck(DiskKey, space < RecommendedDiskSpace ? CheckStatus::warning : CheckStatus::passed);
    setCheck(PermissionsKey, checkPermissions());
    updateOverallStatus();
}

CheckStatus OnboardingViewModel::checkVirtualization()
{
    const HostCapabilities &host = *m_deps.host;
    // The old message is cleared first, so a rerun that passes leaves none behind.
    m_hostMessages.remove(VirtualizationKey);
    // A host that is not ARM64 warns without consulting KVM at all.
    if (!host.isArm64Host()) {
        m_hostMessages.insert(VirtualizationKey,
                              tr("This %1 computer runs ARM64 guests in emulation: they work, but much slower "
                                 "than with KVM on an ARM64 computer.")
                                  .arg(host.architecture()));
        return CheckStatus::warning;
    }
    switch (host.kvm()) {
    case HostCapabilities::KvmState::usable:
        return CheckStatus::passed;
    case HostCapabilities::KvmState::notUsable:
        m_hostMessages.insert(VirtualizationKey,
                              tr("Halvane cannot open /dev/kvm, so guests run in emulation, which is much slower. "
                                 "Add your user to the kvm group (sudo adduser $USER kvm) and log in again."));
        return CheckStatus::warning;
    case HostCapabilities::KvmState::absent:
        // The absent case leaves the switch to reach the shared message below.
        break;
    }
    m_hostMessages.insert(VirtualizationKey,
                          tr("KVM is not available, so guests run in emulation, which is much slower. Turn on "
                             "virtualization in the firmware settings, or load the kvm module."));
    return CheckStatus::warning;
}

CheckStatus OnboardingViewModel::checkEngine()
{
    using Component = HostCapabilities::Component;
    const HostCapabilities &host = *m_deps.host;
    // Collects the display name of each missing component and adds its package only once, since
    // several components can map to the same package.
    const auto missingOf = [&host](std::initializer_list<Component> components, QStringList &names,
                                   QStringList &packages) {
        for (const Component component : components) {
            if (host.component(component).present)
                continue;
            names.append(HostCapabilities::componentName(component));
            const QString package = HostCapabilities::debianPackage(component);
            if (!packages.contains(package))
                packages.append(package);
        }
    };
    QStringList required;
    QStringList requiredPackages;
    missingOf({Component::emulator, Component::firmwareCode, Component::firmwareVariables, Component::imageTool},
              required, requiredPackages);
    QStringList optional;
    QStringList optionalPackages;
    missingOf({Component::tpmEmulator, Component::discTool, Component::sshClient, Component::secureCopy,
               Component::sshKeyTool},
              optional, optionalPackages);
    m_hostMessages.remove(EngineKey);
    // With nothing missing, the message has already been removed and the check passes.
    if (required.isEmpty() && optional.isEmpty())
        return CheckStatus::passed;
    QStringList lines;
    if (!required.isEmpty())
        lines.append(tr("Virtual machines cannot run without QEMU. Not installed: %1.").arg(required.join(QStringLiteral(", "))));
    if (!optional.isEmpty())
        lines.append(tr("Not installed: %1. Windows guests need swtpm; setup discs need xorriso; commands in "
                        "guests need the SSH tools.")
                         .arg(optional.join(QStringLiteral(", "))));
    // Required packages come first, then optional ones, in a single apt command line.
    lines.append(tr("Install with: sudo apt install %1").arg((requiredPackages + optionalPackages).join(u' ')));
    m_hostMessages.insert(EngineKey, lines.join(u'\n'));
    // Any missing required component fails the check; missing optional components alone only warn.
    return required.isEmpty() ? CheckStatus::warning : CheckStatus::failed;
}

CheckStatus OnboardingViewModel::checkSystem()
{
    m_hostMessages.remove(SystemKey);
    const std::optional<HostCapabilities::OperatingSystem> os = m_deps.host->operatingSystem();
    // For Debian, the major version is the text before the first dot: "12.5" gives 12 and passes,
    // "11" falls through to the warning, and a version that is not a number passes.
    if (os && os->id == QLatin1String("debian")) {
        bool numeric = false;
        const int major = os->versionID.section(u'.', 0, 0).toInt(&numeric);
        if (!numeric || major >= 12)
            return CheckStatus::passed;
    } else if (os && os->idLike.contains(QStringLiteral("debian"))) {
        return CheckStatus::passed;
    }
    // Reached for older Debian, for other systems, and when no os-release was read, which is named
    // by the fallback phrase.
    m_hostMessages.insert(SystemKey,
                          tr("Halvane is made for Debian 12 or later; this is %1. The package names Halvane "
                             "suggests are Debian's.")
                              .arg(os ? os->prettyName : tr("a system without /etc/os-release")));
    return CheckStatus::warning;
}

std::optional<QString> OnboardingViewModel::hostCheckMessage(const QString &key) const
{
    const std::optional<CheckStatus> status = checkStatus(key);
    // Gating on the status hides a message left from an earlier run while the check reruns, and
    // hides it after a pass.
    if (!status || *status == CheckStatus::running || *status == CheckStatus::passed)
        return std::nullopt;
    const auto found = m_hostMessages.constFind(key);
    if (found == m_hostMessages.constEnd())
        return std::nullopt;
    return *found;
}

qint64 OnboardingViewModel::measureAvailableSpace() const
{
    const std::optional<qint64> space = m_deps.availableSpace(m_storagePath);
    // Both an unknown count and a count of zero or below become 0, which the disk message reports
    // as undetermined.
    return space && *space > 0 ? *space : 0;
}

CheckStatus OnboardingViewModel::checkPermissions() const
{
    // Missing folders are created with their parents; if creation fails, the check fails without
    // probing.
    if (!QFileInfo::exists(m_storagePath) && !QDir().mkpath(m_storagePath))
        return CheckStatus::failed;
    const QString probe = m_storagePath + u'/' + WriteTestFileName;
    if (!onboardingWriteProbe(probe))
        return CheckStatus::failed;
    // A probe that cannot be removed does not make the folder unusable.
    (void)::unlink(QFile::encodeName(probe).constData());
    return CheckStatus::passed;
}

void OnboardingViewModel::setCheck(const QString &key, CheckStatus status)
{
    m_checks.insert(key, status);
    Q_EMIT stateChanged();
}

void OnboardingViewModel::updateOverallStatus()
{
    bool all = true;
    bool any = false;
    // Every status must be passed for allChecksPassed; warnings or running checks clear it without
    // setting hasCheckFailures, which only failed sets.
    for (CheckStatus status : std::as_const(m_checks)) {
        all = all && status == CheckStatus::passed;
        any = any || status == CheckStatus::failed;
    }
    m_allChecksPassed = all;
    m_hasCheckFailures = any;
    Q_EMIT stateChanged();
}

void OnboardingViewModel::recheckStorageDependentRequirements()
{
    // One measurement for the figure and the status, as in performChecks().
    m_availableSpace = measureAvailableSpace();
    // Only these two checks depend on the folder; the host checks keep their results.
    setCheck(DiskKey, m_availableSpace < RecommendedDiskSpace ? CheckStatus::warning : CheckStatus::passed);
    setCheck(PermissionsKey, checkPermissions());
    updateOverallStatus();
}

QString OnboardingViewModel::formattedByteCount(qint64 bytes)
{
    return ByteCountFormatter::string(bytes, ByteCountFormatter::CountStyle::File);
}

QList<RequirementStatusEntry> OnboardingViewModel::requirementEntries() const
{
    const auto entry = [this](const QString &title, const QString &detail, const QString &key) {
        // A fresh UUID for every entry on every call means views keyed by id treat each list as
        // new.
        return RequirementStatusEntry{QUuid::createUuid(), title, detail, checkStatus(key)};
    };
    return {
        entry(tr("Virtualization"),
              tr("Guests run with KVM on an ARM64 computer; elsewhere QEMU emulates them, which is much slower."),
              VirtualizationKey),
        entry(tr("QEMU and Tools"),
              tr("qemu-system-aarch64, qemu-img and the ARM64 UEFI firmware (Debian packages qemu-system-arm, "
                 "qemu-utils, qemu-efi-aarch64). Windows guests also need swtpm; setup discs need xorriso."),
              EngineKey),
        entry(tr("Debian 12+"), tr("Debian 12 (bookworm) or later, or a system based on it."), SystemKey),
        entry(tr("Disk Space"),
              tr("Available space at the current storage path: %1. Recommended minimum: %2.")
                  .arg(formattedByteCount(m_availableSpace), formattedByteCount(RecommendedDiskSpace)),
              DiskKey),
        entry(tr("Directory Access"),
              tr("Halvane needs to be able to create and maintain virtual machine files in the "
                 "selected directory."),
              PermissionsKey),
    };
}

std::optional<QString> OnboardingViewModel::diskSpaceCompatibilityMessage() const
{
    const std::optional<CheckStatus> disk = checkStatus(DiskKey);
    if (!disk || *disk == CheckStatus::running)
        return std::nullopt;
    // A zero figure, whether unknown or truly empty, gives the could-not-determine text even after
    // the check finished.
    if (m_availableSpace < 1) {
        return tr("Halvane could not determine the available space for %1. Please verify that "
                  "location manually before creating your first VM.")
            .arg(m_storagePath);
    }
    QStringList lines{
        tr("Checking storage location: %1").arg(m_storagePath),
        tr("Available now: %1").arg(formattedByteCount(m_availableSpace)),
        tr("Recommended free space: at least %1.").arg(formattedByteCount(RecommendedDiskSpace)),
    };
    // A warning adds the hint about choosing another folder; a pass leaves the three figure lines.
    if (*disk == CheckStatus::failed || *disk == CheckStatus::warning) {
        lines.append(tr("You can continue for now and choose a different storage location in the "
                        "next step if needed."));
    }
    return lines.join(u'\n');
}

bool OnboardingViewModel::isStorageLocationUnwritable() const
{
    // Only failed counts as unwritable; a running check or an unknown key does not.
    return checkStatus(PermissionsKey) == CheckStatus::failed;
}

void OnboardingViewModel::selectStorageLocation()
{
    if (!m_deps.folderPanel)
        return;
    FolderPanelRequest request;
    request.startDirectory =
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/Halvane");
    request.prompt = tr("Select");
    request.message = tr("Choose where to store your virtual machines.");
    const std::optional<QString> chosen = m_deps.folderPanel(request);
    // An empty path is treated like a cancelled panel.
    if (!chosen || chosen->isEmpty())
        return;
    // A relative path only sets the error; the folder and the checks stay as they were.
    if (!chosen->startsWith(u'/')) {
        m_storagePathError = notAbsolutePathMessage();
        Q_EMIT stateChanged();
        return;
    }
    // When no bookmark can be made, the path is still adopted, just without one.
    applyPickedStorageLocation(*chosen, SecurityScopedBookmarkStore::makeBookmark(QUrl::fromLocalFile(*chosen)));
}

void OnboardingViewModel::applyPickedStorageLocation(const QString &path,
                                                     const std::optional<QByteArray> &bookmark)
{
    // Any earlier path error is cleared; a bookmark replaces an older one under the same path, and
    // other picked paths stay in the map unused.
    m_storagePathError.reset();
    m_storagePath = path;
    if (bookmark)
        m_pickedBookmarks[path] = *bookmark;
    // Emitting before the recheck lets the view show the new path before the disk and permission
    // results replace the old ones.
    Q_EMIT stateChanged();
    recheckStorageDependentRequirements();
}

void OnboardingViewModel::completeOnboarding()
{
    SettingsService &settings = *m_deps.settingsService;
    settings.setStoragePath(m_storagePath);
    // A path that was never picked, such as the settings' own, stores only the path, with no
    // bookmark or access restore.
    const auto it = m_pickedBookmarks.find(m_storagePath);
    if (it == m_pickedBookmarks.end())
        return;
    // The bookmark is stored before restoreStoragePathAccess is called for the new path.
    settings.setStoragePathBookmark(it->second);
    settings.restoreStoragePathAccess();
}

QString OnboardingViewModel::notAbsolutePathMessage()
{
    return tr("Storage location must be an absolute path.");
}

QString OnboardingViewModel::unwritableFolderMessage()
{
    return tr("Halvane can't create files in this folder. Choose a different location.");
}

} // namespace halvane
