/*
 * Reads files from the UDF volume of an ISO image, and the XML inside a WIM file stored there. The
 * first rootDirectory() or read() call locates the volume: it reads the anchor at sector 256,
 * scans the descriptor sequence the anchor points to, and caches the partition start and the file
 * set block. rootDirectory() then gives the root's ICB. list() reads a directory file and hands
 * its bytes to parseDirectory(). read() follows a file entry's allocation descriptors to gather a
 * byte range. WIMHeader::readXML() uses read() for the header and for the XML resource it names.
 */
#include "engine/qemu/UDFReader.h"

#include "core/files/FileIO.h"
#include "engine/qemu/WindowsInstallMedia.h"


#include <limits>

namespace halvane {

using InspectionError = WindowsInstallMedia::InspectionError;

namespace {

// Volume structures are read with these: a field that lies (even partly) outside the buffer
// reads as 0, so a short or damaged structure never reads past its bytes.
quint64 readLE(const QByteArray &data, qint64 offset, int width)
{
    // The bound is written as a subtraction so offset + width cannot overflow; width 2 at offset 4
    // of a 5-byte buffer reads 0.
    if (offset < 0 || offset > data.size() || data.size() - offset < width)
        return 0;
    quint64 value = 0;
    // Builds the value from the highest byte down, so bytes 34 12 give 0x1234.
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | quint8(data.at(offset + i));
    return value;
}

quint16 u16(const QByteArray &data, qint64 offset) { return quint16(readLE(data, offset, 2)); }
quint32 u32(const QByteArray &data, qint64 offset) { return quint32(readLE(data, offset, 4)); }
quint64 u64(const QByteArray &data, qint64 offset) { return readLE(data, offset, 8); }

// The largest sector for which sector × 2048 still fits in 64 bits; readSectors() also checks the
// product against maximumFileOffset.
constexpr quint64 maximumSector = (quint64(1) << 53) - 1;
constexpr quint64 maximumFileOffset = quint64(std::numeric_limits<qint64>::max());

// Descriptor tag identifiers.
constexpr quint16 anchorTag = 2;
constexpr quint16 partitionTag = 5;
constexpr quint16 logicalVolumeTag = 6;
constexpr quint16 terminatingTag = 8;
constexpr quint16 fileSetTag = 256;
constexpr quint16 fileEntryTag = 261;
constexpr quint16 extendedFileEntryTag = 266;

// Upper bound on the bytes list() reads from one directory; entries past it are not returned.
constexpr qint64 directoryReadLimit = 4 * 1024 * 1024;

[[noreturn]] void throwReadFailure(const QFile &file)
{
    throw FileError(FileError::Kind::ReadFailed, file.fileName(), file.errorString());
}

// Strict UTF-16: an odd byte count or an unpaired surrogate is refused rather than replaced.
std::optional<QString> decodeUtf16(const QByteArray &bytes, bool littleEndian)
{
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    QString text(bytes.size() / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const quint8 first = quint8(bytes.at(2 * i));
        const quint8 second = quint8(bytes.at(2 * i + 1));
        text[i] = QChar(char16_t(littleEndian ? (first | second << 8) : (first << 8 | second)));
    }
    // A high surrogate must be followed directly by a low one, which is then skipped. A lone low
    // surrogate fails. D800 DC00 passes; DC00 alone, or D800 at the end, gives nothing.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate())
                return std::nullopt;
            ++i;
        } else if (c.isLowSurrogate()) {
            return std::nullopt;
        }
    }
    return text;
}

std::optional<QString> decodeIdentifier(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return std::nullopt;
    // The first byte picks the encoding: 8 reads the rest as Latin-1, 16 as big-endian UTF-16. Any
    // other value, or an empty identifier, gives no name.
    const quint8 compression = quint8(bytes.at(0));
    const QByteArray rest = bytes.mid(1);
    if (compression == 8)
        return QString::fromLatin1(rest);
    if (compression == 16)
        return decodeUtf16(rest, false);
    return std::nullopt;
}

} // namespace

UDFReader::UDFReader(QFile &file) : m_file(file) {}

QByteArray UDFReader::readAt(quint64 byteOffset, qint64 length)
{
    // Offsets above qint64's maximum are refused before the conversion to qint64.
    if (byteOffset > maximumFileOffset || !m_file.seek(qint64(byteOffset)))
        throw FileError(FileError::Kind::ReadFailed, m_file.fileName(),
                        QStringLiteral("cannot seek to byte %1").arg(byteOffset));
    QByteArray data(length, Qt::Uninitialized);
    qint64 total = 0;
    // Loops because QFile::read can return fewer bytes than asked. A 0 return means end of file
    // and leaves the buffer truncated, so callers compare sizes themselves.
    while (total < length) {
        const qint64 got = m_file.read(data.data() + total, length - total);
        if (got < 0)
            throwReadFailure(m_file);
        if (got == 0)
            break;
        total += got;
    }
    data.truncate(total);
    return data;
}

QByteArray UDFReader::readSectors(quint64 sector, qint64 count)
{
    // 2^53 − 1 sectors is far past any real volume; the bound keeps sector × 2048 in range.
    if (sector > maximumSector || count <= 0 || quint64(count) > maximumFileOffset / quint64(sectorSize))
        throw InspectionError::notUDF();
    // The count bound keeps count × 2048 within qint64; sector 16 gives byte offset 32768.
    const quint64 byteOffset = sector * quint64(sectorSize);
    if (byteOffset > maximumFileOffset)
        throw InspectionError::notUDF();
    const qint64 length = count * sectorSize;
    const QByteArray data = readAt(byteOffset, length);
    // An image that ends before the sectors asked for counts as not UDF, not as a read error.
    if (data.size() < length)
        throw InspectionError::notUDF();
    return data;
}

void UDFReader::loadVolumeIfNeeded()
{
    // The volume is located once. Both cached fields are set together below, so a set
    // m_partitionStart means both are present.
    if (m_partitionStart)
        return;
    const QByteArray anchor = readSectors(256, 1);
    if (u16(anchor, 0) != anchorTag)
        throw InspectionError::notUDF();
    const quint32 sequenceLength = u32(anchor, 16);
    const quint32 sequenceStart = u32(anchor, 20);
    // A sequence of at least 4096 bytes scans length/2048 sectors, capped at 64 (32768 bytes → 16,
    // 1 MiB → 64); anything shorter scans one sector.
    const quint32 sectorsToScan = sequenceLength >= 4096 ? std::min<quint32>(sequenceLength / 2048, 64) : 1;

    std::optional<quint64> partitionStart;
    std::optional<quint32> fileSetBlock;
    // A later descriptor of the same kind overwrites the earlier value, and a terminating
    // descriptor ends the scan early.
    for (quint32 i = 0; i < sectorsToScan; ++i) {
        const QByteArray descriptor = readSectors(quint64(sequenceStart) + i, 1);
        const quint16 tag = u16(descriptor, 0);
        if (tag == partitionTag)
            partitionStart = u32(descriptor, 188);
        else if (tag == logicalVolumeTag)
            fileSetBlock = u32(descriptor, 252);
        else if (tag == terminatingTag)
            break;
    }
    if (!partitionStart || !fileSetBlock)
        throw InspectionError::malformed(QStringLiteral("volume descriptor sequence"));
    m_partitionStart = partitionStart;
    m_fileSetBlock = fileSetBlock;
}

UDFReader::ICB UDFReader::rootDirectory()
{
    loadVolumeIfNeeded();
    // The file set block, like every ICB block, is counted from the partition start.
    const QByteArray fileSet = readSectors(*m_partitionStart + *m_fileSetBlock, 1);
    if (u16(fileSet, 0) != fileSetTag)
        throw InspectionError::malformed(QStringLiteral("file set descriptor"));
    return ICB{u32(fileSet, 404)};
}

QByteArray UDFReader::read(ICB file, quint64 offset, qint64 length, bool allowShort)
{
    loadVolumeIfNeeded();
    const QByteArray entry = readSectors(*m_partitionStart + file.block, 1);
    const quint16 tag = u16(entry, 0);
    qint64 areaStart = 0;
    if (tag == fileEntryTag)
        areaStart = 176;
    else if (tag == extendedFileEntryTag)
        areaStart = 216;
    else
        throw InspectionError::malformed(QStringLiteral("file entry tag %1").arg(tag));

    // The two length fields sit in the 8 bytes just before the variable area, which starts at 176
    // for a file entry and at 216 for an extended one.
    const quint32 extendedAttributesLength = u32(entry, areaStart - 8);
    const quint32 descriptorsLength = u32(entry, areaStart - 4);
    const quint64 informationLength = u64(entry, 56);
    // 64-bit sums of 32-bit fields cannot overflow.
    const quint64 descriptorsStart = quint64(areaStart) + extendedAttributesLength;
    // The descriptor area must lie inside the one sector read: area start 176, no extended
    // attributes and 16 descriptor bytes need 192 ≤ 2048.
    if (quint64(entry.size()) < descriptorsStart + descriptorsLength)
        throw InspectionError::malformed(QStringLiteral("allocation descriptors out of range"));
    if (length < 0)
        throw InspectionError::malformed(QStringLiteral("negative length"));
    // An offset past the end gives nothing when a short result is allowed or nothing was asked
    // for.
    if (offset > informationLength) {
        if (allowShort || length == 0)
            return {};
        throw InspectionError::malformed(QStringLiteral("offset beyond end of file"));
    }
    // The request clipped at the file's end: a 100-byte file read from offset 90 for 20 bytes
    // gives 10, accepted only with allowShort.
    const quint64 wanted = std::min<quint64>(quint64(length), informationLength - offset);
    if (wanted < quint64(length) && !allowShort)
        throw InspectionError::malformed(QStringLiteral("file shorter than requested"));

    const QByteArray area = entry.mid(qsizetype(descriptorsStart), qsizetype(descriptorsLength));
    // The low three bits of the entry's flags choose where the data is. Type 3 keeps it inside the
    // entry's own area; types 0 and 1 use extent descriptors of 8 and 16 bytes.
    const int descriptorType = u16(entry, 34) & 0x7;
    if (descriptorType == 3) {
        const quint64 areaSize = quint64(area.size());
        // An empty embedded area still allows a zero-byte read at offset 0.
        const bool offsetInside = areaSize == 0 ? offset == 0 : offset < areaSize;
        if (!offsetInside || areaSize - offset < wanted)
            throw InspectionError::malformed(QStringLiteral("embedded data"));
        return area.mid(qsizetype(offset), qsizetype(wanted));
    }
    if (descriptorType != 0 && descriptorType != 1)
        throw InspectionError::malformed(QStringLiteral("allocation descriptor type %1").arg(descriptorType));

    const qint64 descriptorSize = descriptorType == 0 ? 8 : 16;
    QByteArray collected;
    quint64 extentStart = 0; // file position where the current extent begins
    // Walks extents in order, tracking the file position where each one starts. It stops when the
    // area runs out, enough bytes are collected, or a zero-length extent ends the list.
    for (qint64 at = 0; at + descriptorSize <= area.size() && quint64(collected.size()) < wanted;
         at += descriptorSize) {
        const quint32 lengthAndType = u32(area, at);
        // The top two bits of each length word give the extent's type, and the low 30 bits its
        // byte length.
        const quint64 extentLength = lengthAndType & 0x3FFFFFFFu;
        const quint32 extentType = lengthAndType >> 30;
        const quint32 extentBlock = u32(area, at + 4);
        if (extentLength == 0)
            break;
        const quint64 extentEnd = extentStart + extentLength;
        const quint64 needed = offset + quint64(collected.size());
        // Extents that end before the next byte needed are skipped. Example: extents of 2048 and
        // 4096 bytes, offset 3000 and 500 wanted skip the first, then read 500 bytes from byte 952
        // of the second.
        if (needed < extentEnd) {
            if (needed >= extentStart) {
                // A hole inside the range asked for would make the bytes after it land at the
                // wrong file position: stop collecting here.
                if (extentType != 0)
                    break;
                const quint64 into = needed - extentStart;
                const quint64 amount = std::min<quint64>(wanted - quint64(collected.size()), extentEnd - needed);
                // Extent blocks are counted from the partition start, which is added before
                // scaling to bytes.
                const quint64 blockOffset = (*m_partitionStart + extentBlock) * quint64(sectorSize);
                const QByteArray bytes = readAt(blockOffset + into, qint64(amount));
                if (quint64(bytes.size()) < amount)
                    throw InspectionError::malformed(QStringLiteral("short read"));
                collected.append(bytes);
            }
        }
        extentStart = extentEnd;
    }
    // Without allowShort, stopping before `wanted` is an error; with it, whatever was gathered is
    // returned.
    if (!allowShort && quint64(collected.size()) != wanted)
        throw InspectionError::malformed(QStringLiteral("extents end early"));
    return collected;
}

QList<UDFReader::Entry> UDFReader::list(ICB directory)
{
    // Read with allowShort, so a smaller directory is read whole and a larger one is cut at
    // directoryReadLimit.
    return parseDirectory(read(directory, 0, directoryReadLimit, true));
}

QList<UDFReader::Entry> UDFReader::parseDirectory(const QByteArray &data)
{
    QList<Entry> entries;
    qint64 position = 0;
    const qint64 size = data.size();
    // Each descriptor needs its 38 fixed bytes, and its first two bytes must both be 1. Otherwise
    // the walk stops and returns the entries found so far.
    while (position >= 0 && size - position >= 38) {
        if (quint8(data.at(position)) != 1 || quint8(data.at(position + 1)) != 1)
            break;
        const quint8 characteristics = quint8(data.at(position + 18));
        const qint64 identifierLength = quint8(data.at(position + 19));
        const quint32 block = u32(data, position + 24);
        const qint64 implementationUseLength = u16(data, position + 36);
        const qint64 identifierStart = position + 38 + implementationUseLength;
        // An identifier that runs past the data ends the walk instead of skipping ahead.
        if (identifierStart + identifierLength > size)
            break;
        // Empty identifiers and entries with bit 0x08 set (the parent) are left out, and bit 0x02
        // marks a directory. A name that fails to decode drops its entry.
        if (identifierLength != 0 && (characteristics & 0x08) == 0) {
            const std::optional<QString> name =
                decodeIdentifier(data.mid(identifierStart, identifierLength));
            if (name)
                entries.append(Entry{*name, ICB{block}, (characteristics & 0x02) != 0});
        }
        const qint64 descriptorLength = 38 + implementationUseLength + identifierLength;
        // Descriptors are padded to a multiple of four: 38 + 0 + 11 = 49 bytes advances by 52.
        position += (descriptorLength + 3) & ~qint64(3);
    }
    return entries;
}

namespace WIMHeader {

QString decodeXML(const QByteArray &bytes)
{
    std::optional<QString> decoded = decodeUtf16(bytes, true);
    if (!decoded)
        throw InspectionError::malformed(QStringLiteral("WIM XML is not UTF-16LE"));
    QString text = std::move(*decoded);
    // Drops a leading byte-order mark so the text begins at the XML itself.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    return text;
}

QString xmlFromHeader(const QByteArray &header,
                      const std::function<QByteArray(quint64 offset, qint64 size)> &readResource)
{
    if (header.size() < headerSize || !header.startsWith(QByteArray(magic, sizeof magic)))
        throw InspectionError::notWIM();
    // The top byte of the size field holds the resource flags.
    const quint64 size = u64(header, 72) & 0x00FFFFFFFFFFFFFFull;
    const quint64 offset = u64(header, 80);
    // The resource must lie past the header and be at most maximumXMLSize, which caps what
    // readResource is asked to allocate.
    if (size < 3 || size > quint64(maximumXMLSize) || offset < quint64(headerSize))
        throw InspectionError::malformed(
            QStringLiteral("WIM XML resource %1 bytes at %2").arg(size).arg(offset));
    const QByteArray bytes = readResource(offset, qint64(size));
    // A result whose size differs from the one asked for is refused as well.
    if (quint64(bytes.size()) != size)
        throw InspectionError::malformed(QStringLiteral("WIM XML is not UTF-16LE"));
    return decodeXML(bytes);
}

QString readXML(UDFReader::ICB file, UDFReader &reader)
{
    // Header and resource are both read without allowShort, so a file shorter than either one
    // throws.
    const QByteArray header = reader.read(file, 0, headerSize, false);
    return xmlFromHeader(header, [&](quint64 offset, qint64 size) {
        return reader.read(file, offset, size, false);
    });
}

} // namespace WIMHeader

} // namespace halvane
