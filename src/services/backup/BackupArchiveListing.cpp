/*
 * Reads the little-endian records of a zip archive without unpacking it. locateDirectory finds the
 * central directory from the archive's last bytes, parseDirectory turns that directory into
 * entries, and localHeaderLength and then parseLocalHeader read each entry's local header so a
 * caller can compare it with the directory. Every reader checks a range with archiveListingHas
 * before archiveListingRead and answers nothing on malformed input. One shared helper walks extra
 * fields, which carry the ZIP64 sizes and the package's own group index; encodeGroupIndex writes
 * that index in the form parseGroupIndex reads. packageEntryProblem and parseZipinfoTotal judge
 * names and zipinfo output.
 */
#include "services/backup/BackupArchiveListing.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <sys/stat.h>

namespace halvane::BackupArchiveListing {

namespace {

// Local aliases of the header's signatures, plus the fixed byte sizes of the end record, ZIP64
// locator, ZIP64 end record and central header.
constexpr quint32 archiveListingEndSignature = endSignature;
constexpr quint32 archiveListingZip64EndSignature = zip64EndSignature;
constexpr quint32 archiveListingZip64LocatorSignature = zip64LocatorSignature;
constexpr quint32 archiveListingHeaderSignature = centralHeaderSignature;
constexpr qsizetype archiveListingEndSize = 22;
constexpr qsizetype archiveListingLocatorSize = 20;
constexpr qsizetype archiveListingZip64EndSize = 56;
constexpr qsizetype archiveListingHeaderSize = 46;

// Reads `width` bytes at `at` as a little-endian number, shifting in the last byte first: bytes 01
// 02 give 0x0201. It checks no bounds, so callers test the range with archiveListingHas first.
quint64 archiveListingRead(const QByteArray &bytes, qsizetype at, int width)
{
    quint64 value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | quint8(bytes[at + i]);
    return value;
}

// True when `length` bytes from `at` lie inside `bytes`; comparing against size minus `at` keeps
// the sum from overflowing. With 10 bytes, at 8 and length 4 it is false.
bool archiveListingHas(const QByteArray &bytes, qsizetype at, qsizetype length)
{
    return at >= 0 && length >= 0 && at <= bytes.size() && length <= bytes.size() - at;
}

} // namespace

std::optional<DirectoryLocation> locateDirectory(const QByteArray &tail, quint64 archiveSize)
{
    // A tail longer than the archive would make tailStart below wrap around.
    if (quint64(tail.size()) > archiveSize)
        return std::nullopt;
    // The last end record whose comment reaches exactly to the end of the archive.
    qsizetype end = -1;
    // Scanned backwards so the record nearest the end wins; a signature that merely occurs inside
    // a comment is passed over unless its own comment length lines up. Example: a 100-byte tail
    // with a record at 78 and no comment gives 78 + 22 + 0 = 100. A tail under 22 bytes starts
    // negative and finds nothing.
    for (qsizetype at = tail.size() - archiveListingEndSize; at >= 0; --at) {
        if (archiveListingRead(tail, at, 4) != archiveListingEndSignature)
            continue;
        const quint64 comment = archiveListingRead(tail, at + 20, 2);
        if (quint64(at) + archiveListingEndSize + comment == quint64(tail.size())) {
            end = at;
            break;
        }
    }
    if (end < 0)
        return std::nullopt;
    const quint64 tailStart = archiveSize - quint64(tail.size());
    // The directory's offset, size and total entry count; these fields are only 4 and 2 bytes
    // wide, so larger values appear as all ones.
    DirectoryLocation location{archiveListingRead(tail, end + 16, 4), archiveListingRead(tail, end + 12, 4),
                               archiveListingRead(tail, end + 10, 2)};
    if (archiveListingRead(tail, end + 4, 2) != 0 || archiveListingRead(tail, end + 6, 2) != 0)
        return std::nullopt; // split archives are not packages
    // Any field at its all-ones maximum means the real values are in the ZIP64 end record.
    const bool zip64 = location.offset == 0xFFFFFFFF || location.size == 0xFFFFFFFF || location.entries == 0xFFFF;
    quint64 directoryEnd = tailStart + quint64(end);
    if (zip64) {
        // The locator sits directly in front of the end record and must lie inside the tail.
        const qsizetype locator = end - archiveListingLocatorSize;
        if (!archiveListingHas(tail, locator, archiveListingLocatorSize)
            || archiveListingRead(tail, locator, 4) != archiveListingZip64LocatorSignature)
            return std::nullopt;
        // The locator gives the ZIP64 end record's position in the whole archive; it is turned
        // into a tail position and must fall within the bytes read.
        const quint64 recordOffset = archiveListingRead(tail, locator + 8, 8);
        if (recordOffset < tailStart || recordOffset - tailStart > quint64(tail.size()))
            return std::nullopt;
        const qsizetype record = qsizetype(recordOffset - tailStart);
        if (!archiveListingHas(tail, record, archiveListingZip64EndSize)
            || archiveListingRead(tail, record, 4) != archiveListingZip64EndSignature)
            return std::nullopt;
        location.entries = archiveListingRead(tail, record + 32, 8);
        location.size = archiveListingRead(tail, record + 40, 8);
        location.offset = archiveListingRead(tail, record + 48, 8);
        // With ZIP64 the directory must end before the ZIP64 end record rather than before the
        // plain end record.
        directoryEnd = recordOffset;
    }
    // Bounds the read a caller will make, and checks that offset plus size stays at or below the
    // directory's end, written as a subtraction so it cannot overflow.
    if (location.size > maximumDirectoryBytes || location.entries > maximumEntries
        || location.offset > directoryEnd || location.size > directoryEnd - location.offset)
        return std::nullopt;
    return location;
}

namespace {

// Calls `visit` with each sub-field of an extra field; false when one runs past its end.
template<typename Visit>
bool archiveListingExtras(const QByteArray &extra, Visit visit)
{
    // Each sub-field is a 2-byte id and a 2-byte length followed by its payload; fewer than 4
    // bytes left at the end are ignored rather than counted as an error.
    qsizetype at = 0;
    while (at + 4 <= extra.size()) {
        const auto id = quint16(archiveListingRead(extra, at, 2));
        const auto length = qsizetype(archiveListingRead(extra, at + 2, 2));
        if (!archiveListingHas(extra, at + 4, length))
            return false;
        visit(id, extra.mid(at + 4, length));
        at += 4 + length;
    }
    return true;
}

std::optional<qint64> archiveListingTimestamp(const QByteArray &payload)
{
    // Flags, then the modification time when bit 0 is set.
    if (payload.size() < 5 || !(quint8(payload[0]) & 1))
        return std::nullopt;
    // Sign-extended from 32 bits, so times before 1970 come out negative.
    return qint64(qint32(archiveListingRead(payload, 1, 4)));
}

} // namespace

std::optional<QList<Entry>> parseDirectory(const QByteArray &directory, quint64 entries)
{
    // A count above maximumEntries is refused before any record is read.
    if (entries > maximumEntries)
        return std::nullopt;
    QList<Entry> result;
    qsizetype at = 0;
    for (quint64 index = 0; index < entries; ++index) {
        if (!archiveListingHas(directory, at, archiveListingHeaderSize)
            || archiveListingRead(directory, at, 4) != archiveListingHeaderSignature)
            return std::nullopt;
        // Name, extra and comment lengths make up the record's variable part, and the whole record
        // must fit before any of it is read. Example: 46 fixed bytes, a 12-byte name and no extra
        // field or comment make a 58-byte record.
        const qsizetype nameLength = qsizetype(archiveListingRead(directory, at + 28, 2));
        const qsizetype extraLength = qsizetype(archiveListingRead(directory, at + 30, 2));
        const qsizetype commentLength = qsizetype(archiveListingRead(directory, at + 32, 2));
        const qsizetype record = archiveListingHeaderSize + nameLength + extraLength + commentLength;
        if (!archiveListingHas(directory, at, record))
            return std::nullopt;
        Entry entry;
        // Offsets within the fixed 46-byte central header; byte 5 is the high byte of the made-by
        // version.
        entry.hostSystem = quint8(archiveListingRead(directory, at + 5, 1));
        entry.flags = quint16(archiveListingRead(directory, at + 8, 2));
        entry.method = quint16(archiveListingRead(directory, at + 10, 2));
        entry.dosTime = quint16(archiveListingRead(directory, at + 12, 2));
        entry.dosDate = quint16(archiveListingRead(directory, at + 14, 2));
        entry.crc32 = quint32(archiveListingRead(directory, at + 16, 4));
        entry.compressedSize = archiveListingRead(directory, at + 20, 4);
        entry.uncompressedSize = archiveListingRead(directory, at + 24, 4);
        // The disk number is kept in a local because the ZIP64 field may replace it.
        quint64 disk = archiveListingRead(directory, at + 34, 2);
        entry.externalAttributes = quint32(archiveListingRead(directory, at + 38, 4));
        entry.localHeaderOffset = archiveListingRead(directory, at + 42, 4);
        entry.name = directory.mid(at + archiveListingHeaderSize, nameLength);
        const QByteArray extra = directory.mid(at + archiveListingHeaderSize + nameLength, extraLength);
        // ZIP64 values stand in for the fields that hold all ones, in this order.
        const bool wantsUncompressed = entry.uncompressedSize == 0xFFFFFFFF;
        const bool wantsCompressed = entry.compressedSize == 0xFFFFFFFF;
        const bool wantsOffset = entry.localHeaderOffset == 0xFFFFFFFF;
        const bool wantsDisk = disk == 0xFFFF;
        bool zip64Found = false;
        bool zip64Complete = true;
        bool indexMalformed = false;
        // Only the first ZIP64 field is used; a later timestamp or group index field replaces an
        // earlier one, and indexMalformed reflects only the last group index seen.
        const bool wellFormed = archiveListingExtras(extra, [&](quint16 id, const QByteArray &payload) {
            if (id == zip64ExtraID && !zip64Found) {
                zip64Found = true;
                qsizetype field = 0;
                // Reads the next `width` bytes into `value`, or marks the field short and leaves
                // the value as it was.
                const auto take = [&](quint64 &value, int width) {
                    if (!archiveListingHas(payload, field, width)) {
                        zip64Complete = false;
                        return;
                    }
                    value = archiveListingRead(payload, field, width);
                    field += width;
                };
                if (wantsUncompressed)
                    take(entry.uncompressedSize, 8);
                if (wantsCompressed)
                    take(entry.compressedSize, 8);
                if (wantsOffset)
                    take(entry.localHeaderOffset, 8);
                if (wantsDisk)
                    take(disk, 4);
            } else if (id == timestampExtraID) {
                entry.modificationTime = archiveListingTimestamp(payload);
            } else if (id == groupIndexExtraID) {
                entry.groupIndex = parseGroupIndex(payload);
                indexMalformed = !entry.groupIndex;
            }
        });
        // A value marked all ones with no ZIP64 field, or with one too short to hold it, leaves a
        // size or offset unknown, so the whole directory is refused.
        if ((wantsUncompressed || wantsCompressed || wantsOffset || wantsDisk) && (!zip64Found || !zip64Complete))
            return std::nullopt;
        if (disk != 0)
            return std::nullopt; // split archives are not packages
        if (!wellFormed || indexMalformed)
            entry.groupIndex.reset(); // a damaged index is only lost speed
        result.append(entry);
        at += record;
    }
    // Leftover bytes mean the directory holds more than `entries` records or something else, so it
    // is refused.
    if (at != directory.size())
        return std::nullopt;
    return result;
}

std::optional<qsizetype> localHeaderLength(const QByteArray &start)
{
    // The fixed 30 bytes, then the name length at 26 and the extra length at 28.
    if (start.size() < localHeaderSize || archiveListingRead(start, 0, 4) != localHeaderSignature)
        return std::nullopt;
    return localHeaderSize + qsizetype(archiveListingRead(start, 26, 2)) + qsizetype(archiveListingRead(start, 28, 2));
}

std::optional<LocalHeader> parseLocalHeader(const QByteArray &record)
{
    const std::optional<qsizetype> length = localHeaderLength(record);
    // The record must be exactly as long as its own fields say, so callers read it using
    // localHeaderLength first.
    if (!length || *length != record.size())
        return std::nullopt;
    LocalHeader header;
    header.length = *length;
    header.flags = quint16(archiveListingRead(record, 6, 2));
    header.method = quint16(archiveListingRead(record, 8, 2));
    header.crc32 = quint32(archiveListingRead(record, 14, 4));
    header.compressedSize = archiveListingRead(record, 18, 4);
    header.uncompressedSize = archiveListingRead(record, 22, 4);
    const qsizetype nameLength = qsizetype(archiveListingRead(record, 26, 2));
    header.name = record.mid(localHeaderSize, nameLength);
    // The extra field is everything after the name.
    const QByteArray extra = record.mid(localHeaderSize + nameLength);
    const bool wantsUncompressed = header.uncompressedSize == 0xFFFFFFFF;
    const bool wantsCompressed = header.compressedSize == 0xFFFFFFFF;
    // Without all-ones sizes no ZIP64 field is needed, and the extra field is not examined.
    if (!wantsUncompressed && !wantsCompressed)
        return header;
    bool found = false;
    // Example: with both sizes marked the payload needs at least 16 bytes; with only the
    // compressed size marked its first 8 bytes become that size; with both marked and an 8-byte
    // payload nothing is found and the header is refused.
    archiveListingExtras(extra, [&](quint16 id, const QByteArray &payload) {
        if (id != zip64ExtraID || found)
            return;
        // A local ZIP64 field holds both sizes; a short one only those marked.
        if (payload.size() >= 16) {
            header.uncompressedSize = archiveListingRead(payload, 0, 8);
            header.compressedSize = archiveListingRead(payload, 8, 8);
            found = true;
        } else if (payload.size() >= 8 && wantsUncompressed != wantsCompressed) {
            (wantsUncompressed ? header.uncompressedSize : header.compressedSize) = archiveListingRead(payload, 0, 8);
            found = true;
        }
    });
    if (!found)
        return std::nullopt;
    return header;
}

std::optional<GroupIndex> parseGroupIndex(const QByteArray &payload)
{
    // The 14 fixed bytes are version, reserved byte, allocated bytes and group count, and each
    // group adds 12; the reserved byte is not checked.
    constexpr qsizetype fixed = 14;
    constexpr qsizetype perGroup = 12;
    if (payload.size() < fixed || quint8(payload[0]) != 1)
        return std::nullopt;
    const quint64 count = archiveListingRead(payload, 10, 4);
    // The count is capped before the multiplication, and the payload must be exactly as long as
    // the count says: 2 groups need 14 + 24 = 38 bytes.
    if (count > maximumGroups || quint64(payload.size()) != quint64(fixed) + count * perGroup)
        return std::nullopt;
    GroupIndex index;
    index.allocatedBytes = archiveListingRead(payload, 2, 8);
    for (quint64 group = 0; group < count; ++group) {
        const qsizetype at = fixed + qsizetype(group) * perGroup;
        index.groups.append({archiveListingRead(payload, at, 4), archiveListingRead(payload, at + 4, 8)});
    }
    return index;
}

// Writes the layout parseGroupIndex reads, each value least significant byte first; an index with
// at most maximumGroups groups reads back equal.
QByteArray encodeGroupIndex(const GroupIndex &index)
{
    QByteArray payload;
    const auto put = [&](quint64 value, int width) {
        for (int i = 0; i < width; ++i)
            payload.append(char((value >> (8 * i)) & 0xff));
    };
    put(1, 1);
    put(0, 1);
    put(index.allocatedBytes, 8);
    put(quint64(index.groups.size()), 4);
    for (const Group &group : index.groups) {
        put(group.compressed, 4);
        put(group.uncompressed, 8);
    }
    return payload;
}

std::optional<QString> packageEntryProblem(const Entry &entry)
{
    const QByteArray &name = entry.name;
    // Raw bytes are screened before decoding, so a control character or backslash is refused even
    // inside otherwise valid UTF-8.
    for (const char byte : name) {
        const auto code = quint8(byte);
        if (code < 0x20 || code == 0x7f || byte == '\\')
            return QStringLiteral("an entry name holds a control character or a backslash");
    }
    // A stateless decoder reports invalid or cut-off sequences through hasError instead of
    // carrying them over.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(name);
    if (decoder.hasError())
        return QStringLiteral("an entry name is not UTF-8");
    if (text.isEmpty() || text.startsWith(u'/'))
        return QStringLiteral("an entry has an absolute or empty name");
    // A trailing slash marks a folder and is removed before splitting, so "vm/" gives the one
    // component "vm", while "vm//a" gives an empty one and is refused.
    const bool isFolderName = text.endsWith(u'/');
    const QStringList components = (isFolderName ? text.chopped(1) : text).split(u'/');
    for (const QString &component : components) {
        if (component.isEmpty() || component == u'.' || component == QStringLiteral(".."))
            return QStringLiteral("an entry name has an empty, \".\" or \"..\" component");
    }
    const QString top = components.first();
    // The two documents are allowed only as top-level files; a folder named "manifest.json/" falls
    // through and is refused as lying outside "vm".
    const bool documentEntry = components.size() == 1 && !isFolderName
                               && (top == QStringLiteral("manifest.json") || top == QStringLiteral("vm-record.json"));
    if (!documentEntry && top != QStringLiteral("vm"))
        return QStringLiteral("an entry lies outside \"manifest.json\", \"vm-record.json\" and \"vm\"");
    if (top == QStringLiteral("vm") && components.size() == 1 && !isFolderName)
        return QStringLiteral("\"vm\" is not a folder");
    // The Unix file type from the high 16 bits; 0 means no type was recorded, which is accepted.
    const quint32 type = (entry.externalAttributes >> 16) & S_IFMT;
    if (type != 0 && type != S_IFREG && type != S_IFDIR)
        return QStringLiteral("an entry is a link, device, pipe or socket");
    if (type == S_IFDIR && !isFolderName)
        return QStringLiteral("a folder entry has a file name");
    return std::nullopt;
}

std::optional<quint64> parseZipinfoTotal(const QString &text)
{
    // The first match anywhere in the text is used and its leading piece holds the digits: "4096
    // bytes uncompressed" gives 4096. A number too large for 64 bits makes toULongLong fail,
    // giving nothing.
    static const QRegularExpression pattern(QStringLiteral("([0-9]+) bytes uncompressed"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QStringList pieces = match.captured(0).split(u' ', Qt::SkipEmptyParts);
    if (pieces.isEmpty() || pieces.first().isEmpty())
        return std::nullopt;
    bool ok = false;
    const quint64 value = pieces.first().toULongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace halvane::BackupArchiveListing
