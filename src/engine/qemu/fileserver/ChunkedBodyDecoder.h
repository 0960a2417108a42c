#pragma once

#include <QByteArray>

namespace halvane {

// Decodes the chunked transfer coding of one request body as its bytes arrive. It never
// holds more than one receive's worth of body bytes, 4,096 bytes of an unfinished size line
// and 16,384 bytes of trailers; the size of a chunk is not bounded here (callers bound the
// body). Not reused after complete or invalid.
class ChunkedBodyDecoder final
{
public:
    static constexpr qsizetype maxSizeLineBytes = 4096;
    static constexpr qsizetype maxTrailerBytes = 16384;

    struct Result
    {
        enum class Kind {
            progress,     // `bytes` decoded (never empty); more input needed
            complete,     // `bytes` decoded (maybe empty) and `remainder` after the body
            needMoreData, // nothing decoded; more input needed
            invalid,      // malformed, or beyond a limit
        };
        Kind kind = Kind::needMoreData;
        QByteArray bytes;
        QByteArray remainder;

        bool operator==(const Result &) const = default;
    };

    Result append(const QByteArray &bytes);

private:
    QByteArray m_buffer;
    qint64 m_pendingChunkBytes = 0;
    bool m_sawFinalChunk = false;
    qint64 m_trailerBytes = 0;
};

} // namespace halvane
