#pragma once

#include "core/async/Task.h"
#include "models/HalvaneVMConfig.h"
#include "models/RecordValueTypes.h"

#include <QList>
#include <QString>

#include <optional>

struct stat;

namespace halvane {

class VMBundleScanMemo;

// Names one VM's bundle directory and offers the housekeeping several subsystems share.
// Operations block on the file system; run them where blocking is allowed. Files inside a
// bundle are opened without following symbolic links.
class VMBundle
{
public:
    static inline const QString configFileName = QStringLiteral("config.json");
    static inline const QString rawDiskFileName = QStringLiteral("disk.img");
    static inline const QString qcow2DiskFileName = QStringLiteral("disk.qcow2");
    static inline const QString layeredDiskFileName = QStringLiteral("disk.asif");
    static inline const QString layerManifestFileName = QStringLiteral("layers.json");
    static inline const QString savedStateFileName = QStringLiteral("state.vzvmsave");
    static inline const QString savedStateHashFileName = QStringLiteral("state.vzvmsave.hash");
    static inline const QString savedStateDevicesFileName = QStringLiteral("state.vzvmsave.devices");
    static inline const QString savedStateMediaFileName = QStringLiteral("state.vzvmsave.media");
    static inline const QString ephemeralMarkerFileName = QStringLiteral("ephemeral.json");
    static inline const QString efiVariablesFileName = QStringLiteral("efi_vars.fd");
    static inline const QString macAuxiliaryStorageFileName = QStringLiteral("nvram.bin");
    static inline const QString windowsVariablesFileName = QStringLiteral("nvram.qcow2");
    static inline const QString consoleLogFileName = QStringLiteral("console.log");
    static inline const QString snapshotsDirectoryName = QStringLiteral("Snapshots");
    static inline const QString installingMarkerFileName = QStringLiteral(".halvane-installing");
    static inline const QString guestIdentityResetFileName = QStringLiteral("guest-identity-reset-pending");
    static inline const QString windowsSetupFileName = QStringLiteral("windows-setup.json");
    static inline const QString provisioningFileName = QStringLiteral("provisioning.json");
    static inline const QString cloudInitFileName = QStringLiteral("cloud-init.json");
    static inline const QString lumeConfigFileName = QStringLiteral("config.lume.json");
    // What an operation on the bundle is about to do, until it is done (BundleJournal).
    static inline const QString operationJournalFileName = QStringLiteral(".halvane-journal.json");

    // What the scan that listed a bundle saw of its folder itself (no link followed).
    struct FolderStatus
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;
        bool operator==(const FolderStatus &) const = default;

        // What `stat`, `lstat` or `fstatat` told of a file or folder.
        static FolderStatus of(const struct ::stat &info);
    };

    VMBundle() = default;
    explicit VMBundle(QString directoryPath);

    const QString &directoryPath() const { return m_directoryPath; }
    QString filePath(const QString &name) const;
    // Bundles are the same bundle when they name the same folder; what a scan saw of it is
    // no part of that.
    bool operator==(const VMBundle &other) const { return m_directoryPath == other.m_directoryPath; }

    // Set for bundles that scanBundles() listed: the folder as the scan found it, a real
    // folder (not a link) at that moment. Lets the callers that look at the folder right after
    // the scan skip looking again.
    const std::optional<FolderStatus> &scannedFolderStatus() const { return m_scannedFolderStatus; }

    // Reads and decodes "config.json"; read and decoding errors reach the caller unchanged.
    HalvaneVMConfig readConfig() const;

    // A new bundle (a 0700 folder) with a raw, sparse system disk. Fails when anything exists
    // at the path; removes the folder again when the disk cannot be made.
    static VMBundle create(const QString &directoryPath, quint64 diskSizeBytes);

    // A new bundle with a qcow2 system disk made by the qemu-img program at `imageTool`;
    // removes the folder again when the disk cannot be made.
    static Task<VMBundle> createForQEMU(QString directoryPath, quint64 diskSizeBytes, QString imageTool);

    // Creates the raw system disk or grows it (a layered disk grows through its layers);
    // never shrinks, never writes data.
    void allocateSparseDiskImage(quint64 sizeBytes) const;

    // Removes the saved state and its three companions, the state first: a state file is never
    // left without the companions it was saved with. Failures are ignored.
    void discardSavedState() const;

    void writeEphemeralMarker(const EphemeralInfo &info) const;
    void removeEphemeralMarker() const;

    bool isValid() const;
    // An operation (or a conversion of an earlier version's layers) did not get to its end:
    // the bundle may lack its disk until it is recovered. A few lstat calls.
    bool hasUnfinishedOperation() const;
    bool isLayered() const;
    // The live layer chain, bottom first, ending with "disk.asif". Throws when "layers.json"
    // cannot be read or decoded.
    QStringList liveLayerChainURLs() const;
    void removeStrayRawDiskIfEmpty() const;

    quint64 diskImageLogicalSize() const;
    quint64 systemDiskLogicalSize(VMOSType os) const;

    // The bundles in the storage folder in Finder order; throws FileError when the folder
    // cannot be listed.
    static QList<VMBundle> scanBundles(const QString &storagePath);
    // The same, not looking again into folders that did not change since `memo` last saw them.
    static QList<VMBundle> scanBundles(const QString &storagePath, VMBundleScanMemo &memo);
    // As scanBundles, but logs and answers an empty list instead of failing.
    static QList<VMBundle> discoverBundles(const QString &storagePath);
    // Removes staging folders of interrupted restore, import and clone work and the work
    // folders of interrupted backup restores (".halvane-work-…"), each made before this process
    // started, and bundles of unfinished macOS installations; answers the paths it removed.
    static QStringList sweepInterruptedWork(const QString &storagePath);
    // Removes what interrupted work left in the bundle, made before this process started (so
    // nothing an operation of this run holds): temporaries of an atomic replacement of one of
    // the bundle's own files ("config.json.Ab12Cd" and the like: the file's name, a dot and six
    // letters or digits) in the bundle and its snapshot folders, copies staged to replace a
    // file (".disk.img.<UUID>.restoring", ".disk.asif.<UUID>.restoring") or set aside
    // (".disk.qcow2.<UUID>.discarded") in the bundle, and merges that never took their place
    // ("Layers/.flatten-…"). Links are neither followed nor removed. Answers the paths removed.
    static QStringList sweepStaleTemporaries(const QString &bundlePath);

private:
    QString m_directoryPath;
    std::optional<FolderStatus> m_scannedFolderStatus;
};

} // namespace halvane
