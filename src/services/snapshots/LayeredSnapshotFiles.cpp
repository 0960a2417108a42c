/*
 * Provides the file steps the layered snapshot store needs. It builds paths inside the bundle,
 * passes plain moves, folders and removals on to the chainfiles helpers, and calls POSIX directly
 * for listing, renaming, sizing and cloning. cloneFile first asks the file system to share blocks
 * and otherwise falls back to copyDataRegions, which walks SEEK_DATA/SEEK_HOLE so that a sparse
 * image stays sparse. readAllManifests gathers the live manifest and every snapshot folder's
 * manifest into one map keyed by owner.
 */
#include "services/snapshots/LayeredSnapshotFiles.h"

#include "core/files/FileIO.h"
#include "engine/layers/LayeredBundleLayout.h"
#include "services/snapshots/ChainFiles.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane::layeredfiles {

namespace {

QByteArray native(const QString &path)
{
    // Converts to the local 8-bit file-system encoding that the POSIX calls in this file take.
    return QFile::encodeName(path);
}

// Copies the data regions of `in` into `out`, leaving holes where `in` has them.
bool copyDataRegions(int in, int out, off_t size)
{
    // One 1 MiB buffer serves every region, and each read is capped at both its size and the end
    // of the current region.
    std::vector<char> buffer(1 << 20);
    off_t position = 0;
    while (position < size) {
        // Finds the first data byte at or after position; past the last data the call fails, which
        // ends the walk and leaves any tail to ftruncate.
        const off_t data = ::lseek(in, position, SEEK_DATA);
        if (data < 0)
            break; // ENXIO: only a hole remains
        // If the hole cannot be found, everything up to size is treated as data.
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0)
            hole = size;
        for (off_t offset = data; offset < hole;) {
            // Example: a data region from 0 to 3 MiB is read in three 1 MiB chunks, each written
            // at its own offset.
            const ssize_t read = ::pread(in, buffer.data(), size_t(std::min<off_t>(hole - offset, off_t(buffer.size()))),
                                         offset);
            if (read < 0 && errno == EINTR)
                continue;
            // Zero bytes before the region's end means the source is shorter than fstat said, so
            // the copy fails.
            if (read <= 0)
                return false;
            // pwrite may write only part of a chunk; the loop resumes at offset + written until
            // the whole chunk is out.
            for (ssize_t written = 0; written < read;) {
                const ssize_t n = ::pwrite(out, buffer.data() + written, size_t(read - written), offset + written);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return false;
                written += n;
            }
            offset += read;
        }
        position = hole;
    }
    // Holes are never written, so ftruncate gives the copy its full length. Example: a 10 MiB file
    // with data only in its first 1 MiB copies one region and is then extended to 10 MiB. fsync
    // runs before success is reported.
    return ::ftruncate(out, size) == 0 && ::fsync(out) == 0;
}

} // namespace

QString snapshotFolderPath(const QString &bundlePath, const QString &snapshotName)
{
    return QDir(bundlePath).filePath(LayeredBundleLayout::SnapshotsFolderName + u'/' + snapshotName);
}

QString layersFolderPath(const QString &bundlePath)
{
    return QDir(bundlePath).filePath(LayeredBundleLayout::LayersFolderName);
}

QString stagingPath(const QString &bundlePath)
{
    // The fresh UUID keeps concurrent staging files apart, and the leading dot hides them from a
    // plain listing.
    return QDir(bundlePath).filePath(QStringLiteral(".disk.asif.") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
                                     + QStringLiteral(".restoring"));
}

bool exists(const QString &path)
{
    return chainfiles::entryExists(path);
}

void makeFolder(const QString &path)
{
    chainfiles::makeFolder(path);
}

void moveFile(const QString &from, const QString &to)
{
    chainfiles::replace(from, to);
}

bool tryMoveFile(const QString &from, const QString &to)
{
    // std::rename reported as a bool; the store's rollback uses it inside its catch block.
    return std::rename(native(from).constData(), native(to).constData()) == 0;
}

void removeFile(const QString &path)
{
    chainfiles::removeFile(path);
}

void removeTree(const QString &path)
{
    chainfiles::removeTree(path);
}

std::optional<QStringList> listNames(const QString &folder)
{
    DIR *directory = ::opendir(native(folder).constData());
    // Null means the folder could not be opened, which callers keep distinct from an empty folder.
    if (!directory)
        return std::nullopt;
    QStringList names;
    while (const dirent *entry = ::readdir(directory)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name != u"." && name != u"..")
            names << name;
    }
    ::closedir(directory);
    // Sorted so that callers do not depend on readdir's order.
    names.sort();
    return names;
}

QByteArray readWhole(const QString &path)
{
    return files::read(path);
}

bool tryWriteAtomically(const QString &path, const QByteArray &data)
{
    // Any std::exception from the atomic write becomes false, so callers already handling an error
    // are not interrupted by another.
    try {
        files::writeAtomically(path, data);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

qint64 allocatedBytes(const QString &path)
{
    struct stat info {};
    // st_blocks counts 512-byte units, so 8 blocks gives 4096 bytes; a sparse file reports less
    // than its length.
    return ::stat(native(path).constData(), &info) == 0 ? qint64(info.st_blocks) * 512 : 0;
}

std::optional<QString> cloneFile(const QString &from, const QString &to)
{
    // O_NOFOLLOW refuses a source whose final component is a symbolic link.
    const int in = ::open(native(from).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    struct stat info {};
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        // fstat can succeed on a file that is not regular, leaving errno at 0, so EINVAL stands
        // in.
        const int error = errno ? errno : EINVAL;
        ::close(in);
        return QString::fromLocal8Bit(std::strerror(error));
    }
    // O_EXCL makes the open fail if anything already sits at `to`, so no existing file is
    // overwritten.
    const int out = ::open(native(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return QString::fromLocal8Bit(std::strerror(error));
    }
    bool copied = ::ioctl(out, FICLONE, in) == 0;
    int error = 0;
    if (!copied) {
        copied = copyDataRegions(in, out, info.st_size);
        // errno is taken at once, before the closes can change it.
        error = errno ? errno : EIO;
    }
    ::close(in);
    ::close(out);
    if (copied)
        return std::nullopt;
    ::unlink(native(to).constData());
    return QString::fromLocal8Bit(std::strerror(error));
}

bool isUuidText(const QString &text)
{
    // QUuid::fromString also accepts the braced 38-character form; the length test keeps only the
    // bare hyphenated one.
    return text.size() == 36 && !QUuid::fromString(text).isNull();
}

QStringList resolved(const QString &bundlePath, const QStringList &entries)
{
    QStringList paths;
    for (const QString &entry : entries)
        paths << LayeredBundleLayout::resolve(bundlePath, entry);
    return paths;
}

std::map<LayeredSnapshotStore::ChainOwner, LayeredDiskManifest> readAllManifests(const QString &bundlePath)
{
    std::map<LayeredSnapshotStore::ChainOwner, LayeredDiskManifest> manifests;
    const QString live = LayeredBundleLayout::liveManifestPath(bundlePath);
    if (exists(live))
        manifests.emplace(LayeredSnapshotStore::ChainOwner::live(), LayeredDiskManifest::read(live));
    const QString snapshots = QDir(bundlePath).filePath(LayeredBundleLayout::SnapshotsFolderName);
    // An unlistable Snapshots folder yields an empty list, so only the live manifest is read.
    for (const QString &name : listNames(snapshots).value_or(QStringList())) {
        const QString manifest = QDir(snapshotFolderPath(bundlePath, name)).filePath(LayeredDiskManifest::FileName);
        if (exists(manifest))
            manifests.emplace(LayeredSnapshotStore::ChainOwner::snapshot(name), LayeredDiskManifest::read(manifest));
    }
    return manifests;
}

} // namespace halvane::layeredfiles
