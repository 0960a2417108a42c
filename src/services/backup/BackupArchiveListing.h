#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace halvane {

// Pure readers of a zip archive's own records, so that a backup package can be judged from
// its central directory before anything is unpacked. They never throw: malformed input gives
// nothing.
namespace BackupArchiveListing {

inline constexpr quint32 localHeaderSignature = 0x04034b50;
inline constexpr quint32 centralHeaderSignature = 0x02014b50;
inline constexpr quint32 dataDescriptorSignature = 0x08074b50;
inline constexpr quint32 endSignature = 0x06054b50;
inline constexpr quint32 zip64EndSignature = 0x06064b50;
inline constexpr quint32 zip64LocatorSignature = 0x07064b50;
inline constexpr qsizetype localHeaderSize = 30;
inline constexpr quint16 zip64ExtraID = 0x0001;
inline constexpr quint16 timestampExtraID = 0x5455; // "UT": modification time
// Our own extra field, in the central directory only: how the entry's deflate stream splits
// into independent groups (each starts on a byte boundary with no reference to earlier data,
// so groups can be inflated side by side) and the bytes the entry takes once holes are left
// out. Little-endian: version (1 byte, 1), 0 (1 byte), allocated bytes (8), group count (4),
// then per group its compressed length (4) and uncompressed length (8).
inline constexpr quint16 groupIndexExtraID = 0x5648; // "HV"
inline constexpr quint32 maximumGroups = 4096;

inline constexpr quint16 flagEncrypted = 0x0001;
inline constexpr quint16 flagDataDescriptor = 0x0008;
inline constexpr quint16 flagUtf8 = 0x0800;
inline constexpr quint16 methodStored = 0;
inline constexpr quint16 methodDeflated = 8;

// The most the listing is asked to read.
inline constexpr quint64 maximumDirectoryBytes = 64ULL * 1024 * 1024;
inline constexpr quint64 maximumEntries = 1000000;
// How much of the archive's end to read: the end record, its longest comment, and the ZIP64
// end record and locator in front of it.
inline constexpr qint64 tailBytes = 22 + 65535 + 20 + 56;

struct DirectoryLocation
{
    quint64 offset = 0;
    quint64 size = 0;
    quint64 entries = 0;
    bool operator==(const DirectoryLocation &) const = default;
};

struct Group
{
    quint64 compressed = 0;
    quint64 uncompressed = 0;
    bool operator==(const Group &) const = default;
};

struct GroupIndex
{
    quint64 allocatedBytes = 0;
    QList<Group> groups;
    bool operator==(const GroupIndex &) const = default;
};

struct Entry
{
    QByteArray name;             // as stored
    quint8 hostSystem = 0;       // "version made by", high byte: 3 is Unix
    quint32 externalAttributes = 0; // Unix mode in the high 16 bits
    quint16 flags = 0;
    quint16 method = 0;
    quint16 dosTime = 0;
    quint16 dosDate = 0;
    quint32 crc32 = 0;
    quint64 compressedSize = 0;   // ZIP64 values where the record needs them
    quint64 uncompressedSize = 0;
    quint64 localHeaderOffset = 0;
    std::optional<qint64> modificationTime; // seconds since 1970, from a "UT" extra field
    std::optional<GroupIndex> groupIndex;
    bool operator==(const Entry &) const = default;
};

struct LocalHeader
{
    QByteArray name;
    quint16 flags = 0;
    quint16 method = 0;
    quint32 crc32 = 0;
    quint64 compressedSize = 0;
    quint64 uncompressedSize = 0;
    qsizetype length = 0; // the whole record: fixed part, name and extra field
    bool operator==(const LocalHeader &) const = default;
};

// Where the central directory is, from the last bytes of the archive (`tail`, which ends at
// the archive's end) and the archive's size. ZIP64 archives need their end record inside the
// tail. Nothing when no end record is found or its numbers do not fit the archive.
std::optional<DirectoryLocation> locateDirectory(const QByteArray &tail, quint64 archiveSize);

// The entries of a central directory read whole; nothing when it is cut short, holds another
// record, or has a different number of entries than `entries`.
std::optional<QList<Entry>> parseDirectory(const QByteArray &directory, quint64 entries);

// The length of a local header record from its first localHeaderSize bytes; nothing when
// they are not one.
std::optional<qsizetype> localHeaderLength(const QByteArray &start);

// A whole local header record (localHeaderLength bytes); nothing when malformed, or when its
// sizes are marked as ZIP64 but its extra field lacks them.
std::optional<LocalHeader> parseLocalHeader(const QByteArray &record);

// The group index of a central-directory extra field; nothing when malformed.
std::optional<GroupIndex> parseGroupIndex(const QByteArray &payload);
QByteArray encodeGroupIndex(const GroupIndex &index);

// Why an entry has no place in a backup package ("manifest.json", "vm-record.json", and
// regular files and folders under "vm/", with plain relative names), or nothing.
std::optional<QString> packageEntryProblem(const Entry &entry);

// The number in the first "<digits> bytes uncompressed" of zipinfo -t's totals line; nothing
// without one or when it does not fit 64 bits.
std::optional<quint64> parseZipinfoTotal(const QString &text);

} // namespace BackupArchiveListing

} // namespace halvane
