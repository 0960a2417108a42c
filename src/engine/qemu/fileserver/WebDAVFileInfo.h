#pragma once

#include "engine/qemu/fileserver/ShareFiles.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace halvane::WebDAVFileInfo {

// What listings and GET say about one item, links followed.
struct Metadata
{
    bool isCollection = false;
    bool isRegularFile = false;
    quint64 contentLength = 0;
    QDateTime modified;
    QDateTime created;
};

std::optional<Metadata> read(const QString &path);
// What the descriptor refers to (statx with AT_EMPTY_PATH); nothing when it cannot be read.
std::optional<Metadata> read(int fd);

// One item of a share, resolved once: `relativePath` ("" for the root) opened with O_PATH from
// the share's root through ShareFiles::open (openat2 with RESOLVE_BENEATH), and described from
// that descriptor. A link swapped in meanwhile can make it fail, never describe a file outside
// the share.
struct Opened
{
    UniqueFd fd;
    Metadata metadata;
};
std::optional<Opened> openBeneath(const QString &root, const QString &relativePath);
std::optional<Metadata> readBeneath(const QString &root, const QString &relativePath);
bool exists(const QString &root, const QString &relativePath);
// Whether the entry itself is there (a link counts as one, wherever it points), looked up in
// its folder opened beneath the root.
bool entryExists(const QString &root, const QString &relativePath);
bool isFolder(const QString &root, const QString &relativePath);
// Whether the folder holding `relativePath` is a folder of the share (true for the root).
bool parentIsFolder(const QString &root, const QString &relativePath);
// A regular file of the share opened for reading, with its description taken from the very
// descriptor that is read; nothing when it is missing, outside the share, or no regular file
// (then `isFolderOrSpecial` tells the two apart).
std::optional<Opened> openRegularFileBeneath(const QString &root, const QString &relativePath,
                                             bool *isFolderOrSpecial = nullptr);
// The names in a folder given by a descriptor (O_PATH will do), without "." and "..".
QList<QByteArray> entries(int directory);
bool exists(const QString &path);
bool isFolder(const QString &path);
// Whether the parent folder of `path` exists and is a folder.
bool parentIsFolder(const QString &path);
QString lastComponent(const QString &path);
QString parentPath(const QString &path);

} // namespace halvane::WebDAVFileInfo
