/*
 * Opens the library's SQLite store through named Qt SQL connections and decides what the session
 * runs on when that fails. ModelContainer::open first checks an existing file through a
 * short-lived read-only connection, then opens it read-write, prepares the schema and loads a
 * ModelContext; openInMemory does the same for a private in-memory database. openModelContainer
 * sorts the first error: a damaged file is renamed aside with its "-wal" and "-shm" companions and
 * a new store is made, and any other failure, or a failed rebuild, yields an in-memory store.
 * notice turns the resulting Recovery into the text shown to the user.
 */
#include "services/storage/PersistenceStore.h"

#include "core/Directories.h"
#include "core/files/FileIO.h"
#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "services/storage/StoreSchema.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QUuid>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <sys/stat.h>

namespace halvane {

namespace {

const Logger &log()
{
    static const Logger logger(QStringLiteral("PersistenceStore"));
    return logger;
}

// Qt keeps connections in one process-wide table keyed by name, and adding a name that is already
// there replaces that connection, so every container and every probe needs its own name: the first
// call gives "halvane-store-0", the next "halvane-store-1". The atomic counter keeps names
// distinct even when called from several threads.
QString newConnectionName()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("halvane-store-%1").arg(counter.fetch_add(1));
}

bool storeFileExists(const QString &path)
{
    // lstat does not follow a symbolic link, so a link counts as present even when its target is
    // gone.
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

bool moveStoreFile(const QString &from, const QString &to)
{
    // A POSIX rename replaces an existing destination without asking, which is why moveStoreAside
    // first picks a name that is not taken.
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

QString trPersistenceStore(const char *text)
{
    return QCoreApplication::translate("PersistenceStore", text);
}

// Sets the store and its companions aside; answers the new store path, or nothing.
std::optional<QString> moveStoreAside(const QString &storePath, const QDateTime &now)
{
    // With no file there is nothing to set aside, and the caller goes straight to the in-memory
    // fallback.
    if (!storeFileExists(storePath))
        return std::nullopt;
    // The UTC time of the attempt names the copy; for example, a time of 09:05:03 gives a suffix
    // ending in "-090503".
    QString suffix = QStringLiteral(".unreadable-") + now.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // A second failure within the same second would otherwise overwrite the earlier copy, so eight
    // upper-case characters of a random UUID are added.
    if (storeFileExists(storePath + suffix))
        suffix += u'-' + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(8);
    const QString asidePath = storePath + suffix;
    // The main file goes first; if it cannot be moved, the companions are left in place and
    // nothing is reported as moved.
    if (!moveStoreFile(storePath, asidePath)) {
        log().fault(QStringLiteral("Could not move the unreadable store aside: %1")
                        .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return std::nullopt;
    }
    // The companions keep the same suffix, so each sits next to the copy whose name SQLite pairs
    // it with.
    for (const QString &companion : {QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        if (!storeFileExists(storePath + companion))
            continue;
        // A companion that cannot be moved is deleted, so the new database created at storePath
        // does not find a journal left by the old file.
        if (!moveStoreFile(storePath + companion, asidePath + companion))
            QFile::remove(storePath + companion);
    }
    return asidePath;
}

} // namespace

ModelContainer::ModelContainer(Storage storage, QString storePath)
    : m_storage(storage), m_storePath(std::move(storePath)), m_connectionName(newConnectionName())
{
}

ModelContainer::~ModelContainer()
{
    // The context uses the named connection, so it goes first. The handle is closed inside its own
    // scope so that no QSqlDatabase copy is alive when removeDatabase runs; Qt warns about a
    // connection that is still in use when one is.
    m_context.reset();
    {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        if (db.isOpen())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

std::unique_ptr<ModelContainer> ModelContainer::open(const QString &storePath)
{
    // When no file exists, the probe is skipped and opening read-write below creates the file.
    if (storeFileExists(storePath)) {
        // Look first through a read-only connection: closing a read-write connection to a
        // damaged file makes SQLite delete its "-wal" and "-shm" files, which may hold the
        // most recent changes and must be set aside with it.
        const QString probeName = newConnectionName();
        {
            QSqlDatabase probe = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), probeName);
            probe.setDatabaseName(storePath);
            probe.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            // The failure is held rather than thrown at once, so that the probe connection is
            // closed and unregistered before the error leaves this function.
            std::exception_ptr failure;
            if (!probe.open()) {
                failure = std::make_exception_ptr(StoreSchema::errorFor(probe.lastError(), QStringLiteral("open the library")));
            } else {
                try {
                    StoreSchema::verify(probe);
                } catch (...) {
                    failure = std::current_exception();
                }
                probe.close();
            }
            // Dropping the last handle before removeDatabase is required for the same reason as in
            // the destructor.
            probe = QSqlDatabase();
            QSqlDatabase::removeDatabase(probeName);
            if (failure)
                std::rethrow_exception(failure);
        }
    }
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<ModelContainer> container(new ModelContainer(Storage::onDisk, storePath));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), container->m_connectionName);
    db.setDatabaseName(storePath);
    if (!db.open())
        throw StoreSchema::errorFor(db.lastError(), QStringLiteral("open the library"));
    StoreSchema::prepare(db, true);
    // Loading every record can throw StoreError; the container is then destroyed and its
    // destructor unregisters the connection.
    container->m_context = std::make_unique<ModelContext>(container->m_connectionName);
    return container;
}

std::unique_ptr<ModelContainer> ModelContainer::openInMemory()
{
    std::unique_ptr<ModelContainer> container(new ModelContainer(Storage::inMemory, QString()));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), container->m_connectionName);
    // Each connection to ":memory:" gets its own empty database, so its contents last only as long
    // as this container.
    db.setDatabaseName(QStringLiteral(":memory:"));
    if (!db.open())
        throw StoreSchema::errorFor(db.lastError(), QStringLiteral("open an in-memory library"));
    StoreSchema::prepare(db, false);
    container->m_context = std::make_unique<ModelContext>(container->m_connectionName);
    return container;
}

QString ModelContainer::configurationName() const
{
    return m_storage == Storage::onDisk ? QStringLiteral("Halvane") : QStringLiteral("Halvane-InMemory");
}

QString AppSettings::defaultVMStoragePath()
{
    return QDir(Directories::documents()).filePath(QStringLiteral("Halvane/VMs"));
}

// Hidden and System make the listing include every entry; names starting with "." are then
// ignored. A folder holding only ".hidden" answers false, and so does a path that is a file or
// cannot be listed, since the list is then empty.
bool AppSettings::directoryHasContents(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isDir())
        return false;
    const QStringList entries =
        QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    return std::any_of(entries.begin(), entries.end(), [](const QString &name) { return !name.startsWith(u'.'); });
}

namespace PersistenceStore {

namespace {

QString storeFolder(const std::optional<QString> &baseDirectory)
{
    // The application data location is <base>/Halvane already.
    return baseDirectory ? QDir(*baseDirectory).filePath(QStringLiteral("Halvane")) : Directories::applicationData();
}

} // namespace

QString persistentStoreURL(const std::optional<QString> &baseDirectory)
{
    const QString folder = storeFolder(baseDirectory);
    // mkpath also succeeds when the folder already exists, so only a folder that cannot be created
    // throws.
    if (!QDir().mkpath(folder))
        throw FileError(FileError::Kind::WriteFailed, folder);
    return QDir(folder).filePath(storeFileName);
}

std::unique_ptr<ModelContainer> makeModelContainer(const std::optional<QString> &baseDirectory)
{
    return ModelContainer::open(persistentStoreURL(baseDirectory));
}

OpenResult openModelContainer(UserDefaults &userDefaults, const QDateTime &now,
                              const std::optional<QString> &baseDirectory)
{
    // newerSchema marks the file as written by a newer build, unavailable marks a passing problem,
    // and every other StoreError kind marks the file as damaged. Any other exception, such as a
    // FileError from persistentStoreURL, leaves both flags false and leads to the in-memory store.
    std::exception_ptr firstError;
    bool damaged = false;
    bool newer = false;
    try {
        return {makeModelContainer(baseDirectory), std::nullopt};
    } catch (const StoreError &error) {
        firstError = std::current_exception();
        newer = error.kind() == StoreError::Kind::newerSchema;
        damaged = error.kind() != StoreError::Kind::unavailable && !newer;
        log().fault(QStringLiteral("Could not open the library store: %1").arg(error.description()));
    } catch (const std::exception &error) {
        firstError = std::current_exception();
        log().fault(QStringLiteral("Could not open the library store: %1").arg(ErrorInfo::from(error).description));
    }

    // Only a file that is not a database, is corrupt or has a layout this build cannot read
    // is set aside. A passing failure (permissions, a full disk, a lock held by another
    // process) must not rename the whole library: this session runs in memory instead.
    if (damaged) {
        // Every step of the rebuild (finding the path, moving the file aside, opening it again)
        // can fail; each failure falls through to the in-memory store below. If the move succeeded
        // but the reopen fails, the file is already set aside, and fileKept comes out false
        // because damaged is true.
        try {
            const QString storePath = persistentStoreURL(baseDirectory);
            if (const auto aside = moveStoreAside(storePath, now)) {
                try {
                    auto container = makeModelContainer(baseDirectory);
                    // Saved as seconds since the epoch with a fraction; 1,500 ms are stored as
                    // 1.5.
                    userDefaults.setValue(recoveredAtKey, double(now.toMSecsSinceEpoch()) / 1000.0);
                    log().fault(QStringLiteral("Rebuilt the library store; the previous one was kept at %1").arg(*aside));
                    return {std::move(container), Recovery{Recovery::Rebuilt{*aside}}};
                } catch (...) {
                }
            }
        } catch (...) {
        }
    }

    try {
        auto container = ModelContainer::openInMemory();
        log().fault(QStringLiteral("Falling back to an in-memory library store for this session"));
        // storeFolder is used rather than persistentStoreURL, so this check cannot create a folder
        // or throw.
        const bool fileKept = !damaged && storeFileExists(QDir(storeFolder(baseDirectory)).filePath(storeFileName));
        return {std::move(container), Recovery{Recovery::InMemory{fileKept, newer}}};
    } catch (...) {
        // Only the in-memory store failing ends here, and the caller gets the error from the first
        // open rather than this one.
        std::rethrow_exception(firstError);
    }
}

RecoveryNotice notice(const Recovery &recovery)
{
    if (const auto *rebuilt = std::get_if<Recovery::Rebuilt>(&recovery.kind)) {
        return {trPersistenceStore("Halvane rebuilt its library"),
                trPersistenceStore("The library file could not be opened, so Halvane started a new one and found your VMs in the "
                   "storage folder again, with their snapshots. Settings kept only in the library, such as shared "
                   "folders, SSH settings and VMs stored outside the storage folder, need to be set up again. The "
                   "old file was kept at %1.")
                    .arg(rebuilt->movedAsideTo),
                rebuilt->movedAsideTo};
    }
    // Anything that is not Rebuilt is InMemory, so std::get cannot throw here.
    const auto &inMemory = std::get<Recovery::InMemory>(recovery.kind);
    if (inMemory.writtenByNewerVersion) {
        return {trPersistenceStore("Halvane could not open its library"),
                trPersistenceStore("The library file was written by a newer version of Halvane, which this version cannot read, "
                   "so changes made now will not be saved. Your library file was left untouched; open it with the "
                   "newer version of Halvane."),
                std::nullopt};
    }
    QString message = trPersistenceStore("Halvane could neither open nor recreate its library file, so changes made now will not "
                         "be saved. Quit and reopen Halvane to try again. If this keeps happening, check that your "
                         "startup disk has free space.");
    // Only when the file stayed in place is the user told it was left untouched; the plain message
    // makes no claim about it.
    if (inMemory.fileKept)
        message += u' ' + trPersistenceStore("Your library file was left untouched.");
    return {trPersistenceStore("Halvane could not open its library"), message, std::nullopt};
}

} // namespace PersistenceStore

} // namespace halvane
