#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>

#include <sys/types.h>

namespace halvane {

// A file descriptor closed when dropped.
class UniqueFd final
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd();

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset();

private:
    int m_fd = -1;
};

// File operations inside one shared folder. Every path is opened from the share's root with
// openat2(RESOLVE_BENEATH), so a symbolic link swapped in after the share table checked the
// path still cannot lead outside the share; tree operations never follow links.
namespace ShareFiles {

// Opens `relativePath` ("" for the root itself) below `root`; -1 fd with errno set on failure.
UniqueFd open(const QString &root, const QString &relativePath, int flags, mode_t mode = 0);

// The folder holding the last component of `relativePath`, opened below `root`, with that
// component's name. Nothing for the root itself or when the folder cannot be opened.
struct Parent
{
    UniqueFd directory;
    QByteArray name;
};
std::optional<Parent> openParent(const QString &root, const QString &relativePath);

// Removes the item `name` in `directory`, a folder with everything in it; links are removed
// as links.
bool removeTree(int directory, const QByteArray &name);
// Copies the item `fromName` to `toName` (which must not exist): folders whole, links as
// links, files with their permission bits. A partial copy is left for the caller to remove.
bool copyTree(int fromDirectory, const QByteArray &fromName, int toDirectory, const QByteArray &toName);

} // namespace ShareFiles

} // namespace halvane
