#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <memory>

#include <zlib.h>

namespace halvane {

// One zlib inflate stream that keeps its dictionary from one rectangle to the next, as the
// Tight and ZRLE encodings require. Shared by both decoders so that the end-of-stream rule is
// written once.
class RFBInflater final
{
public:
    enum class Status {
        ok,
        zlibFailure,   // `code` holds zlib's return code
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

    // The result of initialising zlib; Z_OK when the stream is usable. A stream that is not
    // fails every inflate with this code.
    int initResult() const { return m_initResult; }

    // The compressed bytes of the rectangle in hand; they must stay valid while it is read.
    void setInput(const uchar *input, qsizetype size);
    // Inflates from the input into `output`, up to `room` bytes; `produced` is the count
    // written. Produces nothing, without failing, once the input is used up and zlib holds no
    // more output for it. A stream that ends while input remains fails instead of spinning.
    Result pull(uchar *output, qint64 room);

private:
    // Takes the 2-byte zlib header from the front of the input; true once it is complete
    // and valid and the raw stream is set up.
    bool takeHeader(Result &failure);

    z_stream m_stream{};
    int m_initResult = Z_STREAM_ERROR;
    bool m_started = false;
    bool m_ended = false;
    QByteArray m_header;
    int m_trailerLeft = 4;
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
