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

struct Entry
{
    QByteArray name;             // as stored
    quint8 hostSystem = 0;       // "version made by", high byte: 3 is Unix
    quint32 externalAttributes = 0; // Unix mode in the high 16 bits
    bool operator==(const Entry &) const = default;
};

// Where the central directory is, from the last bytes of the archive (`tail`, which ends at
// the archive's end) and the archive's size. ZIP64 archives need their end record inside the
// tail. Nothing when no end record is found or its numbers do not fit the archive.
std::optional<DirectoryLocation> locateDirectory(const QByteArray &tail, quint64 archiveSize);

// The entries of a central directory read whole; nothing when it is cut short, holds another
// record, or has a different number of entries than `entries`.
std::optional<QList<Entry>> parseDirectory(const QByteArray &directory, quint64 entries);

// Why an entry has no place in a backup package ("manifest.json", "vm-record.json", and
// regular files and folders under "vm/", with plain relative names), or nothing.
std::optional<QString> packageEntryProblem(const Entry &entry);

// The number in the first "<digits> bytes uncompressed" of zipinfo -t's totals line; nothing
// without one or when it does not fit 64 bits.
std::optional<quint64> parseZipinfoTotal(const QString &text);

} // namespace BackupArchiveListing

} // namespace halvane
