#pragma once

#include "services/storage/ModelContext.h"

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>
#include <variant>

namespace halvane {

class UserDefaults;

// One opened library database (on disk, or in memory as a fallback) with its main context.
class ModelContainer final
{
public:
    enum class Storage { onDisk, inMemory };

    // Opens (creating when missing) and checks the database; throws StoreError.
    static std::unique_ptr<ModelContainer> open(const QString &storePath);
    static std::unique_ptr<ModelContainer> openInMemory();

    ~ModelContainer();
    ModelContainer(const ModelContainer &) = delete;
    ModelContainer &operator=(const ModelContainer &) = delete;

    ModelContext &mainContext() { return *m_context; }
    Storage storage() const { return m_storage; }
    // "Halvane" or "Halvane-InMemory".
    QString configurationName() const;
    // Empty for the in-memory store.
    const QString &storePath() const { return m_storePath; }

private:
    ModelContainer(Storage storage, QString storePath);

    Storage m_storage;
    QString m_storePath;
    QString m_connectionName;
    std::unique_ptr<ModelContext> m_context;
};

// The settings record of the store's layout. No code path reads or writes a row of it; the
// application's settings live in the user defaults. Its helpers serve the settings service.
struct AppSettings
{
    QString id;
    QString defaultStoragePath;
    QString backendPreference;
    std::optional<QDateTime> lastDiagnosticRun;

    // Documents/Halvane/VMs.
    static QString defaultVMStoragePath();
    // True when the folder holds at least one entry whose name does not begin with ".";
    // false when it holds none or cannot be listed.
    static bool directoryHasContents(const QString &path);
};

// Opens the library store once at start and never lets a damaged file stop the application.
namespace PersistenceStore {

struct Recovery
{
    // The damaged store was set aside at `movedAsideTo` and a fresh one made.
    struct Rebuilt
    {
        QString movedAsideTo;
        bool operator==(const Rebuilt &) const = default;
    };
    // Running on an in-memory store; `fileKept` is true when the store file stayed where it
    // was because it was not damaged (only unavailable just now, or written by a newer build,
    // then `writtenByNewerVersion`).
    struct InMemory
    {
        bool fileKept = false;
        bool writtenByNewerVersion = false;
        bool operator==(const InMemory &) const = default;
    };
    std::variant<Rebuilt, InMemory> kind;
    bool operator==(const Recovery &) const = default;
};

struct OpenResult
{
    std::unique_ptr<ModelContainer> container;
    std::optional<Recovery> recovery;
};

struct RecoveryNotice
{
    QString title;
    QString message;
    std::optional<QString> revealPath;
    bool operator==(const RecoveryNotice &) const = default;
};

inline const QString storeFileName = QStringLiteral("Halvane.store");
inline const QString recoveredAtKey = QStringLiteral("HalvaneStoreRecoveredAt");

// <base>/Halvane/Halvane.store, creating the folder; the base is the application data
// location's parent when not given. Throws FileError.
QString persistentStoreURL(const std::optional<QString> &baseDirectory = std::nullopt);

std::unique_ptr<ModelContainer> makeModelContainer(const std::optional<QString> &baseDirectory = std::nullopt);

// Opens the store; sets a damaged or unknown-layout store aside and makes a new one; falls
// back to an in-memory store, leaving the file as it is, when that fails, when the store is
// only unavailable right now, or when a newer build wrote it. Throws the first error only when even the in-memory store cannot be made.
OpenResult openModelContainer(UserDefaults &userDefaults, const QDateTime &now,
                              const std::optional<QString> &baseDirectory = std::nullopt);

RecoveryNotice notice(const Recovery &recovery);

} // namespace PersistenceStore

} // namespace halvane
