#pragma once

#include "core/errors/Error.h"
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/storage/SecurityScopedBookmarkStore.h"

#include <QCoreApplication>
#include <QMap>
#include <QUuid>

#include <exception>

namespace halvane::snapshotservice {

// Shared by the files of VMSnapshotService; not for other users.

inline QString tr(const char *text)
{
    return QCoreApplication::translate("VMSnapshotService", text);
}

inline QMap<QString, QByteArray> bookmarksOf(const VMRecord &vm)
{
    return vm.bookmarksByPath().value_or(QMap<QString, QByteArray>());
}

inline SecurityScopedBookmarkStore::AccessToken beginAccess(const VMRecord &vm)
{
    return SecurityScopedBookmarkStore::beginAccess(bookmarksOf(vm));
}

// "Snapshots/<ID>/" of the bundle as a bundle of its own, so the bundle's file names resolve
// in it.
VMBundle snapshotFolder(const VMBundle &bundle, const QUuid &snapshotID);

// A HalvaneError or a cancellation as it is; any other error as `wrap` of its description.
[[noreturn]] void throwMapped(std::exception_ptr error, HalvaneError (*wrap)(const QString &));

bool fileExists(const QString &path);

// Copies to a new file, sharing blocks where the file system clones, else data regions only.
// Throws FileError naming the destination.
void copyFile(const QString &from, const QString &to);

} // namespace halvane::snapshotservice
