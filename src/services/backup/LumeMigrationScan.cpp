// The scanning and migrating half of LumeMigrationService: it needs the library store and the
// settings, which the translation half (and the parsers' fuzz target) does without.
#include "services/backup/LumeMigrationService.h"

#include "core/files/FileIO.h"
#include "engine/VMBundle.h"
#include "models/VMRecord.h"
#include "services/storage/ModelContext.h"
#include "services/storage/SecurityScopedBookmarkStore.h"
#include "services/storage/SettingsService.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <sys/stat.h>

namespace halvane {

namespace {

// Looks text up under the "LumeMigrationService" context, the same one the translation half uses,
// so both halves share one set of translations.
QString trLumeScan(const char *text)
{
    return QCoreApplication::translate("LumeMigrationService", text);
}

// The visible direct entries of a folder, or the errno of a listing that failed.
struct LumeScanListing
{
    // Holds files, folders and links alike, in readdir order; names beginning with "." are left
    // out, which also drops "." and "..".
    QStringList names;
    // Zero on success. When reading stops part way, the names read so far are kept but the error
    // is set, and callers treat the whole listing as failed.
    int error = 0;
};

// Lists with opendir/readdir, so a failure comes back as its errno; scanForCandidates uses that
// errno to tell a missing folder (ENOENT) from an unreadable one.
LumeScanListing lumeScanList(const QString &folder)
{
    LumeScanListing listing;
    DIR *directory = ::opendir(QFile::encodeName(folder).constData());
    if (!directory) {
        // EIO is used when errno is zero, so a failed open never reads as error 0, which callers
        // take for success.
        listing.error = errno ? errno : EIO;
        return listing;
    }
    // readdir returns null both at the end and on failure, and only a nonzero errno tells them
    // apart. errno is therefore cleared before the first call and after each entry.
    errno = 0;
    while (const dirent *entry = ::readdir(directory)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (!name.startsWith(u'.'))
            listing.names.append(name);
        errno = 0;
    }
    if (errno != 0)
        listing.error = errno;
    ::closedir(directory);
    return listing;
}

// lstat does not follow links, so a symbolic link to a folder is not taken for a VM folder; a path
// that cannot be stat'ed counts as not a folder.
bool lumeScanIsDirectory(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Saturates instead of wrapping: 2^40 MB becomes INT_MAX, not a truncated or negative int.
int lumeScanClampInt(quint64 value)
{
    return int(std::min<quint64>(value, quint64(INT_MAX)));
}

} // namespace

// Overrides left empty mean the real roots are used. With no bookmark maker given, bookmarks come
// from SecurityScopedBookmarkStore for the folder's file URL.
LumeMigrationService::LumeMigrationService(SettingsService &settingsService, std::optional<QStringList> scanRoots,
                                           std::optional<QStringList> bestEffortRoots, BookmarkMaker makeBookmark)
    : m_settingsService(&settingsService),
      m_scanRootsOverride(std::move(scanRoots)),
      m_bestEffortRootsOverride(std::move(bestEffortRoots)),
      m_makeBookmark(makeBookmark ? std::move(makeBookmark) : BookmarkMaker([](const QString &path) {
          return SecurityScopedBookmarkStore::makeBookmark(QUrl::fromLocalFile(path));
      })),
      m_logger(LogCategory)
{
}

LumeMigrationService::ScanRoots LumeMigrationService::scanRoots() const
{
    // Either override replaces both lists, so with only best-effort roots given the required list
    // is empty rather than the storage path.
    if (m_scanRootsOverride || m_bestEffortRootsOverride)
        return {m_scanRootsOverride.value_or(QStringList()), m_bestEffortRootsOverride.value_or(QStringList())};
    // The Lume engine's own VM folder and the documents folder where earlier versions kept
    // their VMs; this platform has no application container to look into.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // The storage path is required. The two others are best effort, so failing to read them asks
    // for authorization instead of marking the scan incomplete.
    return {{m_settingsService->storagePath()},
            {QDir::homePath() + QStringLiteral("/.lume"), documents + QStringLiteral("/Halvane/VMs")}};
}

LumeMigrationService::Scan LumeMigrationService::scanForCandidates() const
{
    const ScanRoots roots = scanRoots();
    // Required roots come first, so a folder named in both lists is treated as required; its later
    // copy is skipped as already processed.
    QList<std::pair<QString, bool>> locations;
    for (const QString &root : roots.required)
        locations.append({root, true});
    for (const QString &root : roots.bestEffort)
        locations.append({root, false});

    Scan scan;
    QSet<QString> processed;
    for (const auto &[root, required] : locations) {
        // Cleaned, so "/a/b/" and "/a//b" count as the same root as "/a/b".
        const QString standardized = QDir::cleanPath(root);
        if (processed.contains(standardized))
            continue;
        processed.insert(standardized);
        const LumeScanListing listing = lumeScanList(standardized);
        if (listing.error == 0) {
            // A root that lists but holds no VM adds nothing and sets no flag.
            scan.candidates.append(candidates(listing.names, standardized));
            continue;
        }
        // Only a location that is not there is passed over; a file in its place counts as
        // unreadable, like a folder without rights.
        if (isMissingDirectoryError(PlatformError(QStringLiteral("NSPOSIXErrorDomain"), listing.error,
                                                  QString::fromLocal8Bit(std::strerror(listing.error)))))
            continue;
        // An unreadable required root marks the scan as incomplete, while an unreadable
        // best-effort root is reported as needing the user's authorization.
        if (required)
            scan.hadUnreadableRoots = true;
        else
            scan.needsExternalAuthorization = true;
    }
    return scan;
}

// Turns directory entries into candidates in name order, so results and logs come out the same on
// every run. An entry qualifies only when it is a real folder (not a link), is not named "cache"
// in any case, holds the raw disk file and has a config that reads as the older format. A folder
// whose config is already native, unreadable or over the size limit is left out silently.
QList<LumeVMCandidate> LumeMigrationService::candidates(const QStringList &entries, const QString &root)
{
    QStringList sorted = entries;
    std::sort(sorted.begin(), sorted.end());
    QList<LumeVMCandidate> found;
    for (const QString &name : sorted) {
        if (name.toLower() == QStringLiteral("cache"))
            continue;
        const QString folder = QDir(root).filePath(name);
        if (!lumeScanIsDirectory(folder))
            continue;
        if (!QFileInfo::exists(VMBundle(folder).filePath(VMBundle::rawDiskFileName)))
            continue;
        std::optional<LumeVMConfigFile> config = lumeConfig(folder);
        if (!config)
            continue;
        found.append({name, folder, std::move(*config)});
    }
    return found;
}

// Migrates, then logs the outcome: skipped and migrated at info level, failed at error level. The
// result is returned unchanged.
LumeMigrationResult LumeMigrationService::runMigration(const LumeVMCandidate &candidate, ModelContext *modelContext,
                                                       const std::optional<AuthorizedBookmark> &authorizedBookmark) const
{
    const LumeMigrationResult result = migrate(candidate, modelContext, authorizedBookmark);
    switch (result.outcome.kind) {
    case LumeMigrationOutcome::Kind::skipped:
        m_logger.info(QStringLiteral("Skipped Lume VM '%1': %2").arg(candidate.name, result.outcome.reason));
        break;
    case LumeMigrationOutcome::Kind::failed:
        m_logger.error(QStringLiteral("Failed to migrate Lume VM '%1': %2").arg(candidate.name, result.outcome.reason));
        break;
    case LumeMigrationOutcome::Kind::migrated:
        m_logger.info(QStringLiteral("Migrated Lume VM '%1' at %2").arg(candidate.name, result.path));
        break;
    }
    return result;
}

// Runs the checks in order, and every refusal before replaceConfigKeepingLume leaves the folder as
// it was. Translation problems and a macOS VM without auxiliary storage count as skipped, while an
// oversized disk or a failing write counts as failed. The config file is replaced before the
// library record is written, so a failing record still leaves the folder translated.
LumeMigrationResult LumeMigrationService::migrate(const LumeVMCandidate &candidate, ModelContext *modelContext,
                                                  const std::optional<AuthorizedBookmark> &authorizedBookmark) const
{
    const VMBundle bundle(candidate.directoryPath);
    LumeMigrationResult result{candidate.name, candidate.directoryPath, LumeMigrationOutcome::migrated()};
    // The kept copy of the old document exists only after replaceConfigKeepingLume has run, so its
    // presence means this folder was already translated.
    if (QFileInfo::exists(bundle.filePath(VMBundle::lumeConfigFileName))) {
        result.outcome = LumeMigrationOutcome::skipped(trLumeScan("This VM was already migrated."));
        return result;
    }
    HalvaneVMConfig config;
    try {
        config = makeEngineConfig(candidate.lumeConfig, candidate.directoryPath);
    } catch (const LumeTranslationError &error) {
        result.outcome = LumeMigrationOutcome::skipped(error.description());
        return result;
    }
    if (config.os == VMOSType::macOS && !QFileInfo::exists(bundle.filePath(VMBundle::macAuxiliaryStorageFileName))) {
        result.outcome = LumeMigrationOutcome::skipped(trLumeScan("This macOS VM was never fully installed."));
        return result;
    }
    // The record keeps sizes as signed counts; a size past that is refused before any change.
    if (config.diskSizeBytes > quint64(std::numeric_limits<qint64>::max())) {
        result.outcome = LumeMigrationOutcome::failed(trLumeScan("The disk size in the old configuration is too large."));
        return result;
    }
    try {
        replaceConfigKeepingLume(candidate.directoryPath, config);
    } catch (const std::exception &error) {
        result.outcome = LumeMigrationOutcome::failed(ErrorInfo::from(error).description);
        return result;
    }
    try {
        upsertRecord(candidate, config, modelContext, authorizedBookmark);
    } catch (const std::exception &error) {
        result.outcome = LumeMigrationOutcome::failed(ErrorInfo::from(error).description);
        return result;
    }
    return result;
}

// Finds the library record by path or creates one with a new id, then overwrites the
// engine-derived fields either way, so running it twice gives the same record. The name is set
// only on creation. A bookmark is written only when one is given, so an existing record otherwise
// keeps its old bookmark. Throws FileError when there is no model context.
void LumeMigrationService::upsertRecord(const LumeVMCandidate &candidate, const HalvaneVMConfig &config,
                                        ModelContext *modelContext,
                                        const std::optional<AuthorizedBookmark> &authorizedBookmark) const
{
    if (!modelContext)
        throw FileError(FileError::Kind::Other, candidate.directoryPath,
                        trLumeScan("No model context available."));
    const QString path = candidate.directoryPath;
    // migrate refuses sizes above qint64's maximum before calling this, so the cast keeps the
    // value.
    const qint64 diskSize = qint64(config.diskSizeBytes);
    // Whole mebibytes, rounded down: 2147483648 bytes gives 2048, and 1.5 MiB gives 1.
    const int memoryMB = lumeScanClampInt(config.memoryBytes / 1048576ULL);
    // cpuCount is a signed 64-bit count taken from the old file, so it is clamped to int's range
    // rather than cast.
    const int cpuCount = int(std::clamp<qint64>(config.cpuCount, INT_MIN, INT_MAX));

    std::shared_ptr<VMRecord> record;
    // Matches on the exact path string, so the same folder reached through another spelling of its
    // path gets a second record.
    for (const std::shared_ptr<VMRecord> &existing : modelContext->vmRecords()) {
        if (existing->vmPath() == path) {
            record = existing;
            break;
        }
    }
    if (!record) {
        record = std::make_shared<VMRecord>(QUuid::createUuid(), candidate.name, config.os, std::nullopt,
                                            BackendMode::native, path, diskSize, memoryMB, cpuCount, VMStatus::stopped,
                                            std::nullopt, QList<SharedFolder>{}, std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt);
        modelContext->insert(record);
    }
    record->setOsType(config.os);
    record->setBackendModeRaw(QStringLiteral("native"));
    record->setStatus(VMStatus::stopped);
    record->setDiskSizeBytes(diskSize);
    record->setMemoryMB(memoryMB);
    record->setCpuCount(cpuCount);
    record->setDisplayResolution(DisplayResolution{config.display.widthInPixels, config.display.heightInPixels});
    record->setImageSource(ImageSource);
    if (authorizedBookmark)
        record->setBookmark(authorizedBookmark->data, authorizedBookmark->path);
    record->setUpdatedAt(QDateTime::currentDateTimeUtc());
    modelContext->save();
}

// Migrates every candidate of the standard scan in turn, without bookmarks, and copies the scan's
// flags into the summary. A scan with unreadable required roots still migrates what it could read.
Task<LumeMigrationSummary> LumeMigrationService::migrateAll(ModelContext *modelContext)
{
    const Scan scan = scanForCandidates();
    LumeMigrationSummary summary;
    for (const LumeVMCandidate &candidate : scan.candidates)
        summary.results.append(runMigration(candidate, modelContext, std::nullopt));
    summary.hadUnreadableRoots = scan.hadUnreadableRoots;
    summary.needsExternalAuthorization = scan.needsExternalAuthorization;
    if (summary.hadUnreadableRoots)
        m_logger.error(QStringLiteral("A required migration root was unreadable; migration will retry on a later launch."));
    if (summary.needsExternalAuthorization)
        m_logger.info(QStringLiteral("External VM locations need user authorization before they can be migrated."));
    co_return summary;
}

// Handles one folder the user chose. It starts security-scoped access to the folder, makes a
// bookmark for it when it can, and treats it as a root whose subfolders are candidates. A folder
// that cannot be listed gives an empty result with nothing logged, and access is stopped only if
// it was started. The path is taken by value, so the coroutine keeps its own copy.
Task<QList<LumeMigrationResult>> LumeMigrationService::migrateAuthorizedDirectory(QString directoryPath,
                                                                                  ModelContext *modelContext)
{
    const QUrl url = QUrl::fromLocalFile(directoryPath);
    const bool accessing = SecurityScopedBookmarkStore::startAccessing(url);
    std::optional<AuthorizedBookmark> bookmark;
    // Without a bookmark the VMs are still migrated, but their records get no bookmark.
    if (const std::optional<QByteArray> data = m_makeBookmark(directoryPath))
        bookmark = AuthorizedBookmark{directoryPath, *data};
    const LumeScanListing listing = lumeScanList(directoryPath);
    QList<LumeMigrationResult> results;
    if (listing.error == 0) {
        for (const LumeVMCandidate &candidate : candidates(listing.names, directoryPath))
            results.append(runMigration(candidate, modelContext, bookmark));
    }
    if (accessing)
        SecurityScopedBookmarkStore::stopAccessing(url);
    co_return results;
}

// Only not-found codes count as missing: FileError's NotFound, ENOENT in the POSIX domain and the
// two listed codes in the Cocoa domain. Every other error or domain counts as unreadable.
bool LumeMigrationService::isMissingDirectoryError(const Error &error)
{
    if (error.domain() == FileError::Domain)
        return error.code() == int(FileError::Kind::NotFound);
    if (error.domain() == QStringLiteral("NSCocoaErrorDomain"))
        return error.code() == 260 || error.code() == 4;
    if (error.domain() == QStringLiteral("NSPOSIXErrorDomain"))
        return error.code() == ENOENT;
    return false;
}

} // namespace halvane
