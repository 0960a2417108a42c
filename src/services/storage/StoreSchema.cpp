/*
 * Defines the library store's three tables as column lists, creates them in an empty SQLite
 * database, and checks an existing database against them. prepare() runs verify() first, so a
 * damaged file, a foreign file, a newer or unknown layout, or a missing table or column stops it
 * before anything is written. Only a database with no tables at all gets the version table and the
 * three data tables, all in one transaction. errorFor() turns each driver error met along the way
 * into a StoreError whose kind separates a damaged file from a passing failure. One set of column
 * lists feeds table creation, verification and the exported name lists.
 */
#include "services/storage/StoreSchema.h"

#include <QSqlQuery>
#include <QSqlRecord>
#include <QVersionNumber>

namespace halvane::StoreSchema {

namespace {

// One column of a table: its name, and the SQL type and constraints that follow the name in CREATE
// TABLE.
struct Column
{
    const char *name;
    const char *type;
};

// Order here is the order vmRecordColumns() returns and the order CREATE TABLE uses; adding an
// entry makes verify() reject any existing library whose table lacks it.
const Column vmRecord[] = {
    {"id", "TEXT PRIMARY KEY NOT NULL"}, {"name", "TEXT NOT NULL"}, {"osType", "TEXT NOT NULL"},
    {"osVersionLabel", "TEXT"}, {"backendModeRaw", "TEXT NOT NULL"}, {"vmPath", "TEXT NOT NULL"},
    {"diskSizeBytes", "INTEGER NOT NULL"}, {"memoryMB", "INTEGER NOT NULL"}, {"cpuCount", "INTEGER NOT NULL"},
    {"status", "TEXT NOT NULL"}, {"lastLaunchedAt", "INTEGER"}, {"createdAt", "INTEGER NOT NULL"},
    {"updatedAt", "INTEGER NOT NULL"}, {"tags", "TEXT NOT NULL"}, {"isFavorite", "INTEGER"},
    {"notes", "TEXT"}, {"imageSource", "TEXT"}, {"sharedFolders", "TEXT NOT NULL"},
    {"pendingInstallerImagePath", "TEXT"}, {"mountedImages", "TEXT"}, {"usbStorageDevices", "TEXT"},
    {"displayResolution", "TEXT"}, {"bookmarksByPath", "TEXT"}, {"sshUsername", "TEXT"},
    {"sshPrivateKeyPath", "TEXT"}, {"sshPrivateKeyBookmark", "TEXT"}, {"ephemeral", "TEXT"},
    {"autoSnapshotBeforeAgentStart", "INTEGER"}, {"startsWithHalvane", "INTEGER"},
};

const Column appSettings[] = {
    {"id", "TEXT PRIMARY KEY NOT NULL"}, {"defaultStoragePath", "TEXT NOT NULL"},
    {"backendPreference", "TEXT NOT NULL"}, {"lastDiagnosticRun", "INTEGER"},
};

// vmID holds a VMRecord id by value only; no foreign-key clause is declared.
const Column vmSnapshot[] = {
    {"id", "TEXT PRIMARY KEY NOT NULL"}, {"vmID", "TEXT NOT NULL"}, {"name", "TEXT NOT NULL"},
    {"note", "TEXT"}, {"createdAt", "INTEGER NOT NULL"}, {"includesRAMState", "INTEGER NOT NULL"},
    {"guestOSTypeRaw", "TEXT NOT NULL"}, {"configHash", "TEXT NOT NULL"},
    {"logicalDiskSizeBytes", "INTEGER NOT NULL"}, {"kindRaw", "TEXT"}, {"storageRaw", "TEXT"},
    {"parentSnapshotID", "TEXT"}, {"takenWhileRunningRaw", "INTEGER"},
};

// N is deduced from the array, so each list has exactly that table's entries, in array order.
template<std::size_t N>
QStringList names(const Column (&columns)[N])
{
    QStringList result;
    for (const Column &column : columns)
        result.append(QString::fromLatin1(column.name));
    return result;
}

// Joins name and type with a space and the columns with ", ", e.g. "CREATE TABLE AppSettings (id
// TEXT PRIMARY KEY NOT NULL, defaultStoragePath TEXT NOT NULL, ...)"; the names go in unquoted,
// from the fixed arrays.
template<std::size_t N>
QString createTable(const char *table, const Column (&columns)[N])
{
    QStringList definitions;
    for (const Column &column : columns)
        definitions.append(QStringLiteral("%1 %2").arg(QLatin1String(column.name), QLatin1String(column.type)));
    return QStringLiteral("CREATE TABLE %1 (%2)").arg(QLatin1String(table), definitions.join(QStringLiteral(", ")));
}

// For statements whose rows are not wanted; on failure it throws errorFor's StoreError, with
// `what` as the activity in its message.
void exec(QSqlDatabase &database, const QString &statement, const QString &what)
{
    QSqlQuery query(database);
    if (!query.exec(statement))
        throw errorFor(query.lastError(), what);
}

// Only presence is checked: types, constraints and extra columns are not compared, so a table with
// more columns still passes.
template<std::size_t N>
void checkTable(QSqlDatabase &database, const char *table, const Column (&columns)[N])
{
    // The record of a missing table is empty, which would report every column missing; verify()
    // checks that the tables exist before it calls this.
    const QSqlRecord record = database.record(QLatin1String(table));
    for (const Column &column : columns) {
        if (record.indexOf(QLatin1String(column.name)) < 0)
            throw StoreError(StoreError::Kind::incompatibleSchema,
                             QStringLiteral("The library's table %1 lacks the column %2.")
                                 .arg(QLatin1String(table), QLatin1String(column.name)));
    }
}

} // namespace

QStringList vmRecordColumns() { return names(vmRecord); }
QStringList appSettingsColumns() { return names(appSettings); }
QStringList vmSnapshotColumns() { return names(vmSnapshot); }

// The primary code is kept as sqliteCode, so callers see 11 rather than an extended code.
StoreError errorFor(const QSqlError &error, const QString &whileDoing)
{
    bool ok = false;
    // The SQLite driver reports the extended result code as text; its low byte is the primary
    // code, e.g. 267 & 0xFF = 11, which counts as damage. Text that does not parse gives 0, and so
    // unavailable.
    const int code = error.nativeErrorCode().toInt(&ok);
    const int primary = ok ? (code & 0xFF) : 0;
    // SQLITE_CORRUPT (11) and SQLITE_NOTADB (26).
    const StoreError::Kind kind = primary == 11 || primary == 26 ? StoreError::Kind::damaged
                                                                 : StoreError::Kind::unavailable;
    return StoreError(kind,
                      QStringLiteral("Could not %1: %2").arg(whileDoing, error.text()),
                      primary);
}

// Reads only; a file with no tables passes untouched, so prepare() can create the layout
// afterwards.
void verify(QSqlDatabase &database)
{
    // The first statement is where SQLite finds out whether the file is a database at all.
    QSqlQuery query(database);
    if (!query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")))
        throw errorFor(query.lastError(), QStringLiteral("read the library"));
    // Releases the statement before tables() and the next exec reuse the connection.
    query.finish();
    const QStringList tables = database.tables();
    if (tables.isEmpty())
        return;
    if (!tables.contains(QStringLiteral("HalvaneSchema")))
        throw StoreError(StoreError::Kind::incompatibleSchema, QStringLiteral("The file is not a Halvane library."));
    if (!query.exec(QStringLiteral("SELECT version FROM HalvaneSchema")))
        throw errorFor(query.lastError(), QStringLiteral("read the library version"));
    // A version table with no row gives an empty string, which is reported below as layout
    // "(none)".
    const QString stored = query.next() ? query.value(0).toString() : QString();
    query.finish();
    // A newer build's library is intact; going back to this build and forward again must find
    // it as it was, so it is told apart from a layout no build can read.
    const QVersionNumber storedVersion = QVersionNumber::fromString(stored);
    // QVersionNumber compares segment by segment, so "1.10.0" is newer than "1.9.0". A stored
    // string that does not parse is null, skips this test and lands in the incompatible case
    // below.
    if (!storedVersion.isNull() && storedVersion > QVersionNumber::fromString(version))
        throw StoreError(StoreError::Kind::newerSchema,
                         QStringLiteral("The library has layout %1, written by a newer version of Halvane.")
                             .arg(stored));
    // An exact text match: an older layout, or the same number spelled otherwise such as "1.0", is
    // not opened.
    if (stored != version)
        throw StoreError(StoreError::Kind::incompatibleSchema,
                         QStringLiteral("The library has layout %1, which this build cannot open.")
                             .arg(stored.isEmpty() ? QStringLiteral("(none)") : stored));
    // Stops at the first of the three data tables that is missing.
    for (const char *table : {"VMRecord", "AppSettings", "VMSnapshot"}) {
        if (!tables.contains(QLatin1String(table)))
            throw StoreError(StoreError::Kind::incompatibleSchema,
                             QStringLiteral("The library lacks the table %1.").arg(QLatin1String(table)));
    }
    // The column checks run only once all three tables are known to exist.
    checkTable(database, "VMRecord", vmRecord);
    checkTable(database, "AppSettings", appSettings);
    checkTable(database, "VMSnapshot", vmSnapshot);
}

// Order matters: verify() runs before any write, so a foreign or newer library is refused
// unchanged; then the journal mode is set; then an empty database is created.
void prepare(QSqlDatabase &database, bool onDisk)
{
    verify(database);
    QSqlQuery query(database);
    if (onDisk) {
        // Setting WAL answers with one row, the resulting mode, and a missing row counts as a
        // failure; in-memory databases skip this step.
        if (!query.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !query.next())
            throw errorFor(query.lastError(), QStringLiteral("set up the library journal"));
        query.finish();
    }
    // A database with tables has just passed verify(), so there is nothing to create.
    if (!database.tables().isEmpty())
        return;
    // One transaction: a failure in any statement leaves no half-made library, and the next
    // prepare() finds an empty database again.
    if (!database.transaction())
        throw errorFor(database.lastError(), QStringLiteral("create the library"));
    try {
        exec(database, QStringLiteral("CREATE TABLE HalvaneSchema (version TEXT NOT NULL)"),
             QStringLiteral("create the library"));
        QSqlQuery insert(database);
        insert.prepare(QStringLiteral("INSERT INTO HalvaneSchema (version) VALUES (:version)"));
        // The row inserted here is the one verify() reads back and compares with this build's
        // version.
        insert.bindValue(QStringLiteral(":version"), version);
        if (!insert.exec())
            throw errorFor(insert.lastError(), QStringLiteral("create the library"));
        insert.finish();
        exec(database, createTable("VMRecord", vmRecord), QStringLiteral("create the library"));
        exec(database, createTable("AppSettings", appSettings), QStringLiteral("create the library"));
        exec(database, createTable("VMSnapshot", vmSnapshot), QStringLiteral("create the library"));
        if (!database.commit())
            throw errorFor(database.lastError(), QStringLiteral("create the library"));
    } catch (...) {
        // Runs for any exception, StoreError or not; the rollback's own result is not checked, and
        // the original exception is rethrown.
        database.rollback();
        throw;
    }
}

} // namespace halvane::StoreSchema
