#include "services/lifecycle/StorageFolderWatch.h"

#include "engine/VMBundle.h"

#include <QFile>
#include <QScopeGuard>
#include <QSet>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace halvane {

namespace {

// Entries coming, going or renamed anywhere; writes and attribute changes (permissions, the
// backup mark) of what a scan reads; the folder itself removed, renamed or unmounted.
constexpr uint32_t FolderWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_MODIFY
                                     | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose changes can be made where this kernel does not see them (other machines,
// a user-space server).
bool folderWatchSeesEveryChange(__fsword_t type)
{
    switch (static_cast<unsigned long>(type)) {
    case 0x6969UL:     // NFS
    case 0x517BUL:     // SMB
    case 0xFF534D42UL: // CIFS
    case 0xFE534D42UL: // SMB2
    case 0x65735546UL: // FUSE (sshfs, virtiofs, rclone and the like)
    case 0x01021997UL: // 9p
    case 0x00C36400UL: // Ceph
    case 0x5346414FUL: // AFS
    case 0x6B414653UL: // kAFS
    case 0x73757245UL: // Coda
    case 0x564CUL:     // NCP
    case 0x7461636FUL: // OCFS2
    case 0x01161970UL: // GFS2
    case 0x0BD00BD0UL: // Lustre
    case 0x13661366UL: // OrangeFS
    case 0x47504653UL: // GPFS
        return false;
    default:
        return true;
    }
}

bool folderWatchEntryIsLink(int folder, const QByteArray &relative, bool *exists = nullptr, nlink_t *links = nullptr)
{
    struct stat info {};
    const bool found = ::fstatat(folder, relative.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists)
        *exists = found;
    if (links)
        *links = found ? info.st_nlink : 0;
    return found && S_ISLNK(info.st_mode);
}

// Whether every change that can alter what a scan finds in the sub-folder `name` raises an
// event in that folder: not so where the scan follows a link out of it, or where
// "config.json" can be written through another name (a hard link elsewhere).
bool folderWatchSeesSubfolder(int folder, const QByteArray &name)
{
    const auto inside = [&name](const QString &file) -> QByteArray { return name + '/' + QFile::encodeName(file); };
    bool exists = false;
    nlink_t links = 0;
    if (folderWatchEntryIsLink(folder, inside(VMBundle::configFileName), &exists, &links) || links > 1)
        return false;
    if (!exists) // not a bundle, whatever else it holds
        return true;
    if (folderWatchEntryIsLink(folder, inside(VMBundle::savedStateFileName)))
        return false;
    bool rawDisk = false;
    bool qcow2Disk = false;
    folderWatchEntryIsLink(folder, inside(VMBundle::rawDiskFileName), &rawDisk);
    folderWatchEntryIsLink(folder, inside(VMBundle::qcow2DiskFileName), &qcow2Disk);
    if (rawDisk || qcow2Disk)
        return true;
    // Only then does the scan look for the layered disk's files, through links.
    return !folderWatchEntryIsLink(folder, inside(VMBundle::layeredDiskFileName))
           && !folderWatchEntryIsLink(folder, inside(VMBundle::layerManifestFileName));
}

// Whether an event can change what a scan finds. `name` is empty for events of the watched
// folder itself.
bool folderWatchEventMatters(uint32_t mask, QByteArrayView name, bool isStorageFolder)
{
    if (name.isEmpty())
        return true;
    if (isStorageFolder) {
        // Hidden entries are never bundles; the contents of plain files here are no concern.
        return !name.startsWith('.') && (mask & (IN_MODIFY | IN_CLOSE_WRITE)) == 0;
    }
    if (mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))
        return true;
    // Of the files a scan opens only the configuration is read; disks and logs are written all
    // the time while a VM runs.
    static const QByteArray config = QFile::encodeName(VMBundle::configFileName);
    return name == config;
}

} // namespace

StorageFolderWatch::StorageFolderWatch() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

StorageFolderWatch::~StorageFolderWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

quint64 StorageFolderWatch::overflows() const
{
    std::lock_guard lock(m_mutex);
    return m_overflows;
}

void StorageFolderWatch::dirty(Folder &folder)
{
    folder.clean = false;
    ++folder.epoch;
}

void StorageFolderWatch::drain()
{
    if (m_fd < 0)
        return;
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t length = ::read(m_fd, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            return;
        for (const char *at = buffer; at < buffer + length;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(at);
            at += sizeof(struct inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                ++m_overflows;
                for (Folder &folder : m_folders)
                    dirty(folder);
                continue;
            }
            const auto owners = m_owners.constFind(event->wd);
            if (owners == m_owners.cend())
                continue;
            const QByteArrayView name = event->len ? QByteArrayView(event->name, qsizetype(::strnlen(event->name, event->len)))
                                                   : QByteArrayView();
            const QList<Owner> affected = *owners;
            for (const Owner &owner : affected) {
                const auto folder = m_folders.find(owner.folder);
                if (folder != m_folders.end() && folderWatchEventMatters(event->mask, name, owner.isStorageFolder))
                    dirty(*folder);
            }
            if (event->mask & IN_IGNORED) { // the kernel dropped the watch (folder deleted, unmounted)
                m_owners.remove(event->wd);
                for (const Owner &owner : affected) {
                    const auto folder = m_folders.find(owner.folder);
                    if (folder == m_folders.end())
                        continue;
                    if (owner.isStorageFolder && folder->watch == event->wd)
                        folder->watch = -1;
                    folder->children.removeIf([wd = event->wd](const auto &child) { return child.value() == wd; });
                }
            }
        }
    }
}

StorageFolderWatch::Look StorageFolderWatch::look(const QString &path)
{
    std::lock_guard lock(m_mutex);
    drain();
    const auto folder = m_folders.find(path);
    if (folder == m_folders.end())
        return {};
    if (!folder->trusted || folder->watch < 0)
        return {false, folder->epoch};
    // The watch follows the folder; a folder put in its place (an ancestor renamed, a link
    // pointed elsewhere, a file system mounted there) is another one.
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || quint64(info.st_dev) != folder->device
        || quint64(info.st_ino) != folder->inode) {
        dirty(*folder);
        return {false, folder->epoch};
    }
    return {folder->clean, folder->epoch};
}

int StorageFolderWatch::addWatch(const QByteArray &path, bool isStorageFolder, const QString &owner)
{
    // The storage folder may be reached through a link; a sub-folder that is a link is no
    // bundle, and one swapped in since the listing is not followed.
    const int watch =
        ::inotify_add_watch(m_fd, path.constData(), FolderWatchMask | (isStorageFolder ? 0 : IN_DONT_FOLLOW));
    if (watch < 0)
        return -1;
    QList<Owner> &owners = m_owners[watch];
    const bool known = std::any_of(owners.cbegin(), owners.cend(), [&](const Owner &each) {
        return each.folder == owner && each.isStorageFolder == isStorageFolder;
    });
    if (!known)
        owners.append({owner, isStorageFolder});
    return watch;
}

void StorageFolderWatch::release(int watch, const QString &owner, bool isStorageFolder)
{
    const auto owners = m_owners.find(watch);
    if (owners == m_owners.end())
        return;
    owners->removeIf([&](const Owner &each) { return each.folder == owner && each.isStorageFolder == isStorageFolder; });
    if (owners->isEmpty()) {
        m_owners.erase(owners);
        ::inotify_rm_watch(m_fd, watch);
    }
}

void StorageFolderWatch::releaseAll(const QString &path, Folder &folder)
{
    if (folder.watch >= 0)
        release(folder.watch, path, true);
    folder.watch = -1;
    for (auto child = folder.children.cbegin(); child != folder.children.cend(); ++child)
        release(child.value(), path, false);
    folder.children.clear();
    folder.trusted = false;
    dirty(folder);
}

void StorageFolderWatch::forget(const QString &path)
{
    std::lock_guard lock(m_mutex);
    const auto folder = m_folders.find(path);
    if (folder == m_folders.end())
        return;
    releaseAll(path, *folder);
    m_folders.erase(folder);
}

void StorageFolderWatch::scanned(const QString &path, const Look &look)
{
    std::lock_guard lock(m_mutex);
    if (m_fd < 0)
        return;
    const QByteArray native = QFile::encodeName(path);
    Folder &folder = m_folders[path];
    const int directory = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        releaseAll(path, folder);
        return;
    }
    const auto closeDirectory = qScopeGuard([directory] { ::close(directory); });
    struct stat info {};
    struct statfs fileSystem {};
    if (::fstat(directory, &info) != 0 || ::fstatfs(directory, &fileSystem) != 0
        || !folderWatchSeesEveryChange(fileSystem.f_type)) {
        releaseAll(path, folder);
        return;
    }

    bool trusted = true;
    bool fresh = false;
    QSet<int> watchedBefore;
    for (auto child = folder.children.cbegin(); child != folder.children.cend(); ++child)
        watchedBefore.insert(child.value());
    const int watch = addWatch(native, true, path);
    if (watch < 0) {
        trusted = false;
    } else if (watch != folder.watch) {
        if (folder.watch >= 0)
            release(folder.watch, path, true);
        folder.watch = watch;
        fresh = true;
    }
    folder.device = quint64(info.st_dev);
    folder.inode = quint64(info.st_ino);

    QHash<QByteArray, int> children;
    const int listingFd = ::dup(directory);
    DIR *listing = listingFd >= 0 ? ::fdopendir(listingFd) : nullptr;
    if (!listing) {
        if (listingFd >= 0)
            ::close(listingFd);
        trusted = false;
    } else {
        const QByteArray prefix = native.endsWith('/') ? native : native + '/';
        while (const dirent *entry = ::readdir(listing)) {
            if (entry->d_name[0] == '.' || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN))
                continue;
            const QByteArray name(entry->d_name);
            struct stat child {};
            if (::fstatat(directory, entry->d_name, &child, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(child.st_mode))
                continue;
            if (child.st_dev != info.st_dev || !folderWatchSeesSubfolder(directory, name))
                trusted = false;
            const int childWatch = addWatch(prefix + name, false, path);
            if (childWatch < 0) {
                trusted = false;
                continue;
            }
            if (!watchedBefore.contains(childWatch))
                fresh = true;
            children.insert(name, childWatch);
        }
        ::closedir(listing);
    }
    QSet<int> watchedNow;
    for (auto child = children.cbegin(); child != children.cend(); ++child)
        watchedNow.insert(child.value());
    for (const int before : std::as_const(watchedBefore)) {
        if (!watchedNow.contains(before))
            release(before, path, false);
    }
    folder.children = std::move(children);
    folder.trusted = trusted;
    folder.clean = trusted && !fresh && folder.epoch == look.epoch;
}

} // namespace halvane
