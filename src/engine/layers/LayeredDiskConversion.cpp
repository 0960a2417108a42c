/*
 * Converts a bundle's layered disk from an earlier layer format into qcow2 layers, holding an
 * exclusive flock on the bundle folder throughout. A plan gathers the live chain and each
 * snapshot's chain. Kept layers are hard-linked or copied and old layers are rebuilt one by one in
 * a staging folder, then a journal file marks the staging complete and conversionFinish moves old
 * entries aside and new ones into place. An interrupted run is finished from the journal or,
 * without one, discarded. When the layers cannot be converted, the live chain is flattened into a
 * plain raw disk and every snapshot is dropped.
 */
#include "engine/layers/LayeredDiskConversion.h"

#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "core/logging/Logger.h"
#include "engine/layers/DiskLayerTool.h"
#include "engine/layers/LayeredBundleLayout.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "models/HalvaneError.h"
#include "platform/diskimage/DiskImage.h"
#include "platform/diskimage/LayerFile.h"
#include "platform/diskimage/LayerImageFormat.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStorageInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane::LayeredDiskConversion {

namespace {

const Logger &conversionLog()
{
    static const Logger logger(QStringLiteral("LayeredDiskConversion"));
    return logger;
}

QString trConversion(const char *text)
{
    return QCoreApplication::translate("LayeredDiskConversion", text);
}

// Names inside the work folder: the journal whose presence means staging is complete, the new
// tree, the retired old entries, and scratch images.
const QString ConversionReadyName = QStringLiteral("ready.json");
const QString ConversionNewName = QStringLiteral("new");
const QString ConversionOldName = QStringLiteral("old");
const QString ConversionScratchName = QStringLiteral("work");
// 1 MiB blocks for copying; flattening also skips zero data at this granularity.
constexpr qint64 ConversionCopyBlock = 1024 * 1024;
// Room kept free beyond the estimate, as compaction keeps it.
constexpr qint64 ConversionSpaceMargin = 536'870'912;

// Encodes a path in the local 8-bit form that the POSIX calls below take.
QByteArray conversionNativePath(const QString &path)
{
    return QFile::encodeName(path);
}

[[noreturn]] void conversionThrowSystem(int error, const QString &path)
{
    throw FileError::fromErrno(error, path, FileError::Kind::WriteFailed);
}

// lstat does not follow links, so a dangling link still counts as an existing entry.
bool conversionEntryExists(const QString &path)
{
    struct stat info {};
    return ::lstat(conversionNativePath(path).constData(), &info) == 0;
}

void conversionRenameEntry(const QString &from, const QString &to)
{
    // On failure the error names the destination path, not the source.
    if (::rename(conversionNativePath(from).constData(), conversionNativePath(to).constData()) != 0)
        conversionThrowSystem(errno, to);
}

void conversionMakeFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        throw FileError(FileError::Kind::WriteFailed, path);
}

// Makes what was written to the file (or the entries of the folder) durable.
void conversionSyncPath(const QString &path)
{
    // O_NOFOLLOW makes the sync fail on a symbolic link instead of syncing the link's target.
    const int fd = ::open(conversionNativePath(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        conversionThrowSystem(errno, path);
    const int result = ::fsync(fd);
    // errno is saved before close, which may change it.
    const int error = errno;
    ::close(fd);
    if (result != 0)
        conversionThrowSystem(error, path);
}

void conversionSyncTree(const QString &folder)
{
    // Symbolic links are left out, so nothing outside the tree is followed; children are synced
    // before the folder that lists them.
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries) {
        if (entry.isDir())
            conversionSyncTree(entry.filePath());
        else
            conversionSyncPath(entry.filePath());
    }
    conversionSyncPath(folder);
}

bool conversionHasOldMagic(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // A file that cannot be opened counts as not being in the old format.
    return diskimage::LayerImageHeader::hasMagic(file.read(sizeof diskimage::LayerImageHeader::Magic));
}

bool conversionHasQCOW2Magic(const QString &path)
{
    QFile file(path);
    // Compares the first four bytes with the qcow2 signature; an unreadable file is not qcow2.
    return file.open(QIODevice::ReadOnly) && file.read(4) == QByteArray("QFI\xfb", 4);
}

// Holds an exclusive lock on the bundle folder while it lives.
class ConversionBundleLock
{
public:
    explicit ConversionBundleLock(const QString &bundlePath)
    {
        m_fd = ::open(conversionNativePath(bundlePath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0)
            conversionThrowSystem(errno, bundlePath);
        // flock blocks until every other holder releases the lock; a wait interrupted by a signal
        // is retried.
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int error = errno;
                ::close(m_fd);
                // The descriptor is closed here because the destructor does not run when a
                // constructor throws.
                conversionThrowSystem(error, bundlePath);
            }
        }
    }
    // Closing the descriptor releases the lock.
    ~ConversionBundleLock() { ::close(m_fd); }
    // Copying is refused because two copies would close the same descriptor.
    ConversionBundleLock(const ConversionBundleLock &) = delete;
    ConversionBundleLock &operator=(const ConversionBundleLock &) = delete;

private:
    int m_fd = -1;
};

HalvaneError conversionFailure(const QString &reason)
{
    // Uses the vmStartupFailed kind, which convertWithHostTool rewraps into its caller's error.
    return HalvaneError::vmStartupFailed(
        trConversion("Halvane could not convert this VM's disk from the format of an earlier version: %1").arg(reason));
}

QString conversionDescribe(const std::exception &error)
{
    return ErrorInfo::from(error).description;
}

// One layer of the bundle as the conversion sees it.
enum class ConversionLayerKind {
    raw,   // a "*.img" layer: kept as it is
    qcow2, // already a qcow2 image: kept as it is
    old,   // a layer in the earlier format: converted
};

struct ConversionPlan
{
    // Every layer to carry over ("Layers/<name>" entries and "disk.asif"), parents first.
    QStringList order;
    QMap<QString, QString> parentOf; // entry → the entry below it (absent: none)
    QMap<QString, ConversionLayerKind> kindOf;
    // True only when both layers.json and disk.asif exist; only then is the raw fallback possible.
    bool hasLive = false;
    QStringList liveChain; // entries, bottom first, ending with "disk.asif"
    // Snapshot names left out of the new disk, each with the reason that is logged and reported.
    QList<std::pair<QString, QString>> dropped;
};

QString conversionPathOf(const QString &root, const QString &entry)
{
    return QDir(root).filePath(entry);
}

// What kind the layer is, or why it cannot be used.
std::variant<ConversionLayerKind, QString> conversionInspect(const QString &bundlePath, const QString &entry)
{
    const QString path = conversionPathOf(bundlePath, entry);
    const QFileInfo info(path);
    if (!info.exists())
        return trConversion("the layer %1 is missing").arg(entry);
    // A symbolic link is refused even when its target is a regular file.
    if (info.isSymLink() || !info.isFile())
        return trConversion("the layer %1 is not a regular file").arg(entry);
    // The decision by name comes before any look at the content, matching formatOf.
    if (LayeredBundleLayout::formatOf(path) == LayeredBundleLayout::RawFormat)
        return ConversionLayerKind::raw;
    // A file already carrying the qcow2 signature is kept as it is.
    if (conversionHasQCOW2Magic(path))
        return ConversionLayerKind::qcow2;
    // Opening the file as an old layer is the test; the error it raises becomes the reason.
    try {
        (void)diskimage::LayerFile::open(path, diskimage::LayerFile::Access::readOnly);
    } catch (const std::exception &error) {
        return conversionDescribe(error);
    }
    return ConversionLayerKind::old;
}

// Adds a chain (entries, bottom first) to the plan. Nothing is added and the reason is given
// when one of its layers cannot be used or the chain disagrees with one already added about
// what lies below a layer.
std::optional<QString> conversionAddChain(ConversionPlan &plan, const QString &bundlePath, const QStringList &chain)
{
    // Kinds are gathered apart from the plan, so a chain that fails partway adds nothing to it.
    QMap<QString, ConversionLayerKind> kinds;
    for (qsizetype i = 0; i < chain.size(); ++i) {
        const QString &entry = chain.at(i);
        const QString parent = i > 0 ? chain.at(i - 1) : QString();
        // A layer already in the plan is not inspected again, but it must sit on the same parent,
        // with an empty parent at the bottom; a snapshot [A, B] after a live chain [C, B] is
        // refused at B.
        if (const auto known = plan.parentOf.constFind(entry); plan.kindOf.contains(entry)) {
            if ((known == plan.parentOf.constEnd() ? QString() : *known) != parent)
                return trConversion("the layer %1 sits on different layers in different snapshots").arg(entry);
            continue;
        }
        const std::variant<ConversionLayerKind, QString> inspected = conversionInspect(bundlePath, entry);
        if (const QString *problem = std::get_if<QString>(&inspected))
            return *problem;
        kinds.insert(entry, std::get<ConversionLayerKind>(inspected));
    }
    // The second pass adds only new entries, in chain order, so every layer's parent is listed
    // earlier in plan.order.
    for (qsizetype i = 0; i < chain.size(); ++i) {
        const QString &entry = chain.at(i);
        if (plan.kindOf.contains(entry))
            continue;
        plan.kindOf.insert(entry, kinds.value(entry));
        if (i > 0)
            plan.parentOf.insert(entry, chain.at(i - 1));
        plan.order << entry;
    }
    return std::nullopt;
}

QString conversionSnapshotManifestPath(const QString &bundlePath, const QString &name)
{
    // The path is built as "Snapshots/<name>/layers.json" inside the bundle.
    return QDir(bundlePath).filePath(LayeredBundleLayout::SnapshotsFolderName + u'/' + name + u'/'
                                     + LayeredDiskManifest::FileName);
}

QStringList conversionSnapshotNamesWithManifests(const QString &bundlePath)
{
    QStringList names;
    const QDir snapshots(QDir(bundlePath).filePath(LayeredBundleLayout::SnapshotsFolderName));
    // Names are sorted, so snapshots are planned and dropped in a stable order; only folders
    // holding a manifest count.
    for (const QString &name : snapshots.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
        if (conversionEntryExists(conversionSnapshotManifestPath(bundlePath, name)))
            names << name;
    }
    return names;
}

ConversionPlan conversionMakePlan(const QString &bundlePath)
{
    ConversionPlan plan;
    const QString liveManifest = LayeredBundleLayout::liveManifestPath(bundlePath);
    // The live chain needs both files; an unreadable live manifest or live layer fails the whole
    // conversion, unlike a snapshot's.
    if (conversionEntryExists(liveManifest) && conversionEntryExists(LayeredBundleLayout::liveDiskPath(bundlePath))) {
        LayeredDiskManifest manifest;
        try {
            manifest = LayeredDiskManifest::read(liveManifest);
        } catch (const std::exception &error) {
            throw conversionFailure(conversionDescribe(error));
        }
        plan.hasLive = true;
        plan.liveChain = manifest.layers;
        plan.liveChain << LayeredBundleLayout::LiveDiskName;
        if (const std::optional<QString> problem = conversionAddChain(plan, bundlePath, plan.liveChain))
            throw conversionFailure(*problem);
    }
    // Snapshots come after the live chain, so each must agree with it. A snapshot whose manifest
    // or layers cannot be used is dropped with its reason instead of failing the conversion.
    for (const QString &name : conversionSnapshotNamesWithManifests(bundlePath)) {
        std::optional<QString> problem;
        try {
            problem = conversionAddChain(plan, bundlePath, LayeredDiskManifest::read(conversionSnapshotManifestPath(bundlePath, name)).layers);
        } catch (const std::exception &error) {
            problem = conversionDescribe(error);
        }
        if (problem)
            plan.dropped.append({name, *problem});
    }
    return plan;
}

// The scratch folders of one attempt.
struct ConversionStaging
{
    // The work folder inside the bundle: "new" holds the tree to install and "work" holds the
    // scratch images.
    QString root;
    QString next() const { return QDir(root).filePath(ConversionNewName); }
    QString scratch() const { return QDir(root).filePath(ConversionScratchName); }
};

void conversionCheckCancelled(const IsCancelled &isCancelled)
{
    // A missing callback means the operation is never cancelled.
    if (isCancelled && isCancelled())
        throw CancelledError();
}

// Links the layers kept as they are (raw and qcow2 ones) into the new tree: the old and the new
// bundle then share their data, and neither is changed. Gives the entries whose link was
// refused (a bind mount or another file system under the bundle, one without hard links):
// those are copied.
QStringList conversionLinkKeptLayers(const QString &bundlePath, const ConversionPlan &plan, const ConversionStaging &staging)
{
    // Creates new/Layers first so that links of Layers/ entries have a folder; the link for
    // disk.asif goes directly under new.
    conversionMakeFolder(QDir(staging.next()).filePath(LayeredBundleLayout::LayersFolderName));
    QStringList refused;
    for (const QString &entry : plan.order) {
        if (plan.kindOf.value(entry) == ConversionLayerKind::old)
            continue;
        // Any failure of link counts as refused; copying those entries then decides whether they
        // can be carried over.
        if (::link(conversionNativePath(conversionPathOf(bundlePath, entry)).constData(),
                   conversionNativePath(conversionPathOf(staging.next(), entry)).constData())
            != 0)
            refused << entry;
    }
    return refused;
}

// Writes the file's own data (its allocated clusters) over what `destination` holds at the
// same offsets; the destination is at least the layer's size.
void conversionPatchOwnClusters(const diskimage::LayerFile &layer, const QString &destination, const IsCancelled &isCancelled)
{
    // Opened without O_CREAT, so the destination must already exist; the caller has sized it.
    const int fd = ::open(conversionNativePath(destination).constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        conversionThrowSystem(errno, destination);
    QByteArray buffer(ConversionCopyBlock, Qt::Uninitialized);
    try {
        const quint64 size = layer.size();
        // Walks the layer in runs that are either allocated or not; only allocated runs are
        // copied, in blocks of at most ConversionCopyBlock.
        for (quint64 offset = 0; offset < size;) {
            conversionCheckCancelled(isCancelled);
            const diskimage::LayerFile::Run run = layer.runAt(offset, size - offset);
            if (run.allocated) {
                for (quint64 done = 0; done < run.length;) {
                    const quint64 length = std::min<quint64>(ConversionCopyBlock, run.length - done);
                    layer.readAllocated(offset + done, buffer.data(), length);
                    for (quint64 written = 0; written < length;) {
                        // pwrite may write less than asked, so the loop resumes where it stopped
                        // and retries after EINTR.
                        const ssize_t n = ::pwrite(fd, buffer.constData() + written, size_t(length - written),
                                                   off_t(offset + done + written));
                        if (n < 0 && errno == EINTR)
                            continue;
                        // A write of zero bytes is treated as a failure, reported as EIO when
                        // errno is zero.
                        if (n <= 0)
                            conversionThrowSystem(errno ? errno : EIO, destination);
                        written += quint64(n);
                    }
                    done += length;
                }
            }
            offset += run.length;
        }
        if (::fsync(fd) != 0)
            conversionThrowSystem(errno, destination);
    } catch (...) {
        ::close(fd);
        // The descriptor is closed on every error path before the exception continues.
        throw;
    }
    ::close(fd);
}

// True when no run of the layer is allocated, meaning the layer changed nothing over its parent.
bool conversionOwnsNoClusters(const diskimage::LayerFile &layer)
{
    const quint64 size = layer.size();
    for (quint64 offset = 0; offset < size;) {
        const diskimage::LayerFile::Run run = layer.runAt(offset, size - offset);
        if (run.allocated)
            return false;
        offset += run.length;
    }
    return true;
}

void conversionResizeFile(const QString &path, quint64 size)
{
    // truncate either extends the file with zero bytes or cuts it to exactly `size`.
    if (::truncate(conversionNativePath(path).constData(), off_t(size)) != 0)
        conversionThrowSystem(errno, path);
}

// Converts one old layer into `target`, a qcow2 image over `parent` (already converted, in the
// same tree as `target`) or standalone without one.
void conversionConvertOldLayer(const QEMUImageChainTool &tool, const QString &source, const QString &target,
                     const std::optional<QString> &parent, const ConversionStaging &staging, const IsCancelled &isCancelled)
{
    const std::shared_ptr<diskimage::LayerFile> layer =
        diskimage::LayerFile::open(source, diskimage::LayerFile::Access::readOnly);
    const quint64 size = layer->size();
    // Empty when there is no parent; it is used only when a parent exists.
    const QString parentFormat = parent ? LayeredBundleLayout::formatOf(*parent) : QString();
    if (conversionOwnsNoClusters(*layer)) {
        // It changed nothing: an empty overlay presents what is below it.
        if (parent)
            tool.createOverlay(target, LayeredBundleLayout::backingReference(target, *parent), parentFormat, size);
        else
            tool.createImage(target, size);
    } else {
        // What the old layer presented, in full: the converted layers below it with its own
        // clusters written over them. The new layer starts over that file and is rebased onto
        // the converted parent, which keeps exactly the clusters whose content differs from it.
        const QString whole = QDir(staging.scratch()).filePath(QFileInfo(target).fileName() + QStringLiteral(".raw"));
        // The scratch file takes the target's name plus ".raw", for example "abc.asif.raw"; a
        // leftover from an earlier try is removed first.
        QFile::remove(whole);
        if (parent) {
            // With a parent, the scratch file starts as the parent's full content converted to
            // raw.
            tool.convert(*parent, parentFormat, whole, LayeredBundleLayout::RawFormat, {}, isCancelled);
        } else {
            // Without a parent, the file starts empty and is grown below, so unwritten ranges read
            // as zeros.
            QFile file(whole);
            if (!file.open(QIODevice::WriteOnly))
                throw FileError(FileError::Kind::WriteFailed, whole);
        }
        // Sets the old layer's exact virtual size, whether the parent's content was larger or
        // smaller.
        conversionResizeFile(whole, size);
        conversionPatchOwnClusters(*layer, whole, isCancelled);
        // The target briefly backs onto the raw scratch file, so it presents exactly the old
        // layer's content without clusters of its own.
        tool.createOverlay(target, LayeredBundleLayout::backingReference(target, whole), LayeredBundleLayout::RawFormat,
                           size);
        conversionCheckCancelled(isCancelled);
        // Without a parent, the backing is removed, so the target takes in all of the scratch
        // file's data.
        if (parent)
            tool.rebase(target, LayeredBundleLayout::backingReference(target, *parent), parentFormat);
        else
            tool.rebase(target, std::nullopt);
        // The result is compared with the scratch file, which still holds what the old layer
        // presented; any difference fails the conversion.
        if (!tool.compare(target, LayeredBundleLayout::QCOW2Format, whole, LayeredBundleLayout::RawFormat))
            throw conversionFailure(trConversion("the converted layer %1 does not hold what the old one held")
                                       .arg(QFileInfo(source).fileName()));
        QFile::remove(whole);
    }
    // Every new layer, whether empty or rebuilt, gets a structural check.
    tool.check(target, LayeredBundleLayout::QCOW2Format);
}

// What the whole old live chain presents, as one sparse raw image at `destination`.
void conversionFlattenOldChain(const QStringList &chain, const QString &destination, const IsCancelled &isCancelled)
{
    using namespace diskimage;
    // The chain is opened bottom first and each later layer is appended over it, matching the live
    // chain's order.
    DiskImage image(OpenConfiguration::open(chain.first(), OpenMode::readOnly));
    for (qsizetype i = 1; i < chain.size(); ++i)
        image = image.appending(DiskImage(OpenConfiguration::open(chain.at(i), OpenMode::readOnly)));
    // O_EXCL refuses an existing file, and mode 0600 limits the new disk to its owner.
    const int fd = ::open(conversionNativePath(destination).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          0600);
    if (fd < 0)
        conversionThrowSystem(errno, destination);
    try {
        const qint64 size = image.size();
        // The file is sized first, so every skipped range stays a hole that reads as zeros.
        if (::ftruncate(fd, off_t(size)) != 0)
            conversionThrowSystem(errno, destination);
        QByteArray buffer(ConversionCopyBlock, Qt::Uninitialized);
        for (qint64 offset = 0; offset < size; offset += ConversionCopyBlock) {
            conversionCheckCancelled(isCancelled);
            const qint64 length = std::min(ConversionCopyBlock, size - offset);
            // Ranges the image reports as holding no data are skipped without being read.
            if (!image.mayHoldData(offset, length))
                continue;
            image.read(offset, buffer.data(), length);
            // A block is all zeros when its first byte is zero and every byte equals the one after
            // it; such blocks are not written and stay holes.
            const bool zero = buffer.at(0) == 0 && std::memcmp(buffer.constData(), buffer.constData() + 1, size_t(length - 1)) == 0;
            if (zero)
                continue;
            for (qint64 written = 0; written < length;) {
                const ssize_t n = ::pwrite(fd, buffer.constData() + written, size_t(length - written), off_t(offset + written));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    conversionThrowSystem(errno ? errno : EIO, destination);
                written += n;
            }
        }
        if (::fsync(fd) != 0)
            conversionThrowSystem(errno, destination);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

qint64 conversionAllocatedBytes(const QString &path)
{
    struct stat info {};
    // st_blocks counts 512-byte units, so holes add nothing; a file that cannot be stat'ed counts
    // as zero.
    return ::stat(conversionNativePath(path).constData(), &info) == 0 ? qint64(info.st_blocks) * 512 : 0;
}

// Room the new layers take at most: the old layers' data again, the largest scratch copy of a
// whole chain under a layer that holds data, and the data of every layer copied instead of
// linked (`copies`; the copies keep holes).
qint64 conversionSpaceNeeded(const ConversionPlan &plan, const QString &bundlePath, const QStringList &copies)
{
    qint64 layersData = 0;
    qint64 largestScratch = 0;
    for (const QString &entry : plan.order) {
        if (plan.kindOf.value(entry) != ConversionLayerKind::old)
            continue;
        const qint64 own = conversionAllocatedBytes(conversionPathOf(bundlePath, entry));
        layersData += own;
        // A layer whose file is little more than its header and bitmap changed nothing.
        if (own <= qint64(diskimage::LayerImageHeader::HeaderSize) * 4)
            continue;
        // For a layer with data, the scratch copy can take up to the data of that layer and every
        // layer beneath it, found by walking parentOf to the bottom.
        qint64 chain = 0;
        for (QString at = entry; !at.isEmpty(); at = plan.parentOf.value(at))
            chain += conversionAllocatedBytes(conversionPathOf(bundlePath, at));
        // Only the largest scratch copy is counted, not the sum, because each is removed once its
        // layer converts.
        largestScratch = std::max(largestScratch, chain);
    }
    for (const QString &entry : copies)
        layersData += conversionAllocatedBytes(conversionPathOf(bundlePath, entry));
    // For old layers of 2 GB (over a linked 10 GB raw base) and 3 GB (over the 2 GB one): 5 GB of
    // layers plus a 15 GB scratch copy gives 20 GB, before the margin is added.
    return layersData + largestScratch;
}

// The conversion would fill the volume: nothing of it is kept. Not a std::exception, so that
// no fallback takes it for a failure to convert.
struct ConversionShortOfSpace
{
    HalvaneError error;
};

// Refuses `bytes` (and the margin) more than the bundle's volume has free.
void conversionRequireSpace(const QString &bundlePath, qint64 bytes)
{
    const qint64 needed = bytes + ConversionSpaceMargin;
    // When the volume cannot be queried, no space is demanded.
    const QStorageInfo volume(bundlePath);
    if (volume.isValid() && volume.isReady() && volume.bytesAvailable() < needed)
        throw ConversionShortOfSpace{HalvaneError::diskSpaceInsufficient(needed, volume.bytesAvailable())};
}

void conversionWriteJournal(const ConversionStaging &staging, bool raw, const QStringList &dropped)
{
    JsonArray names;
    for (const QString &name : dropped)
        names.emplace_back(name);
    // Written atomically and followed by a sync of the folder; from then on a restart finishes the
    // conversion instead of discarding it.
    files::writeAtomically(QDir(staging.root).filePath(ConversionReadyName),
                           writeJson(JsonObjectBuilder()
                                         .set(QStringLiteral("dropped"), JsonValue(std::move(names)))
                                         .set(QStringLiteral("mode"), raw ? QStringLiteral("raw") : QStringLiteral("layered"))
                                         .value()));
    conversionSyncPath(staging.root);
}

// Builds the new layers of the plan under staging/new.
void conversionNotify(const StepObserver &onStep, Step step)
{
    if (onStep)
        onStep(step);
}

// The layers kept as they are were linked already, except `copies`.
void conversionStageLayers(const QString &bundlePath, const ConversionPlan &plan, const QEMUImageChainTool &tool,
                           const ConversionStaging &staging, const QStringList &copies, const IsCancelled &isCancelled,
                           const StepObserver &onStep)
{
    for (const QString &entry : plan.order) {
        conversionCheckCancelled(isCancelled);
        const QString source = conversionPathOf(bundlePath, entry);
        const QString target = conversionPathOf(staging.next(), entry);
        if (plan.kindOf.value(entry) != ConversionLayerKind::old) {
            // Kept layers whose link was refused are copied here with their holes kept; linked
            // ones need nothing.
            if (copies.contains(entry))
                files::copyKeepingHoles(source, target, isCancelled);
        } else {
            // The parent's converted target already exists in the new tree, since plan.order lists
            // parents first.
            const auto parent = plan.parentOf.constFind(entry);
            const std::optional<QString> parentTarget =
                parent == plan.parentOf.constEnd() ? std::nullopt : std::optional<QString>(conversionPathOf(staging.next(), *parent));
            conversionConvertOldLayer(tool, source, target, parentTarget, staging, isCancelled);
        }
        // Reported once per layer, whether it was kept or converted.
        conversionNotify(onStep, Step::layerStaged);
    }
}

void conversionFinish(const QString &bundlePath, const ConversionStaging &staging, const StepObserver &onStep)
{
    // Reads the journal back (at most 1 MiB), so a fresh run and an interrupted one finish through
    // the same code.
    const QByteArray journalBytes = files::read(QDir(staging.root).filePath(ConversionReadyName), 1024 * 1024);
    const JsonValue journal = parseJson(journalBytes);
    const JsonObjectReader reader(journal, {});
    const bool raw = reader.required<QString>(QStringLiteral("mode")) == QStringLiteral("raw");
    const auto dropped = reader.required<std::vector<QString>>(QStringLiteral("dropped"));

    const QString old = QDir(staging.root).filePath(ConversionOldName);
    conversionMakeFolder(old);
    // Moves an entry of the bundle into old/ unless a copy is already there, so the step can be
    // repeated after an interruption.
    const auto retire = [&](const QString &name) {
        const QString current = QDir(bundlePath).filePath(name);
        const QString kept = QDir(old).filePath(name);
        if (conversionEntryExists(current) && !conversionEntryExists(kept))
            conversionRenameEntry(current, kept);
    };
    const QString newLayers = QDir(staging.next()).filePath(LayeredBundleLayout::LayersFolderName);
    const QString newLive = QDir(staging.next()).filePath(LayeredBundleLayout::LiveDiskName);
    const QString newRaw = QDir(staging.next()).filePath(LayeredBundleLayout::RawDiskName);
    if (raw) {
        // Raw mode: Layers/, disk.asif and the manifest go aside and disk.img takes their place;
        // once new/disk.img has moved, a rerun does nothing here.
        if (conversionEntryExists(newRaw)) {
            retire(LayeredBundleLayout::LayersFolderName);
            conversionNotify(onStep, Step::oldLayersRetired);
            retire(LayeredBundleLayout::LiveDiskName);
            conversionNotify(onStep, Step::oldDiskRetired);
            retire(LayeredDiskManifest::FileName);
            conversionRenameEntry(newRaw, QDir(bundlePath).filePath(LayeredBundleLayout::RawDiskName));
            conversionNotify(onStep, Step::newDiskInstalled);
        }
    } else {
        // Each new entry is tested before it moves, so a rerun after a crash resumes at the first
        // step not yet done.
        if (conversionEntryExists(newLayers)) {
            retire(LayeredBundleLayout::LayersFolderName);
            conversionNotify(onStep, Step::oldLayersRetired);
            conversionRenameEntry(newLayers, QDir(bundlePath).filePath(LayeredBundleLayout::LayersFolderName));
            conversionNotify(onStep, Step::newLayersInstalled);
        }
        if (conversionEntryExists(newLive)) {
            retire(LayeredBundleLayout::LiveDiskName);
            conversionNotify(onStep, Step::oldDiskRetired);
            conversionRenameEntry(newLive, LayeredBundleLayout::liveDiskPath(bundlePath));
            conversionNotify(onStep, Step::newDiskInstalled);
        }
    }
    // Dropped names come from the journal file. Names that are empty, contain a slash, or are "."
    // or ".." are skipped, so each path stays inside Snapshots/.
    for (const QString &name : dropped) {
        if (name.isEmpty() || name.contains(u'/') || name == u"." || name == u"..")
            continue;
        const QString manifest = conversionSnapshotManifestPath(bundlePath, name);
        // The manifest is renamed to UnconvertedManifestName, so the folder no longer counts as a
        // snapshot with a manifest.
        if (conversionEntryExists(manifest))
            conversionRenameEntry(manifest, QFileInfo(manifest).dir().filePath(UnconvertedManifestName));
    }
    // Syncs the bundle folder so the renames are durable before the work folder is removed.
    conversionSyncPath(bundlePath);
    // The bundle is converted by this point; a failed cleanup is only logged.
    if (!QDir(staging.root).removeRecursively())
        conversionLog().error(QStringLiteral("Could not remove %1 after converting the disk of %2")
                                  .arg(staging.root, QFileInfo(bundlePath).fileName()));
    conversionNotify(onStep, Step::finished);
}

void conversionRecoverLocked(const QString &bundlePath, const StepObserver &onStep)
{
    const ConversionStaging staging{QDir(bundlePath).filePath(WorkFolderName)};
    if (!conversionEntryExists(staging.root))
        return;
    // The journal decides: with it, the new tree is complete and is installed; without it, nothing
    // of the bundle has changed yet.
    if (conversionEntryExists(QDir(staging.root).filePath(ConversionReadyName))) {
        conversionLog().info(QStringLiteral("Finishing the interrupted disk conversion of %1")
                                 .arg(QFileInfo(bundlePath).fileName()));
        conversionFinish(bundlePath, staging, onStep);
        return;
    }
    // Interrupted before anything of the bundle changed.
    if (!QDir(staging.root).removeRecursively())
        throw FileError(FileError::Kind::WriteFailed, staging.root);
}

bool conversionNeedsConversionLocked(const QString &bundlePath)
{
    const QDir layers(QDir(bundlePath).filePath(LayeredBundleLayout::LayersFolderName));
    // Only qcow2-named files in Layers/ are probed for the old header; raw "*.img" layers are
    // never old.
    for (const QString &name : layers.entryList(QDir::Files | QDir::Hidden, QDir::Name)) {
        if (LayeredBundleLayout::formatOf(name) == LayeredBundleLayout::QCOW2Format && conversionHasOldMagic(layers.filePath(name)))
            return true;
    }
    return conversionHasOldMagic(LayeredBundleLayout::liveDiskPath(bundlePath));
}

} // namespace

bool isNeeded(const QString &bundlePath)
{
    // A leftover work folder also counts, so an interrupted conversion is finished or cleared.
    return conversionEntryExists(QDir(bundlePath).filePath(WorkFolderName)) || conversionNeedsConversionLocked(bundlePath);
}

Report convertWithHostTool(const QString &bundlePath, HalvaneError (*wrap)(const QString &))
{
    if (!isNeeded(bundlePath))
        return {};
    const std::shared_ptr<const QCOW2LayerTool> tool = QCOW2LayerTool::availableOnHost();
    // Without qemu-img the conversion cannot run; the caller's wrap turns the reason into the
    // caller's own error kind.
    if (!tool)
        throw wrap(QCOW2LayerTool::unavailableText());
    try {
        return convertIfNeeded(bundlePath, tool->chainTool());
    } catch (const HalvaneError &error) {
        // Only the conversion's own failures are rewrapped; other errors pass through unchanged.
        if (error.kind() != HalvaneError::Kind::vmStartupFailed)
            throw;
        throw wrap(error.text());
    }
}

void recover(const QString &bundlePath, const StepObserver &onStep)
{
    // Tested before locking, so a bundle without a work folder never waits for the lock.
    if (!conversionEntryExists(QDir(bundlePath).filePath(WorkFolderName)))
        return;
    const ConversionBundleLock lock(bundlePath);
    conversionRecoverLocked(bundlePath, onStep);
}

Report convertIfNeeded(const QString &bundlePath, const QEMUImageChainTool &tool, const IsCancelled &isCancelled,
                       const StepObserver &onStep)
{
    Report report;
    if (!isNeeded(bundlePath))
        return report;
    // The lock is taken after the quick test, and the state is examined again under it, since
    // another holder of the lock may have converted the bundle in the meantime.
    const ConversionBundleLock lock(bundlePath);
    conversionRecoverLocked(bundlePath, onStep);
    // When recovery left nothing in the old format, the finished run is reported as a conversion.
    if (!conversionNeedsConversionLocked(bundlePath)) {
        report.converted = true;
        return report;
    }
    const QString name = QFileInfo(bundlePath).fileName();
    conversionLog().info(QStringLiteral("Converting the layered disk of %1 from the format of an earlier version").arg(name));

    ConversionPlan plan = conversionMakePlan(bundlePath);
    const ConversionStaging staging{QDir(bundlePath).filePath(WorkFolderName)};
    // Clears any staging and recreates new/ and work/; used for the first attempt and again for
    // the raw fallback.
    const auto startOver = [&] {
        if (conversionEntryExists(staging.root) && !QDir(staging.root).removeRecursively())
            throw FileError(FileError::Kind::WriteFailed, staging.root);
        conversionMakeFolder(staging.next());
        conversionMakeFolder(staging.scratch());
    };
    bool raw = false;
    try {
        startOver();
        // Which layers must be copied is known only once their links were tried.
        const QStringList copies = conversionLinkKeptLayers(bundlePath, plan, staging);
        // Space is checked after linking because only refused links add copies to the estimate;
        // nothing of the bundle has changed yet.
        conversionRequireSpace(bundlePath, conversionSpaceNeeded(plan, bundlePath, copies));
        conversionStageLayers(bundlePath, plan, tool, staging, copies, isCancelled, onStep);
    } catch (const ConversionShortOfSpace &shortage) {
        // Removing the staging folder is all the cleanup needed, since nothing outside it changes
        // before the journal exists.
        QDir(staging.root).removeRecursively();
        throw shortage.error;
    } catch (const CancelledError &) {
        QDir(staging.root).removeRecursively();
        throw;
    } catch (const std::exception &error) {
        // Without a live chain there is nothing to fall back on.
        if (!plan.hasLive) {
            QDir(staging.root).removeRecursively();
            throw conversionFailure(conversionDescribe(error));
        }
        // The layers cannot be carried over: the live disk's content becomes the plain disk,
        // and the layered snapshots go.
        conversionLog().error(QStringLiteral("The layers of %1 could not be converted (%2); keeping the live disk as "
                                             "a plain disk image")
                                  .arg(name, conversionDescribe(error)));
        raw = true;
        try {
            // The failed attempt's staging is discarded; the fallback writes only new/disk.img.
            startOver();
            QStringList chain;
            qint64 chainData = 0;
            for (const QString &entry : plan.liveChain) {
                chain << conversionPathOf(bundlePath, entry);
                chainData += conversionAllocatedBytes(chain.last());
            }
            // The plain disk holds at most the data of every layer of the chain.
            conversionRequireSpace(bundlePath, chainData);
            conversionFlattenOldChain(chain, QDir(staging.next()).filePath(LayeredBundleLayout::RawDiskName), isCancelled);
        } catch (const ConversionShortOfSpace &shortage) {
            QDir(staging.root).removeRecursively();
            throw shortage.error;
        } catch (const CancelledError &) {
            QDir(staging.root).removeRecursively();
            throw;
        } catch (const std::exception &fallbackError) {
            QDir(staging.root).removeRecursively();
            conversionLog().error(QStringLiteral("The live disk of %1 could not be read either: %2")
                                      .arg(name, conversionDescribe(fallbackError)));
            // The error reported is the first failure; the fallback's own failure is only logged.
            throw conversionFailure(conversionDescribe(error));
        }
        const QString reason = trConversion("the layers could not be converted: %1").arg(conversionDescribe(error));
        // Snapshots already dropped keep their own reason; every other snapshot is dropped with
        // the conversion's failure as its reason.
        QSet<QString> listed;
        for (const auto &[snapshot, why] : plan.dropped)
            listed.insert(snapshot);
        for (const QString &snapshot : conversionSnapshotNamesWithManifests(bundlePath)) {
            if (!listed.contains(snapshot))
                plan.dropped.append({snapshot, reason});
        }
    }
    QStringList droppedNames;
    for (const auto &[snapshot, why] : plan.dropped)
        droppedNames << snapshot;
    try {
        // The last chance to cancel; once the journal exists, the conversion runs to its end.
        conversionCheckCancelled(isCancelled);
        // Scratch images are removed before the tree is synced; only new/ is ever installed.
        QDir(staging.scratch()).removeRecursively();
        // Every file and folder of new/ is made durable before the journal declares it complete.
        conversionSyncTree(staging.next());
        conversionWriteJournal(staging, raw, droppedNames);
    } catch (...) {
        // A failure before the journal is durable discards the staging and leaves the bundle
        // unchanged.
        QDir(staging.root).removeRecursively();
        throw;
    }
    conversionNotify(onStep, Step::journalWritten);
    // No error is caught here: the journal stays on failure, so recover or the next call resumes
    // the installation.
    conversionFinish(bundlePath, staging, onStep);

    report.converted = true;
    report.becameRaw = raw;
    // Snapshots dropped on the way are both reported to the caller and logged, each with its
    // reason.
    report.droppedSnapshots = plan.dropped;
    for (const auto &[snapshot, why] : plan.dropped)
        conversionLog().error(
            QStringLiteral("Snapshot %1 of %2 could not be kept in the new disk format: %3").arg(snapshot, name, why));
    conversionLog().info(QStringLiteral("Converted the layered disk of %1 (%2 layer(s))%3")
                             .arg(name)
                             .arg(plan.order.size())
                             .arg(raw ? QStringLiteral(", as a plain disk image") : QString()));
    return report;
}

} // namespace halvane::LayeredDiskConversion
