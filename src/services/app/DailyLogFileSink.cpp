/*
 * Writes log entries to one file per local day in a folder and rotates a day's file when a line
 * would push it past the size limit. write filters by level and formats outside the lock; under
 * the mutex it switches to the entry's day, rotates if needed and appends. switchTo, open, rotate
 * and append share the descriptor, its byte count and the current day. When open gets anything but
 * a regular file, the descriptor stays at -1 and that day's lines are dropped.
 */
#include "services/app/DailyLogFileSink.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

// Each line break, with a CR LF pair counted once, becomes a newline plus four spaces, and any
// other control character except tab becomes a space; "a\r\nb\rc" becomes "a\n    b\n    c".
QString cleanMessage(const QString &message)
{
    QString text;
    text.reserve(message.size());
    for (qsizetype i = 0; i < message.size(); ++i) {
        const QChar c = message.at(i);
        if (c == u'\r' && i + 1 < message.size() && message.at(i + 1) == u'\n')
            continue;
        if (c == u'\n' || c == u'\r')
            text += QStringLiteral("\n    ");
        else if (c.unicode() < 0x20 && c != u'\t')
            text += u' ';
        else
            text += c;
    }
    return text;
}

} // namespace

DailyLogFileSink::DailyLogFileSink(QString folder, LogLevel minimumLevel, qint64 maximumFileSize)
    : m_folder(std::move(folder)), m_maximumFileSize(maximumFileSize), m_minimumLevel(int(minimumLevel))
{
}

DailyLogFileSink::~DailyLogFileSink()
{
    std::lock_guard lock(m_mutex);
    if (m_fd >= 0)
        ::close(m_fd);
}

QString DailyLogFileSink::fileName(const QDate &day)
{
    return QStringLiteral("halvane-") + day.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".log");
}

QByteArray DailyLogFileSink::formatLine(const LogEntry &entry)
{
    const QDateTime local = entry.time.toLocalTime();
    // Converting to a fixed offset makes the ISO text end with the numeric UTC offset.
    const QString stamp = local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
    return (stamp + u' ' + levelName(entry.level) + u' ' + entry.category + QStringLiteral(": ")
            + cleanMessage(entry.message) + u'\n')
        .toUtf8();
}

QString DailyLogFileSink::rotatedFileName(const QDate &day, int index)
{
    return QStringLiteral("halvane-") + day.toString(QStringLiteral("yyyy-MM-dd")) + u'.' + QString::number(index)
           + QStringLiteral(".log");
}

QStringList DailyLogFileSink::filesOfDay(const QString &folder, const QDate &day)
{
    const QDir directory(folder);
    QStringList paths;
    for (int index = RotatedFilesKept; index >= 1; --index) {
        const QString path = directory.filePath(rotatedFileName(day, index));
        if (QFileInfo(path).isFile())
            paths.append(path);
    }
    const QString current = directory.filePath(fileName(day));
    if (QFileInfo(current).isFile())
        paths.append(current);
    return paths;
}

void DailyLogFileSink::write(const LogEntry &entry)
{
    if (int(entry.level) < m_minimumLevel.load())
        return;
    const QByteArray line = formatLine(entry);
    const QDate day = entry.time.toLocalTime().date();

    std::lock_guard lock(m_mutex);
    // m_day starts as a null date, so the first write always opens a file; a file that failed to
    // open is tried again only on a new day or a rotation.
    if (day != m_day)
        switchTo(day);
    // The m_size > 0 test keeps one oversized line from rotating an empty file: with a 100-byte
    // limit, 80 bytes written and a 30-byte line, 110 > 100 rotates first, while a 150-byte line
    // into an empty file is simply written.
    if (m_fd >= 0 && m_size > 0 && m_size + line.size() > m_maximumFileSize)
        rotate();
    if (m_fd < 0)
        return;
    append(line);
}

void DailyLogFileSink::switchTo(const QDate &day)
{
    m_day = day;
    QDir().mkpath(m_folder);
    open();
}

void DailyLogFileSink::open()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_size = 0;
    const QByteArray path = QFile::encodeName(QDir(m_folder).filePath(fileName(m_day)));
    // Non-blocking, so that a FIFO planted under the name fails at once instead of hanging.
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        return;
    struct stat status {};
    // fstat checks what was actually opened rather than the name, and its size seeds m_size so
    // bytes from earlier runs count toward the limit.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_size = qint64(status.st_size);
}

void DailyLogFileSink::rotate()
{
    const QDir folder(m_folder);
    const QByteArray current = QFile::encodeName(folder.filePath(fileName(m_day)));
    // Another process writing the same folder may have rotated the file already: then only
    // the new file is opened.
    struct stat opened {};
    struct stat named {};
    const bool stillNamed = ::fstat(m_fd, &opened) == 0 && ::lstat(current.constData(), &named) == 0
                            && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
    // Renames go from the highest index down so none overwrites a file not yet moved: with three
    // kept, .2 becomes .3, replacing the oldest, then .1 becomes .2.
    if (stillNamed) {
        // rename() replaces a link of that name instead of writing through it.
        for (int index = RotatedFilesKept - 1; index >= 1; --index) {
            (void)::rename(QFile::encodeName(folder.filePath(rotatedFileName(m_day, index))).constData(),
                           QFile::encodeName(folder.filePath(rotatedFileName(m_day, index + 1))).constData());
        }
        (void)::rename(current.constData(), QFile::encodeName(folder.filePath(rotatedFileName(m_day, 1))).constData());
    }
    open();
}

void DailyLogFileSink::append(const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qint64 remaining = bytes.size();
    while (remaining > 0) {
        // A short write continues from where it stopped and EINTR retries; any other error drops
        // the rest of the line silently.
        const ssize_t written = ::write(m_fd, data, size_t(remaining));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        remaining -= written;
        m_size += written;
    }
}

} // namespace halvane
