#pragma once

#include "core/json/JsonValue.h"
#include "core/settings/UserDefaultsValue.h"

#include <QObject>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace halvane {

// The application's settings: typed values under keys spelled exactly as their users spell
// them, kept in one JSON document that is replaced atomically on every change. Nothing is
// registered as a default: every read names its own default, and a value stored with another
// type than the reader expects is seen as such (value() tells which type it is).
//
// Changes are written by a thread of the store's own, never by the caller: the first change
// after a write is on disk within coalescingInterval() (plus the write itself), and later
// changes within that time go into the same write. So a crash loses nothing that was set
// longer than that ago. flush() and the destructor write what is pending at once; the
// standard() store is flushed when the application object goes.
//
// Thread-safe: reads and writes may come from any thread. valueChanged() is emitted on the
// thread that made the change, right after the change (the file follows).
class UserDefaults final : public QObject
{
    Q_OBJECT

public:
    static inline const QString FileName = QStringLiteral("defaults.json");
    // Documents larger than this are not read (they are set aside as unreadable).
    static constexpr qint64 MaximumFileSize = 16 * 1024 * 1024;

    // Reads `filePath` now; a missing file is an empty store. A file that cannot be read or
    // parsed is renamed to "<name>.unreadable-<UTC time>" so that the next write loses
    // nothing, and the store starts empty.
    static constexpr std::chrono::milliseconds DefaultCoalescingInterval{250};

    explicit UserDefaults(const QString &filePath, QObject *parent = nullptr,
                          std::chrono::milliseconds coalescingInterval = DefaultCoalescingInterval);
    // Writes what is pending.
    ~UserDefaults() override;

    // The application's store: FileName in Directories::configuration(), made on first use
    // and living on the application's thread.
    static UserDefaults &standard();

    QString filePath() const { return m_filePath; }
    std::chrono::milliseconds coalescingInterval() const { return m_interval; }

    // Writes pending changes now and returns when they are on disk (or the write failed).
    void flush();
    // Completed writes of the file (for tests and diagnostics).
    int writeCount() const { return m_writeCount.load(); }

    // The stored value with its type, or nothing when the key is absent.
    std::optional<UserDefaultsValue> value(const QString &key) const;
    bool contains(const QString &key) const;
    QStringList keys() const;

    // The stored value when it has exactly this type; nothing when absent or of another type.
    std::optional<bool> boolean(const QString &key) const;
    std::optional<qint64> integer(const QString &key) const;
    std::optional<double> real(const QString &key) const;
    std::optional<QString> text(const QString &key) const;
    std::optional<QByteArray> bytes(const QString &key) const;
    std::optional<QDateTime> date(const QString &key) const;
    std::optional<UserDefaultsValue::List> list(const QString &key) const;
    std::optional<UserDefaultsValue::Map> map(const QString &key) const;

    // The same, with the reader's default for an absent value or one of another type.
    bool boolean(const QString &key, bool defaultValue) const;
    qint64 integer(const QString &key, qint64 defaultValue) const;
    double real(const QString &key, double defaultValue) const;
    QString text(const QString &key, const QString &defaultValue) const;

    // Stores the value; the file follows (see above). An invalid date and text with a lone
    // UTF-16 surrogate are refused (logged, nothing changes). When the file cannot be written the value is kept for this run, the
    // failure is logged, and the next change tries again.
    void setValue(const QString &key, const UserDefaultsValue &value);
    // Removes the key; removing an absent key does nothing.
    void removeValue(const QString &key);

    // Encoding of values in the document, exposed for the tests of the file format.
    static JsonValue encode(const UserDefaultsValue &value);
    // Throws JsonDecodingError for a value this store did not write.
    static UserDefaultsValue decode(const JsonValue &value, const QStringList &codingPath = {});

Q_SIGNALS:
    // The value under `key` was set to a different value or removed.
    void valueChanged(const QString &key);

private:
    void load();
    void setAside(const QString &reason);
    // Call with m_mutex held: notes a change for the writer.
    void scheduleWrite();
    // Call with m_mutex held: the document as it is now.
    QByteArray encodeDocument() const;
    // Writes the pending document, if any; takes m_fileMutex, then m_mutex.
    void writePending();
    void runWriter();

    const QString m_filePath;
    mutable std::mutex m_mutex;
    UserDefaultsValue::Map m_values;
    // Entries of the file this build cannot read: kept and written back unchanged until their
    // key is set or removed, so an older build never destroys what a newer one stored.
    JsonObject m_unreadableEntries;
    // False when an unreadable file could not be set aside: writing would destroy it.
    bool m_writable = true;

    const std::chrono::milliseconds m_interval;
    // Held while a document is taken and written, so writes reach the disk in order.
    std::mutex m_fileMutex;
    // Under m_mutex: a change not yet taken for writing, and when it must be written.
    bool m_dirty = false;
    std::chrono::steady_clock::time_point m_due;
    bool m_stopping = false;
    std::condition_variable m_writerWake;
    std::atomic<int> m_writeCount{0};
    std::thread m_writer;
};

} // namespace halvane
