#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <memory>
#include <vector>

#include <zlib.h>

namespace halvane {

// The bytes a decoder inflated for the rectangle in hand. The scratch area only grows and is
// never cleared, so that no rectangle pays for clearing memory it is about to overwrite.
struct RFBInflatedData
{
    std::unique_ptr<uchar[]> scratch;
    qint64 capacity = 0; // bytes in `scratch`
    qint64 size = 0;     // the valid bytes at the front of `scratch`

    const uchar *data() const { return scratch.get(); }
};

// One zlib inflate stream that keeps its dictionary from one rectangle to the next, as the
// Tight and ZRLE encodings require. Shared by both decoders so that the output limit and
// the end-of-stream rule are written once.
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

    // Inflates all of `input` into the front of `output`, producing at most `limit` bytes; the
    // count is the result's `produced` and, when it succeeds, `output.size` (0 otherwise). A
    // stream that ends while input remains fails instead of spinning on it.
    Result inflate(const uchar *input, qsizetype size, RFBInflatedData &output, qint64 limit);

private:
    // Takes the 2-byte zlib header from the front of the input; true once it is complete
    // and valid and the raw stream is set up.
    bool takeHeader(z_stream &input, Result &failure);

    z_stream m_stream{};
    int m_initResult = Z_STREAM_ERROR;
    bool m_started = false;
    QByteArray m_header;
    int m_trailerLeft = 4;
};

} // namespace halvane
