#pragma once

#include <QByteArray>
#include <QList>

namespace halvane {

// Cuts the bytes read from a QMP socket into lines. Only a line feed ends a line; a carriage
// return before it stays in the line (it is JSON white space). Empty lines are dropped.
//
// A peer that never ends its line would make the buffer grow without bound, so a line longer
// than `lineLimit` bytes puts the buffer into the overflowed state: it forgets what it held
// and yields nothing more. Its owner treats that as a broken connection.
class QMPLineBuffer
{
public:
    static constexpr qsizetype defaultLineLimit = 16 * 1024 * 1024;

    explicit QMPLineBuffer(qsizetype lineLimit = defaultLineLimit) : m_lineLimit(lineLimit) {}

    // Adds `bytes` and gives the complete lines now held, in arrival order, without their
    // line feed. Lines completed before an overlong one are still returned.
    QList<QByteArray> append(const QByteArray &bytes);

    // The bytes of the unfinished line.
    const QByteArray &buffer() const { return m_buffer; }
    bool hasOverflowed() const { return m_overflowed; }
    qsizetype lineLimit() const { return m_lineLimit; }

private:
    QByteArray m_buffer;
    // Bytes of m_buffer already known to hold no line feed, so a long line is scanned once.
    qsizetype m_scanned = 0;
    qsizetype m_lineLimit;
    bool m_overflowed = false;
};

} // namespace halvane
