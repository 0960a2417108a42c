/*
 * Routes each component's messages through a Qt logging category and then to every registered
 * sink. A process-wide registry guarded by one mutex holds the per-component categories, the sink
 * list and a count of write() calls in progress for each sink. log() copies the sink list and
 * raises those counts under the lock, then calls each sink without the lock. A guard lowers the
 * count and wakes waiters however write() ends. removeSink() erases a sink and waits until only
 * its own thread's calls into that sink remain. LogCapture registers itself for its lifetime and
 * stores entries under its own mutex.
 */
#include "core/logging/Logger.h"

#include <QHash>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <vector>

namespace halvane {

namespace {

struct SinkEntry
{
    LogSink *sink = nullptr;
    int writing = 0; // calls of sink->write() in progress, on any thread
};

struct Registry
{
    std::mutex mutex;
    // QLoggingCategory keeps a pointer to its name, so names live here for good.
    QHash<QString, std::pair<std::shared_ptr<QByteArray>, std::shared_ptr<QLoggingCategory>>>
        categories;
    // Held by shared_ptr so that a snapshot taken in log() keeps an entry alive after removeSink()
    // erases it from this list.
    std::vector<std::shared_ptr<SinkEntry>> sinks;
    // Notified after every sink call ends; removeSink() waits on it.
    std::condition_variable sinkIdle;
};

// The sinks this thread is writing to right now: a sink may log, or remove itself, from its
// own write(), and removing must not wait for that call.
thread_local std::vector<const SinkEntry *> t_writing;

Registry &registry()
{
    static Registry instance;
    return instance;
}

const QLoggingCategory *categoryFor(const QString &component)
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.categories.find(component);
    if (it == r.categories.end()) {
        // For example, component "VZEngine" gives the category "com.halvane.app.VZEngine". With
        // QtInfoMsg, debug messages are off unless logging rules enable them.
        auto name = std::make_shared<QByteArray>((Logger::Subsystem + u'.' + component).toUtf8());
        auto category = std::make_shared<QLoggingCategory>(name->constData(), QtInfoMsg);
        it = r.categories.insert(component, {name, category});
    }
    // Entries are never removed, and the category sits behind a shared_ptr, so the pointer each
    // Logger keeps survives rehashing of the hash.
    return it->second.get();
}

} // namespace

QString levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug: return QStringLiteral("debug");
    case LogLevel::Info: return QStringLiteral("info");
    case LogLevel::Notice: return QStringLiteral("notice");
    case LogLevel::Warning: return QStringLiteral("warning");
    case LogLevel::Error: return QStringLiteral("error");
    case LogLevel::Fault: return QStringLiteral("fault");
    }
    return {};
}

Logger::Logger(const QString &category) : m_category(category), m_loggingCategory(categoryFor(category))
{
}

void Logger::log(LogLevel level, const QString &message) const
{
    const QLoggingCategory &category = *m_loggingCategory;
    // Notice shares Qt's info level, and Error and Fault both map to critical.
    switch (level) {
    case LogLevel::Debug:
        if (category.isDebugEnabled())
            QMessageLogger(nullptr, 0, nullptr, category.categoryName()).debug().noquote() << message;
        break;
    case LogLevel::Info:
    case LogLevel::Notice:
        if (category.isInfoEnabled())
            QMessageLogger(nullptr, 0, nullptr, category.categoryName()).info().noquote() << message;
        break;
    case LogLevel::Warning:
        if (category.isWarningEnabled())
            QMessageLogger(nullptr, 0, nullptr, category.categoryName()).warning().noquote() << message;
        break;
    case LogLevel::Error:
    case LogLevel::Fault:
        if (category.isCriticalEnabled())
            QMessageLogger(nullptr, 0, nullptr, category.categoryName()).critical().noquote() << message;
        break;
    }

    Registry &r = registry();
    std::vector<std::shared_ptr<SinkEntry>> sinks;
    {
        std::lock_guard lock(r.mutex);
        if (r.sinks.empty())
            return;
        // Copies the shared_ptrs, so the loop below uses entries that stay valid even if the list
        // changes meanwhile.
        sinks = r.sinks;
        for (const auto &sink : sinks)
            ++sink->writing;
    }
    // Called without the lock, so a sink may log; removeSink() waits for these calls instead.
    const LogEntry entry{m_category, level, message, QDateTime::currentDateTimeUtc()};
    for (const auto &sink : sinks) {
        // Undone however write() ends, or a removal would wait for good.
        struct Writing
        {
            Registry &registry;
            SinkEntry *entry;
            ~Writing()
            {
                // Pops the last entry, which is this call's own because nested log() calls push
                // and pop in strict order.
                t_writing.pop_back();
                {
                    std::lock_guard lock(registry.mutex);
                    --entry->writing;
                }
                registry.sinkIdle.notify_all();
            }
        };
        t_writing.push_back(sink.get());
        // Built right after the push, so the pop and the count decrement pair with it even when
        // write() throws.
        const Writing writing{r, sink.get()};
        try {
            sink->sink->write(entry);
        } catch (...) {
            // Logging never throws; the other sinks still get the entry.
        }
    }
}

// Duplicates are not checked: a sink added twice gets each entry twice, and one removeSink() drops
// only its first registration.
void Logger::addSink(LogSink *sink)
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    auto entry = std::make_shared<SinkEntry>();
    entry->sink = sink;
    r.sinks.push_back(std::move(entry));
}

void Logger::removeSink(LogSink *sink)
{
    Registry &r = registry();
    std::unique_lock lock(r.mutex);
    const auto it = std::find_if(r.sinks.begin(), r.sinks.end(),
                                 [sink](const auto &entry) { return entry->sink == sink; });
    if (it == r.sinks.end())
        return;
    // A copy keeps the entry, and its count, alive while waiting after it has left the list.
    const std::shared_ptr<SinkEntry> entry = *it;
    r.sinks.erase(it);
    // If a sink removes itself from inside its own write(), its count is 1 and own is 1, so the
    // wait ends at once instead of deadlocking.
    const int own = int(std::count(t_writing.begin(), t_writing.end(), entry.get()));
    // The wait releases the mutex, so in-flight calls can lower the count; the condition is
    // rechecked after each notify.
    r.sinkIdle.wait(lock, [&] { return entry->writing == own; });
}

LogCapture::LogCapture()
{
    Logger::addSink(this);
}

LogCapture::~LogCapture()
{
    Logger::removeSink(this);
}

// May be called from any logging thread at once, hence the lock.
void LogCapture::write(const LogEntry &entry)
{
    std::lock_guard lock(m_mutex);
    m_entries.append(entry);
}

QList<LogEntry> LogCapture::entries() const
{
    std::lock_guard lock(m_mutex);
    // Returns a copy made under the lock, so callers never see the list while it is changing.
    return m_entries;
}

QStringList LogCapture::messages(const QString &category) const
{
    std::lock_guard lock(m_mutex);
    QStringList result;
    for (const LogEntry &entry : m_entries) {
        if (category.isEmpty() || entry.category == category)
            result.append(entry.message);
    }
    return result;
}

bool LogCapture::contains(const QString &message, const QString &category) const
{
    // Matches whole messages exactly, not substrings.
    return messages(category).contains(message);
}

void LogCapture::clear()
{
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

} // namespace halvane
