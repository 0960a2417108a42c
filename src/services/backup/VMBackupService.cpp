#include "services/backup/VMBackupService.h"
#include "services/backup/OperationFailure.h"

#include "core/async/Future.h"
#include "core/async/Shielded.h"
#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "core/json/JsonParser.h"
#include "core/logging/Logger.h"
#include "core/process/ProcessRunner.h"
#include "engine/VMBundle.h"
#include "engine/VMIdentityFactory.h"
#include "engine/layers/LayeredDiskConversion.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "engine/qemu/QEMUImageTool.h"
#include "models/HalvaneError.h"
#include "models/VMConfiguration.h"
#include "models/VMRecord.h"
#include "services/backup/BackupArchiveReader.h"
#include "services/backup/BackupExportJournal.h"
#include "services/backup/LumeMigrationService.h"
#include "services/backup/VMCloneService.h"
#include "services/guest/GuestIdentityReset.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/snapshots/BundleRecovery.h"
#include "services/snapshots/ChainFiles.h"
#include "services/snapshots/SnapshotChainStore.h"
#include "services/snapshots/SnapshotRecordRebuilder.h"
#include "services/storage/ModelContext.h"
#include "services/storage/SecurityScopedBookmarkStore.h"
#include "services/storage/SettingsService.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QUuid>

#include <cerrno>
#include <cstdlib>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

const QString backupServiceWorkTemplate = QStringLiteral(".halvane-work-XXXXXX");

const Logger &backupServiceLog()
{
    static const Logger logger(QStringLiteral("VMBackupService"));
    return logger;
}

QString backupServiceUuidText()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// A private (0700) folder in `folder`, so work files stay on that folder's file system and
// out of other users' sight: the counterpart of an item-replacement directory.
std::optional<QString> backupServiceWorkArea(const QString &folder)
{
    QByteArray pattern = QFile::encodeName(QDir(folder).filePath(backupServiceWorkTemplate));
    if (!::mkdtemp(pattern.data()))
        return std::nullopt;
    return QFile::decodeName(pattern);
}

bool backupServiceIsTemporaryDirectory(const QString &path)
{
    return QDir::cleanPath(path) == QDir::cleanPath(QDir::tempPath());
}

void backupServiceRemoveQuietly(const QString &path)
{
    if (path.isEmpty())
        return;
    try {
        chainfiles::removeTree(path);
    } catch (const std::exception &) {
        // Removal failures are not the operation's failure.
    }
}

void backupServiceRemoveWorkArea(const QString &area)
{
    if (!backupServiceIsTemporaryDirectory(area))
        backupServiceRemoveQuietly(area);
}

std::optional<dev_t> backupServiceVolume(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return info.st_dev;
}

// The archive of a restore, judged, or why it cannot be unpacked.
struct BackupArchiveOpening
{
    std::shared_ptr<BackupArchiveReader> reader;
    std::exception_ptr failure;
};

// An archive that breaks the package's rules is not a package; a damaged or unreadable one
// fails the restore with the reason.
[[noreturn]] void backupServiceRethrowArchiveFailure(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const BackupArchiveError &error) {
        if (error.kind() == BackupArchiveError::Kind::NotAPackage)
            throw HalvaneError(HalvaneError::Kind::invalidBackupPackage);
        throw HalvaneError::vmRestoreFailed(error.description());
    }
}

// Waits for background work in a task of its own, so that it can be shielded.
Task<void> backupServiceFinished(QFuture<void> work)
{
    co_await std::move(work);
}

[[noreturn]] void backupServiceMapExport(std::exception_ptr failure)
{
    rethrowAsOperationFailure(failure, &HalvaneError::vmBackupFailed);
}

[[noreturn]] void backupServiceMapRestore(std::exception_ptr failure)
{
    rethrowAsOperationFailure(failure, &HalvaneError::vmRestoreFailed);
}

QString trBackupService(const char *text)
{
    return QCoreApplication::translate("VMBackupService", text);
}

QString backupServiceByteCount(quint64 bytes)
{
    const qint64 capped = bytes > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                               : qint64(bytes);
    return QLocale().formattedDataSize(capped, 1, QLocale::DataSizeSIFormat);
}

// What the export has made so far, for its cleanup.
struct BackupExportStaging
{
    BackupExportJournal journal;
    bool journaled = false;
    QString workFolder;
    QString stagingFolder;
};

// Refuses a bundle a package cannot carry, records the export, makes its work folder beside the
// destination and writes the two documents into a folder of their own there (the package may
// bear either document's name).
void backupServiceStageExport(const QString &bundle, const VMBackupManifest &manifestBase,
                              const VMBackupRecordSnapshot &snapshot, const QString &records,
                              BackupExportStaging &made)
{
    // A link could carry files from outside the VM into the package, and a device or pipe
    // has no content a restore could use; every restore would refuse such a package.
    if (const std::optional<QString> item = VMBackupService::firstUnacceptableItem(bundle))
        throw HalvaneError::vmBackupFailed(
            trBackupService("The VM folder holds \"%1\", which is neither a regular file nor a folder.")
                .arg(QDir(bundle).relativeFilePath(*item)));
    // The record comes first: whenever the work folder exists, the next launch can find it,
    // wherever the user saves.
    for (int attempt = 1;; ++attempt) {
        made.journal.write(records);
        made.journaled = true;
        if (::mkdir(QFile::encodeName(made.journal.workFolder()).constData(), 0700) == 0)
            break;
        const int error = errno;
        if (error != EEXIST || attempt == 16)
            throw FileError::fromErrno(error, made.journal.workFolder(), FileError::Kind::WriteFailed);
        made.journal.renewWorkFolderName();
    }
    made.workFolder = made.journal.workFolder();
    made.stagingFolder = QDir(made.workFolder).filePath(QStringLiteral("Halvane-Backup-") + backupServiceUuidText());
    files::makePrivateFolder(made.stagingFolder);

    VMBackupManifest manifest = manifestBase;
    manifest.uncompressedBytes = VMBackupService::logicalBytes(bundle);
    // In place: the folder is private and goes at the end, so nothing needs them on the disk.
    files::writeInPlace(QDir(made.stagingFolder).filePath(VMBackupService::ManifestFileName),
                        backupJson::encode(manifest.toJson()));
    files::writeInPlace(QDir(made.stagingFolder).filePath(VMBackupService::RecordFileName),
                        backupJson::encode(snapshot.toJson()));
}

// The written package takes the destination's name. The record says it is whole first, so a
// run that ends between the two leaves the next launch a package to put in place rather
// than one to throw away.
void backupServicePlacePackage(BackupExportStaging &made, const QString &records)
{
    made.journal.package = BackupExportJournal::FileIdentity::of(made.journal.packagePath());
    if (!made.journal.package)
        throw FileError(FileError::Kind::NotFound, made.journal.packagePath());
    made.journal.write(records);
    // Both are in the destination's folder: one rename puts the complete package in place,
    // replacing an older file only now.
    const QString destination = made.journal.destination;
    if (::rename(QFile::encodeName(made.journal.packagePath()).constData(), QFile::encodeName(destination).constData())
        != 0)
        throw FileError::fromErrno(errno, destination, FileError::Kind::WriteFailed);
    files::syncFolder(QFileInfo(destination).absolutePath());
}

// Removes the work folder and then the record, which stays while anything it names is left.
void backupServiceEndExport(const BackupExportStaging &made, const QString &records)
{
    backupServiceRemoveQuietly(made.workFolder);
    if (!made.journaled || chainfiles::entryExists(made.journal.workFolder()))
        return;
    try {
        made.journal.remove(records);
    } catch (const std::exception &) {
        // A record whose folder is gone names nothing the next launch would change.
    }
}

} // namespace

VMBackupService::VMBackupService(SettingsService &settingsService, QString engineVersion, QString appVersion,
                                 CapacityFunction availableCapacity, ImageToolLocator imageTool,
                                 VMOperationGate *gate, Clock &clock, QObject *parent)
    : QObject(parent),
      m_settingsService(&settingsService),
      m_appVersion(!appVersion.isEmpty() ? appVersion
                   : !QCoreApplication::applicationVersion().isEmpty() ? QCoreApplication::applicationVersion()
                                                                       : VMBackupManifest::unknownVersion),
      m_engineVersion(std::move(engineVersion)),
      m_availableCapacity(availableCapacity ? std::move(availableCapacity) : CapacityFunction(volumeAvailableCapacity)),
      m_imageTool(imageTool ? std::move(imageTool) : ImageToolLocator([] { return QEMUImageTool::locate(); })),
      m_gate(gate ? gate : &VMOperationGate::shared()),
      m_clock(&clock)
{
}

Task<QString> VMBackupService::exportBackup(std::shared_ptr<VMRecord> vm, QString destinationPath,
                                            ProgressHandler progress)
{
    const QUuid id = vm->id();
    const QString name = vm->name();
    const QMap<QString, QByteArray> bookmarks = vm->bookmarksByPath().value_or(QMap<QString, QByteArray>());
    // Destroyed in reverse order: access ends, then the VM is free again.
    const VMOperationGate::Claim claim = m_gate->claim(id, name);
    const SecurityScopedBookmarkStore::AccessToken access = SecurityScopedBookmarkStore::beginAccess(bookmarks);
    QString written = co_await exportBody(std::move(vm), std::move(destinationPath), std::move(progress));
    co_return written;
}

Task<QString> VMBackupService::exportBody(std::shared_ptr<VMRecord> vm, QString destinationPath,
                                          ProgressHandler progress)
{
    const VMStatus status = vm->status();
    const QString name = vm->name();
    const QString vmPath = vm->vmPath();
    const VMBackupRecordSnapshot snapshot(*vm);
    if (status != VMStatus::stopped)
        throw HalvaneError::vmBackupFailed(tr("VM '%1' must be stopped before creating a backup.").arg(name));
    if (!QFileInfo(vmPath).isDir())
        throw HalvaneError::vmBackupFailed(tr("VM directory does not exist at %1.").arg(vmPath));
    const QString bundle = QFileInfo(vmPath).canonicalFilePath();

    VMBackupManifest manifest;
    manifest.createdAt = m_clock->now();
    manifest.appVersion = m_appVersion;
    manifest.engineVersion = m_engineVersion;
    manifest.originalName = name;
    manifest.originalDirectoryName = QFileInfo(QDir::cleanPath(vmPath)).fileName();
    manifest.originalVMPath = vmPath;

    // A backup holds a disk QEMU opens: layers of an earlier version's format are converted
    // first.
    QFuture<void> converting = runInBackground([bundle] {
        // Nor does a backup take what an interrupted operation of an earlier run left.
        try {
            (void)BundleRecovery::recover(bundle, BundleRecovery::Scope::ownedByCaller);
        } catch (const std::exception &error) {
            throw HalvaneError::vmBackupFailed(ErrorInfo::from(error).description);
        }
        (void)LayeredDiskConversion::convertWithHostTool(bundle, &HalvaneError::vmBackupFailed);
    });
    co_await converting;

    auto made = std::make_shared<BackupExportStaging>();
    made->journal = BackupExportJournal::begin(name, destinationPath);
    const QString records = BackupExportJournal::folder();
    BackupExportJournal::markRunning(made->journal.id);
    std::exception_ptr failure;
    try {
        QFuture<void> staging = runInBackground([bundle, manifest, snapshot, records, made] {
            backupServiceStageExport(bundle, manifest, snapshot, records, *made);
        });
        // Shielded: the cleanup must see the work folder the staging makes.
        co_await shielded(backupServiceFinished(std::move(staging)));
        if (progress)
            progress({VMBackupProgress::Phase::preparing, std::nullopt});
        co_await checkCancellation();

        const QString archivePath = made->journal.packagePath();
        const QString stagingFolder = made->stagingFolder;

        // Progress is the share of the data read, as the bundle and documents take it on disk.
        auto bytesRead = std::make_shared<std::atomic<quint64>>(0);
        std::unique_ptr<ClockTimer> sampler;
        if (progress) {
            QFuture<quint64> measuring = runInBackground(
                [bundle, stagingFolder] { return allocatedBytes(bundle) + allocatedBytes(stagingFolder); });
            const quint64 total = co_await measuring;
            progress({VMBackupProgress::Phase::compressing, std::nullopt});
            if (total > 0) {
                const auto sample = [total, progress, bytesRead] {
                    progress({VMBackupProgress::Phase::compressing,
                              std::min(double(bytesRead->load()) / double(total), HighestSampledFraction)});
                };
                sample();
                sampler = m_clock->schedule(Milliseconds(500), Clock::Repeat::Repeating, sample);
            }
        }
        const CancellationToken token = co_await currentCancellationToken();
        QFuture<void> writing = runInBackground([archivePath, stagingFolder, bundle, token, bytesRead] {
            writePackage(archivePath, stagingFolder, bundle, token, bytesRead.get());
        });
        // Shielded: the writer stops at the token, and its folder goes only once it has.
        co_await shielded(backupServiceFinished(std::move(writing)));
        sampler.reset();
        co_await checkCancellation();
        // Shielded too: once the package is taking its place, the export ends as a success.
        QFuture<void> placing = runInBackground([made, records] { backupServicePlacePackage(*made, records); });
        co_await shielded(backupServiceFinished(std::move(placing)));
    } catch (...) {
        failure = std::current_exception();
    }

    backupServiceEndExport(*made, records);
    BackupExportJournal::markEnded(made->journal.id);
    if (failure)
        backupServiceMapExport(failure);
    co_return destinationPath;
}

Task<VMBackupRestoreResult> VMBackupService::restoreBackupTracked(QString archivePath,
                                                                  std::optional<QString> restoredName,
                                                                  ModelContext *modelContext, ProgressHandler progress)
{
    const QString chosen = restoredName.value_or(QString()).trimmed();
    if (modelContext) {
        QString candidate = chosen;
        if (candidate.isEmpty()) {
            const std::optional<VMBackupRecordSnapshot> record = co_await archivedRecord(archivePath);
            if (record)
                candidate = record->name;
        }
        if (!candidate.isEmpty()) {
            for (const std::shared_ptr<VMRecord> &record : modelContext->vmRecords()) {
                if (record->name().compare(candidate, Qt::CaseInsensitive) == 0)
                    throw HalvaneError::vmNameCollision(candidate);
            }
        }
    }

    const QString storage = m_settingsService->storagePath();
    QDir().mkpath(storage);
    const QString workArea = backupServiceWorkArea(storage).value_or(QDir::tempPath());
    const QString workFolder = QDir(workArea).filePath(QStringLiteral("Halvane-Restore-") + backupServiceUuidText());
    try {
        files::makePrivateFolder(workFolder);
    } catch (const std::exception &error) {
        backupServiceRemoveWorkArea(workArea);
        throw HalvaneError::vmRestoreFailed(ErrorInfo::from(error).description);
    }

    VMBackupRestoreResult restored;
    std::exception_ptr failure;
    try {
        restored = co_await restoreInWorkFolder(archivePath, restoredName, modelContext, progress, workArea,
                                                workFolder);
    } catch (...) {
        failure = std::current_exception();
    }
    backupServiceRemoveQuietly(workFolder);
    backupServiceRemoveWorkArea(workArea);
    if (failure)
        backupServiceMapRestore(failure);
    co_return restored;
}

namespace {

// qcow2 images whose first bytes carry the format's magic.
QStringList backupServiceQcow2Images(const QString &folder)
{
    QStringList images;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && file.read(4) == QByteArray("QFI\xfb", 4))
            images.append(path);
    }
    return images;
}

// Whether a file an image refers to resolves to a place inside `root`. Protocol and "json:"
// references are never inside.
bool backupServiceReferenceInside(const QString &reference, const QString &imageFolder, const QString &root)
{
    if (reference.isEmpty() || reference.contains(u':'))
        return false;
    const QString resolved =
        QDir::cleanPath(QDir::isAbsolutePath(reference) ? reference : QDir(imageFolder).filePath(reference));
    return resolved.startsWith(QDir::cleanPath(root) + u'/');
}

// Refuses a bundle whose qcow2 images reach outside it through a backing or data file: the
// engine would open that file for the restored VM.
Task<void> backupServiceCheckDiskImages(QString bundleFolder, std::optional<QString> imageTool)
{
    QFuture<QStringList> finding = runInBackground([bundleFolder] { return backupServiceQcow2Images(bundleFolder); });
    const QStringList images = co_await finding;
    if (images.isEmpty())
        co_return;
    if (!imageTool || !QFile::exists(*imageTool))
        throw HalvaneError::vmRestoreFailed(trBackupService(
            "The backup holds qcow2 disk images, and the disk image tool that checks them is missing from this build."));
    for (const QString &image : images) {
        ProcessRequest request;
        request.program = *imageTool;
        request.arguments = {QStringLiteral("info"), QStringLiteral("-U"), QStringLiteral("--output=json"),
                             QStringLiteral("-f"), QStringLiteral("qcow2"), image};
        request.outputLimit = 1024 * 1024;
        request.standardErrorLimit = 64 * 1024;
        const ProcessResult result = co_await runProcess(request);
        if (!result.succeeded() || result.outputTruncated)
            throw HalvaneError(HalvaneError::Kind::invalidBackupPackage);
        JsonValue info;
        try {
            info = parseJson(result.standardOutput);
        } catch (const JsonParseError &) {
            throw HalvaneError(HalvaneError::Kind::invalidBackupPackage);
        }
        QStringList references;
        if (const JsonValue *backing = info.find(QStringLiteral("backing-filename")))
            references.append(backing->toString().value_or(QString()));
        if (const JsonValue *specific = info.find(QStringLiteral("format-specific"))) {
            if (const JsonValue *data = specific->find(QStringLiteral("data"))) {
                if (const JsonValue *dataFile = data->find(QStringLiteral("data-file")))
                    references.append(dataFile->toString().value_or(QString()));
            }
        }
        const QString folder = QFileInfo(image).absolutePath();
        for (const QString &reference : references) {
            if (!backupServiceReferenceInside(reference, folder, bundleFolder))
                throw HalvaneError(HalvaneError::Kind::invalidBackupPackage);
        }
    }
}

// The restored bundle's identity: kept when it comes back under its own name and no bundle
// of the library shares it, else a new one with a pending guest identity reset.
void backupServiceGiveIdentity(const QString &stagingFolder, bool sameName, const QStringList &knownPaths)
{
    const VMBundle staging(stagingFolder);
    HalvaneVMConfig config;
    try {
        config = staging.readConfig();
    } catch (const std::exception &) {
        return;
    }
    if (sameName && !VMIdentityFactory::sharesIdentity(config, knownPaths))
        return;
    const HalvaneVMConfig rotated =
        VMIdentityFactory::rotatedIdentity(config, VMIdentityFactory::hostPortsRecorded(knownPaths));
    rotated.write(staging.filePath(VMBundle::configFileName));
    staging.discardSavedState();
    GuestIdentityReset::markPending(staging, rotated.os);
}

// The unpacked bundle moved to `staging`: renamed when the work folder is on the storage
// folder's file system, copied sparsely when it had to fall back to another one.
void backupServiceStageBundle(const QString &unpacked, const QString &staging)
{
    if (::rename(QFile::encodeName(unpacked).constData(), QFile::encodeName(staging).constData()) == 0)
        return;
    if (errno != EXDEV)
        throw FileError::fromErrno(errno, staging, FileError::Kind::WriteFailed);
    VMCloneService::copyEntry(unpacked, staging);
}

} // namespace

Task<VMBackupRestoreResult> VMBackupService::restoreInWorkFolder(QString archivePath,
                                                                 std::optional<QString> restoredName,
                                                                 ModelContext *modelContext, ProgressHandler progress,
                                                                 QString workArea, QString workFolder)
{
    const QString storage = m_settingsService->storagePath();

    // The archive is judged as a whole (names, records, layout) before anything of it is
    // written; what it says about its files' space feeds the free-space check.
    QFuture<BackupArchiveOpening> opening = runInBackground([archivePath] {
        BackupArchiveOpening opened;
        try {
            opened.reader = std::make_shared<BackupArchiveReader>(std::make_shared<BackupArchiveFile>(archivePath));
        } catch (...) {
            opened.failure = std::current_exception();
        }
        return opened;
    });
    const BackupArchiveOpening opened = co_await opening;

    // Free space on every volume the unpacking touches: the manifest's count, or less when
    // the archive shows that the files, their zero blocks left out, take less.
    std::optional<quint64> required = co_await manifestUncompressedBytes(archivePath);
    if (required && *required > 0 && opened.reader)
        required = std::min(*required, opened.reader->allocationEstimate());
    if (required && *required > 0) {
        QStringList folders{workArea};
        if (backupServiceVolume(workArea) != backupServiceVolume(storage))
            folders.append(storage);
        for (const QString &folder : folders) {
            const std::optional<qint64> available = m_availableCapacity(folder);
            if (!available || *available < 0)
                continue;
            if (quint64(*available) < *required)
                throw HalvaneError::vmRestoreFailed(
                    tr("Restoring this backup needs %1 of free space, but only %2 is available on the destination "
                       "disk. Free up space and try again.")
                        .arg(backupServiceByteCount(*required), backupServiceByteCount(quint64(*available))));
        }
    }
    if (opened.failure)
        backupServiceRethrowArchiveFailure(opened.failure);
    const std::shared_ptr<BackupArchiveReader> reader = opened.reader;

    auto bytesDone = std::make_shared<std::atomic<quint64>>(0);
    std::unique_ptr<ClockTimer> sampler;
    if (progress) {
        const std::optional<quint64> total = co_await expectedUncompressedBytes(archivePath);
        progress({VMBackupProgress::Phase::extracting, total ? std::optional<double>(0.0) : std::nullopt});
        if (total && *total > 0) {
            const quint64 expected = *total;
            const auto sample = [expected, progress, bytesDone] {
                const double fraction = double(bytesDone->load()) / double(expected);
                progress({VMBackupProgress::Phase::extracting, std::min(fraction, HighestSampledFraction)});
            };
            sample();
            sampler = m_clock->schedule(Milliseconds(500), Clock::Repeat::Repeating, sample);
        }
    }
    const CancellationToken token = co_await currentCancellationToken();
    QFuture<void> unpacking = runInBackground([reader, workFolder, token, bytesDone] {
        try {
            reader->extractAll(workFolder, {token, bytesDone.get()});
        } catch (...) {
            backupServiceRethrowArchiveFailure(std::current_exception());
        }
    });
    // Shielded: the unpacking stops at the token, and the work folder goes only once it has.
    co_await shielded(backupServiceFinished(std::move(unpacking)));
    sampler.reset();
    co_await checkCancellation();
    if (progress)
        progress({VMBackupProgress::Phase::installing, std::nullopt});

    const QDir work(workFolder);
    const QString unpacked = work.filePath(BundleFolderName);
    QFuture<bool> checking = runInBackground([work, unpacked] {
        struct stat info {};
        return chainfiles::entryExists(work.filePath(ManifestFileName))
               && chainfiles::entryExists(work.filePath(RecordFileName))
               && ::lstat(QFile::encodeName(unpacked).constData(), &info) == 0 && S_ISDIR(info.st_mode)
               && containsOnlyRegularFilesAndDirectories(unpacked);
    });
    const bool complete = co_await checking;
    if (!complete)
        throw HalvaneError(HalvaneError::Kind::invalidBackupPackage);
    (void)VMBackupManifest::decode(files::read(work.filePath(ManifestFileName), ArchivedDocumentLimit));
    const VMBackupRecordSnapshot snapshot =
        VMBackupRecordSnapshot::decode(files::read(work.filePath(RecordFileName), ArchivedDocumentLimit));

    const QString chosen = restoredName.value_or(QString()).trimmed();
    const QString name = chosen.isEmpty() ? snapshot.name : chosen;
    if (name.isEmpty())
        throw HalvaneError(HalvaneError::Kind::invalidBackupPackage);
    VMNameRules::validate(name);
    if (!modelContext)
        throw HalvaneError::vmRestoreFailed(tr("No model context available."));

    bool nameTaken = false;
    QStringList knownPaths;
    for (const std::shared_ptr<VMRecord> &record : modelContext->vmRecords()) {
        nameTaken = nameTaken || record->name().compare(name, Qt::CaseInsensitive) == 0;
        knownPaths.append(record->vmPath());
    }
    if (nameTaken)
        throw HalvaneError::vmNameCollision(name);

    const std::optional<QString> imageTool = m_imageTool();
    co_await backupServiceCheckDiskImages(unpacked, imageTool);

    QFuture<void> translating = runInBackground([unpacked] {
        try {
            (void)LumeMigrationService::translateBundleInPlaceIfNeeded(unpacked);
        } catch (const LumeTranslationError &error) {
            throw HalvaneError::vmRestoreFailed(error.description());
        }
    });
    co_await translating;

    if (!QDir().mkpath(storage))
        throw FileError(FileError::Kind::WriteFailed, storage);
    const QString target = QDir(storage).filePath(name);
    if (chainfiles::entryExists(target))
        throw HalvaneError::vmRestoreFailed(tr("The restore destination already exists at %1.").arg(target));
    const QString staging = QDir(storage).filePath(u'.' + name + QStringLiteral(".restoring-")
                                                   + backupServiceUuidText().left(8));

    const bool sameName = name == snapshot.name;
    std::exception_ptr stagingFailure;
    try {
        QFuture<void> installing = runInBackground([unpacked, staging, sameName, knownPaths] {
            backupServiceStageBundle(unpacked, staging);
            backupServiceGiveIdentity(staging, sameName, knownPaths);
        });
        co_await installing;
        co_await checkCancellation();
        // Never replaces: a second restore aiming at the same folder fails here.
        chainfiles::move(staging, target);
    } catch (...) {
        stagingFailure = std::current_exception();
    }
    if (stagingFailure) {
        backupServiceRemoveQuietly(staging);
        std::rethrow_exception(stagingFailure);
    }

    std::shared_ptr<VMRecord> record = snapshot.makeRestoredVM(name, target, m_clock->now());
    modelContext->insert(record);
    try {
        modelContext->save();
    } catch (...) {
        // Neither a folder without a record nor a record without a folder stays behind.
        modelContext->remove(record);
        backupServiceRemoveQuietly(target);
        throw;
    }

    std::unique_ptr<SnapshotChainStore> chainStore;
    if (imageTool && QFile::exists(*imageTool))
        chainStore = std::make_unique<SnapshotChainStore>(std::make_shared<QEMUImageChainTool>(*imageTool));
    (void)SnapshotRecordRebuilder::rebuild(record->id(), record->osType(), VMBundle(target), *modelContext,
                                           chainStore.get());

    // Only what lay inside the VM's folder came along; the user learns which images did not.
    const QList<VMBackupLeftOutImage> leftOut = snapshot.imagesOutsideBundle();
    for (const VMBackupLeftOutImage &image : leftOut)
        backupServiceLog().notice(QStringLiteral("Restored %1 without the disk image %2, which lay outside the VM's "
                                                 "folder and is not part of the backup")
                                      .arg(name, image.path));
    co_return VMBackupRestoreResult{record, leftOut};
}

} // namespace halvane
