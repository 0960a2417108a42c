/*
 * Brings the store's snapshot records in line with the snapshot folders of one bundle. It first
 * finishes a deletion an earlier run left unfinished and reads the journal, so that the snapshot
 * an unfinished operation works on is skipped. A first pass over canonically named folders keeps
 * those with a matching "meta.json" and a disk or layer manifest. It takes over records of VMs
 * that are gone and gives copies of other VMs' snapshots fresh identifiers. A second pass then
 * inserts the records, re-points parents at renamed snapshots and rewrites changed metadata. One
 * save at the end commits everything, and the returned count covers registrations, takeovers and
 * the finished deletion.
 */
#include "services/snapshots/SnapshotRecordRebuilder.h"

#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "core/json/JsonWriter.h"
#include "core/logging/Logger.h"
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "services/snapshots/BundleRecovery.h"
#include "services/snapshots/SnapshotChainStore.h"
#include "services/storage/ModelContext.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace halvane::SnapshotRecordRebuilder {

namespace {

// Built once on first use and shared by every rebuild, under the rebuilder's own category.
const Logger &rebuilderLog()
{
    static const Logger logger(LogCategory);
    return logger;
}

// lstat does not follow symbolic links, so a link counts as present even when its target is gone;
// any kind of entry passes.
bool rebuiltEntryExists(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// Only the canonical 8-4-4-4-12 form names a snapshot folder; QUuid alone would also take
// braces and other spellings.
std::optional<QUuid> folderID(const QString &name)
{
    static const QRegularExpression canonical(QStringLiteral(
        "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    if (!canonical.match(name).hasMatch())
        return std::nullopt;
    // The pattern already proved the spelling, but QUuid's null value is still refused as a
    // snapshot identifier.
    const QUuid id = QUuid::fromString(name);
    if (id.isNull())
        return std::nullopt;
    return id;
}

struct Folder
{
    QUuid id;
    // Paths are built from this name, not from idText(id), so a lower-case folder is still found.
    QString name; // as listed; the id's own spelling may differ in case
};

struct Candidate
{
    // Replaced by a fresh identifier when the folder is a copy; `metadata.id` keeps the old one,
    // and that difference is what triggers the rewrite of "meta.json" in rebuild().
    QUuid id;
    QString folderName;
    SnapshotMetadata metadata;
};

QString idText(const QUuid &id)
{
    // The same upper-case, brace-free spelling that re-identified folders are given.
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// `parent` arrives already mapped through any re-identification, so the record may name a
// different parent than the metadata does.
std::shared_ptr<VMSnapshot> makeRecord(const Candidate &candidate, const QUuid &vmID, bool hasSavedState,
                                       const std::optional<QUuid> &parent)
{
    const SnapshotMetadata &meta = candidate.metadata;
    VMSnapshot::Fields fields;
    fields.id = candidate.id;
    fields.vmID = vmID;
    fields.name = meta.name;
    fields.note = meta.note;
    fields.createdAt = meta.createdAt;
    // Metadata claiming RAM state while the folder has no saved-state file yields a record without
    // RAM state.
    fields.includesRAMState = meta.includesRAMState && hasSavedState;
    fields.guestOSTypeRaw = rawValue(meta.guestOSType);
    fields.configHash = meta.configHash;
    fields.logicalDiskSizeBytes = meta.logicalDiskSizeBytes;
    // Manual and clone are the stored defaults: written as absent.
    if (meta.kind == QLatin1String("automatic"))
        fields.kindRaw = rawValue(VMSnapshotKind::automatic);
    // A storage text that does not parse is treated like clone: the field stays absent.
    const std::optional<VMSnapshotStorage> storage =
        meta.storage ? vmSnapshotStorageFromString(*meta.storage) : std::nullopt;
    if (storage && *storage != VMSnapshotStorage::clone)
        fields.storageRaw = rawValue(*storage);
    fields.parentSnapshotID = parent;
    if (meta.takenWhileRunning == true)
        fields.takenWhileRunningRaw = true;
    return std::make_shared<VMSnapshot>(fields);
}

} // namespace

// Each failure along the way skips a folder or ends the run with a count, so no exception leaves
// this function.
int rebuild(const QUuid &vmID, VMOSType osType, const VMBundle &bundle, ModelContext &modelContext,
            const SnapshotChainStore *chainStore)
{
    // A deletion an earlier run did not finish: its files went at recovery, its record goes now.
    const bool deleted = BundleRecovery::finishDeletedRecord(vmID, bundle.directoryPath(), modelContext,
                                                             BundleRecovery::Scope::earlierProcesses);
    // The snapshot an unfinished operation works on is not one to register.
    std::optional<QUuid> pending;
    // A journal that cannot be read holds back no folder.
    try {
        if (const std::optional<BundleJournal> journal = BundleJournal::read(bundle.directoryPath());
            journal && !journal->snapshot.isNull())
            pending = journal->snapshot;
    } catch (const std::exception &) {
    }
    const QDir snapshots(bundle.filePath(VMBundle::snapshotsDirectoryName));
    // Without a "Snapshots" folder, only the finished deletion can count.
    if (!snapshots.exists())
        return deleted ? 1 : 0;
    // Sorted, so that a rebuild is reproducible; parents are re-pointed whatever the order.
    const QStringList entries =
        snapshots.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    QList<Folder> folders;
    for (const QString &name : entries) {
        // Names in any other form, stray files and the pending snapshot are dropped here.
        if (const std::optional<QUuid> id = folderID(name); id && id != pending)
            folders.append({*id, name});
    }
    if (folders.isEmpty())
        return deleted ? 1 : 0;

    // Covers every VM's snapshots: one folder's identifier may already be registered to a
    // different VM.
    QHash<QUuid, QUuid> owners;
    QHash<QUuid, std::shared_ptr<VMSnapshot>> records;
    QSet<QUuid> knownVMs;
    try {
        for (const std::shared_ptr<VMSnapshot> &snapshot : modelContext.snapshots()) {
            owners.insert(snapshot->id(), snapshot->vmID());
            records.insert(snapshot->id(), snapshot);
        }
        // Without the VM records every other VM would look gone and its snapshot records
        // would be taken over: better no rebuild at all.
        for (const std::shared_ptr<VMRecord> &vm : modelContext.vmRecords())
            knownVMs.insert(vm->id());
    } catch (const std::exception &) {
        return 0;
    }

    // The folder must hold this OS type's disk image or a layer manifest to count as a snapshot.
    const QString diskName = osType == VMOSType::windows ? VMBundle::qcow2DiskFileName : VMBundle::rawDiskFileName;
    // Old identifier to new one, kept so that the second pass can re-point children of renamed
    // snapshots.
    QHash<QUuid, QUuid> reidentified;
    QList<Candidate> candidates;
    int adopted = 0;

    for (const Folder &folder : std::as_const(folders)) {
        const auto owner = owners.constFind(folder.id);
        // Already registered to this VM: nothing to do.
        if (owner != owners.cend() && *owner == vmID)
            continue;

        const QString folderPath = snapshots.filePath(folder.name);
        SnapshotMetadata metadata;
        try {
            metadata = SnapshotMetadata::decode(files::read(folderPath + QStringLiteral("/meta.json")));
        } catch (const std::exception &) {
            continue;
        }
        // Metadata naming another identifier does not describe this folder.
        if (metadata.id != folder.id)
            continue;
        if (!rebuiltEntryExists(folderPath + u'/' + diskName)
            && !rebuiltEntryExists(folderPath + u'/' + VMBundle::layerManifestFileName))
            continue;

        // The owner is neither this VM nor any known VM. The existing record is reassigned in
        // place, and "meta.json" is left as it is.
        if (owner != owners.cend() && !knownVMs.contains(*owner) && records.contains(folder.id)) {
            // Left behind by a VM that is gone: this bundle's VM takes the record over.
            records.value(folder.id)->setVmID(vmID);
            owners.insert(folder.id, vmID);
            ++adopted;
            continue;
        }

        Candidate candidate{folder.id, folder.name, metadata};
        if (owner != owners.cend()) {
            // A copy of a snapshot that another, existing VM owns: it needs an identity of its own.
            const QUuid newID = QUuid::createUuid();
            try {
                // Chain images name their parents by path, so the chain store renames the folder
                // and rewrites every child's backing path. Other storages just move the folder.
                if (metadata.storage == QLatin1String("chain")) {
                    if (!chainStore) {
                        rebuilderLog().notice(QStringLiteral("Leaving chain snapshot %1 unregistered: the disk image tool "
                                                    "is unavailable")
                                         .arg(idText(folder.id)));
                        continue;
                    }
                    chainStore->renameSnapshot(bundle, folder.id, newID);
                } else {
                    const QString target = snapshots.filePath(idText(newID));
                    if (::rename(QFile::encodeName(folderPath).constData(), QFile::encodeName(target).constData())
                        != 0) {
                        // errno is read right away, before any later call can overwrite it.
                        const int error = errno;
                        throw FileError(FileError::Kind::WriteFailed, folderPath,
                                        QString::fromLocal8Bit(std::strerror(error)));
                    }
                }
            } catch (const std::exception &error) {
                rebuilderLog().error(QStringLiteral("Could not re-identify copied snapshot %1: %2")
                                .arg(idText(folder.id), ErrorInfo::from(error).description));
                // On any failure the folder keeps its old name and stays unregistered this time.
                continue;
            }
            reidentified.insert(folder.id, newID);
            candidate.id = newID;
            candidate.folderName = idText(newID);
        }
        candidates.append(candidate);
    }

    if (candidates.isEmpty() && adopted == 0)
        return deleted ? 1 : 0;

    // Runs only after every rename is known, so a child gets its parent's new identifier even when
    // the child's folder was listed first. For example, with B renamed to B2, a candidate whose
    // metadata names B gets a record naming B2.
    for (const Candidate &candidate : std::as_const(candidates)) {
        const QString folderPath = snapshots.filePath(candidate.folderName);
        std::optional<QUuid> parent = candidate.metadata.parentSnapshotID;
        if (parent && reidentified.contains(*parent))
            parent = reidentified.value(*parent);
        const bool hasSavedState = rebuiltEntryExists(folderPath + u'/' + VMBundle::savedStateFileName);
        const std::shared_ptr<VMSnapshot> record = makeRecord(candidate, vmID, hasSavedState, parent);
        modelContext.insert(record);
        // Only copies and re-pointed children have their metadata rewritten; an unchanged folder
        // is left alone.
        if (candidate.id != candidate.metadata.id || parent != candidate.metadata.parentSnapshotID) {
            // Whole or not at all: a torn "meta.json" would make the folder unreadable to the
            // next rebuild.
            try {
                files::writeAtomically(folderPath + QStringLiteral("/meta.json"),
                                       writeJson(SnapshotMetadata(*record).toJson(), JsonFormat::Pretty));
            } catch (const std::exception &) {
                // The record is what counts; the next rebuild reads the folder by its name.
            }
        }
    }

    try {
        // A single save commits every inserted record and every takeover together; if it fails,
        // nothing is reported as registered.
        modelContext.save();
    } catch (const std::exception &error) {
        rebuilderLog().error(QStringLiteral("Could not save rebuilt snapshot records: %1")
                        .arg(ErrorInfo::from(error).description));
        return 0;
    }
    // For example, two registered folders, one takeover and a finished deletion give 4.
    const int count = int(candidates.size()) + adopted + (deleted ? 1 : 0);
    rebuilderLog().info(QStringLiteral("Re-registered %1 snapshot(s) found on disk for VM %2").arg(count).arg(idText(vmID)));
    return count;
}

} // namespace halvane::SnapshotRecordRebuilder
