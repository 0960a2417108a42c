#include "engine/qemu/vnc/RFBInflater.h"

#include <algorithm>
#include <cstring>

namespace halvane {

// VNC servers never end their streams, so zlib's running Adler-32 of the output is never
// checked; it costs as much as a fifth of the decoding time. The stream is therefore inflated
// raw, with its 2-byte zlib header read here (the same checks zlib makes).
RFBInflater::RFBInflater()
{
    m_initResult = inflateInit2(&m_stream, -MAX_WBITS);
}

RFBInflater::~RFBInflater()
{
    if (m_initResult == Z_OK)
        inflateEnd(&m_stream);
}

bool RFBInflater::takeHeader(Result &failure)
{
    while (m_header.size() < 2 && m_stream.avail_in > 0) {
        m_header.append(char(*m_stream.next_in));
        ++m_stream.next_in;
        --m_stream.avail_in;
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

void RFBInflater::setInput(const uchar *input, qsizetype size)
{
    m_stream.next_in = const_cast<Bytef *>(input);
    m_stream.avail_in = uInt(std::max<qsizetype>(size, 0));
}

RFBInflater::Result RFBInflater::pull(uchar *output, qint64 room)
{
    Result result;
    if (m_initResult != Z_OK)
        return {Status::zlibFailure, m_initResult};
    if (!m_started && !takeHeader(result))
        return result;
    qint64 written = 0;
    while (room - written > 0) {
        if (m_ended) {
            // The Adler-32 trailer of the zlib format follows the raw stream's end.
            const uInt trailer = std::min<uInt>(uInt(m_trailerLeft), m_stream.avail_in);
            m_stream.next_in += trailer;
            m_stream.avail_in -= trailer;
            m_trailerLeft -= int(trailer);
            if (m_stream.avail_in > 0)
                result = {Status::endedEarly, Z_STREAM_END, written, qint64(m_stream.avail_in)};
            break;
        }
        const uInt chunk = uInt(std::min<qint64>(room - written, 1 << 30));
        m_stream.next_out = output + written;
        m_stream.avail_out = chunk;
        const int code = ::inflate(&m_stream, Z_NO_FLUSH);
        written += qint64(chunk - m_stream.avail_out);
        if (code == Z_STREAM_END) {
            m_ended = true;
            continue;
        }
        if (code == Z_BUF_ERROR && m_stream.avail_in == 0)
            break; // nothing more to give for this input
        if (code != Z_OK) {
            result = {Status::zlibFailure, code};
            break;
        }
        // Z_OK with room left: every input byte is used and zlib holds nothing back.
        if (m_stream.avail_in == 0 && m_stream.avail_out > 0)
            break;
    }
    m_stream.next_out = nullptr;
    m_stream.avail_out = 0;
    result.produced = written;
    return result;
}

void RFBInflateReader::begin(RFBInflater &inflater, const uchar *input, qsizetype size)
{
    if (!m_window)
        m_window.reset(new uchar[size_t(windowSize)]);
    m_inflater = &inflater;
    m_inflater->setInput(input, size);
    m_begin = m_end = 0;
    m_produced = 0;
    m_failure = {};
    m_drained = false;
}

bool RFBInflateReader::refill(qsizetype count)
{
    if (count > maximumTake || m_failure.status != RFBInflater::Status::ok || m_drained)
        return false;
    const qsizetype kept = m_end - m_begin;
    if (m_begin > 0) {
        std::memmove(m_window.get(), m_window.get() + m_begin, size_t(kept));
        m_begin = 0;
        m_end = kept;
    }
    while (m_end < count) {
        const RFBInflater::Result step = m_inflater->pull(m_window.get() + m_end, windowSize - m_end);
        m_end += qsizetype(step.produced);
        m_produced += step.produced;
        if (step.status != RFBInflater::Status::ok) {
            m_failure = step;
            return false;
        }
        if (step.produced == 0) {
            m_drained = true; // the input is used up and zlib holds nothing more of it
            return false;
        }
    }
    return true;
}

RFBInflater::Result RFBInflateReader::finish(qint64 limit)
{
    RFBInflater::Result result = m_failure;
    while (result.status == RFBInflater::Status::ok) {
        if (m_produced > limit) {
            result = {RFBInflater::Status::overLimit, Z_OK};
            break;
        }
        // What is left is only counted: the window's start is as good a place as any.
        m_begin = m_end = 0;
        const RFBInflater::Result step = m_inflater->pull(m_window.get(), windowSize);
        m_produced += step.produced;
        if (step.status != RFBInflater::Status::ok)
            result = step;
        else if (step.produced == 0)
            break;
    }
    m_inflater->setInput(nullptr, 0);
    m_inflater = nullptr;
    m_begin = m_end = 0;
    result.produced = m_produced;
    return result;
}

} // namespace halvane
