#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <memory>

#include <zlib.h>

namespace halvane {

// One zlib stream (RFC 1950 around RFC 1951 deflate data) that keeps its dictionary from one
// rectangle to the next, as the Tight and ZRLE encodings require. Shared by both decoders so
// that the end-of-stream rule is written once.
//
// The inflate is our own, not zlib's: it is most of a display connection's work, and a
// table-driven decoder with a wide bit buffer runs well ahead of the system library. It
// inflates into a buffer of its own (the 32 KiB window the matches refer to, then the output
// not yet pulled), and suspends exactly wherever a rectangle's data ends, even inside a block
// header: the next rectangle's data goes on from that bit.
class RFBInflater final
{
public:
    enum class Status {
        ok,
        zlibFailure,   // `code` holds a zlib return code (Z_DATA_ERROR for malformed data)
        overLimit,     // `produced` holds the output count that passed the limit
        endedEarly,    // the stream ended with `leftover` compressed bytes unread
    };

    struct Result
    {
        Status status = Status::ok;
        int code = Z_OK;
        qint64 produced = 0; // bytes written to the output
        qint64 leftover = 0;
    };

    RFBInflater();
    ~RFBInflater();
    RFBInflater(const RFBInflater &) = delete;
    RFBInflater &operator=(const RFBInflater &) = delete;

    // The compressed bytes of the rectangle in hand; they must stay valid while it is read.
    // What the previous input left unread is dropped; bits already taken from it stay.
    void setInput(const uchar *input, qsizetype size);
    // Inflates from the input into `output`, up to `room` bytes; `produced` is the count
    // written. Produces nothing, without failing, once the input is used up and no more
    // output is held for it. A stream that ends while input remains fails instead of spinning.
    Result pull(uchar *output, qint64 room);

    // Table entries and tables, made once per block; public only for the source's helpers.
    struct Tables;

private:
    enum class Mode : quint8 {
        header,            // the 2-byte zlib header
        blockHeader,       // BFINAL and BTYPE
        storedLength,      // LEN and NLEN
        stored,            // `m_storedLeft` bytes to copy
        tableCounts,       // HLIT, HDIST, HCLEN
        codeLengthLengths, // HCLEN lengths of the code length code
        codeLengths,       // the literal/length and distance code lengths
        codes,             // the block's compressed data
        done,              // the final block has ended
        failed,            // malformed data: every later pull fails
    };
    enum class Stop : quint8 { starved, outputFull, blockEnded, ended, failed };

    Stop decode();
    Stop decodeCodes();
    Stop fail();
    void slide();
    void refillByBytes();
    void endBlock();

    // Output: [0, m_validFrom) is unused, [m_validFrom, m_read) history already pulled,
    // [m_read, m_write) inflated and not yet pulled.
    std::unique_ptr<uchar[]> m_buffer;
    qsizetype m_validFrom = 0, m_read = 0, m_write = 0;

    const uchar *m_in = nullptr;
    const uchar *m_inEnd = nullptr;
    quint64 m_bits = 0;     // the next input bits, least significant first
    unsigned m_bitCount = 0; // how many of them are valid (at most 63)

    Mode m_mode = Mode::header;
    bool m_finalBlock = false;
    bool m_starved = false; // the input in hand is used up
    int m_trailerLeft = 4;
    quint32 m_storedLeft = 0;
    int m_lengthCount = 0, m_distanceCount = 0, m_codeLengthCount = 0, m_lengthsDone = 0;
    std::unique_ptr<Tables> m_tables;
    const Tables *m_codesIn = nullptr; // the block's tables: the fixed ones or m_tables
};

// Reads the inflated bytes of one rectangle through a small window that is refilled as the
// decoder takes from it, so that a connection touches the same few kilobytes for every
// rectangle instead of inflating each whole into a buffer as large as the biggest one.
// One per decoder; one thread at a time.
class RFBInflateReader final
{
public:
    // The most one take() may ask for (a 64 × 64 raw ZRLE tile is 12,288 bytes, a Tight row
    // of 8,192 pixels 24,576).
    static constexpr qsizetype maximumTake = 32768;

    // Starts a rectangle: `input` (valid until finish()) inflated through `inflater`.
    void begin(RFBInflater &inflater, const uchar *input, qsizetype size);
    // The next `count` bytes (at most maximumTake), good until the next call; nothing when the
    // rectangle's data ends first or inflating fails (failure() then says which).
    const uchar *take(qsizetype count)
    {
        if (Q_UNLIKELY(m_end - m_begin < count) && !refill(count))
            return nullptr;
        const uchar *bytes = m_window.get() + m_begin;
        m_begin += count;
        return bytes;
    }
    // The bytes the window holds, at least `count` (at most maximumTake) unless the data ends
    // or fails first (`available` then says how many; take() tells why); for a decoder that
    // reads items of unknown length in place and then skip()s what it used.
    const uchar *peek(qsizetype count, qsizetype &available)
    {
        if (m_end - m_begin < count)
            (void)refill(count);
        available = m_end - m_begin;
        return m_window.get() + m_begin;
    }
    // Consumes `count` bytes of those peek() showed.
    void skip(qsizetype count) { m_begin += count; }
    // Why the last take() gave nothing: ok when the data simply ended.
    const RFBInflater::Result &failure() const { return m_failure; }
    // Bytes inflated for this rectangle so far.
    qint64 produced() const { return m_produced; }
    // Bytes taken so far.
    qint64 taken() const { return m_produced - (m_end - m_begin); }
    // Ends the rectangle: inflates what is left of its input, counting the output but
    // stopping once the rectangle's total passes `limit`. The result's `produced` is the
    // rectangle's total output (overLimit: the count that passed the limit).
    RFBInflater::Result finish(qint64 limit);

private:
    bool refill(qsizetype count);

    static constexpr qsizetype windowSize = 2 * maximumTake;

    std::unique_ptr<uchar[]> m_window;
    RFBInflater *m_inflater = nullptr;
    qsizetype m_begin = 0, m_end = 0;
    qint64 m_produced = 0;
    bool m_drained = false;
    RFBInflater::Result m_failure;
};

} // namespace halvane
