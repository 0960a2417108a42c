#pragma once

#include "services/snapshots/LayeredSnapshotStore.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <exception>
#include <map>
#include <optional>

namespace halvane::layeredfiles {

// The file operations of the layered snapshot store, each one system call where it can be, so
// every step either happens whole or not at all. Paths are not followed through a final
// symbolic link. Throwing ones throw FileError.

QString availabilityText();

QString snapshotFolderPath(const QString &bundlePath, const QString &snapshotName);
QString layersFolderPath(const QString &bundlePath);
// A new ".disk.asif.<UUID>.restoring" in the bundle at every call.
QString stagingPath(const QString &bundlePath);

// The plain moves, folders and removals are the snapshot chain's (chainfiles).
bool exists(const QString &path);
void makeFolder(const QString &path);
// rename(2): replaces `to` in one step.
void moveFile(const QString &from, const QString &to);
bool tryMoveFile(const QString &from, const QString &to);
// A missing file is no error.
void removeFile(const QString &path);
// Removes a folder with everything in it; a missing folder is no error.
void removeTree(const QString &path);
// The names in a folder, hidden ones included; nothing when it cannot be listed.
std::optional<QStringList> listNames(const QString &folder);
QByteArray readWhole(const QString &path);
bool tryWriteAtomically(const QString &path, const QByteArray &data);
// The allocated bytes of a file (0 when it cannot be read).
qint64 allocatedBytes(const QString &path);
// Copies `from` to the new file `to`, sharing blocks where the file system clones
// (FICLONE), else copying only its data regions so holes stay holes. The system's text for
// the failure, or nothing on success; a failed copy leaves no file at `to`.
std::optional<QString> cloneFile(const QString &from, const QString &to);
// The 36-character hyphenated form, any case.
bool isUuidText(const QString &text);
// Manifest entries as paths inside the bundle.
QStringList resolved(const QString &bundlePath, const QStringList &entries);

// Every manifest of the bundle: the live one when it exists, then each snapshot folder's that
// exists (an unlistable "Snapshots" counts as none). Throws what reading a manifest throws.
std::map<LayeredSnapshotStore::ChainOwner, LayeredDiskManifest> readAllManifests(const QString &bundlePath);

} // namespace halvane::layeredfiles
