#pragma once

#include <QDateTime>
#include <QList>
#include <QLoggingCategory>
#include <QString>

#include <mutex>

namespace halvane {

enum class LogLevel { Debug, Info, Notice, Warning, Error, Fault };

QString levelName(LogLevel level);

struct LogEntry
{
    QString category; // the component, e.g. "VZEngine"
    LogLevel level = LogLevel::Info;
    QString message;
    QDateTime time;
};

// Receives every log entry of every Logger. Sinks are called on the logging thread and
// must be quick and thread-safe.
class LogSink
{
public:
    virtual ~LogSink() = default;
    virtual void write(const LogEntry &entry) = 0;
};

// One component's log (subsystem "com.halvane.app", category the component's name), written
// through Qt's categorized logging and handed to every registered sink.
class Logger
{
public:
    static inline const QString Subsystem = QStringLiteral("com.halvane.app");

    explicit Logger(const QString &category);

    const QString &categoryName() const { return m_category; }
    const QLoggingCategory &loggingCategory() const { return *m_loggingCategory; }

    void log(LogLevel level, const QString &message) const;
    void debug(const QString &message) const { log(LogLevel::Debug, message); }
    void info(const QString &message) const { log(LogLevel::Info, message); }
    void notice(const QString &message) const { log(LogLevel::Notice, message); }
    void warning(const QString &message) const { log(LogLevel::Warning, message); }
    void error(const QString &message) const { log(LogLevel::Error, message); }
    void fault(const QString &message) const { log(LogLevel::Fault, message); }

    // The sink must stay alive until removed. removeSink() returns once no other thread is
    // inside the sink's write(), so the sink may be destroyed right after it.
    static void addSink(LogSink *sink);
    static void removeSink(LogSink *sink);

private:
    QString m_category;
    const QLoggingCategory *m_loggingCategory;
};

// Records log entries while it exists; tests check exact log lines with it.
class LogCapture final : public LogSink
{
public:
    LogCapture();
    ~LogCapture() override;
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    void write(const LogEntry &entry) override;

    QList<LogEntry> entries() const;
    // Messages of one category (all categories when empty), in order.
    QStringList messages(const QString &category = {}) const;
    bool contains(const QString &message, const QString &category = {}) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    QList<LogEntry> m_entries;
};

} // namespace halvane
