/*
 * Splits appended bytes into complete lines, keeps only the unfinished tail between calls and
 * remembers how far that tail has been searched for a line feed.
 */
#include "engine/qemu/QMPLineBuffer.h"

namespace halvane {

QList<QByteArray> QMPLineBuffer::append(const QByteArray &bytes)
{
    QList<QByteArray> lines;
    if (m_overflowed)
        return lines;
    m_buffer.append(bytes);
    qsizetype start = 0;
    // The search resumes past bytes already scanned; for example a buffer "a\n\nbc" yields "a",
    // skips the empty line and keeps "bc".
    qsizetype from = m_scanned;
    while (true) {
        const qsizetype end = m_buffer.indexOf('\n', from);
        if (end < 0)
            break;
        // An overlong complete line stops the loop; the check below finds the same line feed and
        // marks the overflow.
        if (end - start > m_lineLimit)
            break;
        if (end > start)
            lines.append(m_buffer.mid(start, end - start)); // a copy of its own
        start = end + 1;
        from = start;
    }
    const qsizetype firstUnfinished = start;
    const qsizetype nextNewline = m_buffer.indexOf('\n', from);
    const qsizetype pendingLength =
        (nextNewline >= 0 ? nextNewline : m_buffer.size()) - firstUnfinished;
    if (pendingLength > m_lineLimit) {
        m_overflowed = true;
        m_buffer = QByteArray();
        m_scanned = 0;
        return lines;
    }
    // Only the unfinished tail is kept, all of it now known to hold no line feed.
    m_buffer.remove(0, firstUnfinished);
    m_scanned = m_buffer.size();
    return lines;
}

} // namespace halvane
