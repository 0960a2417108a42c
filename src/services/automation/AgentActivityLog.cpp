#include "services/automation/AgentActivityLog.h"

#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "core/text/StrictUtf8.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <deque>
#include <fcntl.h>
#include <unistd.h>

namespace halvane {

namespace {

const Logger &activityLogger()
{
    static const Logger logger(QStringLiteral("AgentActivityLog"));
    return logger;
}

QString activityDate(const QDateTime &date)
{
    return date.toUTC().toString(Qt::ISODate);
}

std::optional<QDateTime> activityParseDate(const QString &text)
{
    // Internet date and time, UTC, whole seconds: "2026-12-14T19:33:38Z".
    if (text.size() != 20 || !text.endsWith(u'Z'))
        return std::nullopt;
    QDateTime date = QDateTime::fromString(text, Qt::ISODate);
    if (!date.isValid())
        return std::nullopt;
    return date.toUTC();
}

void activityMakeFolder(const QString &filePath)
{
    files::makePrivateFolder(QFileInfo(filePath).absolutePath());
}

// Appends one line; false when the file does not exist yet.
bool activityAppend(const QString &filePath, const QByteArray &line)
{
    const QByteArray native = QFile::encodeName(filePath);
    const int fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        throw FileError::fromErrno(errno, filePath, FileError::Kind::WriteFailed);
    }
    qsizetype written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd, line.constData() + written, size_t(line.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            throw FileError::fromErrno(error, filePath, FileError::Kind::WriteFailed);
        }
        written += n;
    }
    ::close(fd); // a failing close is not reported: the bytes were handed to the kernel
    return true;
}

} // namespace

QByteArray AgentActivityEntry::encoded() const
{
    JsonObject object{
        {QStringLiteral("id"), id.toString(QUuid::WithoutBraces).toUpper()},
        {QStringLiteral("date"), activityDate(date)},
        {QStringLiteral("tool"), tool},
        {QStringLiteral("summary"), summary},
        {QStringLiteral("succeeded"), succeeded},
        {QStringLiteral("durationMilliseconds"), durationMilliseconds},
    };
    if (vm)
        object[QStringLiteral("vm")] = *vm;
    if (error)
        object[QStringLiteral("error")] = *error;
    return writeJson(object, JsonFormat::Compact);
}

std::optional<AgentActivityEntry> AgentActivityEntry::decode(const QByteArray &line)
{
    JsonValue value;
    try {
        value = parseJson(line);
    } catch (const JsonParseError &) {
        return std::nullopt;
    }
    if (!value.isObject())
        return std::nullopt;
    const auto text = [&](const char *key) -> std::optional<QString> {
        const JsonValue *member = value.find(QString::fromLatin1(key));
        return member ? member->toString() : std::nullopt;
    };
    const std::optional<QString> idText = text("id");
    const std::optional<QString> dateText = text("date");
    const std::optional<QString> tool = text("tool");
    const std::optional<QString> summary = text("summary");
    const JsonValue *succeeded = value.find(QStringLiteral("succeeded"));
    const JsonValue *duration = value.find(QStringLiteral("durationMilliseconds"));
    if (!idText || !dateText || !tool || !summary || !succeeded || !succeeded->isBool() || !duration
        || !duration->isInteger())
        return std::nullopt;
    const QUuid id = QUuid::fromString(*idText);
    const std::optional<QDateTime> date = activityParseDate(*dateText);
    if (id.isNull() || !date || !duration->toInt64())
        return std::nullopt;

    AgentActivityEntry entry;
    entry.id = id;
    entry.date = *date;
    entry.tool = *tool;
    entry.summary = *summary;
    entry.succeeded = *succeeded->toBool();
    entry.durationMilliseconds = *duration->toInt64();
    // Optional keys of the wrong type make the line unreadable, as a strict decoder would.
    for (const auto &[key, field] : {std::pair{"vm", &entry.vm}, std::pair{"error", &entry.error}}) {
        const JsonValue *member = value.find(QString::fromLatin1(key));
        if (!member || member->isNull())
            continue;
        if (!member->isString())
            return std::nullopt;
        *field = member->toString();
    }
    return entry;
}

struct AgentActivityLog::FileMirror
{
    // Background thread only.
    std::deque<QByteArray> lines;
    // Rewrites submitted and not yet run: each writes the whole list, so all but the last of
    // them may leave the file alone.
    std::atomic<int> pendingRewrites{0};
};

AgentActivityLog::AgentActivityLog(std::optional<QString> filePath, QObject *parent)
    : QObject(parent), m_filePath(std::move(filePath)), m_file(std::make_shared<FileMirror>())
{
    m_ioQueue.setMaxThreadCount(1);
    m_ioQueue.setObjectName(QStringLiteral("com.halvane.app.agent-activity"));
    if (m_filePath) {
        m_entries = load(*m_filePath);
        m_ioQueue.start([file = m_file, entries = m_entries] {
            for (const AgentActivityEntry &entry : entries)
                file->lines.push_back(entry.encoded() + '\n');
        });
    }
}

AgentActivityLog::~AgentActivityLog()
{
    m_ioQueue.waitForDone();
}

AgentActivityLog &AgentActivityLog::shared()
{
    static AgentActivityLog *log = new AgentActivityLog(defaultFilePath());
    return *log;
}

std::optional<QString> AgentActivityLog::defaultFilePath()
{
    const QString root = Directories::applicationData();
    if (root.isEmpty())
        return std::nullopt;
    return root + QStringLiteral("/AgentActivity/activity.jsonl");
}

QList<AgentActivityEntry> AgentActivityLog::load(const QString &filePath)
{
    QByteArray bytes;
    try {
        bytes = files::read(filePath, qint64(1) << 30);
    } catch (const FileError &) {
        return {};
    }
    if (!decodeStrictUtf8(bytes))
        return {};
    QList<AgentActivityEntry> entries;
    for (const QByteArray &line : bytes.split('\n')) {
        if (line.isEmpty())
            continue;
        if (std::optional<AgentActivityEntry> entry = AgentActivityEntry::decode(line))
            entries.append(std::move(*entry));
    }
    if (entries.size() > MaximumEntries)
        entries.remove(0, entries.size() - MaximumEntries);
    return entries;
}

QList<AgentActivityEntry> AgentActivityLog::entries(const QString &vmName, const QUuid &vmID) const
{
    const QString idText = vmID.toString(QUuid::WithoutBraces).toUpper();
    QList<AgentActivityEntry> found;
    for (auto it = m_entries.crbegin(); it != m_entries.crend(); ++it) {
        if (it->vm && (*it->vm == vmName || *it->vm == idText))
            found.append(*it);
    }
    return found;
}

void AgentActivityLog::record(AgentActivityEntry entry)
{
    if (entry.summary.size() > MaximumSummaryCharacters)
        entry.summary = entry.summary.left(MaximumSummaryCharacters) + QChar(0x2026);
    m_entries.append(entry);
    bool trimmed = false;
    if (m_entries.size() > MaximumEntries) {
        m_entries.remove(0, m_entries.size() - MaximumEntries);
        trimmed = true;
    }
    Q_EMIT entriesChanged();
    persist(entry, trimmed);
}

void AgentActivityLog::persist(const AgentActivityEntry &entry, bool trimmed)
{
    if (!m_filePath)
        return;
    const QString filePath = *m_filePath;
    if (trimmed)
        ++m_file->pendingRewrites;
    m_ioQueue.start([filePath, entry, trimmed, file = m_file] {
        const QByteArray line = entry.encoded() + '\n';
        file->lines.push_back(line);
        while (file->lines.size() > size_t(MaximumEntries))
            file->lines.pop_front();
        // A rewrite queued after this one writes everything this one would: while calls come
        // faster than the file can be rewritten, only the newest list is written.
        if (trimmed && --file->pendingRewrites > 0)
            return;
        try {
            activityMakeFolder(filePath);
            if (trimmed) {
                QByteArray all;
                all.reserve(qsizetype(file->lines.size()) * line.size());
                for (const QByteArray &each : file->lines)
                    all += each;
                files::writeAtomically(filePath, all, files::OwnerReadWrite);
            } else if (!activityAppend(filePath, line)) {
                files::writeAtomically(filePath, line, files::OwnerReadWrite);
            }
        } catch (const std::exception &error) {
            activityLogger().error(QStringLiteral("Could not write agent activity: %1")
                                       .arg(QString::fromUtf8(error.what())));
        }
    });
}

void AgentActivityLog::clear()
{
    m_entries.clear();
    Q_EMIT entriesChanged();
    if (!m_filePath)
        return;
    const QString filePath = *m_filePath;
    m_ioQueue.start([filePath, file = m_file] {
        file->lines.clear();
        QFile::remove(filePath);
    });
}

void AgentActivityLog::waitForWrites()
{
    m_ioQueue.waitForDone();
}

} // namespace halvane
