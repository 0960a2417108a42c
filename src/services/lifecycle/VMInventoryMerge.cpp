// Matching the bundles of one scanned folder with the library's records, and cleaning the
// library of records that point at the same bundle.

#include "services/lifecycle/VMInventoryReconciler.h"

#include "core/files/FileIO.h"
#include "core/json/JsonParser.h"
#include "engine/VMEngineProtocol.h"
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "services/lifecycle/VMRecordStore.h"
#include "services/lifecycle/VMRunSession.h"
#include "services/lifecycle/VMRunSessionTable.h"
#include "services/snapshots/SnapshotChainStore.h"
#include "services/storage/ModelContext.h"
#include "services/storage/SettingsService.h"

#include <QDir>
#include <QFileInfo>

#include <limits>

namespace halvane {

namespace {

constexpr quint64 InventoryBytesPerMegabyte = 1024 * 1024;

QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<EphemeralInfo> readEphemeralInfo(const VMBundle &bundle)
{
    try {
        return EphemeralInfo::fromJson(parseJson(files::read(bundle.filePath(VMBundle::ephemeralMarkerFileName))));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// A configuration whose sizes the record cannot hold describes no VM this build made.
bool fitsRecord(const HalvaneVMConfig &config)
{
    return config.diskSizeBytes <= quint64(std::numeric_limits<qint64>::max())
           && config.memoryBytes / InventoryBytesPerMegabyte <= quint64(std::numeric_limits<int>::max())
           && config.cpuCount >= 0 && config.cpuCount <= std::numeric_limits<int>::max();
}

} // namespace

bool VMInventoryReconciler::isCleanAbsolutePath(const QString &path)
{
    // Asked several times per record in every refresh: one pass over the characters. Clean
    // means absolute, with no empty, "." or ".." component and no slash at the end.
    const qsizetype size = path.size();
    if (size == 0 || path.front() != u'/')
        return false;
    if (size == 1)
        return true;
    const QChar *characters = path.constData();
    qsizetype start = 1;
    for (qsizetype at = 1; at <= size; ++at) {
        if (at < size && characters[at] != u'/')
            continue;
        const qsizetype length = at - start;
        if (length == 0 || (characters[start] == u'.' && (length == 1 || (length == 2 && characters[start + 1] == u'.'))))
            return false;
        start = at + 1;
    }
    return true;
}

QString VMInventoryReconciler::absoluteBundlePath(const QString &path) const
{
    // Asked for every record several times in each refresh: the common case costs no copy.
    if (isCleanAbsolutePath(path))
        return path;
    if (QDir::isAbsolutePath(path))
        return QDir::cleanPath(path);
    // Recorded by an earlier run that saw its folders as relative paths, which meant its
    // working folder: the home folder for a start from the desktop. Failing that, a bundle of
    // that name in the storage folder.
    const QString fromHome = QDir::cleanPath(QDir(QDir::homePath()).filePath(path));
    if (QFileInfo::exists(fromHome))
        return fromHome;
    const QString inStorage =
        QDir::cleanPath(QDir(m_settingsService->storagePath()).filePath(QFileInfo(path).fileName()));
    return QFileInfo::exists(inStorage) ? inStorage : fromHome;
}

QString VMInventoryReconciler::bundleKey(const QString &path) const
{
    const QString absolute = absoluteBundlePath(path);
    const auto resolved = m_resolvedKeys.constFind(absolute);
    if (resolved != m_resolvedKeys.cend())
        return *resolved;
    const QString canonical = QFileInfo(absolute).canonicalFilePath();
    return canonical.isEmpty() ? absolute : canonical;
}

QList<std::shared_ptr<VMRecord>> VMInventoryReconciler::mergeVMs(const QList<ScannedBundle> &bundles,
                                                                 const QList<std::shared_ptr<VMRecord>> &persistedVMs)
{
    ModelContext *context = m_store->modelContext();
    // With a library store the records are fetched afresh: other work may have changed them
    // while the folder was being scanned.
    const QList<std::shared_ptr<VMRecord>> records = context ? m_store->sync() : persistedVMs;
    QHash<QString, std::shared_ptr<VMRecord>> index = deduplicatedByPath(records);
    // Made on first need: finding the image tool looks through the file system.
    std::optional<std::unique_ptr<SnapshotChainStore>> chainStore;
    const auto chainStoreForRebuild = [this, &chainStore]() -> const SnapshotChainStore * {
        if (!chainStore)
            chainStore = snapshotChainStoreForRebuild();
        return chainStore->get();
    };

    QList<std::shared_ptr<VMRecord>> result;
    for (const ScannedBundle &scanned : bundles) {
        const VMBundle &bundle = scanned.bundle;
        if (!scanned.config)
            continue;
        const HalvaneVMConfig &config = *scanned.config;
        if (!fitsRecord(config)) {
            m_logger.error(QStringLiteral("Skipping %1: its config.json gives sizes out of range")
                               .arg(bundle.directoryPath()));
            continue;
        }

        std::shared_ptr<VMRecord> vm = index.value(bundleKey(bundle.directoryPath()));
        if (!vm) {
            VMRecord::Fields fields;
            fields.id = QUuid::createUuid();
            fields.name = QFileInfo(bundle.directoryPath()).fileName();
            fields.osType = config.os;
            fields.backendModeRaw = rawValue(BackendMode::native);
            fields.vmPath = bundle.directoryPath();
            fields.diskSizeBytes = qint64(config.diskSizeBytes);
            fields.memoryMB = int(config.memoryBytes / InventoryBytesPerMegabyte);
            fields.cpuCount = int(config.cpuCount);
            fields.status = VMStatus::stopped;
            fields.createdAt = m_clock->now();
            fields.updatedAt = m_clock->now();
            vm = std::make_shared<VMRecord>(fields);
        }
        const bool isNew = vm->isDetachedFromStore();
        if (isNew) {
            vm->setEphemeral(readEphemeralInfo(bundle));
            if (context)
                context->insert(vm);
        }
        if (isNew || !snapshotRebuildCheckedPaths().contains(bundle.directoryPath()))
            rebuildSnapshotRecordsIfNeeded(*vm, bundle, isNew, chainStoreForRebuild());

        const VMStatus status = observedStatus(*vm);
        const int cpuBefore = vm->cpuCount();
        const int memoryBefore = vm->memoryMB();
        const qint64 diskBefore = vm->diskSizeBytes();
        const std::optional<DisplayResolution> displayBefore = vm->displayResolution();
        const bool wasNative = vm->backendModeRaw() == rawValue(BackendMode::native);

        // The bundle owns the hardware; the library owns everything the user set up. Only
        // values that differ are written: every write tells the record's observers and the
        // store that it changed.
        const QString native = rawValue(BackendMode::native);
        const int memoryMB = int(config.memoryBytes / InventoryBytesPerMegabyte);
        const DisplayResolution display{config.display.widthInPixels, config.display.heightInPixels};
        if (vm->osType() != config.os)
            vm->setOsType(config.os);
        if (vm->backendModeRaw() != native)
            vm->setBackendModeRaw(native);
        if (vm->cpuCount() != int(config.cpuCount))
            vm->setCpuCount(int(config.cpuCount));
        if (vm->memoryMB() != memoryMB)
            vm->setMemoryMB(memoryMB);
        if (vm->diskSizeBytes() != qint64(config.diskSizeBytes))
            vm->setDiskSizeBytes(qint64(config.diskSizeBytes));
        if (vm->displayResolution() != display)
            vm->setDisplayResolution(display);

        const VMStatusRecorder::Outcome outcome = m_statusRecorder.record(status, *vm, true);
        const bool unchanged = !outcome.statusChanged && vm->cpuCount() == cpuBefore
                               && vm->memoryMB() == memoryBefore && vm->diskSizeBytes() == diskBefore
                               && vm->displayResolution() == displayBefore && wasNative && !isNew;
        if (!unchanged && !outcome.installationCompleted)
            vm->setUpdatedAt(m_clock->now());

        index.insert(bundleKey(vm->vmPath()), vm);
        m_savedStatesSeen.insert(vm->id(), {vm->vmPath(), vm->status(), scanned.holdsSavedState});
        result.append(vm);
    }
    // Saves nothing when no record changed.
    if (context)
        context->save();
    return result;
}

QHash<QString, std::shared_ptr<VMRecord>>
VMInventoryReconciler::deduplicatedByPath(const QList<std::shared_ptr<VMRecord>> &records)
{
    struct Duplicate
    {
        std::shared_ptr<VMRecord> dropped;
        std::shared_ptr<VMRecord> kept;
    };
    QHash<QString, std::shared_ptr<VMRecord>> index;
    index.reserve(records.size());
    QList<Duplicate> duplicates;
    // Keyed by where the path leads, so that one bundle recorded under two spellings (a
    // relative path, a link, a path through another storage root) is one bundle.
    for (const std::shared_ptr<VMRecord> &record : records) {
        const QString key = bundleKey(record->vmPath());
        const auto stored = index.constFind(key);
        if (stored == index.cend()) {
            index.insert(key, record);
            continue;
        }
        const std::shared_ptr<VMRecord> incumbent = *stored;
        // On a tie the record met first, the more recently updated one, stays.
        if (duplicateRank(*record) > duplicateRank(*incumbent)) {
            index.insert(key, record);
            duplicates.append({incumbent, record});
        } else {
            duplicates.append({record, incumbent});
        }
    }
    ModelContext *context = m_store->modelContext();
    if (!context)
        return index;
    // A relative or unclean path is recorded as the absolute path it stands for.
    bool repaired = false;
    for (const std::shared_ptr<VMRecord> &record : std::as_const(index)) {
        const QString absolute = absoluteBundlePath(record->vmPath());
        if (absolute != record->vmPath()) {
            m_logger.notice(QStringLiteral("Recorded the bundle path %1 of VM %2 as %3")
                                .arg(record->vmPath(), uuidText(record->id()), absolute));
            record->setVmPath(absolute);
            repaired = true;
        }
    }
    if (duplicates.isEmpty()) {
        if (repaired)
            context->save();
        return index;
    }

    for (const Duplicate &duplicate : std::as_const(duplicates)) {
        const std::shared_ptr<VMRecord> &dropped = duplicate.dropped;
        // With three or more records on one path the pair's winner may itself have lost later.
        const std::shared_ptr<VMRecord> survivor = index.value(bundleKey(dropped->vmPath()));
        m_logger.error(QStringLiteral("Two records pointed at %1; keeping %2, dropping %3")
                           .arg(dropped->vmPath(), uuidText(survivor->id()), uuidText(dropped->id())));

        for (const std::shared_ptr<VMSnapshot> &snapshot : context->snapshots(dropped->id()))
            snapshot->setVmID(survivor->id());

        if (dropped->bookmarksByPath() && !dropped->bookmarksByPath()->isEmpty()) {
            QMap<QString, QByteArray> merged = survivor->bookmarksByPath().value_or(QMap<QString, QByteArray>());
            for (auto entry = dropped->bookmarksByPath()->cbegin(); entry != dropped->bookmarksByPath()->cend();
                 ++entry) {
                if (!merged.contains(entry.key()))
                    merged.insert(entry.key(), entry.value());
            }
            survivor->setBookmarksByPath(merged);
        }

        if (VMRecordPublishing *publisher = m_store->publisher()) {
            QList<std::shared_ptr<VMRecord>> published = publisher->vms();
            published.removeIf([&dropped](const std::shared_ptr<VMRecord> &vm) {
                return !vm->isDetachedFromStore() && vm->id() == dropped->id();
            });
            publisher->setVms(published);
        }

        if (const std::shared_ptr<VMRunSession> session = m_runSessions->current(dropped->id()))
            session->cancelWatcher(VMRunSession::Role::engineStatus);

        context->remove(dropped);
    }
    context->save();
    return index;
}

VMInventoryReconciler::DuplicateRank VMInventoryReconciler::duplicateRank(const VMRecord &vm) const
{
    const std::optional<VMStatus> status = m_engine->status(vm.id());
    const int active =
        status && (*status == VMStatus::starting || *status == VMStatus::running || *status == VMStatus::paused);
    const int setUp = int(vm.lastLaunchedAt().has_value()) + int(!vm.sharedFolders().isEmpty())
                      + int(vm.bookmarksByPath().has_value() && !vm.bookmarksByPath()->isEmpty())
                      + int(vm.sshUsername().has_value());
    const int described = vm.osVersionLabel().has_value() || vm.imageSource().has_value();
    return {active, setUp, described, -double(vm.createdAt().toMSecsSinceEpoch()) / 1000.0};
}

} // namespace halvane
