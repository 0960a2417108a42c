/*
 * Holds the diagnostics tab's state around a DiagnosticsService it creates as its own Qt child.
 * runDiagnostics awaits the service's checks and keeps the report. exportReport copies that
 * report, asks the save panel for a path and hands both to exportInBackground without waiting.
 * Every flag change is announced through the single stateChanged signal. Both coroutines check a
 * QPointer to the view model after their await, so one destroyed meanwhile is left untouched.
 */
#include "viewmodels/DiagnosticsViewModel.h"

#include "core/errors/Error.h"
#include "services/app/DiagnosticsService.h"

#include <QFileInfo>
#include <QPointer>

#include <exception>

namespace halvane {

DiagnosticsViewModel::DiagnosticsViewModel(SettingsService &settingsService, QObject *parent)
    : QObject(parent), m_diagnosticsService(new DiagnosticsService(settingsService, this))
{
}

DiagnosticsViewModel::~DiagnosticsViewModel() = default;

Task<void> DiagnosticsViewModel::runDiagnostics()
{
    // Taken before the await: if the view model is destroyed while the checks run, nothing after
    // the await touches it, and m_isRunning is never reset.
    QPointer<DiagnosticsViewModel> self(this);
    QPointer<DiagnosticsService> service(m_diagnosticsService);
    m_isRunning = true;
    Q_EMIT stateChanged();
    DiagnosticReport report = co_await service->runDiagnostics();
    if (!self)
        co_return;
    m_currentReport = std::move(report);
    m_isRunning = false;
    Q_EMIT stateChanged();
}

std::optional<QString> DiagnosticsViewModel::selectExportDestination(const DiagnosticReport &report) const
{
    if (!m_savePanel)
        return std::nullopt;
    return m_savePanel(report, DiagnosticsService::suggestedExportBundleName(report));
}

void DiagnosticsViewModel::exportReport()
{
    if (!m_currentReport)
        return;
    // The report as it is now; a run finishing meanwhile does not change what is written.
    const DiagnosticReport report = *m_currentReport;
    const std::optional<QString> destination = selectExportDestination(report);
    if (!destination)
        return;
    m_isExporting = true;
    Q_EMIT stateChanged();
    // The task is not awaited, so exportReport returns while the bundle is still being written;
    // the outcome arrives through stateChanged and exportFinished.
    exportInBackground(QPointer<DiagnosticsViewModel>(this), m_diagnosticsService, report, *destination);
}

Task<void> DiagnosticsViewModel::exportInBackground(QPointer<DiagnosticsViewModel> self, DiagnosticsService *service,
                                                   DiagnosticReport report, QString destination)
{
    // A refused target skips the write, and the refusal text becomes the error shown.
    QString failure = replacementProblem(destination);
    std::optional<QString> written;
    if (failure.isEmpty()) {
        try {
            written = co_await service->exportReport(std::move(report), destination);
        } catch (const std::exception &error) {
            // A thrown error becomes the shown message instead of escaping the coroutine.
            failure = ErrorInfo::from(error).description;
        }
        // No written path and no error text still counts as a failure, so a failed export never
        // shows an empty message.
        if (!written && failure.isEmpty())
            failure = tr("The diagnostics bundle could not be written.");
    }
    if (!self)
        co_return;
    if (written) {
        self->m_exportPath = *written;
        self->m_showExportSheet = true;
    } else {
        self->m_exportErrorMessage = failure;
        self->m_showExportError = true;
    }
    self->m_isExporting = false;
    Q_EMIT self->stateChanged();
    Q_EMIT self->exportFinished(written.has_value());
}

QString DiagnosticsViewModel::replacementProblem(const QString &path)
{
    const QFileInfo target(path);
    const QString name = target.fileName();
    // Checked before exists(), which follows links and is false for a dangling one, so that any
    // link is refused, even one that points nowhere.
    if (target.isSymLink())
        return tr("\u201C%1\u201D is a link. Choose another name for the diagnostics bundle.").arg(name);
    if (!target.exists())
        return {};
    const QFileInfo marker(path + QLatin1Char('/') + BundleMarkerFile);
    // For example, a folder "Diag" holding a regular report.json may be replaced; a plain file
    // "Diag", or a folder whose report.json is itself a link, gets the refusal below.
    if (target.isDir() && marker.isFile() && !marker.isSymLink())
        return {};
    return tr("\u201C%1\u201D already exists and is not a diagnostics bundle, so it was left as it is. Choose "
              "another name for the diagnostics bundle.")
        .arg(name);
}

void DiagnosticsViewModel::setShowExportError(bool shown)
{
    // Emits only on a real change, so a view writing back the same value causes no extra
    // stateChanged.
    if (shown == m_showExportError)
        return;
    m_showExportError = shown;
    Q_EMIT stateChanged();
}

void DiagnosticsViewModel::setShowExportSheet(bool shown)
{
    if (shown == m_showExportSheet)
        return;
    m_showExportSheet = shown;
    Q_EMIT stateChanged();
}

} // namespace halvane
