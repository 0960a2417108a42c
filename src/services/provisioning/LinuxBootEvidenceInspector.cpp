/*
 * Reads a raw disk image just far enough to tell whether a boot loader is installed. It finds the
 * EFI system partition's starting sector in the GPT, then reads that partition's FAT32 boot
 * sector, the first cluster of its root directory and the first cluster of the EFI directory, and
 * looks for a real subdirectory there. A failed seek or read in readAt becomes a ReadFailure,
 * which is caught only in diskShowsBootableSystem; any short or malformed structure also ends in
 * false.
 */
#include "services/provisioning/LinuxBootEvidenceInspector.h"

#include "core/logging/Logger.h"

#include <QFile>

#include <array>
#include <cstring>
#include <limits>
#include <optional>

namespace halvane::LinuxBootEvidenceInspector {

namespace {

const QByteArray gptSignature("EFI PART", 8);
// C12A7328-F81F-11D2-BA4B-00A0C93EC93B as it is stored on disk (mixed-endian).
constexpr std::array<unsigned char, 16> espTypeGUID = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8,
                                                       0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0,
                                                       0xC9, 0x3E, 0xC9, 0x3B};

// The partition table and the partition's position are always counted in 512-byte sectors,
// whatever sector size the file system inside uses.
constexpr qint64 diskSectorSize = 512;
// The largest sector index whose byte offset (index times 512) still fits in qint64; start sectors
// above it are refused before multiplying.
constexpr qint64 maximumSectorIndex = std::numeric_limits<qint64>::max() / diskSectorSize;
// Layout of FAT directory entries: 32 bytes each, with marker values in the first byte and
// attribute bits at offset 11.
constexpr qsizetype directoryEntrySize = 32;
constexpr quint8 deletedEntryMarker = 0xE5;
constexpr quint8 endOfDirectoryMarker = 0x00;
constexpr quint8 longNameAttributes = 0x0F;
constexpr quint8 directoryAttribute = 0x10;

const Logger &linuxBootEvidenceInspectorLogger()
{
    static const Logger instance(QStringLiteral("LinuxBootEvidence"));
    return instance;
}

// What the directory search keeps of a matching entry: whether it is a directory and where its
// data begins.
struct DirectoryEntry
{
    bool isDirectory = false;
    quint32 firstCluster = 0;
};

// A seek or read the operating system refused; the probe then answers false.
struct ReadFailure
{
    QString description;
};

quint8 readUInt8(const QByteArray &buffer, qsizetype at)
{
    return quint8(buffer.at(at));
}

quint16 readUInt16(const QByteArray &buffer, qsizetype at)
{
    return quint16(readUInt8(buffer, at) | (quint16(readUInt8(buffer, at + 1)) << 8));
}

// Builds from the highest byte down, so bytes 01 02 03 04 at `at` give 0x04030201, the
// little-endian order GPT and FAT use.
quint32 readUInt32(const QByteArray &buffer, qsizetype at)
{
    quint32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | readUInt8(buffer, at + i);
    return value;
}

quint64 readUInt64(const QByteArray &buffer, qsizetype at)
{
    quint64 value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | readUInt8(buffer, at + i);
    return value;
}

// Up to `length` bytes from `offset`; fewer at the end of the file.
QByteArray readAt(QFile &file, qint64 offset, qint64 length)
{
    // A short read at the end of the file is no error: the buffer shrinks, and callers compare its
    // size with what they need.
    if (!file.seek(offset))
        throw ReadFailure{file.errorString()};
    QByteArray buffer(length, Qt::Uninitialized);
    const qint64 count = file.read(buffer.data(), length);
    if (count < 0)
        throw ReadFailure{file.errorString()};
    buffer.truncate(count);
    return buffer;
}

// Compares the 11-byte short-name field; callers pass only offsets of whole 32-byte entries, so
// all 11 bytes lie inside the buffer.
bool nameEquals(const QByteArray &directory, qsizetype entryOffset, const QByteArray &name)
{
    return std::memcmp(directory.constData() + entryOffset, name.constData(), 11) == 0;
}

// "EFI" becomes "EFI        ": the 8.3 short-name field as FAT stores it.
QByteArray shortName(const QString &name)
{
    // Keeps at most eight characters, so an extension is never filled in; a non-ASCII character
    // takes several UTF-8 bytes and can push the result past 11.
    QByteArray bytes = name.toUpper().left(8).toUtf8();
    if (bytes.size() < 11)
        bytes.append(11 - bytes.size(), ' ');
    return bytes;
}

std::optional<DirectoryEntry> firstDirectoryEntry(const QByteArray &directory, const QString &name)
{
    const QByteArray wanted = shortName(name);
    if (wanted.size() != 11)
        return std::nullopt; // longer than any short name can be
    for (qsizetype at = 0; at + directoryEntrySize <= directory.size(); at += directoryEntrySize) {
        const quint8 first = readUInt8(directory, at);
        if (first == deletedEntryMarker)
            continue;
        if (first == endOfDirectoryMarker)
            return std::nullopt;
        const quint8 attributes = readUInt8(directory, at + 11);
        // Long-name entries carry pieces of a long file name, not the short name being compared.
        if (attributes == longNameAttributes)
            continue;
        if (nameEquals(directory, at, wanted)) {
            // The first cluster is split into a high half at offset 20 and a low half at offset
            // 26: 0x0001 and 0x0002 give cluster 0x00010002.
            return DirectoryEntry{(attributes & directoryAttribute) != 0,
                                  quint32(readUInt16(directory, at + 20)) << 16
                                      | readUInt16(directory, at + 26)};
        }
    }
    return std::nullopt;
}

// Long-name entries never count, because their attribute value 0x0F lacks the directory bit; "."
// and ".." are skipped by name.
bool containsSubdirectory(const QByteArray &directory)
{
    static const QByteArray dot = shortName(QStringLiteral("."));
    static const QByteArray dotDot = shortName(QStringLiteral(".."));
    for (qsizetype at = 0; at + directoryEntrySize <= directory.size(); at += directoryEntrySize) {
        const quint8 first = readUInt8(directory, at);
        if (first == deletedEntryMarker)
            continue;
        if (first == endOfDirectoryMarker)
            return false;
        if ((readUInt8(directory, at + 11) & directoryAttribute) != 0
            && !nameEquals(directory, at, dot) && !nameEquals(directory, at, dotDot)) {
            return true;
        }
    }
    return false;
}

std::optional<quint64> findEFISystemPartitionStartLBA(QFile &file)
{
    const QByteArray header = readAt(file, diskSectorSize, diskSectorSize);
    if (header.size() < diskSectorSize || !header.startsWith(gptSignature))
        return std::nullopt;

    // GPT header fields: the partition array's first sector, the number of entries and the size of
    // each.
    const quint64 entriesLBA = readUInt64(header, 72);
    const quint32 entryCount = readUInt32(header, 80);
    const quint32 entrySize = readUInt32(header, 84);
    // These bounds rule out nonsense headers and keep the array read small: 512 entries of 1024
    // bytes is the largest read allowed.
    if (entrySize < 128 || entrySize > 1024 || entryCount < 1 || entryCount > 512)
        return std::nullopt;
    if (entriesLBA > quint64(maximumSectorIndex))
        return std::nullopt;

    const qint64 arraySize = qint64(entryCount) * entrySize; // at most 512 KiB
    const QByteArray entries = readAt(file, qint64(entriesLBA) * diskSectorSize, arraySize);
    if (entries.size() < arraySize)
        return std::nullopt;

    // The first entry whose type matches the EFI system partition wins; its starting sector sits
    // at offset 32 of the entry.
    for (qint64 at = 0; at < arraySize; at += entrySize) {
        if (std::memcmp(entries.constData() + at, espTypeGUID.data(), espTypeGUID.size()) == 0)
            return readUInt64(entries, at + 32);
    }
    return std::nullopt;
}

bool fat32ContainsPopulatedEFIDirectory(QFile &file, qint64 partitionStartOffset)
{
    const QByteArray bootSector = readAt(file, partitionStartOffset, 512);
    if (bootSector.size() < 512)
        return false;

    // Fields at their FAT32 boot-sector offsets; the sectors per FAT at 36 and the root cluster at
    // 44 belong to the FAT32 layout.
    const qint64 bytesPerSector = readUInt16(bootSector, 11);
    const qint64 sectorsPerCluster = readUInt8(bootSector, 13);
    const qint64 reservedSectors = readUInt16(bootSector, 14);
    const qint64 fatCount = readUInt8(bootSector, 16);
    const qint64 sectorsPerFAT = readUInt32(bootSector, 36);
    const quint32 rootCluster = readUInt32(bootSector, 44);
    // Zero or out-of-range geometry would give a meaningless cluster size; data clusters are
    // numbered from 2.
    if (bytesPerSector < 512 || bytesPerSector > 4096 || sectorsPerCluster < 1
        || sectorsPerCluster > 128 || reservedSectors == 0 || fatCount == 0 || sectorsPerFAT == 0
        || rootCluster < 2) {
        return false;
    }

    // Each term is far below 2^63 (at most 2^16 + 2^8 * 2^32 sectors), so only the scaling
    // by the sector size and the partition's offset can leave the 64-bit range.
    const qint64 firstDataSector = reservedSectors + fatCount * sectorsPerFAT;
    const qint64 clusterSize = bytesPerSector * sectorsPerCluster;
    // Data cluster N starts (N − 2) clusters after the first data sector: with 32 reserved
    // sectors, two FATs of 1000 sectors and 8 sectors per cluster, cluster 5 is sector 2032 + 24 =
    // 2056.
    const auto clusterOffset = [&](quint32 cluster) -> std::optional<qint64> {
        const qint64 sector = firstDataSector + sectorsPerCluster * (qint64(cluster) - 2);
        qint64 bytes = 0;
        qint64 offset = 0;
        // The GCC/Clang overflow builtins report a product or sum that leaves qint64; a negative
        // result is refused as well.
        if (__builtin_mul_overflow(bytesPerSector, sector, &bytes)
            || __builtin_add_overflow(partitionStartOffset, bytes, &offset) || offset < 0) {
            return std::nullopt;
        }
        return offset;
    };
    // Only a directory's first cluster is read; the allocation table is never followed.
    const auto readCluster = [&](quint32 cluster) -> std::optional<QByteArray> {
        const std::optional<qint64> offset = clusterOffset(cluster);
        if (!offset)
            return std::nullopt;
        QByteArray data = readAt(file, *offset, clusterSize);
        if (data.size() < clusterSize)
            return std::nullopt;
        return data;
    };

    const std::optional<QByteArray> root = readCluster(rootCluster);
    if (!root)
        return false;
    // Only an entry named EFI that is itself a directory leads further; a file of that name is no
    // evidence.
    const std::optional<DirectoryEntry> efi = firstDirectoryEntry(*root, QStringLiteral("EFI"));
    if (!efi || !efi->isDirectory)
        return false;
    const std::optional<QByteArray> efiDirectory = readCluster(efi->firstCluster);
    return efiDirectory && containsSubdirectory(*efiDirectory);
}

} // namespace

bool diskShowsBootableSystem(const QString &path)
{
    // QFile closes the file on every path; a failing close changes nothing about the answer.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    try {
        const std::optional<quint64> startLBA = findEFISystemPartitionStartLBA(file);
        // A start sector above maximumSectorIndex would overflow when turned into a byte offset.
        if (!startLBA || *startLBA > quint64(maximumSectorIndex))
            return false;
        return fat32ContainsPopulatedEFIDirectory(file, qint64(*startLBA) * diskSectorSize);
    } catch (const ReadFailure &failure) {
        linuxBootEvidenceInspectorLogger().debug(QStringLiteral("Boot evidence probe failed: %1").arg(failure.description));
        return false;
    }
}

} // namespace halvane::LinuxBootEvidenceInspector
