#pragma once

#include "core/async/Task.h"
#include "models/DiagnosticReport.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace halvane {

class DiagnosticsService;
class SettingsService;

// The diagnostics tab's state: runs the environment checks on request, keeps the latest
// report, and exports it as a bundle to a place the user picks. Nothing runs by itself. GUI
// thread only.
class DiagnosticsViewModel final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY stateChanged)
    Q_PROPERTY(bool isExporting READ isExporting NOTIFY stateChanged)
    Q_PROPERTY(bool showExportError READ showExportError NOTIFY stateChanged)
    Q_PROPERTY(bool showExportSheet READ showExportSheet NOTIFY stateChanged)

public:
    // Runs the save panel: the report and the suggested name in, the chosen path out (none
    // when cancelled).
    using SavePanel = std::function<std::optional<QString>(const DiagnosticReport &report, const QString &suggestedName)>;

    // The file that marks a folder as a diagnostics bundle: only such a folder is replaced.
    static inline const QString BundleMarkerFile = QStringLiteral("report.json");

    // `settingsService` must outlive the view model; the view model owns its diagnostics service.
    explicit DiagnosticsViewModel(SettingsService &settingsService, QObject *parent = nullptr);
    ~DiagnosticsViewModel() override;

    bool isRunning() const { return m_isRunning; }
    bool isExporting() const { return m_isExporting; }
    const std::optional<DiagnosticReport> &currentReport() const { return m_currentReport; }
    bool showExportError() const { return m_showExportError; }
    QString exportErrorMessage() const { return m_exportErrorMessage; }
    bool showExportSheet() const { return m_showExportSheet; }
    const std::optional<QString> &exportPath() const { return m_exportPath; }
    // Never null.
    DiagnosticsService *diagnosticsService() const { return m_diagnosticsService; }

    void setSavePanel(SavePanel panel) { m_savePanel = std::move(panel); }

    // Runs the checks and keeps their report; never fails.
    Task<void> runDiagnostics();
    // Asks for a place and, when one is chosen, starts writing the bundle there and returns.
    void exportReport();
    // The chosen path, or none when the user cancelled or no panel is set.
    std::optional<QString> selectExportDestination(const DiagnosticReport &report) const;

    void setShowExportError(bool shown);
    void setShowExportSheet(bool shown);

    // Why `path` must not be replaced by a bundle (empty when it may): something other than an
    // earlier bundle is there, or a symbolic link.
    static QString replacementProblem(const QString &path);

Q_SIGNALS:
    void stateChanged();
    // The latest export finished (true: written, false: failed).
    void exportFinished(bool succeeded);

private:
    static Task<void> exportInBackground(QPointer<DiagnosticsViewModel> self, DiagnosticsService *service,
                                         DiagnosticReport report, QString destination);

    bool m_isRunning = false;
    bool m_isExporting = false;
    std::optional<DiagnosticReport> m_currentReport;
    bool m_showExportError = false;
    QString m_exportErrorMessage;
    bool m_showExportSheet = false;
    std::optional<QString> m_exportPath;
    DiagnosticsService *m_diagnosticsService;
    SavePanel m_savePanel;
};

} // namespace halvane
