/*
 * Reads the kernel's ARP table text and turns its completed rows into normalized address pairs.
 * tableBytes() folds every read failure and an empty file into nothing. entries() splits each row
 * into fields and keeps rows whose flags carry the completed bit. It normalizes the IP and MAC
 * through dottedQuad() and ethernetAddress(), and drops the row when either fails.
 */
#include "engine/network/ARPCacheResolver.h"

#include "core/files/FileIO.h"
#include "engine/network/IntegerText.h"

namespace halvane::ARPCacheResolver {

namespace {

// Far above any real table (a row is under 100 bytes).
constexpr qint64 maximumTableSize = 16 * 1024 * 1024;

// The kernel's flag of a resolved entry (ATF_COM).
constexpr quint64 completedFlag = 0x02;

std::optional<QString> dottedQuad(QStringView text)
{
    const QList<QStringView> pieces = text.split(u'.');
    if (pieces.size() != 4)
        return std::nullopt;
    QStringList octets;
    for (QStringView piece : pieces) {
        // The kernel prints plain decimal; anything else is not a row we understand.
        if (piece.startsWith(u'+'))
            return std::nullopt;
        // Each octet is reprinted with QString::number, so the result is plain decimal without
        // leading zeros, whatever form parseUnsigned accepted.
        const std::optional<quint64> octet = integerText::parseUnsigned(piece, 10, 255);
        if (!octet)
            return std::nullopt;
        octets.append(QString::number(*octet));
    }
    return octets.join(u'.');
}

std::optional<QString> ethernetAddress(QStringView text)
{
    const QList<QStringView> pieces = text.split(u':');
    if (pieces.size() != 6)
        return std::nullopt;
    QStringList octets;
    for (QStringView piece : pieces) {
        if (piece.size() != 2 || piece.startsWith(u'+'))
            return std::nullopt;
        const std::optional<quint64> octet = integerText::parseUnsigned(piece, 16, 255);
        if (!octet)
            return std::nullopt;
        // Reprinted as two lower-case hexadecimal digits, so "0A" becomes "0a".
        octets.append(QStringLiteral("%1").arg(*octet, 2, 16, QLatin1Char('0')));
    }
    return octets.join(u':');
}

} // namespace

std::optional<QByteArray> tableBytes(const QString &path)
{
    try {
        QByteArray bytes = files::read(path, maximumTableSize);
        // An empty table is treated like an unreadable one.
        if (bytes.isEmpty())
            return std::nullopt;
        return bytes;
    } catch (const FileError &) {
        return std::nullopt;
    }
}

QList<Entry> entries(const QByteArray &table)
{
    // "IP address  HW type  Flags  HW address  Mask  Device", one row a line after the header.
    QList<Entry> result;
    const QString text = QString::fromUtf8(table);
    const QList<QStringView> lines = QStringView(text).split(u'\n', Qt::SkipEmptyParts);
    // Starts at row 1 to skip the header. SkipEmptyParts drops blank lines, including the empty
    // piece after the final newline.
    for (qsizetype row = 1; row < lines.size(); ++row) {
        QList<QStringView> fields;
        // Splitting on spaces and then on tabs accepts either separator and collapses runs of
        // them.
        for (QStringView field : lines[row].split(u' ', Qt::SkipEmptyParts))
            fields.append(field.split(u'\t', Qt::SkipEmptyParts));
        if (fields.size() < 4)
            continue;
        QStringView flagsText = fields[2];
        if (!flagsText.startsWith(u"0x"))
            continue;
        // A flags field like "0x2" is parsed as hexadecimal after its prefix. A row with "0x0"
        // fails the completed-bit test and gives no entry.
        const std::optional<quint64> flags = integerText::parseUnsigned(flagsText.mid(2), 16, 0xffffffff);
        if (!flags || !(*flags & completedFlag))
            continue;
        const std::optional<QString> address = dottedQuad(fields[0]);
        const std::optional<QString> mac = ethernetAddress(fields[3]);
        if (address && mac)
            result.append(Entry{*address, *mac});
    }
    return result;
}

} // namespace halvane::ARPCacheResolver
