/*
 * Fills in the build's update service and facts when none are given. loadSettings pulls the
 * storage path, version text and release texts, and emits each change signal only when its value
 * differs. A folder choice goes from selectStorageLocation to applyStorageLocation, which refuses
 * a path that is not absolute before the SettingsService is asked. checkForUpdates raises the
 * checking flag, clears the old message and starts runUpdateCheck, whose result reaches apply only
 * while the model exists.
 */
#include "viewmodels/SettingsViewModel.h"

#include "services/app/BuildInfo.h"
#include "services/storage/SettingsService.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace halvane {

SettingsViewModel::SettingsViewModel(SettingsService &settingsService,
                                     std::shared_ptr<UpdateServiceProtocol> updateService,
                                     std::optional<JsonObject> infoDictionary, QObject *parent)
    : QObject(parent), m_settingsService(settingsService), m_updateService(std::move(updateService)),
      m_infoDictionary(infoDictionary ? std::move(*infoDictionary) : BuildInfo::infoDictionary())
{
    if (!m_updateService)
        m_updateService = UpdateService::createForApplication();
}

QString SettingsViewModel::appVersionText(const JsonObject &infoDictionary)
{
    // Example: a dictionary with CFBundleShortVersionString "2.3" and no CFBundleVersion gives
    // "2.3 (1)".
    const QString version = BuildInfo::stringValue(infoDictionary, QStringLiteral("CFBundleShortVersionString"))
                                .value_or(QStringLiteral("1.0.0"));
    const QString build =
        BuildInfo::stringValue(infoDictionary, QStringLiteral("CFBundleVersion")).value_or(QStringLiteral("1"));
    return version + QStringLiteral(" (") + build + QLatin1Char(')');
}

QString SettingsViewModel::initialStorageFolder()
{
    // The Halvane folder is appended to the Documents location; it only says where the picker
    // starts.
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/Halvane");
}

QString SettingsViewModel::notAbsoluteMessage()
{
    return tr("Storage location must be an absolute path.");
}

void SettingsViewModel::loadSettings()
{
    const QString path = m_settingsService.storagePath();
    if (path != m_storagePath) {
        m_storagePath = path;
        Q_EMIT storagePathChanged();
    }
    const QString version = appVersionText(m_infoDictionary);
    if (version != m_appVersion) {
        m_appVersion = version;
        Q_EMIT appVersionChanged();
    }
    // The notes and the guidance are compared separately, so each signal fires only for its own
    // change.
    const ReleaseInfo info = m_updateService->currentReleaseInfo();
    if (info.releaseNotes != m_releaseNotes) {
        m_releaseNotes = info.releaseNotes;
        Q_EMIT releaseNotesChanged();
    }
    if (info.rollbackGuidance != m_rollbackGuidance) {
        m_rollbackGuidance = info.rollbackGuidance;
        Q_EMIT rollbackGuidanceChanged();
    }
}

void SettingsViewModel::selectStorageLocation()
{
    if (!m_folderPicker)
        return;
    // The picker runs modally; both no answer and an empty answer count as a cancelled pick.
    const std::optional<QString> chosen = m_folderPicker(initialStorageFolder());
    if (!chosen || chosen->isEmpty())
        return;
    applyStorageLocation(*chosen);
}

void SettingsViewModel::applyStorageLocation(const QString &path)
{
    // "Absolute" here means a leading slash only: "/Volumes/VMs" passes, while "~/VMs" and "VMs"
    // are refused.
    if (!path.startsWith(QLatin1Char('/'))) {
        // On refusal the path shown stays as it was.
        setStoragePathError(notAbsoluteMessage());
        return;
    }
    setStoragePathError(std::nullopt);
    // The path the model shows changes before the service stores it.
    if (path != m_storagePath) {
        m_storagePath = path;
        Q_EMIT storagePathChanged();
    }
    // Stores the path first, then the folder's bookmark (none when it cannot be made), then
    // reopens access.
    [[maybe_unused]] const bool stored = m_settingsService.updateStoragePath(path);
}

void SettingsViewModel::setStoragePathError(std::optional<QString> error)
{
    if (error == m_storagePathError)
        return;
    m_storagePathError = std::move(error);
    Q_EMIT storagePathErrorChanged();
}

void SettingsViewModel::checkForUpdates()
{
    // Raised and emitted on every call, with no equality check, unlike the other setters.
    m_isCheckingForUpdates = true;
    Q_EMIT isCheckingForUpdatesChanged();
    if (m_updateStatusMessage) {
        m_updateStatusMessage.reset();
        Q_EMIT updateStatusMessageChanged();
    }
    runUpdateCheck(QPointer<SettingsViewModel>(this), m_updateService);
}

Task<void> SettingsViewModel::runUpdateCheck(QPointer<SettingsViewModel> self,
                                             std::shared_ptr<UpdateServiceProtocol> service)
{
    const UpdateCheckResult result = co_await service->checkForUpdates();
    // If the model was destroyed while the check was awaited, the result is dropped.
    if (!self)
        co_return;
    self->apply(result);
}

void SettingsViewModel::apply(const UpdateCheckResult &result)
{
    if (const auto *offer = std::get_if<UpdateCheckResult::UpdateAvailable>(&result.value)) {
        m_availableUpdateVersion = offer->version;
        m_availableUpdateNotes = offer->notes;
        m_availableUpdateURL = offer->downloadURL;
        m_updateStatusMessage =
            tr("New version %1 found. You can read the release notes before deciding whether to update.")
                .arg(offer->version);
    } else {
        m_availableUpdateVersion.reset();
        m_availableUpdateNotes.clear();
        m_availableUpdateURL.reset();
        // Any answer that has a message member shows it, and any other shows an empty string: the
        // message becomes an empty text, not nothing.
        m_updateStatusMessage = std::visit(
            [](const auto &answer) -> QString {
                if constexpr (requires { answer.message; })
                    return answer.message;
                else
                    return {};
            },
            result.value);
    }
    // The flag is lowered last, so anything watching it sees the new result already in place.
    Q_EMIT availableUpdateChanged();
    Q_EMIT updateStatusMessageChanged();
    m_isCheckingForUpdates = false;
    Q_EMIT isCheckingForUpdatesChanged();
}

SettingsViewModel::UpdateSheetContent SettingsViewModel::updateSheetContent(UpdateInfoSheet sheet) const
{
    switch (sheet) {
    case UpdateInfoSheet::releaseNotes:
        // The heading uses m_appVersion, which stays empty until loadSettings has run.
        return {tr("Halvane %1 Release Notes").arg(m_appVersion), m_releaseNotes, std::nullopt};
    case UpdateInfoSheet::rollbackGuidance:
        return {tr("Read these rollback and recovery guides before updating"), m_rollbackGuidance, std::nullopt};
    case UpdateInfoSheet::updateAvailable:
        // With no offer stored, this shows an empty version, no notes and no address.
        return {tr("Halvane %1 Update Available").arg(m_availableUpdateVersion.value_or(QString())),
                m_availableUpdateNotes, m_availableUpdateURL};
    }
    return {};
}

} // namespace halvane
