#pragma once

// Shared between the diagnostics checks and the bundle export; not part of the service's
// contract.

#include "core/logging/Logger.h"
#include "services/app/DiagnosticsService.h"

#include <QString>
#include <QStringList>

namespace halvane {

// What a run or an export works with, shared with the worker that does the work so the
// service may go away while it runs.
struct DiagnosticsService::Environment
{
    SettingsService *settings = nullptr;
    VolumeCapacityProbe volumeCapacity;
    LogFileLister logFiles;
    Logger logger{LogCategory};

    QString storagePath() const;
    DiagnosticCheck virtualizationSupport() const;
    DiagnosticCheck backendAvailability() const;
    QList<DiagnosticCheck> hostComponents() const;
    DiagnosticCheck diskSpace() const;
    DiagnosticCheck permissions() const;
    DiagnosticCheck vmStorageContents() const;
    DiagnosticCheck osVersion() const;
    DiagnosticReport runChecks() const;
    QString exportBundle(DiagnosticReport report, const std::optional<QString> &destinationPath) const;
};

namespace diagnosticsfiles {

// The names of a folder's immediate children in listing order, hidden ones (a leading dot) left
// out. Throws FileError when the folder cannot be read.
QStringList visibleChildren(const QString &folder);

} // namespace diagnosticsfiles

} // namespace halvane
