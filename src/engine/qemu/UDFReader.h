#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace halvane {

// A minimal read-only reader of the UDF volume of an ISO file: just enough to walk from the
// root folder to one file and read part of it. Sectors and logical blocks are 2048 bytes; all
// numbers on the volume are little-endian and every offset and length taken from it is
// checked against the data it points into. One reader belongs to one inspection; it is not
// shared between threads.
//
// Throws WindowsInstallMedia::InspectionError for damaged or foreign volumes and FileError
// when the file cannot be positioned or read.
class UDFReader final
{
public:
    static constexpr qint64 sectorSize = 2048;

    // A file entry's logical block, relative to the partition start.
    struct ICB
    {
        quint32 block = 0;
        bool operator==(const ICB &) const = default;
    };

    struct Entry
    {
        QString name;
        ICB icb;
        bool isDirectory = false;
        bool operator==(const Entry &) const = default;
    };

    // `file` must be open for reading and outlive the reader.
    explicit UDFReader(QFile &file);

    ICB rootDirectory();
    // A directory's entries in directory order, without the parent entry.
    QList<Entry> list(ICB directory);
    // `length` bytes of the file from `offset`. With `allowShort`, fewer bytes (down to none)
    // are acceptable where the file ends or its recorded extents stop.
    QByteArray read(ICB file, quint64 offset, qint64 length, bool allowShort);

    // The entries of a directory file's bytes (file identifier descriptors); split out so the
    // walk can be fuzzed without a volume around it.
    static QList<Entry> parseDirectory(const QByteArray &data);

private:
    void loadVolumeIfNeeded();
    QByteArray readSectors(quint64 sector, qint64 count);
    QByteArray readAt(quint64 byteOffset, qint64 length);

    QFile &m_file;
    std::optional<quint64> m_partitionStart;
    std::optional<quint32> m_fileSetBlock;
};

// The 208-byte header of a Windows Imaging file and the XML document it points to.
namespace WIMHeader {

// "MSWIM" and three zero bytes.
inline constexpr char magic[8] = {'M', 'S', 'W', 'I', 'M', 0, 0, 0};
inline constexpr qint64 headerSize = 208;
inline constexpr qint64 maximumXMLSize = 16 * 1024 * 1024;

// The image descriptions of the WIM file at `file`, as text.
QString readXML(UDFReader::ICB file, UDFReader &reader);

// The XML from a WIM header and the resource bytes that follow it; split out so the parsing
// can be fuzzed without a volume around it. `readResource(offset, size)` returns exactly the
// bytes asked for or throws.
QString xmlFromHeader(const QByteArray &header,
                      const std::function<QByteArray(quint64 offset, qint64 size)> &readResource);

// UTF-16LE bytes to text, without a leading byte-order mark. Throws Malformed "WIM XML is not
// UTF-16LE" for an odd byte count or broken surrogate pairs.
QString decodeXML(const QByteArray &bytes);

} // namespace WIMHeader

} // namespace halvane
