/*
 * Loads every VMRecord and VMSnapshot row from a named SQL connection into shared objects keyed by
 * id, then tracks edits in memory and writes them back in one transaction. Each tracked object
 * gets this context as its back-pointer and a changed connection that marks its id dirty. insert
 * and remove keep the dirty and deleted id sets apart. save deletes, then rewrites whole rows,
 * then commits, and clears the sets only after a successful commit. The read and bind helpers use
 * the same encoding both ways: flags as 0 or 1, dates as UTC milliseconds, lists, maps and nested
 * values as compact JSON text.
 */
#include "services/storage/ModelContext.h"

#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "services/storage/StoreError.h"
#include "services/storage/StoreSchema.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace halvane {

namespace {

// Qt binds a null QString as SQL NULL; a set text, even an empty one, must stay a text.
QString plain(const QString &value)
{
    return value.isNull() ? QStringLiteral("") : value;
}

// Binding an invalid QVariant writes SQL NULL.
QVariant text(const std::optional<QString> &value)
{
    return value ? QVariant(plain(*value)) : QVariant();
}

QVariant flag(const std::optional<bool> &value)
{
    // True binds 1, false binds 0 and unset binds NULL; Row::optionalFlag reads any nonzero value
    // back as true.
    return value ? QVariant(int(*value)) : QVariant();
}

QVariant millis(const QDateTime &value)
{
    // One second after the epoch is stored as 1000. Row::date rebuilds the value in UTC, so the
    // time spec or offset the value had is not kept.
    return QVariant(value.toMSecsSinceEpoch());
}

QVariant millis(const std::optional<QDateTime> &value)
{
    return value ? millis(*value) : QVariant();
}

QVariant json(const JsonValue &value)
{
    // The compact UTF-8 JSON becomes a QString so the column holds text, which Row::json parses
    // back.
    return QVariant(QString::fromUtf8(writeJson(value, JsonFormat::Compact)));
}

template<typename T, typename Encode>
QVariant optionalJson(const std::optional<T> &value, Encode encode)
{
    // An unset optional binds SQL NULL rather than JSON null, so readRecord can tell it apart with
    // isNull.
    return value ? json(encode(*value)) : QVariant();
}

JsonValue stringList(const QStringList &list)
{
    JsonArray array;
    for (const QString &item : list)
        array.push_back(item);
    return array;
}

QStringList toStringList(const JsonValue &value)
{
    QStringList list;
    for (const QString &item : JsonObjectReader::decode<std::vector<QString>>(value, {}))
        list.append(item);
    return list;
}

JsonValue bookmarks(const QMap<QString, QByteArray> &map)
{
    JsonObject object;
    // Byte values go into the JSON object as text through jsonText::fromBytes; toBookmarks decodes
    // each one with its key passed to the decoder.
    for (auto it = map.begin(); it != map.end(); ++it)
        object.emplace(it.key(), jsonText::fromBytes(it.value()));
    return object;
}

QMap<QString, QByteArray> toBookmarks(const JsonValue &value)
{
    const JsonObjectReader reader(value);
    QMap<QString, QByteArray> map;
    for (const auto &[key, element] : reader.object())
        map.insert(key, JsonObjectReader::decode<QByteArray>(element, {key}));
    return map;
}

[[noreturn]] void failed(const QSqlError &error, const QString &what)
{
    // Turns the Qt error and a short description of the step into the StoreError callers catch.
    // Because failed never returns, nothing after a failed check runs.
    throw StoreSchema::errorFor(error, what);
}

// Reads one row's columns by name.
class Row
{
public:
    // Holds a reference to the query, so a Row is usable only while that query lives and stays on
    // the same row. load makes one per row and drops it at once.
    explicit Row(const QSqlQuery &query) : m_query(query) {}

    bool isNull(const char *column) const { return m_query.isNull(index(column)); }
    QString text(const char *column) const { return m_query.value(index(column)).toString(); }
    std::optional<QString> optionalText(const char *column) const
    {
        if (isNull(column))
            return std::nullopt;
        return text(column);
    }
    qint64 integer(const char *column) const { return m_query.value(index(column)).toLongLong(); }
    std::optional<bool> optionalFlag(const char *column) const
    {
        if (isNull(column))
            return std::nullopt;
        return integer(column) != 0;
    }
    QDateTime date(const char *column) const { return QDateTime::fromMSecsSinceEpoch(integer(column), Qt::UTC); }
    std::optional<QDateTime> optionalDate(const char *column) const
    {
        if (isNull(column))
            return std::nullopt;
        return date(column);
    }
    QUuid uuid(const char *column) const
    {
        // Identifiers are stored as text. Any text jsonText::toUuid rejects makes the whole load
        // fail as damaged.
        const auto parsed = jsonText::toUuid(text(column));
        if (!parsed)
            throw StoreError(StoreError::Kind::damaged, QStringLiteral("A stored identifier is not a UUID."));
        return *parsed;
    }
    // Parse errors reach load, which turns a JsonParseError into a damaged StoreError.
    JsonValue json(const char *column) const { return parseJson(text(column).toUtf8()); }

private:
    int index(const char *column) const
    {
        // Looks the column up by name on every read. A missing column throws incompatibleSchema
        // instead of reading some other index.
        const int i = m_query.record().indexOf(QLatin1String(column));
        if (i < 0)
            throw StoreError(StoreError::Kind::incompatibleSchema,
                             QStringLiteral("The library has no column %1.").arg(QLatin1String(column)));
        return i;
    }
    const QSqlQuery &m_query;
};

// tags and sharedFolders must hold JSON. The other JSON columns stay unset when NULL and are
// decoded only otherwise. An unknown osType or status string fails the whole read.
VMRecord::Fields readRecord(const Row &row)
{
    VMRecord::Fields f;
    f.id = row.uuid("id");
    f.name = row.text("name");
    const auto os = vmOSTypeFromString(row.text("osType"));
    const auto status = vmStatusFromString(row.text("status"));
    if (!os || !status)
        throw StoreError(StoreError::Kind::damaged, QStringLiteral("A stored VM record has an unknown OS or status."));
    f.osType = *os;
    f.osVersionLabel = row.optionalText("osVersionLabel");
    f.backendModeRaw = row.text("backendModeRaw");
    f.vmPath = row.text("vmPath");
    f.diskSizeBytes = row.integer("diskSizeBytes");
    f.memoryMB = int(row.integer("memoryMB"));
    f.cpuCount = int(row.integer("cpuCount"));
    f.status = *status;
    f.lastLaunchedAt = row.optionalDate("lastLaunchedAt");
    f.createdAt = row.date("createdAt");
    f.updatedAt = row.date("updatedAt");
    f.tags = toStringList(row.json("tags"));
    f.isFavorite = row.optionalFlag("isFavorite");
    f.notes = row.optionalText("notes");
    f.imageSource = row.optionalText("imageSource");
    for (const JsonValue &folder : JsonObjectReader::decode<std::vector<JsonValue>>(row.json("sharedFolders"), {}))
        f.sharedFolders.append(SharedFolder::fromJson(folder));
    f.pendingInstallerImagePath = row.optionalText("pendingInstallerImagePath");
    // Checking isNull first keeps an absent value apart from an empty one: NULL leaves
    // mountedImages unset, while "[]" sets it to an empty list.
    if (!row.isNull("mountedImages"))
        f.mountedImages = toStringList(row.json("mountedImages"));
    if (!row.isNull("usbStorageDevices"))
        f.usbStorageDevices = toStringList(row.json("usbStorageDevices"));
    if (!row.isNull("displayResolution"))
        f.displayResolution = DisplayResolution::fromJson(row.json("displayResolution"));
    if (!row.isNull("bookmarksByPath"))
        f.bookmarksByPath = toBookmarks(row.json("bookmarksByPath"));
    f.sshUsername = row.optionalText("sshUsername");
    f.sshPrivateKeyPath = row.optionalText("sshPrivateKeyPath");
    if (!row.isNull("sshPrivateKeyBookmark")) {
        // The key bookmark is stored as Base64 text, the same encoding bindRecord writes with
        // jsonText::fromBytes.
        const auto bytes = jsonText::toBytes(row.text("sshPrivateKeyBookmark"));
        if (!bytes)
            throw StoreError(StoreError::Kind::damaged, QStringLiteral("A stored bookmark is not Base64."));
        f.sshPrivateKeyBookmark = *bytes;
    }
    if (!row.isNull("ephemeral"))
        f.ephemeral = EphemeralInfo::fromJson(row.json("ephemeral"));
    f.autoSnapshotBeforeAgentStart = row.optionalFlag("autoSnapshotBeforeAgentStart");
    f.startsWithHalvane = row.optionalFlag("startsWithHalvane");
    return f;
}

// Binds the placeholders that upsertStatement builds from StoreSchema::vmRecordColumns. Each name
// here mirrors a column readRecord reads, with the inverse encoding.
void bindRecord(QSqlQuery &query, const VMRecord::Fields &f)
{
    // The id is written as the text form that Row::uuid parses back.
    query.bindValue(QStringLiteral(":id"), jsonText::fromUuid(f.id));
    query.bindValue(QStringLiteral(":name"), plain(f.name));
    query.bindValue(QStringLiteral(":osType"), rawValue(f.osType));
    query.bindValue(QStringLiteral(":osVersionLabel"), text(f.osVersionLabel));
    query.bindValue(QStringLiteral(":backendModeRaw"), plain(f.backendModeRaw));
    query.bindValue(QStringLiteral(":vmPath"), plain(f.vmPath));
    query.bindValue(QStringLiteral(":diskSizeBytes"), f.diskSizeBytes);
    query.bindValue(QStringLiteral(":memoryMB"), f.memoryMB);
    query.bindValue(QStringLiteral(":cpuCount"), f.cpuCount);
    query.bindValue(QStringLiteral(":status"), rawValue(f.status));
    query.bindValue(QStringLiteral(":lastLaunchedAt"), millis(f.lastLaunchedAt));
    query.bindValue(QStringLiteral(":createdAt"), millis(f.createdAt));
    query.bindValue(QStringLiteral(":updatedAt"), millis(f.updatedAt));
    query.bindValue(QStringLiteral(":tags"), json(stringList(f.tags)));
    query.bindValue(QStringLiteral(":isFavorite"), flag(f.isFavorite));
    query.bindValue(QStringLiteral(":notes"), text(f.notes));
    query.bindValue(QStringLiteral(":imageSource"), text(f.imageSource));
    JsonArray folders;
    for (const SharedFolder &folder : f.sharedFolders)
        folders.push_back(folder.toJson());
    query.bindValue(QStringLiteral(":sharedFolders"), json(folders));
    query.bindValue(QStringLiteral(":pendingInstallerImagePath"), text(f.pendingInstallerImagePath));
    query.bindValue(QStringLiteral(":mountedImages"), optionalJson(f.mountedImages, stringList));
    query.bindValue(QStringLiteral(":usbStorageDevices"), optionalJson(f.usbStorageDevices, stringList));
    query.bindValue(QStringLiteral(":displayResolution"),
                    optionalJson(f.displayResolution, [](const DisplayResolution &r) { return r.toJson(); }));
    query.bindValue(QStringLiteral(":bookmarksByPath"), optionalJson(f.bookmarksByPath, bookmarks));
    query.bindValue(QStringLiteral(":sshUsername"), text(f.sshUsername));
    query.bindValue(QStringLiteral(":sshPrivateKeyPath"), text(f.sshPrivateKeyPath));
    // Written as Base64 text, which readRecord decodes with jsonText::toBytes.
    query.bindValue(QStringLiteral(":sshPrivateKeyBookmark"),
                    f.sshPrivateKeyBookmark ? QVariant(jsonText::fromBytes(*f.sshPrivateKeyBookmark)) : QVariant());
    query.bindValue(QStringLiteral(":ephemeral"),
                    optionalJson(f.ephemeral, [](const EphemeralInfo &e) { return e.toJson(); }));
    query.bindValue(QStringLiteral(":autoSnapshotBeforeAgentStart"), flag(f.autoSnapshotBeforeAgentStart));
    query.bindValue(QStringLiteral(":startsWithHalvane"), flag(f.startsWithHalvane));
}

// parentSnapshotID is parsed only when not NULL, so a snapshot without a parent keeps it unset.
// includesRAMState is required, and any nonzero value means true.
VMSnapshot::Fields readSnapshot(const Row &row)
{
    VMSnapshot::Fields f;
    f.id = row.uuid("id");
    f.vmID = row.uuid("vmID");
    f.name = row.text("name");
    f.note = row.optionalText("note");
    f.createdAt = row.date("createdAt");
    f.includesRAMState = row.integer("includesRAMState") != 0;
    f.guestOSTypeRaw = row.text("guestOSTypeRaw");
    f.configHash = row.text("configHash");
    f.logicalDiskSizeBytes = row.integer("logicalDiskSizeBytes");
    f.kindRaw = row.optionalText("kindRaw");
    f.storageRaw = row.optionalText("storageRaw");
    // An unparsable parent id throws damaged like any other stored identifier.
    if (!row.isNull("parentSnapshotID"))
        f.parentSnapshotID = row.uuid("parentSnapshotID");
    f.takenWhileRunningRaw = row.optionalFlag("takenWhileRunningRaw");
    return f;
}

void bindSnapshot(QSqlQuery &query, const VMSnapshot::Fields &f)
{
    query.bindValue(QStringLiteral(":id"), jsonText::fromUuid(f.id));
    query.bindValue(QStringLiteral(":vmID"), jsonText::fromUuid(f.vmID));
    query.bindValue(QStringLiteral(":name"), plain(f.name));
    query.bindValue(QStringLiteral(":note"), text(f.note));
    query.bindValue(QStringLiteral(":createdAt"), millis(f.createdAt));
    query.bindValue(QStringLiteral(":includesRAMState"), int(f.includesRAMState));
    query.bindValue(QStringLiteral(":guestOSTypeRaw"), plain(f.guestOSTypeRaw));
    query.bindValue(QStringLiteral(":configHash"), plain(f.configHash));
    query.bindValue(QStringLiteral(":logicalDiskSizeBytes"), f.logicalDiskSizeBytes);
    query.bindValue(QStringLiteral(":kindRaw"), text(f.kindRaw));
    query.bindValue(QStringLiteral(":storageRaw"), text(f.storageRaw));
    query.bindValue(QStringLiteral(":parentSnapshotID"),
                    f.parentSnapshotID ? QVariant(jsonText::fromUuid(*f.parentSnapshotID)) : QVariant());
    query.bindValue(QStringLiteral(":takenWhileRunningRaw"), flag(f.takenWhileRunningRaw));
}

// Table T with columns a and b gives "INSERT OR REPLACE INTO T (a, b) VALUES (:a, :b)". In SQLite
// a row that conflicts on a unique key is deleted and the new one inserted, so every save rewrites
// the whole row.
QString upsertStatement(const QString &table, const QStringList &columns)
{
    QStringList placeholders;
    for (const QString &column : columns)
        placeholders.append(u':' + column);
    return QStringLiteral("INSERT OR REPLACE INTO %1 (%2) VALUES (%3)")
        .arg(table, columns.join(QStringLiteral(", ")), placeholders.join(QStringLiteral(", ")));
}

} // namespace

// Loads at once, so a failing read throws out of the constructor.
ModelContext::ModelContext(const QString &connectionName, QObject *parent)
    : QObject(parent), m_connectionName(connectionName)
{
    load();
}

// Clears the back-pointer on every object still held, since the shared objects can outlive this
// context.
ModelContext::~ModelContext()
{
    for (const auto &record : std::as_const(m_records))
        record->setModelContext(nullptr);
    for (const auto &snapshot : std::as_const(m_snapshots))
        snapshot->setModelContext(nullptr);
}

// Records are read before snapshots. SQL failures come through failed, and JSON decoding or parse
// errors from either loop become damaged StoreErrors.
void ModelContext::load()
{
    // Passing false means the connection is not opened here, so it must already be open with the
    // schema in place.
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    QSqlQuery records(db);
    if (!records.exec(QStringLiteral("SELECT * FROM VMRecord")))
        failed(records.lastError(), QStringLiteral("read the VM records"));
    try {
        while (records.next()) {
            auto record = std::make_shared<VMRecord>(readRecord(Row(records)));
            // Loaded objects are tracked without being marked dirty, so an unchanged library saves
            // nothing.
            track(record.get());
            m_records.insert(record->id(), record);
        }
        QSqlQuery snapshots(db);
        if (!snapshots.exec(QStringLiteral("SELECT * FROM VMSnapshot")))
            failed(snapshots.lastError(), QStringLiteral("read the snapshot records"));
        while (snapshots.next()) {
            auto snapshot = std::make_shared<VMSnapshot>(readSnapshot(Row(snapshots)));
            track(snapshot.get());
            m_snapshots.insert(snapshot->id(), snapshot);
        }
    } catch (const JsonDecodingError &error) {
        throw StoreError(StoreError::Kind::damaged, error.description());
    } catch (const JsonParseError &error) {
        throw StoreError(StoreError::Kind::damaged, error.description());
    }
}

// Every later changed signal adds the id captured here to the dirty set and bumps
// m_recordsRevision. Using this as the connection context ties the handler to this context's
// lifetime.
void ModelContext::track(VMRecord *record)
{
    record->setModelContext(this);
    const QUuid id = record->id();
    connect(record, &VMRecord::changed, this, [this, id] {
        m_dirtyRecords.insert(id);
        ++m_recordsRevision;
    });
}

void ModelContext::track(VMSnapshot *snapshot)
{
    snapshot->setModelContext(this);
    const QUuid id = snapshot->id();
    // Snapshots only mark themselves dirty; they have no revision counter.
    connect(snapshot, &VMSnapshot::changed, this, [this, id] { m_dirtySnapshots.insert(id); });
}

QList<std::shared_ptr<VMRecord>> ModelContext::vmRecords() const
{
    // The order follows the QHash and is unspecified, so callers that need an order must sort.
    return m_records.values();
}

std::shared_ptr<VMRecord> ModelContext::vmRecord(const QUuid &id) const
{
    // Returns a null pointer for an unknown id.
    return m_records.value(id);
}

QList<std::shared_ptr<VMSnapshot>> ModelContext::snapshots(const std::optional<QUuid> &vmID) const
{
    QList<std::shared_ptr<VMSnapshot>> result;
    // With no vmID every snapshot is returned; otherwise a linear scan keeps those whose vmID
    // matches.
    for (const auto &snapshot : m_snapshots) {
        if (!vmID || snapshot->vmID() == *vmID)
            result.append(snapshot);
    }
    return result;
}

std::shared_ptr<VMSnapshot> ModelContext::snapshot(const QUuid &id) const
{
    return m_snapshots.value(id);
}

void ModelContext::insert(const std::shared_ptr<VMRecord> &record)
{
    if (!record)
        return;
    // When a different object already holds this id, it is detached: its connection to this
    // context is cut and its back-pointer cleared, so later edits to it mark nothing dirty.
    if (auto existing = m_records.value(record->id()); existing && existing != record) {
        existing->disconnect(this);
        existing->setModelContext(nullptr);
    }
    track(record.get());
    m_records.insert(record->id(), record);
    // Taking the id out of the deleted set turns a remove followed by an insert before one save
    // into an upsert instead of a delete.
    m_deletedRecords.remove(record->id());
    m_dirtyRecords.insert(record->id());
    ++m_recordsRevision;
    Q_EMIT contentsChanged();
}

void ModelContext::insert(const std::shared_ptr<VMSnapshot> &snapshot)
{
    if (!snapshot)
        return;
    // Same replacement rule as for records: a different stored object with this id is detached
    // first.
    if (auto existing = m_snapshots.value(snapshot->id()); existing && existing != snapshot) {
        existing->disconnect(this);
        existing->setModelContext(nullptr);
    }
    track(snapshot.get());
    m_snapshots.insert(snapshot->id(), snapshot);
    m_deletedSnapshots.remove(snapshot->id());
    m_dirtySnapshots.insert(snapshot->id());
    Q_EMIT contentsChanged();
}

void ModelContext::remove(const std::shared_ptr<VMRecord> &record)
{
    // Only the exact object stored under its id is removed. A different object with the same id, a
    // null pointer or an unknown id is ignored.
    if (!record || m_records.value(record->id()) != record)
        return;
    record->disconnect(this);
    record->setModelContext(nullptr);
    m_records.remove(record->id());
    // The id is no longer upserted. It is deleted at the next save, which affects no row if it was
    // never saved.
    m_dirtyRecords.remove(record->id());
    m_deletedRecords.insert(record->id());
    ++m_recordsRevision;
    Q_EMIT contentsChanged();
}

void ModelContext::remove(const std::shared_ptr<VMSnapshot> &snapshot)
{
    if (!snapshot || m_snapshots.value(snapshot->id()) != snapshot)
        return;
    snapshot->disconnect(this);
    snapshot->setModelContext(nullptr);
    m_snapshots.remove(snapshot->id());
    m_dirtySnapshots.remove(snapshot->id());
    m_deletedSnapshots.insert(snapshot->id());
    Q_EMIT contentsChanged();
}

bool ModelContext::hasChanges() const
{
    return !m_dirtyRecords.isEmpty() || !m_dirtySnapshots.isEmpty() || !m_deletedRecords.isEmpty()
           || !m_deletedSnapshots.isEmpty();
}

void ModelContext::save()
{
    // With nothing changed, no transaction is opened and didSave is not emitted.
    if (!hasChanges())
        return;
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    if (!db.transaction())
        failed(db.lastError(), QStringLiteral("start saving"));
    try {
        // Deletes run before upserts. insert and remove keep an id out of one set when adding it
        // to the other, so within a table the order does not decide the outcome.
        QSqlQuery remove(db);
        for (const QUuid &id : std::as_const(m_deletedRecords)) {
            remove.prepare(QStringLiteral("DELETE FROM VMRecord WHERE id = :id"));
            remove.bindValue(QStringLiteral(":id"), jsonText::fromUuid(id));
            if (!remove.exec())
                failed(remove.lastError(), QStringLiteral("delete a VM record"));
        }
        for (const QUuid &id : std::as_const(m_deletedSnapshots)) {
            remove.prepare(QStringLiteral("DELETE FROM VMSnapshot WHERE id = :id"));
            remove.bindValue(QStringLiteral(":id"), jsonText::fromUuid(id));
            if (!remove.exec())
                failed(remove.lastError(), QStringLiteral("delete a snapshot record"));
        }
        QSqlQuery upsert(db);
        // The upsert is prepared only when a record is dirty, then reused with fresh bindings for
        // each record.
        if (!m_dirtyRecords.isEmpty()
            && !upsert.prepare(upsertStatement(QStringLiteral("VMRecord"), StoreSchema::vmRecordColumns())))
            failed(upsert.lastError(), QStringLiteral("save a VM record"));
        for (const QUuid &id : std::as_const(m_dirtyRecords)) {
            // Every dirty id is in m_records, because remove drops it from the dirty set and
            // detached objects no longer reach this context.
            bindRecord(upsert, m_records.value(id)->fields());
            if (!upsert.exec())
                failed(upsert.lastError(), QStringLiteral("save a VM record"));
        }
        QSqlQuery snapshotUpsert(db);
        if (!m_dirtySnapshots.isEmpty()
            && !snapshotUpsert.prepare(upsertStatement(QStringLiteral("VMSnapshot"), StoreSchema::vmSnapshotColumns())))
            failed(snapshotUpsert.lastError(), QStringLiteral("save a snapshot record"));
        for (const QUuid &id : std::as_const(m_dirtySnapshots)) {
            bindSnapshot(snapshotUpsert, m_snapshots.value(id)->fields());
            if (!snapshotUpsert.exec())
                failed(snapshotUpsert.lastError(), QStringLiteral("save a snapshot record"));
        }
        if (!db.commit())
            failed(db.lastError(), QStringLiteral("finish saving"));
    } catch (...) {
        // Any exception, from failed or from encoding, undoes the whole transaction and is
        // rethrown. The dirty and deleted sets are left as they were, so a later save tries the
        // same changes again.
        db.rollback();
        throw;
    }
    // The sets are cleared only after the commit succeeded, and didSave follows.
    m_dirtyRecords.clear();
    m_dirtySnapshots.clear();
    m_deletedRecords.clear();
    m_deletedSnapshots.clear();
    Q_EMIT didSave();
}

} // namespace halvane
