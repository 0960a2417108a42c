/*
 * Wraps a payload in a 64-byte header and checks such files when they are read. encode writes the
 * magic, the format version, the header size and the payload length in little-endian, then a
 * SHA-256 over the first 24 header bytes plus the payload, stored at offset 24. The reserved bytes
 * stay zero. decode checks, in fixed order, the magic, the header length, the version and header
 * size, the payload cap, the exact total length and finally the checksum. That order means a
 * foreign, cut or oversized file is reported before anything is hashed. describe turns each
 * Problem into a sentence for error texts.
 */
#include "platform/virtualization/VZSealedFile.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <cstring>

namespace halvane::vzdetail {

namespace {

constexpr qsizetype MagicSize = 8;
constexpr qsizetype ChecksumOffset = 24;

QByteArray checksum(const QByteArray &headerFields, const QByteArray &payload)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(headerFields);
    hash.addData(payload);
    return hash.result();
}

} // namespace

QByteArray SealedFile::encode(const QByteArray &magic, quint32 version, const QByteArray &payload)
{
    Q_ASSERT(magic.size() == MagicSize);
    // Zero-filled, so the reserved bytes are zero in every file written.
    QByteArray header(HeaderSize, '\0');
    char *bytes = header.data();
    std::memcpy(bytes, magic.constData(), MagicSize);
    qToLittleEndian<quint32>(version, bytes + 8);
    qToLittleEndian<quint32>(quint32(HeaderSize), bytes + 12);
    qToLittleEndian<quint64>(quint64(payload.size()), bytes + 16);
    // Computed only after the version and sizes are in place, because those fields are part of
    // what is hashed.
    const QByteArray sum = checksum(header.left(ChecksumOffset), payload);
    std::memcpy(bytes + ChecksumOffset, sum.constData(), size_t(sum.size()));
    return header + payload;
}

std::variant<SealedFile::Contents, SealedFile::Problem>
SealedFile::decode(const QByteArray &data, const QByteArray &magic, quint32 newestVersion,
                   qint64 maxPayload)
{
    // The magic is tested first: a 5-byte file, or one starting with other bytes, is Foreign
    // rather than Truncated.
    if (data.size() < MagicSize || data.left(MagicSize) != magic)
        return Problem::Foreign;
    if (data.size() < HeaderSize)
        return Problem::Truncated;
    const char *bytes = data.constData();
    const quint32 version = qFromLittleEndian<quint32>(bytes + 8);
    const quint32 headerSize = qFromLittleEndian<quint32>(bytes + 12);
    const quint64 payloadSize = qFromLittleEndian<quint64>(bytes + 16);
    // Version 0, any version newer than the caller reads, or a header size other than 64 all count
    // as UnsupportedVersion.
    if (version == 0 || version > newestVersion || headerSize != quint32(HeaderSize))
        return Problem::UnsupportedVersion;
    // The cap is checked before the payload is copied. A negative cap rejects every file.
    if (maxPayload < 0 || payloadSize > quint64(maxPayload))
        return Problem::TooLarge;
    // The length must match exactly. With payloadSize 100, a file of 164 bytes passes, 163 is
    // Truncated and 165 is TrailingData.
    const quint64 available = quint64(data.size() - HeaderSize);
    if (available < payloadSize)
        return Problem::Truncated;
    if (available > payloadSize)
        return Problem::TrailingData;
    const QByteArray payload = data.mid(HeaderSize, qsizetype(payloadSize));
    const QByteArray expected = checksum(data.left(ChecksumOffset), payload);
    // Compares the 32 bytes stored at offset 24 with the hash recomputed from the file's own
    // fields and payload.
    if (data.mid(ChecksumOffset, expected.size()) != expected)
        return Problem::ChecksumMismatch;
    return Contents{version, payload};
}

QString SealedFile::describe(Problem problem)
{
    switch (problem) {
    case Problem::Foreign:
        return QStringLiteral("The file is not in the expected format.");
    case Problem::Truncated:
        return QStringLiteral("The file is incomplete.");
    case Problem::UnsupportedVersion:
        return QStringLiteral("The file was written by a newer or unknown version.");
    case Problem::TooLarge:
        return QStringLiteral("The file is larger than allowed.");
    case Problem::ChecksumMismatch:
        return QStringLiteral("The file is damaged; its checksum does not match.");
    case Problem::TrailingData:
        return QStringLiteral("The file has unexpected data at its end.");
    }
    // Reached only for a value outside the enumerators, and gives an empty text.
    return {};
}

} // namespace halvane::vzdetail
