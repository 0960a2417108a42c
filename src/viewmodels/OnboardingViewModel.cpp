#include "viewmodels/OnboardingViewModel.h"

#include "core/host/HostSystem.h"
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
    int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // A probe left behind by an interrupted run; unlink removes a link, never its target.
        if (::unlink(native.constData()) != 0)
            return false;
        fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0)
        return false;
    static const char probe[] = "test";
    const ssize_t written = ::write(fd, probe, 4);
    const bool closed = ::close(fd) == 0;
    return written == 4 && closed;
}

} // namespace

OnboardingViewModel::OnboardingViewModel(Dependencies dependencies, QObject *parent)
    : QObject(parent), m_deps(std::move(dependencies))
{
    Q_ASSERT(m_deps.settingsService);
    if (!m_deps.host)
        m_deps.host = HostSystem::current();
    if (!m_deps.availableSpace)
        m_deps.availableSpace = onboardingVolumeAvailableSpace;
    for (const QString &key : {SiliconKey, MacOSKey, DiskKey, PermissionsKey})
        m_checks.insert(key, CheckStatus::running);
    m_storagePath = m_deps.settingsService->storagePath();
}

OnboardingViewModel::~OnboardingViewModel() = default;

void OnboardingViewModel::setCurrentStep(int step)
{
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
    QTimer::singleShot(0, this, [this] { performChecks(); });
}

void OnboardingViewModel::performChecks()
{
    setCheck(SiliconKey, checkAppleSilicon());
    setCheck(MacOSKey, checkMacOS());
    // One measurement serves both the status and the figure, so the two always agree.
    const qint64 space = measureAvailableSpace();
    m_availableSpace = space;
    setCheck(DiskKey, space < RecommendedDiskSpace ? CheckStatus::warning : CheckStatus::passed);
    setCheck(PermissionsKey, checkPermissions());
    updateOverallStatus();
}

CheckStatus OnboardingViewModel::checkAppleSilicon() const
{
    const QString &architecture = m_deps.host->architecture();
    return architecture == QLatin1String("arm64") || architecture == QLatin1String("aarch64")
        ? CheckStatus::passed
        : CheckStatus::failed;
}

CheckStatus OnboardingViewModel::checkMacOS() const
{
    const int major = m_deps.host->platformVersion().majorVersion();
    if (major >= 14)
        return CheckStatus::passed;
    if (major == 13)
        return CheckStatus::warning;
    return CheckStatus::failed;
}

qint64 OnboardingViewModel::measureAvailableSpace() const
{
    const std::optional<qint64> space = m_deps.availableSpace(m_storagePath);
    return space && *space > 0 ? *space : 0;
}

CheckStatus OnboardingViewModel::checkPermissions() const
{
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
        return RequirementStatusEntry{QUuid::createUuid(), title, detail, checkStatus(key)};
    };
    return {
        entry(QStringLiteral("Apple Silicon"), tr("Apple Silicon Mac is required."), SiliconKey),
        entry(QStringLiteral("macOS 14+"),
              tr("macOS 14 Sonoma or later. Windows guests need macOS 26 or later."), MacOSKey),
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
    if (*disk == CheckStatus::failed || *disk == CheckStatus::warning) {
        lines.append(tr("You can continue for now and choose a different storage location in the "
                        "next step if needed."));
    }
    return lines.join(u'\n');
}

bool OnboardingViewModel::isStorageLocationUnwritable() const
{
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
    if (!chosen || chosen->isEmpty())
        return;
    if (!chosen->startsWith(u'/')) {
        m_storagePathError = notAbsolutePathMessage();
        Q_EMIT stateChanged();
        return;
    }
    applyPickedStorageLocation(*chosen, SecurityScopedBookmarkStore::makeBookmark(QUrl::fromLocalFile(*chosen)));
}

void OnboardingViewModel::applyPickedStorageLocation(const QString &path,
                                                     const std::optional<QByteArray> &bookmark)
{
    m_storagePathError.reset();
    m_storagePath = path;
    if (bookmark)
        m_pickedBookmarks[path] = *bookmark;
    Q_EMIT stateChanged();
    recheckStorageDependentRequirements();
}

void OnboardingViewModel::completeOnboarding()
{
    SettingsService &settings = *m_deps.settingsService;
    settings.setStoragePath(m_storagePath);
    const auto it = m_pickedBookmarks.find(m_storagePath);
    if (it == m_pickedBookmarks.end())
        return;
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
