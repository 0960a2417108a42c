#include "engine/VMBundle.h"

#include "core/files/FileIO.h"
#include "engine/SavedStateFiles.h"
#include "engine/VMBundleScanMemo.h"
#include "core/json/JsonWriter.h"
#include "core/logging/Logger.h"
#include "engine/layers/DiskLayerTool.h"
#include "engine/layers/LayeredBundleLayout.h"
#include "engine/layers/LayeredDiskConversion.h"
#include "engine/layers/LayeredDiskGrowth.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "engine/qemu/QEMUImageTool.h"
#include "models/HalvaneError.h"
#include "utilities/StringComparison.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

const Logger &log()
{
    static const Logger logger(QStringLiteral("VMBundle"));
    return logger;
}

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// The entry itself, never what a symbolic link points to.
bool lstatEntry(const QString &path, struct stat &info)
{
    return ::lstat(native(path).constData(), &info) == 0;
}

bool entryExists(const QString &path)
{
    struct stat info {};
    return lstatEntry(path, info);
}

bool isRealDirectory(const QString &path)
{
    struct stat info {};
    return lstatEntry(path, info) && S_ISDIR(info.st_mode);
}

void removeIgnoringFailure(const QString &path)
{
    ::unlink(native(path).constData());
}

quint64 fileSize(const QString &path)
{
    struct stat info {};
    if (!lstatEntry(path, info) || info.st_size < 0)
        return 0;
    return quint64(info.st_size);
}

// Work files made before this process belong to earlier runs.
bool madeBeforeThisProcess(const struct stat &info)
{
    return qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec < files::processStartNanoseconds();
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The folder open for listing. Throws FileError when it cannot be listed.
DIR *openBundleListing(const QString &storagePath)
{
    DIR *directory = ::opendir(native(storagePath).constData());
    if (!directory) {
        const int error = errno;
        throw FileError(error == ENOENT || error == ENOTDIR ? FileError::Kind::NotFound
                                                            : FileError::Kind::ReadFailed,
                        storagePath, errnoText(error));
    }
    return directory;
}

// Entries of a folder in listing order. Throws FileError when it cannot be listed.
QStringList listEntries(const QString &storagePath, bool includeHidden)
{
    DIR *directory = openBundleListing(storagePath);
    QStringList names;
    while (const dirent *entry = ::readdir(directory)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        if (!includeHidden && name.startsWith(u'.'))
            continue;
        names.append(name);
    }
    ::closedir(directory);
    return names;
}

bool holdsSystemDisk(const VMBundle &bundle)
{
    return entryExists(bundle.filePath(VMBundle::rawDiskFileName))
           || entryExists(bundle.filePath(VMBundle::qcow2DiskFileName)) || bundle.isLayered();
}

// Whether the folder is a bundle scanBundles lists, and whether that verdict rests only on
// which entries the folder holds (no link followed), so a scan memo may keep it.
struct ScanVerdict
{
    bool isBundle = false;
    bool restsOnEntries = true;
};

ScanVerdict scanVerdict(const VMBundle &bundle)
{
    if (!entryExists(bundle.filePath(VMBundle::configFileName)))
        return {false, true};
    const bool plainDisk = entryExists(bundle.filePath(VMBundle::rawDiskFileName))
                           || entryExists(bundle.filePath(VMBundle::qcow2DiskFileName));
    // A bundle an interrupted operation left without its disk for a moment is still listed:
    // the inventory puts it right before it reads it.
    if (!plainDisk && bundle.hasUnfinishedOperation())
        return {!entryExists(bundle.filePath(VMBundle::installingMarkerFileName)), true};
    // The layered disk's files are looked for through links.
    if (!plainDisk && !bundle.isLayered())
        return {false, false};
    return {!entryExists(bundle.filePath(VMBundle::installingMarkerFileName)), plainDisk};
}

QList<VMBundle> inFinderOrder(QList<std::pair<QString, VMBundle>> found)
{
    std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) {
        return localizedStandardCompare(a.first, b.first) < 0;
    });
    QList<VMBundle> bundles;
    bundles.reserve(found.size());
    for (const auto &[name, bundle] : found)
        bundles.append(bundle);
    return bundles;
}

} // namespace

VMBundle::VMBundle(QString directoryPath) : m_directoryPath(QDir::cleanPath(std::move(directoryPath))) {}

QString VMBundle::filePath(const QString &name) const
{
    return m_directoryPath + u'/' + name;
}

HalvaneVMConfig VMBundle::readConfig() const
{
    const QByteArray data = files::read(filePath(configFileName));
    HalvaneVMConfig config = HalvaneVMConfig::decode(data);
    if (config.version > HalvaneVMConfig::currentVersion) {
        log().error(QStringLiteral("config.json of %1 has version %2, newer than this build understands (%3); "
                                   "saving it from here drops fields this build does not know")
                        .arg(QFileInfo(m_directoryPath).fileName())
                        .arg(config.version)
                        .arg(HalvaneVMConfig::currentVersion));
    }
    return config;
}

namespace {

// Makes the empty bundle folder, refusing a path where anything exists already.
VMBundle makeBundleFolder(const QString &directoryPath)
{
    const VMBundle bundle(directoryPath);
    if (entryExists(bundle.directoryPath()))
        throw HalvaneError::vmCreationFailed(
            QCoreApplication::translate("VMBundle", "VM directory already exists at %1").arg(bundle.directoryPath()));
    const QString parent = QFileInfo(bundle.directoryPath()).path();
    if (!QDir().mkpath(parent))
        throw FileError(FileError::Kind::WriteFailed, parent);
    // The folder holds credentials (the shared-folder token): owner only.
    if (::mkdir(native(bundle.directoryPath()).constData(), 0700) != 0) {
        const int error = errno;
        throw FileError(FileError::Kind::WriteFailed, bundle.directoryPath(), errnoText(error));
    }
    return bundle;
}

} // namespace

VMBundle VMBundle::create(const QString &directoryPath, quint64 diskSizeBytes)
{
    const VMBundle bundle = makeBundleFolder(directoryPath);
    try {
        bundle.allocateSparseDiskImage(diskSizeBytes);
    } catch (...) {
        QDir(bundle.directoryPath()).removeRecursively();
        throw;
    }
    return bundle;
}

Task<VMBundle> VMBundle::createForQEMU(QString directoryPath, quint64 diskSizeBytes, QString imageTool)
{
    const VMBundle bundle = makeBundleFolder(directoryPath);
    std::exception_ptr failure;
    try {
        co_await QEMUImageTool::createQcow2(imageTool, bundle.filePath(qcow2DiskFileName), diskSizeBytes);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        QDir(bundle.directoryPath()).removeRecursively();
        std::rethrow_exception(failure);
    }
    co_return bundle;
}

void VMBundle::allocateSparseDiskImage(quint64 sizeBytes) const
{
    if (isLayered() || LayeredDiskConversion::isNeeded(m_directoryPath)) {
        const std::shared_ptr<const QCOW2LayerTool> tool = QCOW2LayerTool::availableOnHost();
        // Layers of an earlier version's format are converted before they can grow.
        if (tool)
            (void)LayeredDiskConversion::convertIfNeeded(m_directoryPath, tool->chainTool());
        if (isLayered()) {
            LayeredDiskGrowth::grow(m_directoryPath, sizeBytes, tool.get());
            return;
        }
    }
    const QString disk = filePath(rawDiskFileName);
    if (!entryExists(disk)) {
        const int created = ::open(native(disk).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (created < 0)
            throw HalvaneError::vmCreationFailed(
                QCoreApplication::translate("VMBundle", "Could not create disk image at %1").arg(disk));
        ::close(created);
    }
    // Not QFile::WriteOnly, which would truncate the disk.
    const int fd = ::open(native(disk).constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw FileError(FileError::Kind::WriteFailed, disk, errnoText(error));
    }
    const off_t length = ::lseek(fd, 0, SEEK_END);
    if (length < 0) {
        const int error = errno;
        ::close(fd);
        throw FileError(FileError::Kind::ReadFailed, disk, errnoText(error));
    }
    if (quint64(length) > sizeBytes) {
        ::close(fd);
        throw HalvaneError::invalidConfiguration(
            QCoreApplication::translate("VMBundle", "The system disk can only grow; shrinking is not supported."));
    }
    if (quint64(length) < sizeBytes && ::ftruncate(fd, off_t(sizeBytes)) != 0) {
        const int error = errno;
        ::close(fd);
        throw FileError(FileError::Kind::WriteFailed, disk, errnoText(error));
    }
    ::close(fd);
}

void VMBundle::discardSavedState() const
{
    for (const QString &name : {savedStateFileName, savedStateHashFileName, savedStateDevicesFileName,
                                savedStateMediaFileName})
        removeIgnoringFailure(filePath(name));
}

void VMBundle::writeEphemeralMarker(const EphemeralInfo &info) const
{
    writeJsonFile(filePath(ephemeralMarkerFileName), info.toJson());
}

void VMBundle::removeEphemeralMarker() const
{
    removeIgnoringFailure(filePath(ephemeralMarkerFileName));
}

bool VMBundle::isValid() const
{
    return entryExists(filePath(configFileName)) && holdsSystemDisk(*this);
}

bool VMBundle::hasUnfinishedOperation() const
{
    return entryExists(filePath(operationJournalFileName))
           || entryExists(filePath(LayeredDiskConversion::WorkFolderName));
}

bool VMBundle::isLayered() const
{
    return LayeredBundleLayout::isLayered(m_directoryPath);
}

QStringList VMBundle::liveLayerChainURLs() const
{
    return LayeredBundleLayout::liveLayerChainURLs(m_directoryPath);
}

void VMBundle::removeStrayRawDiskIfEmpty() const
{
    if (!entryExists(filePath(qcow2DiskFileName)))
        return;
    struct stat info {};
    if (lstatEntry(filePath(rawDiskFileName), info) && S_ISREG(info.st_mode) && info.st_size == 0)
        removeIgnoringFailure(filePath(rawDiskFileName));
}

quint64 VMBundle::diskImageLogicalSize() const
{
    if (isLayered())
        return LayeredDiskManifest::read(filePath(layerManifestFileName)).virtualSizeBytes;
    return fileSize(filePath(rawDiskFileName));
}

quint64 VMBundle::systemDiskLogicalSize(VMOSType os) const
{
    if (os == VMOSType::windows)
        return fileSize(filePath(qcow2DiskFileName));
    return diskImageLogicalSize();
}

QList<VMBundle> VMBundle::scanBundles(const QString &storagePath)
{
    VMBundleScanMemo memo; // nothing known: every folder is looked into
    return scanBundles(storagePath, memo);
}

VMBundle::FolderStatus VMBundle::FolderStatus::of(const struct ::stat &info)
{
    return {quint64(info.st_dev), quint64(info.st_ino), qint64(info.st_size),
            qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
            qint64(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

QList<VMBundle> VMBundle::scanBundles(const QString &storagePath, VMBundleScanMemo &memo)
{
    // The automation server refreshes the inventory on every call: each entry costs one lstat,
    // relative to the open folder so the kernel does not walk the whole path again.
    DIR *directory = openBundleListing(storagePath);
    const auto closeDirectory = qScopeGuard([directory] { ::closedir(directory); });
    const int folder = ::dirfd(directory);
    const QString prefix = storagePath.endsWith(u'/') ? storagePath : storagePath + u'/';
    QList<std::pair<QString, VMBundle>> found;
    while (const dirent *entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.') // ".", ".." and hidden entries
            continue;
        const QString name = QFile::decodeName(entry->d_name);
        const QString path = prefix + name;
        struct stat info {};
        if ((entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)
            || ::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) {
            memo.forget(path);
            continue;
        }
        const FolderStatus status = FolderStatus::of(info);
        const VMBundleScanMemo::Identity identity{status.device, status.inode, status.modifiedNs,
                                                  status.changedNs};
        VMBundle bundle(path);
        bool isBundle = false;
        if (const std::optional<bool> known = memo.verdict(path, identity)) {
            isBundle = *known;
        } else {
            const ScanVerdict verdict = scanVerdict(bundle);
            isBundle = verdict.isBundle;
            if (verdict.restsOnEntries)
                memo.remember(path, identity, isBundle);
            else
                memo.forget(path);
        }
        if (isBundle) {
            bundle.m_scannedFolderStatus = status;
            found.append({name, std::move(bundle)});
        }
    }
    return inFinderOrder(std::move(found));
}

QList<VMBundle> VMBundle::discoverBundles(const QString &storagePath)
{
    try {
        return scanBundles(storagePath);
    } catch (const std::exception &error) {
        log().error(QStringLiteral("Could not list storage path %1: %2")
                        .arg(storagePath, ErrorInfo::from(error).description));
        return {};
    }
}

QStringList VMBundle::sweepStaleTemporaries(const QString &bundlePath)
{
    // Files this program replaces with a temporary copy and a rename (QSaveFile's, whose
    // temporary name is the file's own followed by "." and six letters or digits).
    static const QSet<QString> ownFiles{
        configFileName, layerManifestFileName, savedStateFileName, savedStateHashFileName,
        savedStateDevicesFileName, savedStateMediaFileName, ephemeralMarkerFileName, efiVariablesFileName,
        efiVariablesFileName + QStringLiteral(".qemu-vars"), macAuxiliaryStorageFileName, windowsVariablesFileName,
        // A saved state is written under a pending name until it is whole; the pending file is
        // swept as a temporary of "state.vzvmsave", the temporaries of writing it as its own.
        SavedStateFiles::pendingPath(savedStateFileName),
        guestIdentityResetFileName, windowsSetupFileName, provisioningFileName, cloudInitFileName,
        QStringLiteral("meta.json"), operationJournalFileName};
    static const QRegularExpression temporary(QStringLiteral("^(.+)\\.[A-Za-z0-9]{6}$"));
    // A file being replaced by a copy (".disk.img.<UUID>.restoring", and the new top layer of
    // a layered disk, ".disk.asif.<UUID>.restoring"), or a chain's new overlay set aside by an
    // undone capture (".disk.qcow2.<UUID>.discarded").
    static const QRegularExpression staged(QStringLiteral(
        "^\\..+\\.[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\.(restoring|discarded)$"));

    QStringList folders{bundlePath};
    const QString snapshots = QDir(bundlePath).filePath(snapshotsDirectoryName);
    if (isRealDirectory(snapshots)) {
        try {
            for (const QString &name : listEntries(snapshots, true)) {
                const QString folder = QDir(snapshots).filePath(name);
                if (isRealDirectory(folder))
                    folders.append(folder);
            }
        } catch (...) {
        }
    }
    // A merge into a new layer that never took its place (".flatten-<UUID>.asif").
    const QString layers = QDir(bundlePath).filePath(LayeredBundleLayout::LayersFolderName);
    const bool hasLayers = isRealDirectory(layers);
    if (hasLayers)
        folders.append(layers);
    QStringList removed;
    for (const QString &folder : std::as_const(folders)) {
        QStringList names;
        try {
            names = listEntries(folder, true);
        } catch (...) {
            continue;
        }
        const bool inBundle = folder == bundlePath;
        const bool inLayers = hasLayers && folder == layers;
        for (const QString &name : std::as_const(names)) {
            bool stale = false;
            if (inLayers) {
                stale = name.startsWith(QStringLiteral(".flatten-"));
            } else {
                const QRegularExpressionMatch match = temporary.match(name);
                stale = (match.hasMatch() && ownFiles.contains(match.captured(1)))
                        || (inBundle && staged.match(name).hasMatch());
            }
            if (!stale)
                continue;
            const QString path = QDir(folder).filePath(name);
            struct stat info {};
            // Made by an earlier process: a temporary file this one is writing right now is younger.
            if (!lstatEntry(path, info) || !S_ISREG(info.st_mode) || !madeBeforeThisProcess(info))
                continue;
            if (::unlink(native(path).constData()) == 0)
                removed.append(path);
        }
    }
    return removed;
}

QStringList VMBundle::sweepInterruptedWork(const QString &storagePath)
{
    QStringList entries;
    try {
        entries = listEntries(storagePath, true);
    } catch (...) {
        return {};
    }
    // Staging folders of bundles being restored, imported or cloned, and the work folders of a
    // backup restore (".halvane-work-" and six letters or digits).
    static const QRegularExpression staging(
        QStringLiteral("(\\.(restoring|importing|cloning)-[0-9A-Fa-f]{8}|^\\.halvane-work-[A-Za-z0-9]{6})$"));
    QStringList removed;
    for (const QString &name : entries) {
        const QString path = QDir(storagePath).filePath(name);
        // A symbolic link is never a directory here, so it is neither followed nor removed.
        struct stat info {};
        if (!lstatEntry(path, info) || !S_ISDIR(info.st_mode))
            continue;
        // A staging folder an operation of this process fills changes after it started.
        const bool interrupted = name.startsWith(u'.')
                                     ? staging.match(name).hasMatch() && madeBeforeThisProcess(info)
                                     : entryExists(QDir(path).filePath(installingMarkerFileName));
        if (!interrupted)
            continue;
        if (QDir(path).removeRecursively()) {
            removed.append(path);
        } else {
            log().error(QStringLiteral("Could not remove interrupted work at %1: %2")
                            .arg(path, QCoreApplication::translate("VMBundle", "The folder could not be removed.")));
        }
    }
    return removed;
}

} // namespace halvane
