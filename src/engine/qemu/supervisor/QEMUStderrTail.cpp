/*
 * Keeps a bounded tail of QEMU's standard error under a mutex: append either replaces the buffer
 * with the input's last capacity bytes or appends and drops the oldest overflow, and text decodes
 * the kept bytes as UTF-8.
 */
#include "engine/qemu/supervisor/QEMUStderrTail.h"

namespace halvane {

// A negative capacity becomes 0, after which every append keeps nothing.
QEMUStderrTail::QEMUStderrTail(qsizetype capacity) : m_capacity(qMax<qsizetype>(capacity, 0)) {}

void QEMUStderrTail::append(const QByteArray &bytes)
{
    std::lock_guard lock(m_lock);
    if (bytes.size() >= m_capacity) {
        m_data = bytes.right(m_capacity);
        return;
    }
    m_data.append(bytes);
    if (m_data.size() > m_capacity)
        m_data.remove(0, m_data.size() - m_capacity);
}

QString QEMUStderrTail::text() const
{
    std::lock_guard lock(m_lock);
    // fromUtf8 replaces every invalid sequence with U+FFFD.
    return QString::fromUtf8(m_data);
}

qsizetype QEMUStderrTail::size() const
{
    std::lock_guard lock(m_lock);
    return m_data.size();
}

} // namespace halvane
