#pragma once

#include "core/json/JsonValue.h"
#include "core/logging/Logger.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

#include <memory>
#include <optional>

namespace halvane {

// One recorded automation tool call.
struct AgentActivityEntry
{
    QUuid id;
    QDateTime date; // when the call began (UTC, whole seconds when stored)
    QString tool;
    std::optional<QString> vm; // the "vm" argument as the client gave it
    QString summary;
    bool succeeded = true;
    std::optional<QString> error;
    qint64 durationMilliseconds = 0;

    bool operator==(const AgentActivityEntry &) const = default;

    // Compact JSON, keys sorted, ISO 8601 date, absent optionals left out, no line feed.
    QByteArray encoded() const;
    // Nothing for a line that is not an entry (missing or mistyped required key).
    static std::optional<AgentActivityEntry> decode(const QByteArray &line);
};

// The automation tool calls of recent times: the newest 1000 in memory (oldest first) and in a
// JSON Lines file that survives restarts. Summaries are cut to 300 characters. File work runs
// on one background thread in submission order, never on the caller's; the list and its
// change signal belong to the GUI thread.
//
// Every call appends its line (handed over within a tenth of a second, with the calls that
// came meanwhile). Once the list is full the file holds older lines too, and is
// rewritten (atomically) to the list's thousand when calls pause for a second, when it reaches
// twice that many lines, and before waitForWrites() returns: a burst of calls does not rewrite
// the whole file, with a flush to disk, on every call. Reading keeps the newest thousand, so the
// file reads the same in between; a line torn by a crash is skipped by reading and ended before
// the next line is appended.
class AgentActivityLog final : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaximumEntries = 1000;
    static constexpr int MaximumSummaryCharacters = 300;

    // Loads `filePath` at once when given; none keeps the log in memory only.
    explicit AgentActivityLog(std::optional<QString> filePath, QObject *parent = nullptr);
    ~AgentActivityLog() override;

    // The application's log, in "AgentActivity/activity.jsonl" of the application data folder.
    static AgentActivityLog &shared();
    // Nothing when the folder cannot be located.
    static std::optional<QString> defaultFilePath();

    const QList<AgentActivityEntry> &entries() const { return m_entries; }
    // Calls whose "vm" equals the name or the UUID text exactly, newest first.
    QList<AgentActivityEntry> entries(const QString &vmName, const QUuid &vmID) const;

    void record(AgentActivityEntry entry);
    // Empties the list at once and deletes the file on the background thread.
    void clear();

    // The last 1000 decodable lines of a log file; empty when it cannot be read.
    static QList<AgentActivityEntry> load(const QString &filePath);

    enum class Compaction {
        Now,     // a file holding more than the list is rewritten first
        WhenDue, // only as it would be anyway
    };
    // Blocks until every submitted file operation has run (tests, shutdown).
    void waitForWrites(Compaction compaction = Compaction::Now);

Q_SIGNALS:
    void entriesChanged();

private:
    // The file's lines as the background thread keeps them (the list, encoded), so a rewrite
    // neither encodes the whole list again nor takes a copy of it from the GUI thread.
    struct FileMirror;

    void persist(const AgentActivityEntry &entry, bool trimmed);
    // Hands the calls recorded since the last time to the background thread.
    void flushPending();
    // Rewrites the file to the list's lines if it holds older ones (on the background thread).
    void compact();

    std::optional<QString> m_filePath;
    QList<AgentActivityEntry> m_entries;
    std::shared_ptr<FileMirror> m_file;
    QThreadPool m_ioQueue;
    struct PendingEntry
    {
        AgentActivityEntry entry;
        bool trimmed = false; // the list was trimmed when it was recorded
    };
    QList<PendingEntry> m_pending;
    QTimer m_flush;
    QTimer m_compaction;
    QElapsedTimer m_lastTrim; // the last call that trimmed the list
};

} // namespace halvane
