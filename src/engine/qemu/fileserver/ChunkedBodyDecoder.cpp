/*
 * Decodes a chunked request body incrementally: each append() call adds the new bytes to one
 * buffer and then runs a loop that alternates between reading size lines and copying chunk data.
 * After the zero-size chunk it skips trailer lines until a blank line. The limits checked here
 * cover the unfinished size line and the total trailer bytes. Decoded data goes back in the
 * Result, so the buffer only ever holds bytes that have not been consumed yet.
 */
#include "engine/qemu/fileserver/ChunkedBodyDecoder.h"

#include "engine/network/IntegerText.h"

#include <QString>

#include <limits>

namespace halvane {

namespace {

using Result = ChunkedBodyDecoder::Result;

Result invalidResult()
{
    return {Result::Kind::invalid, {}, {}};
}

// The chunk size of a size line, or -1 when it is not a non-negative hexadecimal number.
qint64 chunkSize(const QByteArray &line)
{
    QString text = QString::fromUtf8(line);
    const qsizetype extension = text.indexOf(u';');
    if (extension >= 0)
        text.truncate(extension);
    text.remove(u' ');
    text.remove(u'\t');
    bool negative = false;
    if (text.startsWith(u'-')) {
        negative = true;
        text = text.mid(1);
        if (text.startsWith(u'+'))
            return -1;
    }
    const std::optional<quint64> value =
        integerText::parseUnsigned(text, 16, quint64(std::numeric_limits<qint64>::max()));
    if (!value || (negative && *value != 0))
        return -1;
    return qint64(*value);
}

} // namespace

Result ChunkedBodyDecoder::append(const QByteArray &bytes)
{
    m_buffer.append(bytes);
    QByteArray output;
    // Returns needMoreData when this call decoded nothing, and progress with the decoded bytes
    // otherwise.
    const auto stop = [&output] {
        if (output.isEmpty())
            return Result{};
        return Result{Result::Kind::progress, output, {}};
    };

    while (!m_sawFinalChunk) {
        if (m_pendingChunkBytes > 0) {
            if (m_buffer.isEmpty())
                return stop();
            const qsizetype take = qsizetype(std::min<qint64>(m_buffer.size(), m_pendingChunkBytes));
            // When every buffered byte belongs to the current chunk and nothing has been decoded
            // yet, the whole buffer is moved into the output instead of being copied.
            if (output.isEmpty() && take == m_buffer.size())
                output = std::exchange(m_buffer, {});
            else {
                output.append(m_buffer.constData(), take);
                m_buffer.remove(0, take);
            }
            m_pendingChunkBytes -= take;
            if (m_pendingChunkBytes > 0)
                return stop();
            continue;
        }
        // Drops the CRLF that follows a chunk's data, so the next pass starts at a size line.
        if (m_buffer.startsWith("\r\n")) {
            m_buffer.remove(0, 2);
            continue;
        }
        const qsizetype lineEnd = m_buffer.indexOf("\r\n");
        if (lineEnd < 0) {
            // No line end yet. A partial size line may grow only up to maxSizeLineBytes before the
            // body is rejected.
            if (m_buffer.size() > maxSizeLineBytes)
                return invalidResult();
            return stop();
        }
        if (lineEnd > maxSizeLineBytes)
            return invalidResult();
        const qint64 size = chunkSize(m_buffer.left(lineEnd));
        m_buffer.remove(0, lineEnd + 2);
        if (size < 0)
            return invalidResult();
        // Example: "5\r\nhello\r\n0\r\n\r\nNEXT" sets 5 pending bytes, copies "hello", drops the
        // CRLF, and reads size 0, which ends the chunks. The trailer loop then finds the blank
        // line at offset 0 and returns complete with "hello" and remainder "NEXT".
        if (size > 0)
            m_pendingChunkBytes = size;
        else
            m_sawFinalChunk = true;
    }

    while (true) {
        const qsizetype lineEnd = m_buffer.indexOf("\r\n");
        if (lineEnd == 0) {
            // A line end at offset 0 is the blank line that ends the trailers. Whatever follows it
            // belongs to the next request.
            Result result{Result::Kind::complete, output, m_buffer.mid(2)};
            m_buffer.clear();
            return result;
        }
        if (lineEnd > 0) {
            m_trailerBytes += lineEnd + 2;
            if (m_trailerBytes > maxTrailerBytes)
                return invalidResult();
            m_buffer.remove(0, lineEnd + 2);
            continue;
        }
        // Counts the consumed trailer lines plus the unfinished one, so a trailer without a line
        // end cannot grow past the limit.
        if (m_trailerBytes + m_buffer.size() > maxTrailerBytes)
            return invalidResult();
        return stop();
    }
}

} // namespace halvane
