#include "services/backup/BackupArchiveListing.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <sys/stat.h>

namespace halvane::BackupArchiveListing {

namespace {

constexpr quint32 archiveListingEndSignature = 0x06054b50;
constexpr quint32 archiveListingZip64EndSignature = 0x06064b50;
constexpr quint32 archiveListingZip64LocatorSignature = 0x07064b50;
constexpr quint32 archiveListingHeaderSignature = 0x02014b50;
constexpr qsizetype archiveListingEndSize = 22;
constexpr qsizetype archiveListingLocatorSize = 20;
constexpr qsizetype archiveListingZip64EndSize = 56;
constexpr qsizetype archiveListingHeaderSize = 46;

quint64 archiveListingRead(const QByteArray &bytes, qsizetype at, int width)
{
    quint64 value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | quint8(bytes[at + i]);
    return value;
}

bool archiveListingHas(const QByteArray &bytes, qsizetype at, qsizetype length)
{
    return at >= 0 && length >= 0 && at <= bytes.size() && length <= bytes.size() - at;
}

} // namespace

std::optional<DirectoryLocation> locateDirectory(const QByteArray &tail, quint64 archiveSize)
{
    if (quint64(tail.size()) > archiveSize)
        return std::nullopt;
    // The last end record whose comment reaches exactly to the end of the archive.
    qsizetype end = -1;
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
    DirectoryLocation location{archiveListingRead(tail, end + 16, 4), archiveListingRead(tail, end + 12, 4),
                               archiveListingRead(tail, end + 10, 2)};
    if (archiveListingRead(tail, end + 4, 2) != 0 || archiveListingRead(tail, end + 6, 2) != 0)
        return std::nullopt; // split archives are not packages
    const bool zip64 = location.offset == 0xFFFFFFFF || location.size == 0xFFFFFFFF || location.entries == 0xFFFF;
    quint64 directoryEnd = tailStart + quint64(end);
    if (zip64) {
        const qsizetype locator = end - archiveListingLocatorSize;
        if (!archiveListingHas(tail, locator, archiveListingLocatorSize)
            || archiveListingRead(tail, locator, 4) != archiveListingZip64LocatorSignature)
            return std::nullopt;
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
        directoryEnd = recordOffset;
    }
    if (location.size > maximumDirectoryBytes || location.entries > maximumEntries
        || location.offset > directoryEnd || location.size > directoryEnd - location.offset)
        return std::nullopt;
    return location;
}

std::optional<QList<Entry>> parseDirectory(const QByteArray &directory, quint64 entries)
{
    if (entries > maximumEntries)
        return std::nullopt;
    QList<Entry> result;
    qsizetype at = 0;
    for (quint64 index = 0; index < entries; ++index) {
        if (!archiveListingHas(directory, at, archiveListingHeaderSize)
            || archiveListingRead(directory, at, 4) != archiveListingHeaderSignature)
            return std::nullopt;
        const qsizetype nameLength = qsizetype(archiveListingRead(directory, at + 28, 2));
        const qsizetype extraLength = qsizetype(archiveListingRead(directory, at + 30, 2));
        const qsizetype commentLength = qsizetype(archiveListingRead(directory, at + 32, 2));
        const qsizetype record = archiveListingHeaderSize + nameLength + extraLength + commentLength;
        if (!archiveListingHas(directory, at, record))
            return std::nullopt;
        Entry entry;
        entry.hostSystem = quint8(archiveListingRead(directory, at + 5, 1));
        entry.externalAttributes = quint32(archiveListingRead(directory, at + 38, 4));
        entry.name = directory.mid(at + archiveListingHeaderSize, nameLength);
        result.append(entry);
        at += record;
    }
    if (at != directory.size())
        return std::nullopt;
    return result;
}

std::optional<QString> packageEntryProblem(const Entry &entry)
{
    const QByteArray &name = entry.name;
    for (const char byte : name) {
        const auto code = quint8(byte);
        if (code < 0x20 || code == 0x7f || byte == '\\')
            return QStringLiteral("an entry name holds a control character or a backslash");
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(name);
    if (decoder.hasError())
        return QStringLiteral("an entry name is not UTF-8");
    if (text.isEmpty() || text.startsWith(u'/'))
        return QStringLiteral("an entry has an absolute or empty name");
    const bool isFolderName = text.endsWith(u'/');
    const QStringList components = (isFolderName ? text.chopped(1) : text).split(u'/');
    for (const QString &component : components) {
        if (component.isEmpty() || component == u'.' || component == QStringLiteral(".."))
            return QStringLiteral("an entry name has an empty, \".\" or \"..\" component");
    }
    const QString top = components.first();
    const bool documentEntry = components.size() == 1 && !isFolderName
                               && (top == QStringLiteral("manifest.json") || top == QStringLiteral("vm-record.json"));
    if (!documentEntry && top != QStringLiteral("vm"))
        return QStringLiteral("an entry lies outside \"manifest.json\", \"vm-record.json\" and \"vm\"");
    if (top == QStringLiteral("vm") && components.size() == 1 && !isFolderName)
        return QStringLiteral("\"vm\" is not a folder");
    const quint32 type = (entry.externalAttributes >> 16) & S_IFMT;
    if (type != 0 && type != S_IFREG && type != S_IFDIR)
        return QStringLiteral("an entry is a link, device, pipe or socket");
    if (type == S_IFDIR && !isFolderName)
        return QStringLiteral("a folder entry has a file name");
    return std::nullopt;
}

std::optional<quint64> parseZipinfoTotal(const QString &text)
{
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
