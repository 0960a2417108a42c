#pragma once

#include "core/async/Task.h"
#include "engine/qemu/QEMUImageConverter.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <optional>

namespace halvane {

// Gives back the unused space of a qcow2 system disk by converting it into a fresh copy
// beside it and swapping the copy into place.
namespace QEMUImageCompactor {

// The copy: ".reclaim-" + an upper-case UUID + ".qcow2" in the image's folder. It exists only
// while a compaction runs, or as the leftover of an interrupted one.
inline const QString CopyPrefix = QStringLiteral(".reclaim-");
inline const QString CopySuffix = QStringLiteral("qcow2");

// Compacts the standalone qcow2 image at `image` with the qemu-img at `tool`; returns the
// bytes reclaimed (never negative). The copy is removed whatever happens; on any failure the
// image is untouched. Throws HalvaneError::vmDiskReclaimFailed "The VM's disk image is
// missing." for a missing image and for one that still names a backing file (converting it
// would flatten its snapshot chain into the disk); otherwise what
// QEMUImageConverter::convertToQcow2 throws, or FileError when the swap fails.
Task<qint64> compact(QString image, QString tool, QEMUImageConverter::ProgressHandler progress);

// The space the file occupies on its volume (allocated blocks); nothing when it cannot be
// read, for instance for a missing file.
std::optional<qint64> allocatedBytes(const QString &path);

// Removes the compaction copies in `directory` last modified more than `age` ago. Never
// fails: what cannot be listed, read or removed stays. Returns when the first of the copies
// left behind turns stale by its modification time now (a copy that could not be removed,
// at once), nothing when none is left.
std::optional<QDateTime> removeStaleTemporaryFiles(const QString &directory, std::chrono::seconds age);

} // namespace QEMUImageCompactor

} // namespace halvane
