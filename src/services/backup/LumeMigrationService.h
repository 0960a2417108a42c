#pragma once

#include "core/async/Task.h"
#include "core/errors/Error.h"
#include "core/logging/Logger.h"
#include "core/json/JsonValue.h"
#include "models/HalvaneVMConfig.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace halvane {

// The "config.json" of a bundle made by the earlier, Lume-based versions. A key of the wrong
// JSON type makes the whole document unreadable as one; absent and null are the same.
struct LumeVMConfigFile
{
    QString os;
    std::optional<qint64> cpuCount;
    std::optional<quint64> memorySize;
    std::optional<quint64> diskSize;
    std::optional<QString> macAddress;
    std::optional<QString> display;
    std::optional<QString> hardwareModel;     // Base64
    std::optional<QString> machineIdentifier; // Base64

    bool operator==(const LumeVMConfigFile &) const = default;

    JsonValue toJson() const;
    // Throws JsonParseError or JsonDecodingError.
    static LumeVMConfigFile decode(const QByteArray &data);
};

// Why a Lume configuration cannot become a native one.
class LumeTranslationError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("com.halvane.lume-translation");

    enum class Kind { unsupportedOS, missingMacIdentity, invalidMacIdentity };

    explicit LumeTranslationError(Kind kind, QString os = {}) : m_kind(kind), m_os(std::move(os)) {}

    QString domain() const override { return Domain; }
    int code() const override { return int(m_kind); }
    QString description() const override;

    Kind kind() const { return m_kind; }
    // The "os" text exactly as the file wrote it (unsupportedOS only).
    const QString &os() const { return m_os; }

    void raise() const override { throw *this; }
    LumeTranslationError *clone() const override { return new LumeTranslationError(*this); }

private:
    Kind m_kind;
    QString m_os;
};

class ModelContext;
class SettingsService;
class LumeMigrationService;

// One bundle a scan found.
struct LumeVMCandidate
{
    QString name;          // the folder's name; a new record's VM name
    QString directoryPath; // the bundle folder
    LumeVMConfigFile lumeConfig;

    bool operator==(const LumeVMCandidate &) const = default;
};

struct LumeMigrationOutcome
{
    enum class Kind { skipped, failed, migrated };

    Kind kind = Kind::migrated;
    QString reason; // skipped and failed only

    static LumeMigrationOutcome skipped(QString reason) { return {Kind::skipped, std::move(reason)}; }
    static LumeMigrationOutcome failed(QString reason) { return {Kind::failed, std::move(reason)}; }
    static LumeMigrationOutcome migrated() { return {Kind::migrated, {}}; }

    bool operator==(const LumeMigrationOutcome &) const = default;
};

struct LumeMigrationResult
{
    QString name;
    QString path;
    LumeMigrationOutcome outcome;

    bool operator==(const LumeMigrationResult &) const = default;
};

struct LumeMigrationSummary
{
    QList<LumeMigrationResult> results; // in scan order
    bool hadUnreadableRoots = false;         // a required location exists but cannot be listed
    bool needsExternalAuthorization = false; // the same for a best-effort location

    bool operator==(const LumeMigrationSummary &) const = default;
};

class LumeMigrationServiceProtocol
{
public:
    virtual ~LumeMigrationServiceProtocol() = default;
    virtual Task<LumeMigrationSummary> migrateAll(ModelContext *modelContext) = 0;
    virtual Task<QList<LumeMigrationResult>> migrateAuthorizedDirectory(QString directoryPath,
                                                                        ModelContext *modelContext) = 0;
};

// Reads, translates and migrates the bundles of the earlier, Lume-based versions: a folder
// per VM with a Lume "config.json" and a raw "disk.img". Migrating rewrites the configuration
// in place (the old one kept as "config.lume.json") and creates or updates the VM's record;
// the disk and every other file stay. A bundle's migration state lives in its files, so a
// second run finds nothing more to do.
//
// The static functions are stateless and may run on any thread. An instance is made per run
// on the GUI thread; its operations never suspend and report one outcome per VM.
class LumeMigrationService final : public LumeMigrationServiceProtocol
{
public:
    static inline const QString LogCategory = QStringLiteral("LumeMigration");
    static inline const QString ImageSource = QStringLiteral("lume-migration");

    using BookmarkMaker = std::function<std::optional<QByteArray>(const QString &path)>;

    struct ScanRoots
    {
        QStringList required;
        QStringList bestEffort;
    };
    struct Scan
    {
        QList<LumeVMCandidate> candidates;
        bool hadUnreadableRoots = false;
        bool needsExternalAuthorization = false;
    };
    struct AuthorizedBookmark
    {
        QString path;
        QByteArray data;
    };

    // `settingsService` must outlive the service. The overrides replace the locations scanned
    // (tests); an empty bookmark maker takes the security-scoped bookmark store's.
    explicit LumeMigrationService(SettingsService &settingsService,
                                  std::optional<QStringList> scanRoots = std::nullopt,
                                  std::optional<QStringList> bestEffortRoots = std::nullopt,
                                  BookmarkMaker makeBookmark = {});

    // Scans the storage folder and the older locations and migrates every bundle found.
    // Never fails as a whole.
    Task<LumeMigrationSummary> migrateAll(ModelContext *modelContext) override;
    // Migrates the bundles directly inside a folder the user picked; each migrated record
    // gets the folder's bookmark. An unreadable folder gives no results.
    Task<QList<LumeMigrationResult>> migrateAuthorizedDirectory(QString directoryPath,
                                                                ModelContext *modelContext) override;

    ScanRoots scanRoots() const;
    Scan scanForCandidates() const;
    // Candidates among the direct entries of `root` (names, hidden ones already left out),
    // in name order.
    static QList<LumeVMCandidate> candidates(const QStringList &entries, const QString &root);
    LumeMigrationResult runMigration(const LumeVMCandidate &candidate, ModelContext *modelContext,
                                     const std::optional<AuthorizedBookmark> &authorizedBookmark) const;
    LumeMigrationResult migrate(const LumeVMCandidate &candidate, ModelContext *modelContext,
                                const std::optional<AuthorizedBookmark> &authorizedBookmark) const;
    // Throws the store's error.
    void upsertRecord(const LumeVMCandidate &candidate, const HalvaneVMConfig &config, ModelContext *modelContext,
                      const std::optional<AuthorizedBookmark> &authorizedBookmark) const;

    // Whether an error means that the file or folder does not exist.
    static bool isMissingDirectoryError(const Error &error);

    // Nothing when "config.json" cannot be read, decodes as a native configuration, or is not a
    // Lume configuration either.
    static std::optional<LumeVMConfigFile> lumeConfig(const QString &bundlePath);

    // The native configuration for `file`; a missing disk size is the logical size of the
    // bundle's system disk (0 when that cannot be measured). Throws LumeTranslationError only.
    static HalvaneVMConfig makeEngineConfig(const LumeVMConfigFile &file, const QString &bundlePath);

    // "WIDTHxHEIGHT" at 80 pixels per inch; 1024 by 768 for anything unusable.
    static VMDisplayConfig parseDisplay(const std::optional<QString> &text);

    // Nothing (and no change) for a bundle without a Lume configuration. Otherwise the bundle's
    // "config.json" becomes the translated configuration and the old document stays beside it
    // as "config.lume.json". Throws LumeTranslationError or FileError.
    static std::optional<HalvaneVMConfig> translateBundleInPlaceIfNeeded(const QString &bundlePath);

    // Replaces the bundle's "config.json" with `config`, keeping the old document as
    // "config.lume.json". The new document is written beside the old one first and renamed
    // over it last, so at every moment the bundle holds one complete "config.json"; an
    // existing "config.lume.json" is never replaced. On failure nothing has changed. Throws
    // FileError or the configuration writer's error.
    static void replaceConfigKeepingLume(const QString &bundlePath, const HalvaneVMConfig &config);

private:
    SettingsService *m_settingsService;
    std::optional<QStringList> m_scanRootsOverride;
    std::optional<QStringList> m_bestEffortRootsOverride;
    BookmarkMaker m_makeBookmark;
    Logger m_logger;
};

} // namespace halvane
