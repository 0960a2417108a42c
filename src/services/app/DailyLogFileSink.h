#pragma once

#include "core/logging/Logger.h"

#include <QDate>
#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>

namespace halvane {

// Appends the application's log lines to one file per local day ("halvane-yyyy-MM-dd.log")
// in a folder, switching files when an entry's local date changes. Each line holds the local
// time with its UTC offset, the level, the component and the message; continuation lines of
// a multi-line message are indented so that text from outside cannot pose as a log line.
// A day's file that would grow past `maximumFileSize` is rotated: it becomes
// "halvane-yyyy-MM-dd.1.log" (an earlier ".1" becomes ".2", and so on up to
// `RotatedFilesKept`; the oldest goes), and a new file of the same day begins.
//
// Thread-safe; write() blocks only for one append to an already open file (or a rotation).
// It never logs (that would come back to it). A file that cannot be opened (a symbolic link,
// no access) is skipped until the next day.
class DailyLogFileSink final : public LogSink
{
public:
    static constexpr qint64 DefaultMaximumFileSize = 16 * 1024 * 1024;
    static constexpr int RotatedFilesKept = 3;

    explicit DailyLogFileSink(QString folder, LogLevel minimumLevel = LogLevel::Info,
                              qint64 maximumFileSize = DefaultMaximumFileSize);
    ~DailyLogFileSink() override;
    DailyLogFileSink(const DailyLogFileSink &) = delete;
    DailyLogFileSink &operator=(const DailyLogFileSink &) = delete;

    void write(const LogEntry &entry) override;

    const QString &folder() const { return m_folder; }
    void setMinimumLevel(LogLevel level) { m_minimumLevel.store(int(level)); }
    // "halvane-" + date + ".log".
    static QString fileName(const QDate &day);
    // "halvane-" + date + "." + index + ".log", index 1 being the most recent rotated file.
    static QString rotatedFileName(const QDate &day, int index);
    // The day's files in `folder` that exist, oldest first, the current one last.
    static QStringList filesOfDay(const QString &folder, const QDate &day);
    // One line, ending in a line break.
    static QByteArray formatLine(const LogEntry &entry);

private:
    // Call with m_mutex held.
    void switchTo(const QDate &day);
    void open();
    void rotate();
    void append(const QByteArray &bytes);

    const QString m_folder;
    const qint64 m_maximumFileSize;
    std::atomic<int> m_minimumLevel;
    std::mutex m_mutex;
    QDate m_day;
    int m_fd = -1;
    qint64 m_size = 0;
};

} // namespace halvane
