#pragma once

#include "core/logging/Logger.h"

#include <QDate>
#include <QList>
#include <QUrl>

#include <memory>
#include <mutex>

namespace halvane {

class DailyLogFileSink;

// Where the application's log files live: the folder "Halvane/Logs" in the user's documents
// folder, one file per local day named "halvane-yyyy-MM-dd.log". It lists them for the
// diagnostics export and names the current day's file for the VM log view. Components log
// through their own Logger; when file logging is enabled, every log line of the application
// is also appended to the day's file.
class LoggingService final
{
public:
    // Makes the log folder (a failure is ignored: the listing is then empty) and fixes the
    // file name for `today`, which stays for the life of the service.
    explicit LoggingService(const QDate &today = QDate::currentDate());
    ~LoggingService();
    LoggingService(const LoggingService &) = delete;
    LoggingService &operator=(const LoggingService &) = delete;

    // The application's service, made on first use (thread-safe) and never destroyed.
    static LoggingService &shared();

    // Directories::documents() + "/Halvane/Logs".
    static QString logFolder();

    // Category "General".
    const Logger &logger() const { return m_logger; }

    // The file of the day the service was made.
    QUrl logFileURL() const { return m_logFileURL; }
    QString getLogFilePath() const { return m_logFileURL.toLocalFile(); }
    // The file lines are written to now: the current local day's, which changes at midnight
    // (DailyLogFileSink rotates parts of it out as "….1.log", "….2.log", …).
    static QString currentLogFilePath();

    // Every entry of the log folder whose extension is exactly "log", hidden ones included,
    // in listing order; empty when the folder is missing or cannot be listed. Never creates
    // the folder.
    QList<QUrl> getAllLogFiles() const;

    // Log `message` under the component `category`.
    void debug(const QString &message, const QString &category) const;
    void info(const QString &message, const QString &category) const;
    void warning(const QString &message, const QString &category) const;
    void error(const QString &message, const QString &category) const;

    // From now on every log line of the application at `minimumLevel` or above is appended
    // to the current day's file in the log folder (the file changes at local midnight).
    void setFileLoggingEnabled(bool enabled, LogLevel minimumLevel = LogLevel::Info);
    bool isFileLoggingEnabled() const;

private:
    Logger m_logger;
    QUrl m_logFileURL;
    mutable std::mutex m_mutex;
    std::unique_ptr<DailyLogFileSink> m_sink;
    bool m_fileLoggingEnabled = false;
};

} // namespace halvane
