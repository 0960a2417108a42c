#pragma once

#include <QByteArray>
#include <QString>

#include <variant>

namespace halvane::vzdetail {

// The container of every file the virtualization layer writes for itself (saved machine
// states, EFI variable stores, auxiliary storage): a 64-byte header with an 8-byte magic,
// a format version, the payload length and a SHA-256 over the header fields and the payload,
// followed by the payload. A foreign, cut or altered file is recognised before its payload
// is looked at.
//
//   0  magic (8 bytes)          24  SHA-256 of bytes 0..23 and the payload (32 bytes)
//   8  format version (u32 LE)  56  reserved, zero (8 bytes)
//  12  header size, 64 (u32 LE) 64  payload
//  16  payload size (u64 LE)
class SealedFile
{
public:
    static constexpr qsizetype HeaderSize = 64;

    enum class Problem {
        Foreign,            // not our magic (or shorter than the magic)
        Truncated,          // shorter than its header says
        UnsupportedVersion, // a version this build does not read
        TooLarge,           // payload above the caller's cap
        ChecksumMismatch,   // altered after it was written
        TrailingData,       // longer than its header says
    };

    struct Contents
    {
        quint32 version = 0;
        QByteArray payload;
    };

    static QByteArray encode(const QByteArray &magic, quint32 version, const QByteArray &payload);

    // `maxPayload` caps the length taken from the header before anything is allocated.
    static std::variant<Contents, Problem> decode(const QByteArray &data, const QByteArray &magic,
                                                  quint32 newestVersion, qint64 maxPayload);

    static QString describe(Problem problem);
};

} // namespace halvane::vzdetail
