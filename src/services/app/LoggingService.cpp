#include "services/app/LoggingService.h"

#include "core/Directories.h"
#include "services/app/DailyLogFileSink.h"

#include <QDir>

namespace halvane {

LoggingService::LoggingService(const QDate &today) : m_logger(QStringLiteral("General"))
{
    const QString folder = logFolder();
    QDir().mkpath(folder);
    m_logFileURL = QUrl::fromLocalFile(QDir(folder).filePath(DailyLogFileSink::fileName(today)));
}

LoggingService::~LoggingService()
{
    setFileLoggingEnabled(false);
}

LoggingService &LoggingService::shared()
{
    // Never destroyed: other threads may still log while the process exits.
    static LoggingService *const instance = new LoggingService();
    return *instance;
}

QString LoggingService::logFolder()
{
    return QDir(Directories::documents()).filePath(QStringLiteral("Halvane/Logs"));
}

QString LoggingService::currentLogFilePath()
{
    return QDir(logFolder()).filePath(DailyLogFileSink::fileName(QDate::currentDate()));
}

QList<QUrl> LoggingService::getAllLogFiles() const
{
    const QDir folder(logFolder());
    if (!folder.exists())
        return {};
    QList<QUrl> files;
    const QStringList names = folder.entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &name : names) {
        const qsizetype dot = name.lastIndexOf(u'.');
        // The extension of ".log" alone is empty, as for any name whose only dot leads it.
        if (dot > 0 && QStringView(name).mid(dot + 1) == u"log")
            files.append(QUrl::fromLocalFile(folder.filePath(name)));
    }
    return files;
}

void LoggingService::debug(const QString &message, const QString &category) const
{
    Logger(category).debug(message);
}

void LoggingService::info(const QString &message, const QString &category) const
{
    Logger(category).info(message);
}

void LoggingService::warning(const QString &message, const QString &category) const
{
    Logger(category).warning(message);
}

void LoggingService::error(const QString &message, const QString &category) const
{
    Logger(category).error(message);
}

void LoggingService::setFileLoggingEnabled(bool enabled, LogLevel minimumLevel)
{
    std::lock_guard lock(m_mutex);
    if (enabled) {
        // One sink for the life of the service: another thread may still be inside write()
        // just after the sink was removed, so it is never released while the service lives.
        if (!m_sink)
            m_sink = std::make_unique<DailyLogFileSink>(logFolder(), minimumLevel);
        m_sink->setMinimumLevel(minimumLevel);
        if (!m_fileLoggingEnabled)
            Logger::addSink(m_sink.get());
    } else if (m_fileLoggingEnabled) {
        Logger::removeSink(m_sink.get());
    }
    m_fileLoggingEnabled = enabled;
}

bool LoggingService::isFileLoggingEnabled() const
{
    std::lock_guard lock(m_mutex);
    return m_fileLoggingEnabled;
}

} // namespace halvane
