/*
 * Adapts the detail view model for the Logs tab and decides what the tab shows. DetailLogsTabModel
 * forwards reads and starts loads without awaiting them. While a load runs, the presenter hides
 * the failure line, banner and text, but copyText still returns the last loaded logs.
 */
#include "viewmodels/VMLogsTabPresenter.h"

#include "core/async/Task.h"
#include "viewmodels/VMDetailViewModel.h"

#include <QCoreApplication>

namespace halvane {

QString DetailLogsTabModel::logs() const
{
    return m_model.logs();
}

bool DetailLogsTabModel::isLoadingLogs() const
{
    return m_model.isLoadingLogs();
}

std::optional<QString> DetailLogsTabModel::logsErrorMessage() const
{
    return m_model.logsErrorMessage();
}

std::optional<GuestCrashDetector::Finding> DetailLogsTabModel::guestCrash() const
{
    return m_model.guestCrash();
}

void DetailLogsTabModel::refreshLogs()
{
    // The load task is held only in this local and is not awaited.
    Task<void> loading = m_model.refreshLogs();
}

QString VMLogsTabPresenter::headerText()
{
    return QCoreApplication::translate("VMLogsTab", "Guest console output (when serial logging is on) and app log "
                                                    "lines mentioning this VM. Full logs are in the diagnostics "
                                                    "bundle.");
}

std::optional<QString> VMLogsTabPresenter::failureText() const
{
    // Hiding the error while loading keeps an earlier failure from showing beside the progress
    // indicator.
    if (m_model.isLoadingLogs())
        return std::nullopt;
    return m_model.logsErrorMessage();
}

std::optional<VMLogsTabPresenter::Banner> VMLogsTabPresenter::banner() const
{
    if (m_model.isLoadingLogs())
        return std::nullopt;
    const std::optional<GuestCrashDetector::Finding> finding = m_model.guestCrash();
    if (!finding)
        return std::nullopt;
    // Summary and advice depend only on the finding's kind; the evidence is passed through
    // unchanged.
    return Banner{GuestCrashDetector::summary(finding->kind), GuestCrashDetector::advice(finding->kind),
                  finding->evidence};
}

QString VMLogsTabPresenter::text() const
{
    return m_model.isLoadingLogs() ? QString() : m_model.logs();
}

} // namespace halvane
