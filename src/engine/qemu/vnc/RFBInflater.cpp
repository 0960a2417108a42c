#include "engine/qemu/vnc/RFBInflater.h"

#include <algorithm>
#include <array>

namespace halvane {

// VNC servers never end their streams, so zlib's running Adler-32 of the output is never
// checked; it costs as much as a fifth of the decoding time. The stream is therefore inflated
// raw, with its 2-byte zlib header read here (the same checks zlib makes).
RFBInflater::RFBInflater()
{
    m_initResult = inflateInit2(&m_stream, -MAX_WBITS);
}

bool RFBInflater::takeHeader(z_stream &input, Result &failure)
{
    while (m_header.size() < 2 && input.avail_in > 0) {
        m_header.append(char(*input.next_in));
        ++input.next_in;
        --input.avail_in;
    }
    if (m_header.size() < 2)
        return false;
    const uint cmf = uchar(m_header[0]), flg = uchar(m_header[1]);
    if ((cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) + 8 > MAX_WBITS || (cmf * 256 + flg) % 31 != 0 ||
        (flg & 0x20)) {
        failure = {Status::zlibFailure, Z_DATA_ERROR};
        return false;
    }
    m_started = true;
    return true;
}

RFBInflater::~RFBInflater()
{
    if (m_initResult == Z_OK)
        inflateEnd(&m_stream);
}

RFBInflater::Result RFBInflater::inflate(const uchar *input, qsizetype size,
                                         RFBInflatedData &inflated, qint64 limit)
{
    inflated.size = 0;
    if (m_initResult != Z_OK)
        return {Status::zlibFailure, m_initResult};
    if (size <= 0)
        return {};
    // Inflate straight into the output, sized to the limit: no scratch copy for the common
    // case. Only when the limit is reached is a small probe used to learn whether more
    // would come.
    if (inflated.capacity < limit) {
        // Grown by doubling, like a vector, but not cleared: inflate overwrites it.
        inflated.capacity = std::max(limit, inflated.capacity * 2);
        inflated.scratch.reset(new uchar[size_t(inflated.capacity)]);
    }
    uchar *const output = inflated.scratch.get();
    m_stream.next_in = const_cast<Bytef *>(input);
    m_stream.avail_in = uInt(size);
    Result result;
    qint64 written = 0;
    if (!m_started && !takeHeader(m_stream, result)) {
        m_stream.next_in = nullptr;
        m_stream.avail_in = 0;
        return result;
    }
    while (true) {
        const qint64 room = limit - written;
        int code;
        qint64 produced;
        if (room > 0) {
            const uInt chunk = uInt(std::min<qint64>(room, 1 << 30));
            m_stream.next_out = output + written;
            m_stream.avail_out = chunk;
            code = ::inflate(&m_stream, Z_NO_FLUSH);
            produced = qint64(chunk - m_stream.avail_out);
            written += produced;
        } else {
            std::array<Bytef, 4096> probe;
            m_stream.next_out = probe.data();
            m_stream.avail_out = uInt(probe.size());
            code = ::inflate(&m_stream, Z_NO_FLUSH);
            produced = qint64(probe.size() - m_stream.avail_out);
            if (produced > 0) {
                result = {Status::overLimit, code, written + produced};
                break;
            }
        }
        if (code == Z_BUF_ERROR && m_stream.avail_in == 0)
            break;
        if (code != Z_OK && code != Z_STREAM_END) {
            result = {Status::zlibFailure, code};
            break;
        }
        if (code == Z_STREAM_END) {
            // The Adler-32 trailer of the zlib format follows the raw stream's end.
            const uInt trailer = std::min<uInt>(uInt(m_trailerLeft), m_stream.avail_in);
            m_stream.next_in += trailer;
            m_stream.avail_in -= trailer;
            m_trailerLeft -= int(trailer);
            if (m_stream.avail_in > 0)
                result = {Status::endedEarly, code, written, qint64(m_stream.avail_in)};
            break;
        }
        // Z_OK: go on while input remains or the output space ran out (zlib may still hold
        // output for it).
        if (m_stream.avail_in == 0 && m_stream.avail_out > 0)
            break;
    }
    m_stream.next_in = nullptr;
    m_stream.avail_in = 0;
    m_stream.next_out = nullptr;
    m_stream.avail_out = 0;
    if (result.status == Status::ok) {
        result.produced = written;
        inflated.size = written;
    }
    return result;
}

} // namespace halvane
