/*
 * Keeps the newest automation tool calls in a capped in-memory list and mirrors them to a JSON
 * Lines file. record() trims the list, signals, and queues the entry; a 100 ms single-shot timer
 * hands each batch to a one-thread pool, which appends it or rewrites the file from the FileMirror
 * it shares through a shared pointer. Tasks capture that pointer, not `this`, and only pool tasks
 * touch the mirror. A second timer rewrites the file once trimming calls pause; waitForWrites()
 * flushes, optionally compacts, and blocks until the pool is idle.
 */
#include "services/automation/AgentActivityLog.h"

#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "core/text/StrictUtf8.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QScopeGuard>

#include <chrono>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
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
    // Qt::ISODate on a UTC date gives a trailing "Z" and drops milliseconds, which is the
    // 20-character form activityParseDate accepts. A decoded entry can therefore differ from the
    // recorded one by less than a second.
    return date.toUTC().toString(Qt::ISODate);
}

// Offsets such as "+00:00" or fractional seconds change the length, so those texts are rejected.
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

// Appends one line with a single write, so that a crash leaves at worst that line torn.
// `endsWithLineFeed` is what is known of the file's last byte (unknown at first): a line torn
// by an earlier crash is ended before this one, which reading would otherwise lose with it.
// False when the file does not exist yet.
bool activityAppend(const QString &filePath, const QByteArray &line, std::optional<bool> &endsWithLineFeed)
{
    const QByteArray native = QFile::encodeName(filePath);
    // O_APPEND puts every write at the current end. O_RDWR is needed for the pread of the last
    // byte. With O_NOFOLLOW, a symbolic link as the final path component makes open fail, and that
    // failure is thrown.
    const int fd = ::open(native.constData(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // A missing file is not an error here: the caller chooses between creating it and
        // rewriting it.
        if (errno == ENOENT)
            return false;
        throw FileError::fromErrno(errno, filePath, FileError::Kind::WriteFailed);
    }
    const auto closeFile = qScopeGuard([fd] { ::close(fd); }); // a failing close is not reported
    if (!endsWithLineFeed) {
        struct stat info {};
        char last = '\n';
        // An empty file keeps `last` as '\n', so nothing is prepended. A file ending in "…}" from
        // a torn write gives '}', and a line feed goes in front of the new line.
        if (::fstat(fd, &info) != 0 || (info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) != 1))
            throw FileError::fromErrno(errno, filePath, FileError::Kind::WriteFailed);
        endsWithLineFeed = last == '\n';
    }
    const QByteArray bytes = *endsWithLineFeed ? line : '\n' + line;
    // If a write throws partway, the state stays unknown, so the next append reads the last byte
    // again.
    endsWithLineFeed.reset(); // until the whole line is written
    qsizetype written = 0;
    // Short writes resume at the first unwritten byte, and EINTR retries the same write.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileError::fromErrno(errno, filePath, FileError::Kind::WriteFailed);
        }
        written += n;
    }
    endsWithLineFeed = true;
    return true;
}

} // namespace

QByteArray AgentActivityEntry::encoded() const
{
    // The id is written uppercase without braces, a form QUuid::fromString in decode() accepts.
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
    // Rejects a null id, a date not in the stored form, and an integer toInt64 cannot give. A zero
    // duration passes, because only the optional's presence is tested.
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
    // Lines the file holds, as far as this process wrote them.
    qint64 fileLines = 0;
    // The file holds lines the list no longer has.
    bool holdsOlderLines = false;
    // Unknown (nullopt) makes activityAppend read the file's last byte before appending.
    std::optional<bool> endsWithLineFeed;

    void rewrite(const QString &filePath)
    {
        QByteArray all;
        // Sizes the buffer as the last line's length times the line count. This is only an
        // estimate, and a larger total simply grows the buffer.
        all.reserve(lines.empty() ? 0 : qsizetype(lines.size()) * lines.back().size());
        for (const QByteArray &each : lines)
            all += each;
        activityMakeFolder(filePath);
        // After this the file holds exactly the mirror's lines, which is why the counters below
        // are reset to match.
        files::writeAtomically(filePath, all, files::OwnerReadWrite);
        fileLines = qint64(lines.size());
        holdsOlderLines = false;
        endsWithLineFeed = true;
    }
};

namespace {

// Calls this far apart end a burst.
constexpr std::chrono::milliseconds ActivityCompactionPause{1000};
// How long a recorded call may wait to be handed to the background thread with later ones.
constexpr std::chrono::milliseconds ActivityFlushDelay{100};

} // namespace

AgentActivityLog::AgentActivityLog(std::optional<QString> filePath, QObject *parent)
    : QObject(parent), m_filePath(std::move(filePath)), m_file(std::make_shared<FileMirror>())
{
    // One thread runs the tasks in submission order, so the FileMirror needs no lock.
    m_ioQueue.setMaxThreadCount(1);
    m_ioQueue.setObjectName(QStringLiteral("com.halvane.app.agent-activity"));
    m_flush.setSingleShot(true);
    connect(&m_flush, &QTimer::timeout, this, &AgentActivityLog::flushPending);
    m_compaction.setSingleShot(true);
    // Example: a trim at 0 ms starts the timer, and later trims at 300 and 900 ms only restart
    // m_lastTrim. At 1000 ms `since` is 100, so the timer waits 901 ms more. At 1901 ms `since` is
    // 1001, and compaction runs.
    connect(&m_compaction, &QTimer::timeout, this, [this] {
        // Not restarted on every call of a burst: it waits on when the last call came too soon.
        const std::chrono::milliseconds since(m_lastTrim.elapsed());
        if (since < ActivityCompactionPause)
            m_compaction.start(ActivityCompactionPause - since + std::chrono::milliseconds(1));
        else
            compact();
    });
    if (m_filePath) {
        m_entries = load(*m_filePath);
        // The mirror starts with the loaded entries, encoded on the pool thread and counted as the
        // file's lines.
        m_ioQueue.start([file = m_file, entries = m_entries] {
            for (const AgentActivityEntry &entry : entries)
                file->lines.push_back(entry.encoded() + '\n');
            file->fileLines = qint64(entries.size());
        });
    }
}

AgentActivityLog::~AgentActivityLog()
{
    // Uses Compaction::Now, so a file still holding older lines is rewritten before the log goes
    // away.
    waitForWrites();
}

AgentActivityLog &AgentActivityLog::shared()
{
    // The instance is never deleted, so its destructor never waits. Work still queued at exit
    // completes only if someone calls waitForWrites().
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
    // One invalid UTF-8 sequence anywhere discards the whole file, not just its line.
    if (!decodeStrictUtf8(bytes))
        return {};
    QList<AgentActivityEntry> entries;
    // A torn last line does not decode and is skipped, and so are empty lines between consecutive
    // line feeds.
    for (const QByteArray &line : bytes.split('\n')) {
        if (line.isEmpty())
            continue;
        if (std::optional<AgentActivityEntry> entry = AgentActivityEntry::decode(line))
            entries.append(std::move(*entry));
    }
    // Removes from the front to keep the newest. For example, 1200 decodable lines lose their
    // first 200.
    if (entries.size() > MaximumEntries)
        entries.remove(0, entries.size() - MaximumEntries);
    return entries;
}

QList<AgentActivityEntry> AgentActivityLog::entries(const QString &vmName, const QUuid &vmID) const
{
    // Matches only the uppercase, brace-free UUID text, so a lowercase UUID given as "vm" is not
    // found. The reverse walk yields newest first.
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
    // A 350-character summary becomes its first 300 UTF-16 units plus an ellipsis, 301 in all.
    if (entry.summary.size() > MaximumSummaryCharacters)
        entry.summary = entry.summary.left(MaximumSummaryCharacters) + QChar(0x2026);
    m_entries.append(entry);
    bool trimmed = false;
    if (m_entries.size() > MaximumEntries) {
        m_entries.remove(0, m_entries.size() - MaximumEntries);
        trimmed = true;
    }
    Q_EMIT entriesChanged();
    // Persisting follows the signal, and `trimmed` tells the background thread that the file now
    // holds a line the list dropped.
    persist(entry, trimmed);
}

void AgentActivityLog::persist(const AgentActivityEntry &entry, bool trimmed)
{
    if (!m_filePath)
        return;
    if (trimmed) {
        // Each trimming call moves the pause start. The timer is started only when idle, and its
        // handler waits out the rest of the pause.
        m_lastTrim.start();
        if (!m_compaction.isActive())
            m_compaction.start(ActivityCompactionPause);
    }
    // Handed to the background thread in small batches: waking it costs the caller more than
    // the append itself.
    m_pending.append({entry, trimmed});
    // Only the first call of a batch starts the timer, so no call waits more than about 100 ms to
    // be handed over.
    if (!m_flush.isActive())
        m_flush.start(ActivityFlushDelay);
}

void AgentActivityLog::flushPending()
{
    m_flush.stop();
    if (m_pending.isEmpty() || !m_filePath)
        return;
    // std::exchange empties m_pending on the GUI thread, and its contents travel with the task.
    m_ioQueue.start([filePath = *m_filePath, batch = std::exchange(m_pending, {}), file = m_file] {
        QByteArray appended;
        for (const PendingEntry &pending : batch) {
            const QByteArray line = pending.entry.encoded() + '\n';
            appended += line;
            file->lines.push_back(line);
            if (pending.trimmed)
                file->holdsOlderLines = true;
        }
        // Keeps the mirror at the list's 1000 lines even though the file may hold more.
        while (file->lines.size() > size_t(MaximumEntries))
            file->lines.pop_front();
        const qint64 count = batch.size();
        try {
            // Example: with 1990 lines in the file and a batch of 10, the sum reaches 2000, so the
            // file is rewritten to the mirror's 1000 lines instead of growing.
            if (file->holdsOlderLines && file->fileLines + count >= 2 * qint64(MaximumEntries)) {
                file->rewrite(filePath);
            } else if (activityAppend(filePath, appended, file->endsWithLineFeed)) {
                file->fileLines += count;
            } else if (file->holdsOlderLines) {
                file->rewrite(filePath);
            } else {
                // No file yet (or it was deleted meanwhile): it starts with these lines.
                activityMakeFolder(filePath);
                files::writeAtomically(filePath, appended, files::OwnerReadWrite);
                file->fileLines = count;
                file->endsWithLineFeed = true;
            }
        } catch (const std::exception &error) {
            activityLogger().error(QStringLiteral("Could not write agent activity: %1")
                                       .arg(QString::fromUtf8(error.what())));
        }
    });
}

void AgentActivityLog::compact()
{
    m_compaction.stop();
    // Queues the pending batch ahead of the rewrite, so the rewrite includes it.
    flushPending(); // the lines recorded so far come first
    if (!m_filePath)
        return;
    m_ioQueue.start([filePath = *m_filePath, file = m_file] {
        // A file holding only the list's lines is left untouched.
        if (!file->holdsOlderLines)
            return;
        try {
            file->rewrite(filePath);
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
    m_compaction.stop();
    m_flush.stop();
    // Entries not yet handed over are dropped rather than written.
    m_pending.clear(); // the file goes with them
    if (!m_filePath)
        return;
    const QString filePath = *m_filePath;
    // Runs after any earlier queued append, so a file that was being written is still deleted.
    m_ioQueue.start([filePath, file = m_file] {
        file->lines.clear();
        file->fileLines = 0;
        file->holdsOlderLines = false;
        // The next append finds no file (ENOENT), and the file is created afresh with that batch.
        file->endsWithLineFeed.reset();
        QFile::remove(filePath);
    });
}

void AgentActivityLog::waitForWrites(Compaction compaction)
{
    if (compaction == Compaction::Now)
        compact();
    else
        flushPending();
    // Blocks the caller until every queued task, including the ones just queued, has run.
    m_ioQueue.waitForDone();
}

} // namespace halvane
