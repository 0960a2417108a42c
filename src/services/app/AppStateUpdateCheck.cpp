/*
 * Decides whether to ask the update service about a newer version, records when it asked, and
 * turns the answer into the pending update the application offers or into a log line. The public
 * call hands the work to a coroutine that holds the state through a guarded pointer and the
 * service through a shared pointer, so the check can finish after the caller has returned. The
 * settings store supplies the last check time and the dismissed version, which
 * dismissAvailableUpdate writes.
 */
#include "services/app/AppState.h"

#include "services/storage/SettingsService.h"

namespace halvane {

Task<void> AppState::checkForUpdatesIfNeeded(bool force, QDateTime now)
{
    return runUpdateCheck(QPointer<AppState>(this), m_updateService, force, std::move(now));
}

Task<void> AppState::runUpdateCheck(QPointer<AppState> self,
                                    std::shared_ptr<UpdateServiceProtocol> service, bool force,
                                    QDateTime now)
{
    if (!force) {
        const auto last = self->m_settingsService->lastUpdateCheckAt();
        // A last check in the future (the clock was set back) is recent until a day after it.
        if (last && last->secsTo(now) < UpdateCheckIntervalSeconds)
            co_return;
    }

    const UpdateCheckResult result = co_await service->checkForUpdates();
    if (!self)
        co_return;
    // The time is stored for any result the service returns, failures included, so an unforced
    // check after a failed one still waits the full interval.
    self->m_settingsService->setLastUpdateCheckAt(now);

    const Logger &log = self->m_updateLogger;
    if (const auto *noFeed = std::get_if<UpdateCheckResult::NoFeedConfigured>(&result.value)) {
        log.notice(QStringLiteral("Update feed not configured: %1").arg(noFeed->message));
    } else if (std::holds_alternative<UpdateCheckResult::UpToDate>(result.value)) {
        self->setAvailableUpdate(std::nullopt);
    } else if (const auto *update = std::get_if<UpdateCheckResult::UpdateAvailable>(&result.value)) {
        // Read as the raw default: a dismissed version stored by any writer counts.
        const auto dismissed =
            self->m_settingsService->userDefaults().text(SettingsService::DismissedUpdateVersionKey);
        // A forced check offers even a dismissed version; otherwise only an exact match is
        // skipped, so a later version than the dismissed one is offered again.
        if (!force && dismissed && *dismissed == update->version) {
            log.info(QStringLiteral("Skipping update prompt; user dismissed %1.").arg(update->version));
        } else {
            self->setAvailableUpdate(AvailableUpdate{update->version, update->notes, update->downloadURL});
            log.info(QStringLiteral("Update available: %1.").arg(update->version));
        }
    } else if (const auto *failed = std::get_if<UpdateCheckResult::Failed>(&result.value)) {
        log.error(QStringLiteral("Update check failed: %1").arg(failed->message));
    }
}

void AppState::dismissAvailableUpdate()
{
    if (m_availableUpdate)
        m_settingsService->setDismissedUpdateVersion(m_availableUpdate->version);
    setAvailableUpdate(std::nullopt);
}

} // namespace halvane
