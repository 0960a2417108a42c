/*
 * Builds the sorted choice lists for processors, memory and disk. Each fixed table is filtered by
 * host and OS bounds, and then the caller's current value is added if it is missing.
 * describeMemory() formats a megabyte amount for these pickers.
 */
#include "models/VMResourceOptions.h"

#include <algorithm>

namespace halvane {

namespace {

const qint64 vmResourceOptionsCPUTable[] = {1, 2, 4, 6, 8, 10, 12, 16, 20, 24, 32};
const qint64 vmResourceOptionsMemoryTable[] = {2048, 4096, 8192, 12288, 16384, 24576,
                                               32768, 49152, 65536, 98304, 131072};
const qint64 vmResourceOptionsDiskTable[] = {32, 64, 128, 256, 512, 1024, 2048};

// Adds current only when absent, so no duplicate appears, then sorts ascending; values {2, 4, 8}
// with current 3 give {2, 3, 4, 8}.
QList<qint64> vmResourceOptionsWithCurrent(QList<qint64> values, std::optional<qint64> current)
{
    if (current && !values.contains(*current))
        values.append(*current);
    std::sort(values.begin(), values.end());
    return values;
}

} // namespace

namespace VMResourceOptions {

QList<qint64> cpuCounts(qint64 hostCores, std::optional<qint64> current)
{
    // A single processor is never offered: the guest would crawl.
    const qint64 upper = std::max<qint64>(hostCores, 2);
    // With 8 host cores the list is {2, 4, 6, 8}; with 1 core the upper bound is raised to 2,
    // giving {2}.
    QList<qint64> values;
    for (qint64 value : vmResourceOptionsCPUTable) {
        if (value >= 2 && value <= upper)
            values.append(value);
    }
    return vmResourceOptionsWithCurrent(values, current);
}

QList<qint64> memoryMB(quint64 hostMemoryBytes, VMOSType os, std::optional<qint64> current)
{
    const qint64 floor = os == VMOSType::windows ? 4096 : 2048;
    // Integer division drops partial megabytes. A 16 GiB host gives 16384 MB and a ceiling of
    // 14336, so Linux gets {2048, 4096, 8192, 12288} and Windows {4096, 8192, 12288}.
    const qint64 hostMB = qint64(hostMemoryBytes / 1048576ULL);
    // On a small host the ceiling is held at the floor, so the floor value is still offered.
    const qint64 ceiling = std::max(floor, hostMB - 2048);
    QList<qint64> values;
    for (qint64 value : vmResourceOptionsMemoryTable) {
        if (value >= floor && value <= ceiling)
            values.append(value);
    }
    return vmResourceOptionsWithCurrent(values, current);
}

QList<qint64> diskSizesGB(VMOSType os, std::optional<qint64> current, std::optional<qint64> growingFrom)
{
    const qint64 floor = os == VMOSType::windows ? 64 : 32;
    QList<qint64> values;
    for (qint64 value : vmResourceOptionsDiskTable) {
        // growingFrom 100 on Windows leaves {128, 256, 512, 1024, 2048}; above 2048 no table value
        // remains, only current if given.
        if (value >= floor && (!growingFrom || value >= *growingFrom))
            values.append(value);
    }
    return vmResourceOptionsWithCurrent(values, current);
}

QString describeMemory(qint64 memoryMB)
{
    // 4096 gives "4 GB"; 1536 gives "1536 MB".
    if (memoryMB % 1024 == 0)
        return QString::number(memoryMB / 1024) + QStringLiteral(" GB");
    return QString::number(memoryMB) + QStringLiteral(" MB");
}

} // namespace VMResourceOptions

} // namespace halvane
