#pragma once

#include <QByteArray>
#include <QString>

#include <mutex>

namespace halvane {

// The newest bytes QEMU wrote to its standard error, bounded however much it writes, so a
// failed start and an unexpected exit can quote QEMU's own last lines. Thread-safe.
//
// The exit is reported by QProcess only after it has drained the pipe of what the child
// wrote before exiting, so no separate end-of-file signal is needed: at the exit the tail
// already holds QEMU's last lines.
class QEMUStderrTail final
{
public:
    static constexpr qsizetype defaultCapacity = 65536;

    explicit QEMUStderrTail(qsizetype capacity = defaultCapacity);

    // Appends `bytes`; keeps only the last `capacity` bytes.
    void append(const QByteArray &bytes);
    // The kept bytes as UTF-8; invalid sequences (also one cut at the front by trimming)
    // become U+FFFD.
    QString text() const;
    qsizetype size() const;
    qsizetype capacity() const { return m_capacity; }

private:
    const qsizetype m_capacity;
    mutable std::mutex m_lock;
    QByteArray m_data;
};

} // namespace halvane
