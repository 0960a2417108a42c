#pragma once

#include "models/RecordValueTypes.h"

#include <QList>
#include <QString>

#include <optional>

namespace halvane {

// The processor, memory and disk choices offered by the creation wizard and the configuration
// editor, so both screens offer the same values. Every list holds the caller's current value
// even when it lies outside the usual bounds, so that a picker can always show it.
namespace VMResourceOptions {

QList<qint64> cpuCounts(qint64 hostCores, std::optional<qint64> current);
// Sizes in MB (1,048,576 bytes); a fixed 2048 MB stays with the host.
QList<qint64> memoryMB(quint64 hostMemoryBytes, VMOSType os, std::optional<qint64> current);
// Sizes in GB (2^30 bytes); `growingFrom` is the smallest size an existing disk can grow to.
QList<qint64> diskSizesGB(VMOSType os, std::optional<qint64> current, std::optional<qint64> growingFrom);
// "4 GB" for whole gigabytes, else "1536 MB".
QString describeMemory(qint64 memoryMB);

} // namespace VMResourceOptions

} // namespace halvane
