#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace halvane::WebDAVFileInfo {

// What listings and GET say about one item, links followed.
struct Metadata
{
    bool isCollection = false;
    quint64 contentLength = 0;
    QDateTime modified;
    QDateTime created;
};

std::optional<Metadata> read(const QString &path);
bool exists(const QString &path);
bool isFolder(const QString &path);
// Whether the parent folder of `path` exists and is a folder.
bool parentIsFolder(const QString &path);
QString lastComponent(const QString &path);
QString parentPath(const QString &path);

} // namespace halvane::WebDAVFileInfo
