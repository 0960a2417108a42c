#pragma once

#include <QString>

namespace halvane::chainfiles {

// The file operations of the qcow2 snapshot chain. They throw FileError with the system's
// reason. All stay within one volume: moves and swaps are renames, never copies.

// Moves `from` to `to`; fails when something already exists at `to`.
void move(const QString &from, const QString &to);
// Puts `from` in the place of the existing `to` in one step.
void replace(const QString &from, const QString &to);
// Creates the folder and any missing parents.
void makeFolder(const QString &path);
// Removes a folder with everything in it (a link is removed, never followed); a missing
// folder is not an error.
void removeTree(const QString &path);
// Removes a folder only when it is empty; never fails.
void removeFolderIfEmpty(const QString &path);
// Removes a file or link; missing is not an error.
void removeFile(const QString &path);
// Whether anything (also a dangling link) is at the path.
bool entryExists(const QString &path);

// Whether `path` names an existing file whose real location (links followed) lies inside the
// folder `bundle`. A chain image that resolves elsewhere is treated as missing, so a bundle
// from elsewhere cannot chain a guest's disk to files of the host.
bool existsInside(const QString &bundle, const QString &path);

} // namespace halvane::chainfiles
