/*
 * Opens files below a share root without letting any path component lead outside it, and removes
 * or copies whole trees through directory descriptors instead of full paths. open() opens the root
 * as an O_PATH directory and resolves the relative path beneath it with openat2. openParent()
 * splits off the last component so callers can act on it with the *at calls. removeTree and
 * copyTree use fstatat without following links to choose a branch, and recurse over names listed
 * by a private helper. Most descriptors are held in UniqueFd, so every early return closes them.
 */
#include "engine/qemu/fileserver/ShareFiles.h"

#include <QFile>

#include <cerrno>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace halvane {

// The descriptor this object already holds is closed before it takes the other's, and the other is
// left at -1 so only one object ever closes it. The self check keeps self-assignment from closing
// the descriptor it would then keep.
UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept
{
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd()
{
    reset();
}

// Any negative value counts as no descriptor, so a failed open's -1 is never passed to close. m_fd
// always ends at -1, so a second reset does nothing.
void UniqueFd::reset()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

namespace ShareFiles {

namespace {

// openat2 is called through syscall. RESOLVE_BENEATH makes the kernel refuse any lookup that would
// leave `directory`, whether by an absolute path, by "..", or by a link. RESOLVE_NO_MAGICLINKS
// refuses /proc-style links. The kernel rejects a nonzero mode unless O_CREAT or O_TMPFILE is set,
// so mode is zeroed otherwise.
int openBeneath(int directory, const char *path, int flags, mode_t mode)
{
    open_how how{};
    how.flags = quint64(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd;
    // With RESOLVE_BENEATH the kernel may answer EAGAIN when a concurrent rename races the lookup;
    // the open is simply tried again.
    do {
        fd = int(::syscall(SYS_openat2, directory, path, &how, sizeof how));
    } while (fd < 0 && errno == EAGAIN);
    return fd;
}

// Copies from both files' current offsets until the source ends. copy_file_range with null offsets
// advances those offsets, so if it copies part and then fails, the read/write loop continues where
// it stopped. Each call asks for up to 1 GiB, and a return of 0 means end of source. Any error
// other than EINTR moves to the fallback.
bool copyFileContents(int from, int to)
{
    while (true) {
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (copied == 0)
            return true;
        if (copied > 0)
            continue;
        if (errno == EINTR)
            continue;
        break;
    }
    // copy_file_range refuses some pairs of file systems: plain reads and writes then.
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // write may take fewer bytes than offered, so the rest of the buffer is sent until all
        // `got` bytes are out.
        ssize_t done = 0;
        while (done < got) {
            const ssize_t put = ::write(to, buffer + done, size_t(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += put;
        }
    }
}

// A fresh descriptor for "." is opened because closedir closes the descriptor given to fdopendir.
// The caller's descriptor therefore stays open. Failure yields an empty list, just as an empty
// folder does. The whole list is read before the caller changes anything in the folder.
std::vector<QByteArray> entries(int directory)
{
    std::vector<QByteArray> names;
    const int copy = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return names;
    DIR *dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

} // namespace

// The root is opened with O_PATH, only as an anchor for the lookup. Read permission on it is not
// needed, and it is closed on return while the returned descriptor stays open. An empty relative
// path becomes ".", which opens the root itself.
UniqueFd open(const QString &root, const QString &relativePath, int flags, mode_t mode)
{
    const UniqueFd rootFd(::open(QFile::encodeName(root).constData(),
                                 O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.isValid())
        return {};
    const QByteArray relative = relativePath.isEmpty() ? QByteArray(".") : QFile::encodeName(relativePath);
    return UniqueFd(openBeneath(rootFd.get(), relative.constData(), flags, mode));
}

// For "a/b/c.txt", slash is 3, the folder is "a/b" and the name is "c.txt". For "c.txt", slash is
// -1, the folder is "" (the root) and mid(0) gives the whole name.
std::optional<Parent> openParent(const QString &root, const QString &relativePath)
{
    if (relativePath.isEmpty())
        return std::nullopt;
    const qsizetype slash = relativePath.lastIndexOf(u'/');
    const QString folder = slash < 0 ? QString() : relativePath.left(slash);
    Parent parent;
    parent.name = QFile::encodeName(relativePath.mid(slash + 1));
    parent.directory = open(root, folder, O_PATH | O_DIRECTORY);
    if (!parent.directory.isValid())
        return std::nullopt;
    return parent;
}

// Files and links are unlinked directly, because AT_SYMLINK_NOFOLLOW reports a link as a link. A
// folder is opened with O_NOFOLLOW and emptied before rmdir. A failure is reported, but the
// removals done so far stay.
bool removeTree(int directory, const QByteArray &name)
{
    struct stat status{};
    if (::fstatat(directory, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISDIR(status.st_mode))
        return ::unlinkat(directory, name.constData(), 0) == 0;
    const UniqueFd child(::openat(directory, name.constData(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.isValid())
        return false;
    bool ok = true;
    for (const QByteArray &entry : entries(child.get()))
        ok = removeTree(child.get(), entry) && ok;
    return ::unlinkat(directory, name.constData(), AT_REMOVEDIR) == 0 && ok;
}

// Only links, folders and regular files are copied; sockets, FIFOs and devices return false.
// Folders and files get only the permission bits (& 07777), and the process umask still applies. A
// folder copy stops at the first entry that fails. O_EXCL makes an existing target file fail.
bool copyTree(int fromDirectory, const QByteArray &fromName, int toDirectory, const QByteArray &toName)
{
    struct stat status{};
    if (::fstatat(fromDirectory, fromName.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISLNK(status.st_mode)) {
        // Some file systems report 0 as a link's size, so the buffer holds at least 256 bytes
        // (st_size 0 gives 256; st_size 1000 gives 1001). A result that fills the whole buffer
        // means the target grew since fstatat, and the copy fails rather than truncate it.
        std::vector<char> target(size_t(std::max<off_t>(status.st_size, 255)) + 1);
        const ssize_t length = ::readlinkat(fromDirectory, fromName.constData(), target.data(), target.size());
        if (length < 0 || size_t(length) >= target.size())
            return false;
        target[size_t(length)] = '\0';
        return ::symlinkat(target.data(), toDirectory, toName.constData()) == 0;
    }
    if (S_ISDIR(status.st_mode)) {
        const UniqueFd from(::openat(fromDirectory, fromName.constData(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!from.isValid() || ::mkdirat(toDirectory, toName.constData(), status.st_mode & 07777) != 0)
            return false;
        const UniqueFd to(::openat(toDirectory, toName.constData(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!to.isValid())
            return false;
        for (const QByteArray &entry : entries(from.get())) {
            if (!copyTree(from.get(), entry, to.get(), entry))
                return false;
        }
        return true;
    }
    if (!S_ISREG(status.st_mode))
        return false;
    const UniqueFd from(::openat(fromDirectory, fromName.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!from.isValid())
        return false;
    const UniqueFd to(::openat(toDirectory, toName.constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, status.st_mode & 07777));
    if (!to.isValid())
        return false;
    return copyFileContents(from.get(), to.get());
}

} // namespace ShareFiles

} // namespace halvane
