#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QUuid>

#include <optional>

namespace halvane {

class VMBundle;

// The run directory of one QEMU-run VM: "<root>/hlv/<first 8 characters of the identifier>",
// where QEMU's sockets, the owner file, the system-disk links and the generated guest discs
// live. Every level below the root is a private (0700) folder of this user, never a link.
// Synchronous file-system calls; one launch of one VM uses a directory at a time.
namespace QEMURuntimeDirectory {

inline const QString FolderName = QStringLiteral("hlv");
inline const QString OwnerFileName = QStringLiteral("owner");
// Holds the full identifier of the VM that claimed the directory: two identifiers can share
// their first eight characters, and two VMs must never share a directory.
inline const QString ClaimFileName = QStringLiteral("vm");
inline const QString QMPSocketName = QStringLiteral("q.sock");
inline const QString VNCSocketName = QStringLiteral("v.sock");
inline const QString AgentSocketName = QStringLiteral("a.sock");
inline const QString TPMSocketName = QStringLiteral("t.sock");
inline const QString DisplayMonitorSocketName = QStringLiteral("d.sock");
inline const QString TraceLogName = QStringLiteral("trace.log");
inline const QString SnapshotsLinkName = QStringLiteral("Snapshots");
constexpr int NamePrefixLength = 8;

// "sys-<index>.qcow2": the system-disk links QEMU opens.
QString systemDiskLinkName(int index);

// Where run directories go when the caller names no folder: Directories::privateRuntimeBase()
// of `environment`'s $XDG_RUNTIME_DIR and the temporary folder ("halvane-<uid>" there when
// $XDG_RUNTIME_DIR breaks the rule).
QString defaultRoot(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

// "<root>/hlv" for `temporaryDirectory`, or for defaultRoot() when none is given. Not
// created; the orphan sweep lists it.
QString baseDirectory(const std::optional<QString> &temporaryDirectory = std::nullopt);

// Creates (or reuses) the run directory of `identifier` and returns its path. The fallback
// root in /tmp, "hlv" and the directory itself are made private folders (a level that is a
// link or belongs to someone else throws FileError). A directory claimed by another
// identifier with the same first eight characters whose owner process still lives throws
// HalvaneError::vmStartupFailed; one left by a process that is gone is taken over.
QString make(const QUuid &identifier, const std::optional<QString> &temporaryDirectory = std::nullopt);

// Writes "<pid>\n" to "owner", replacing it atomically. Errors are ignored.
void writeOwner(const QString &runtime, qint32 pid);

// The process identifier in "owner": its text trimmed, an optional sign and decimal digits
// within 32 bits; anything else, or a file that cannot be read, gives nothing.
std::optional<qint32> ownerPID(const QString &runtime);

// Deletes "v.sock", "d.sock" and "a.sock"; errors are ignored. "q.sock" and "t.sock" stay
// for the stale-instance check, which probes them first.
void removeLeftoverSockets(const QString &runtime);

// Makes the bundle's "Snapshots" folder when missing, then (re)creates "Snapshots" ->
// bundle's "Snapshots" and "sys-0.qcow2" -> bundle's "disk.qcow2" in the run directory, both
// with absolute targets. Returns the "sys-0.qcow2" path. Throws FileError.
QString linkSystemDisk(const QString &runtime, const VMBundle &bundle);

// Points `link` at `target` in one step: a new link ".<name>.new" beside it is renamed over
// it, so a reader sees the old or the new target, never none. A missing link is created.
// Throws FileError when the new link cannot be made, PlatformError (NSPOSIXErrorDomain,
// errno) when the rename fails, leaving no temporary link behind.
void repointLink(const QString &link, const QString &target);

} // namespace QEMURuntimeDirectory

} // namespace halvane
