#pragma once

#include "core/async/CancellationToken.h"
#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "models/VMBackupDocuments.h"
#include "services/backup/VMBackupServiceProtocol.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class ModelContext;
class SettingsService;
class VMOperationGate;
class VMRecord;

// Packs a stopped VM into a backup package (one zip file: "manifest.json", "vm-record.json"
// and the bundle as "vm") and turns a package into a new VM of the library.
//
// The archives are written and read here, as streams (BackupArchiveWriter, BackupArchiveReader):
// a VM's disk is read by its data extents, its holes travel as ready-made zero blocks, and a
// restored file takes only the space of its data (4 KiB blocks of zeros stay holes). Any zip
// archive with the package's layout restores, whichever tool made it. A package is judged
// before anything of it is unpacked: its central directory may hold only the two documents
// and plain files and folders under "vm/" with relative names; the name check reads the
// record with unzip, and the free-space check asks for the space the unpacked files will take.
// After unpacking, qcow2 images whose backing or data file lies outside the bundle are refused.
//
// Export and restore work in private (0700) folders beside their targets and remove them on
// every way out. The export's (".halvane-export-" + six letters or digits, holding the package
// under its chosen name and the documents in "Halvane-Backup-" + UUID) is recorded in the
// application's data folder first (BackupExportJournal), so what a killed export leaves in the
// folder the user chose is found and put right at the next launch (BackupExportRecovery); the
// package takes its name by one rename once it is on the disk. The restore's work folder
// (".halvane-work-" + six letters or digits, "Halvane-Restore-" + UUID inside) lies in the
// storage folder, where the launch's sweep finds it. A restored bundle is assembled under
// "." + name + ".restoring-" + eight hexadecimal digits in the storage folder and moved into
// place by one rename that never replaces anything.
//
// Lives on the GUI thread, where records and the model context are touched; file work and
// the archive tools run off it. One instance per caller; instances share nothing.
class VMBackupService final : public QObject, public VMBackupServiceProtocol
{
    Q_OBJECT

public:
    using ProgressHandler = VMBackupServiceProtocol::ProgressHandler;
    // Free space of the volume holding a path; nothing when unknown. Callable on any thread.
    using CapacityFunction = std::function<std::optional<qint64>(const QString &)>;
    // qemu-img, or nothing where the build has none. Callable on any thread.
    using ImageToolLocator = std::function<std::optional<QString>()>;

    static inline const QString PackageExtension = QStringLiteral("halvanebackup");
    static inline const QString ManifestFileName = QStringLiteral("manifest.json");
    static inline const QString RecordFileName = QStringLiteral("vm-record.json");
    static inline const QString BundleFolderName = QStringLiteral("vm");
    static inline const QString UnzipTool = QStringLiteral("/usr/bin/unzip");
    static inline const QString ZipinfoTool = QStringLiteral("/usr/bin/zipinfo");

    // Documents read straight from an archive larger than this are unreadable.
    static constexpr qint64 ArchivedDocumentLimit = 1024 * 1024;
    static constexpr double HighestSampledFraction = 0.99;

    // `settingsService` must outlive the service; a null gate is the application's shared
    // one. An empty `appVersion` is the application's version, else "Unknown".
    VMBackupService(SettingsService &settingsService, QString engineVersion, QString appVersion = {},
                    CapacityFunction availableCapacity = {}, ImageToolLocator imageTool = {},
                    VMOperationGate *gate = nullptr, Clock &clock = Clock::system(), QObject *parent = nullptr);

    const QString &appVersion() const { return m_appVersion; }
    const QString &engineVersion() const { return m_engineVersion; }

    // Writes the package of `vm` to `destinationPath` and gives that path. The VM is busy in
    // the operation gate meanwhile (vmBusy when it is already). Refused with vmBackupFailed:
    // a VM that is not stopped, a missing bundle folder, a bundle holding anything but regular
    // files and folders. An existing destination is replaced only by a complete archive; a
    // failed or cancelled export leaves it as it was. `progress` may be empty.
    Task<QString> exportBackup(std::shared_ptr<VMRecord> vm, QString destinationPath,
                               ProgressHandler progress = {}) override;

    // Restores the package at `archivePath` as a new VM named `restoredName` (trimmed; empty
    // or absent: the name stored in the package), inserts its record into `modelContext` and
    // saves it, and rebuilds the records of the snapshots that came with it. Gives the record
    // and the images the VM used from outside its folder, which the package does not hold and
    // the new VM goes without (each one is logged). Errors: vmNameCollision,
    // invalidBackupPackage, the name rules' invalidConfiguration, a cancellation, and
    // vmRestoreFailed for everything else. A failure leaves neither a new folder in the
    // storage folder nor a record.
    Task<VMBackupRestoreResult> restoreBackupTracked(QString archivePath, std::optional<QString> restoredName,
                                                     ModelContext *modelContext, ProgressHandler progress = {});

    // Writes the package to the new file `archivePath`: "manifest.json" and "vm-record.json"
    // from `stagingFolder`, then `bundleFolder` as "vm", and syncs it to the disk. Counts the
    // file bytes read in `bytesRead` (may be null). Throws vmBackupFailed for an item that is
    // neither a regular file nor a folder or whose name a package cannot carry, FileError, and
    // CancelledError once `token` is cancelled; the caller removes a partly written file.
    static void writePackage(const QString &archivePath, const QString &stagingFolder, const QString &bundleFolder,
                             const CancellationToken &token, std::atomic<quint64> *bytesRead = nullptr);

    // Bytes available on the volume holding `path` to an unprivileged user; nothing when the
    // volume cannot be asked.
    static std::optional<qint64> volumeAvailableCapacity(const QString &path);
    // Sums of the logical sizes, and of the allocated sizes, of every file below `folder`
    // (links not followed); 0 for a folder that cannot be read.
    static quint64 logicalBytes(const QString &folder);
    static quint64 allocatedBytes(const QString &folder);
    // Whether `folder` and everything below it is a regular file or a folder (links are not
    // followed).
    static bool containsOnlyRegularFilesAndDirectories(const QString &folder);
    static bool isAcceptable(const QString &path);
    // The first item below `folder` that is neither a regular file nor a folder, or nothing.
    static std::optional<QString> firstUnacceptableItem(const QString &folder);

    // -- Looking into a package without unpacking it. None of these throws.
    // The member's bytes, from "unzip -p"; nothing when the tool fails or the member is
    // larger than ArchivedDocumentLimit.
    static Task<std::optional<QByteArray>> archivedMember(QString member, QString archivePath);
    static Task<std::optional<VMBackupManifest>> archivedManifest(QString archivePath);
    static Task<std::optional<VMBackupRecordSnapshot>> archivedRecord(QString archivePath);
    static Task<std::optional<quint64>> manifestUncompressedBytes(QString archivePath);
    // For progress only: the manifest's non-zero size, else the larger of the archive's
    // recorded total and the record's disk size.
    static Task<std::optional<quint64>> expectedUncompressedBytes(QString archivePath);
    // The total of "zipinfo -t".
    static Task<std::optional<quint64>> zipUncompressedBytes(QString archivePath);
    static std::optional<quint64> parseZipinfoTotal(const QString &text);
    // Why the archive is not a readable package (its directory, local headers and names), or
    // nothing. Blocks on the file.
    static std::optional<QString> archiveEntryProblem(const QString &archivePath);

    // -- Making files sparse again, by the restore's hole rule: every 4 KiB block (at a
    // multiple of 4 KiB) that holds only zeros is deallocated (fallocate, punching a hole and
    // keeping the size); only data extents are read, in 1 MiB chunks. A final short block is
    // never punched. Both throw only CancelledError, checked before every chunk. The restore
    // writes sparsely in the first place, so it has no need of them.
    static void punchZeroHoles(const QString &folder, const CancellationToken &token = {});
    // The bytes deallocated; 0 for a file that cannot be opened.
    static qint64 punchZeroHolesInFile(const QString &path, const CancellationToken &token = {});

private:
    Task<QString> exportBody(std::shared_ptr<VMRecord> vm, QString destinationPath, ProgressHandler progress);
    Task<VMBackupRestoreResult> restoreInWorkFolder(QString archivePath, std::optional<QString> restoredName,
                                                        ModelContext *modelContext, ProgressHandler progress,
                                                        QString workArea, QString workFolder);

    SettingsService *m_settingsService;
    QString m_appVersion;
    QString m_engineVersion;
    CapacityFunction m_availableCapacity;
    ImageToolLocator m_imageTool;
    VMOperationGate *m_gate;
    Clock *m_clock;
};

} // namespace halvane
