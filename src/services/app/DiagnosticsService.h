#pragma once

#include "core/async/Task.h"
#include "core/json/JsonValue.h"
#include "core/logging/Logger.h"
#include "models/DiagnosticReport.h"
#include "models/DiagnosticsBundleRecords.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class SettingsService;

// What the settings window's diagnostics tab uses of the diagnostics service.
class DiagnosticsServiceProtocol
{
public:
    virtual ~DiagnosticsServiceProtocol() = default;
    virtual Task<DiagnosticReport> runDiagnostics() = 0;
    // Each check blocks on the file system or system queries: call it off the GUI thread.
    virtual DiagnosticCheck checkVirtualizationSupport() const = 0;
    virtual DiagnosticCheck checkBackendAvailability() const = 0;
    virtual DiagnosticCheck checkDiskSpace() const = 0;
    virtual DiagnosticCheck checkPermissions() const = 0;
    virtual Task<QString> exportReport(DiagnosticReport report,
                                       std::optional<QString> destinationPath) = 0;
};

// Runs the environment checks (acceleration, QEMU and its firmware, the other programs and
// services the application uses, free space, permissions, the storage folder's contents, the
// operating system) and writes diagnostics bundles a user can send with a problem report.
// Every check of a missing program names the Debian package that installs it. Runs and exports do their work on the thread pool; the two published
// properties change on the service's (GUI) thread only. Overlapping runs are not coordinated.
class DiagnosticsService final : public QObject, public DiagnosticsServiceProtocol
{
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)

public:
    static inline const QString LogCategory = QStringLiteral("DiagnosticsService");
    // A volume's free bytes for the file at `path`: nothing when the volume does not say;
    // throws FileError when the volume cannot be asked.
    using VolumeCapacityProbe = std::function<std::optional<qint64>(const QString &path)>;
    // The application's log files.
    using LogFileLister = std::function<QList<QUrl>()>;

    // Checks need at least this much free space to pass: 50 GiB. Every text that names the need
    // formats this figure, so the need and the free space beside it read in the same units.
    static constexpr qint64 RecommendedFreeBytes = 53'687'091'200;
    // Of each VM's console log a bundle keeps this many last bytes.
    static constexpr qint64 ConsoleLogTailBytes = 512 * 1024;

    // `settingsService` (the storage folder's source) must outlive the service and its work.
    explicit DiagnosticsService(SettingsService &settingsService, QObject *parent = nullptr);
    ~DiagnosticsService() override;

    // Tests replace the free-space source (default: QStorageInfo) and the log files (default:
    // LoggingService::shared()). Set before a run.
    void setVolumeCapacityProbe(VolumeCapacityProbe probe);
    void setLogFileLister(LogFileLister lister);

    bool isRunning() const { return m_isRunning; }
    const std::optional<DiagnosticReport> &currentReport() const { return m_currentReport; }

    // The checks one after another, off the GUI thread, then the report with the versions.
    // Never fails. isRunning falls back to false in an event after the report is returned.
    Task<DiagnosticReport> runDiagnostics() override;

    DiagnosticCheck checkVirtualizationSupport() const override;
    DiagnosticCheck checkBackendAvailability() const override;
    DiagnosticCheck checkDiskSpace() const override;
    DiagnosticCheck checkPermissions() const override;
    // TPM emulator, disc image tool, SSH client, Secret Service, bridge helper.
    QList<DiagnosticCheck> checkHostComponents() const;
    DiagnosticCheck checkVMStorageContents() const;
    DiagnosticCheck checkOSVersion() const;

    // Writes the bundle folder (its layout is described in DiagnosticsExport.cpp) at
    // `destinationPath`, or under a new private temporary folder when absent, replacing what
    // was there (a link is removed, never followed). Answers the bundle's path; throws the
    // first file-system error, leaving what was written.
    Task<QString> exportReport(DiagnosticReport report,
                               std::optional<QString> destinationPath) override;
    // "halvane-diagnostics-yyyyMMdd-HHmmss.diagnosticsbundle" from the report's time in the
    // local time zone.
    static QString suggestedExportBundleName(const DiagnosticReport &report);

    // "Halvane Native Engine <version> (QEMU)" from the build's facts.
    static QString engineVersionDescription();
    static QString engineVersionDescription(const JsonObject &info);
    // "<version> (<build>)", each "Unknown" when the build's facts lack it.
    static QString appVersion(const JsonObject &info);

Q_SIGNALS:
    void isRunningChanged();
    void currentReportChanged();

private:
    struct Environment;

    void setRunning(bool running);
    static Task<DiagnosticReport> run(QPointer<DiagnosticsService> self,
                                      std::shared_ptr<const Environment> environment);

    std::shared_ptr<Environment> m_environment;
    bool m_isRunning = false;
    std::optional<DiagnosticReport> m_currentReport;
};

} // namespace halvane
