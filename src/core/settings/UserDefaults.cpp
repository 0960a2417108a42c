/*
 * Keeps typed settings in memory, loaded from a JSON file when built and written back by a writer
 * thread. Each value is stored as a one-member object whose key names its type, nested for lists
 * and maps; entries that fail to decode are kept as raw JSON and written back unchanged until
 * their key is set or removed. A change marks the store dirty under m_mutex and sets a due time;
 * the writer thread waits for it and calls writePending, which encodes under the lock and writes
 * outside it, while flush() and the destructor write at once. A file that cannot be read is moved
 * aside; if that fails, nothing is saved for the run.
 */
#include "core/settings/UserDefaults.h"

#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "core/logging/Logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace halvane {

namespace {

const Logger &log()
{
    static const Logger logger(QStringLiteral("UserDefaults"));
    return logger;
}

// Written into each document; load() does not read it back.
constexpr int FormatVersion = 1;

// decode compares an entry's sole member name against these.
const QString BoolTag = QStringLiteral("bool");
const QString IntegerTag = QStringLiteral("integer");
const QString DoubleTag = QStringLiteral("double");
const QString TextTag = QStringLiteral("text");
const QString BytesTag = QStringLiteral("bytes");
const QString DateTag = QStringLiteral("date");
const QString ListTag = QStringLiteral("list");
const QString MapTag = QStringLiteral("map");

// JSON has no NaN or infinities; these texts stand for them in a "double" entry.
const QString NotANumberText = QStringLiteral("NaN");
const QString InfinityText = QStringLiteral("Infinity");
const QString NegativeInfinityText = QStringLiteral("-Infinity");

// For example true becomes {"bool": true}.
JsonValue tagged(const QString &tag, JsonValue payload)
{
    return JsonValue(JsonObject{{tag, std::move(payload)}});
}

// Non-finite values become the texts above; decode maps them back.
JsonValue encodeDouble(double value)
{
    if (std::isnan(value))
        return JsonValue(NotANumberText);
    if (std::isinf(value))
        return JsonValue(value > 0 ? InfinityText : NegativeInfinityText);
    return JsonValue(value);
}

// The stored text holds the instant in UTC with milliseconds; the original zone or offset is not
// kept.
QString dateText(const QDateTime &date)
{
    return date.toUTC().toString(Qt::ISODateWithMs);
}

// Marked noreturn so decode can end on it without a return.
[[noreturn]] void corrupted(const QStringList &path, const QString &reason)
{
    throw JsonDecodingError(JsonDecodingError::Kind::DataCorrupted, path, reason);
}

} // namespace

// A negative interval counts as zero; load() runs before the writer thread exists, so it touches
// the maps without the lock.
UserDefaults::UserDefaults(const QString &filePath, QObject *parent,
                           std::chrono::milliseconds coalescingInterval)
    : QObject(parent), m_filePath(filePath),
      m_interval(std::max(coalescingInterval, std::chrono::milliseconds(0)))
{
    load();
    m_writer = std::thread([this] { runWriter(); });
}

// Stopping is set under the lock so the writer's wait sees it; the final write runs here after the
// join, on the destroying thread.
UserDefaults::~UserDefaults()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_writerWake.notify_all();
    m_writer.join();
    writePending();
}

// Writes on the caller's thread; m_fileMutex orders it with the writer thread.
void UserDefaults::flush()
{
    writePending();
}

// Called with m_mutex held. With an interval of 500 ms, changes at 0, 100 and 400 ms lead to one
// write at about 500 ms.
void UserDefaults::scheduleWrite()
{
    if (!m_writable)
        return;
    if (!m_dirty) {
        // The first change since the last write sets the time; later ones ride along.
        m_dirty = true;
        m_due = std::chrono::steady_clock::now() + m_interval;
        m_writerWake.notify_all();
    }
}

// First waits for a change, then for its due time; the second wait ends early if stopping or if a
// flush already wrote and cleared the dirty flag.
void UserDefaults::runWriter()
{
    std::unique_lock lock(m_mutex);
    while (true) {
        m_writerWake.wait(lock, [this] { return m_stopping || m_dirty; });
        if (m_stopping)
            return; // the destructor writes what is left
        // wait_until returns false only when the due time passed with the store still dirty.
        if (!m_writerWake.wait_until(lock, m_due, [this] { return m_stopping || !m_dirty; })) {
            // writePending takes m_mutex itself, and file work must not hold up setters.
            lock.unlock();
            writePending();
            lock.lock();
        }
    }
}

void UserDefaults::writePending()
{
    // Held over encoding and writing, so a document encoded later is also written later and never
    // overwritten by an older one.
    std::lock_guard fileLock(m_fileMutex);
    QByteArray document;
    {
        std::lock_guard lock(m_mutex);
        if (!m_dirty)
            return;
        // Cleared before the write; a failed write is logged and not tried again until another
        // change marks the store dirty.
        m_dirty = false;
        document = encodeDocument();
    }
    try {
        QDir().mkpath(QFileInfo(m_filePath).absolutePath());
        files::writeAtomically(m_filePath, document, files::OwnerReadWrite);
        // Counts successful writes only.
        ++m_writeCount;
    } catch (const Error &error) {
        log().error(QStringLiteral("Could not save the user defaults to %1: %2")
                        .arg(m_filePath, error.description()));
    }
}

UserDefaults &UserDefaults::standard()
{
    // Created once on the heap and never deleted; pending changes are written by the post routine
    // below.
    static UserDefaults *const instance = [] {
        auto *defaults = new UserDefaults(QDir(Directories::configuration()).filePath(FileName));
        // Signals connected with automatic connections then reach the GUI thread's receivers
        // directly, whichever thread asked first.
        if (QCoreApplication *application = QCoreApplication::instance())
            defaults->moveToThread(application->thread());
        // The store itself lives on; what is pending reaches the disk when the application
        // object goes, however the event loop ended.
        qAddPostRoutine([] { UserDefaults::standard().flush(); });
        return defaults;
    }();
    return *instance;
}

// Returns a copy taken under the lock.
std::optional<UserDefaultsValue> UserDefaults::value(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(key);
    if (it == m_values.end())
        return std::nullopt;
    return it->second;
}

bool UserDefaults::contains(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    return m_values.count(key) != 0;
}

QStringList UserDefaults::keys() const
{
    std::lock_guard lock(m_mutex);
    QStringList result;
    result.reserve(qsizetype(m_values.size()));
    for (const auto &entry : m_values)
        result.append(entry.first);
    return result;
}

std::optional<bool> UserDefaults::boolean(const QString &key) const
{
    const std::optional<UserDefaultsValue> stored = value(key);
    // Nothing for an absent key; otherwise whatever toBool() gives for the stored value; the other
    // typed getters follow the same pattern.
    return stored ? stored->toBool() : std::nullopt;
}

std::optional<qint64> UserDefaults::integer(const QString &key) const
{
    const std::optional<UserDefaultsValue> stored = value(key);
    return stored ? stored->toInteger() : std::nullopt;
}

std::optional<double> UserDefaults::real(const QString &key) const
{
    const std::optional<UserDefaultsValue> stored = value(key);
    return stored ? stored->toDouble() : std::nullopt;
}

std::optional<QString> UserDefaults::text(const QString &key) const
{
    const std::optional<UserDefaultsValue> stored = value(key);
    return stored ? stored->toText() : std::nullopt;
}

std::optional<QByteArray> UserDefaults::bytes(const QString &key) const
{
    const std::optional<UserDefaultsValue> stored = value(key);
    return stored ? stored->toBytes() : std::nullopt;
}

std::optional<QDateTime> UserDefaults::date(const QString &key) const
{
    const std::optional<UserDefaultsValue> stored = value(key);
    return stored ? stored->toDate() : std::nullopt;
}

std::optional<UserDefaultsValue::List> UserDefaults::list(const QString &key) const
{
    const std::optional<UserDefaultsValue> stored = value(key);
    // A stored value that is not a list gives nothing.
    if (stored && stored->list())
        return *stored->list();
    return std::nullopt;
}

std::optional<UserDefaultsValue::Map> UserDefaults::map(const QString &key) const
{
    const std::optional<UserDefaultsValue> stored = value(key);
    if (stored && stored->map())
        return *stored->map();
    return std::nullopt;
}

bool UserDefaults::boolean(const QString &key, bool defaultValue) const
{
    // The default also applies when the stored value converts to nothing.
    return boolean(key).value_or(defaultValue);
}

qint64 UserDefaults::integer(const QString &key, qint64 defaultValue) const
{
    return integer(key).value_or(defaultValue);
}

double UserDefaults::real(const QString &key, double defaultValue) const
{
    return real(key).value_or(defaultValue);
}

QString UserDefaults::text(const QString &key, const QString &defaultValue) const
{
    return text(key).value_or(defaultValue);
}

void UserDefaults::setValue(const QString &key, const UserDefaultsValue &value)
{
    // Invalid dates and text that JSON cannot hold are refused before the store changes, and no
    // signal is sent.
    if (const std::optional<QDateTime> date = value.toDate(); date && !date->isValid()) {
        log().error(QStringLiteral("Refused to store an invalid date under the user default \"%1\"")
                        .arg(key));
        return;
    }
    try {
        // Text JSON cannot hold (a lone UTF-16 surrogate) would make every later write fail.
        (void)writeJson(encode(value), JsonFormat::Compact);
    } catch (const std::invalid_argument &) {
        log().error(QStringLiteral("Refused to store text that cannot be saved under the user default \"%1\"")
                        .arg(key));
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        // A key that held an unreadable entry is always rewritten, so its raw entry leaves the
        // file.
        const bool hadUnreadable = m_unreadableEntries.erase(key) != 0;
        auto it = m_values.find(key);
        // An equal value changes nothing: no write and no signal.
        if (it != m_values.end() && it->second == value && !hadUnreadable)
            return;
        m_values.insert_or_assign(key, value);
        scheduleWrite();
    }
    // Emitted after the lock is released, so a directly connected slot can read the store without
    // blocking on the non-recursive mutex.
    Q_EMIT valueChanged(key);
}

void UserDefaults::removeValue(const QString &key)
{
    {
        std::lock_guard lock(m_mutex);
        const bool hadUnreadable = m_unreadableEntries.erase(key) != 0;
        const bool hadValue = m_values.erase(key) != 0;
        if (!hadValue && !hadUnreadable)
            return;
        scheduleWrite();
        // Removing only an unreadable entry saves the file but sends no signal, since no value was
        // ever visible under the key.
        if (!hadValue)
            return;
    }
    Q_EMIT valueChanged(key);
}

// Recursive for lists and maps; each nested value carries its own tag.
JsonValue UserDefaults::encode(const UserDefaultsValue &value)
{
    switch (value.type()) {
    case UserDefaultsValue::Type::Bool:
        return tagged(BoolTag, JsonValue(*value.toBool()));
    case UserDefaultsValue::Type::Integer:
        return tagged(IntegerTag, JsonValue(*value.toInteger()));
    case UserDefaultsValue::Type::Double:
        return tagged(DoubleTag, encodeDouble(*value.toDouble()));
    case UserDefaultsValue::Type::Text:
        return tagged(TextTag, JsonValue(*value.toText()));
    case UserDefaultsValue::Type::Bytes:
        return tagged(BytesTag, JsonValue(jsonText::fromBytes(*value.toBytes())));
    case UserDefaultsValue::Type::Date:
        return tagged(DateTag, JsonValue(dateText(*value.toDate())));
    case UserDefaultsValue::Type::List: {
        JsonArray elements;
        elements.reserve(value.list()->size());
        for (const UserDefaultsValue &element : *value.list())
            elements.push_back(encode(element));
        return tagged(ListTag, JsonValue(std::move(elements)));
    }
    case UserDefaultsValue::Type::Map: {
        JsonObject members;
        for (const auto &[key, member] : *value.map())
            members.emplace(key, encode(member));
        return tagged(MapTag, JsonValue(std::move(members)));
    }
    }
    // Reached only for a type outside the cases above, giving an empty value.
    return {};
}

// The path grows with each tag, list index and map key for error messages: a bad second element of
// the list under "recent" is reported at "recent", "list", "Index 1", then that element's tag.
UserDefaultsValue UserDefaults::decode(const JsonValue &value, const QStringList &codingPath)
{
    const JsonObject *object = value.object();
    // Exactly one member: its name is the type and its value the payload.
    if (!object || object->size() != 1)
        corrupted(codingPath, QStringLiteral("Expected an object with one type member."));
    const auto &[tag, payload] = *object->begin();
    const QStringList path = codingPath + QStringList{tag};

    if (tag == BoolTag)
        return JsonObjectReader::decode<bool>(payload, path);
    if (tag == IntegerTag)
        return JsonObjectReader::decode<qint64>(payload, path);
    if (tag == DoubleTag) {
        // A string payload under "double" can only be one of the special texts; anything else is
        // corrupt.
        if (const std::optional<QString> special = payload.toString()) {
            if (*special == NotANumberText)
                return std::numeric_limits<double>::quiet_NaN();
            if (*special == InfinityText)
                return std::numeric_limits<double>::infinity();
            if (*special == NegativeInfinityText)
                return -std::numeric_limits<double>::infinity();
            corrupted(path, QStringLiteral("Unknown special number \"%1\".").arg(*special));
        }
        return JsonObjectReader::decode<double>(payload, path);
    }
    if (tag == TextTag)
        return JsonObjectReader::decode<QString>(payload, path);
    if (tag == BytesTag)
        return JsonObjectReader::decode<QByteArray>(payload, path);
    if (tag == DateTag) {
        const QString text = JsonObjectReader::decode<QString>(payload, path);
        // The text must parse in the same ISO form that dateText writes.
        const QDateTime date = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (!date.isValid())
            corrupted(path, QStringLiteral("Expected date string to be ISO8601-formatted."));
        return date;
    }
    if (tag == ListTag) {
        const JsonArray *elements = payload.array();
        if (!elements)
            JsonObjectReader::typeMismatch(path, QStringLiteral("Array"));
        UserDefaultsValue::List list;
        list.reserve(elements->size());
        int index = 0;
        for (const JsonValue &element : *elements)
            list.push_back(decode(element, path + QStringList{QStringLiteral("Index %1").arg(index++)}));
        return list;
    }
    if (tag == MapTag) {
        const JsonObject *members = payload.object();
        if (!members)
            JsonObjectReader::typeMismatch(path, QStringLiteral("Dictionary"));
        UserDefaultsValue::Map map;
        for (const auto &[key, member] : *members)
            map.emplace(key, decode(member, path + QStringList{key}));
        return map;
    }
    // Any other tag makes the entry unreadable.
    corrupted(path, QStringLiteral("Unknown value type \"%1\".").arg(tag));
}

// A missing file leaves an empty, writable store; a file that cannot be read or parsed is moved
// aside; single bad entries are kept raw.
void UserDefaults::load()
{
    QByteArray data;
    try {
        // Reading is bounded by MaximumFileSize.
        data = files::read(m_filePath, MaximumFileSize);
    } catch (const FileError &error) {
        if (error.kind() != FileError::Kind::NotFound)
            setAside(error.description());
        return;
    }

    JsonValue document;
    try {
        document = parseJson(data);
    } catch (const JsonParseError &error) {
        setAside(error.description());
        return;
    }
    const JsonValue *values = document.find(QStringLiteral("values"));
    if (!values || !values->isObject()) {
        setAside(QStringLiteral("The document has no \"values\" object."));
        return;
    }
    // Each entry is decoded on its own, so one bad entry does not discard the rest.
    for (const auto &[key, entry] : *values->object()) {
        try {
            m_values.insert_or_assign(key, decode(entry, {key}));
        } catch (const JsonDecodingError &error) {
            m_unreadableEntries.insert_or_assign(key, entry);
            log().warning(QStringLiteral("Kept the user default \"%1\" unread: %2")
                              .arg(key, error.description()));
        }
    }
}

// Renames the file to a name with a UTC stamp, adding -2, -3 and so on while the name is taken, so
// an earlier set-aside file is never overwritten.
void UserDefaults::setAside(const QString &reason)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString target = m_filePath + QStringLiteral(".unreadable-") + stamp;
    // isSymLink also catches a dangling link, for which exists() reports false.
    for (int attempt = 2; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++attempt)
        target = m_filePath + QStringLiteral(".unreadable-%1-%2").arg(stamp).arg(attempt);
    // After a successful rename the next write creates a fresh file at the old path.
    if (QFile::rename(m_filePath, target)) {
        log().error(QStringLiteral("Could not read the user defaults at %1 (%2); moved the file to %3 "
                                   "and started with empty defaults")
                        .arg(m_filePath, reason, target));
        return;
    }
    // Without the rename, writing would replace a file that may still be recoverable, so
    // scheduleWrite() never marks the store dirty.
    m_writable = false;
    log().error(QStringLiteral("Could not read the user defaults at %1 (%2) and could not move the "
                               "file aside; changes to the defaults are not saved in this run")
                    .arg(m_filePath, reason));
}

QByteArray UserDefaults::encodeDocument() const
{
    // Called with m_mutex held; raw entries come first, and a decoded value under the same key
    // replaces them.
    JsonObject values = m_unreadableEntries;
    for (const auto &[key, value] : m_values)
        values.insert_or_assign(key, encode(value));
    const JsonValue document(JsonObject{{QStringLiteral("formatVersion"), JsonValue(FormatVersion)},
                                        {QStringLiteral("values"), JsonValue(std::move(values))}});
    return writeJson(document);
}

} // namespace halvane
