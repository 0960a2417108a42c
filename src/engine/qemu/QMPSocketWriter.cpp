/*
 * Writes queued QMP lines to a socket from its own thread, which the constructor starts. A line
 * may carry one descriptor. enqueue() appends under m_mutex and wakes run(), which pops lines in
 * order and sends each one outside the lock. stop() sets m_stopping, shuts the socket down so a
 * blocked send returns, joins the thread and then closes the descriptors still queued.
 */
#include "engine/qemu/QMPSocketWriter.h"

#include "engine/qemu/UnixFDPassing.h"

#include <sys/socket.h>
#include <unistd.h>

namespace halvane {

QMPSocketWriter::QMPSocketWriter(int socket, FailureHandler onFailure)
    : m_socket(socket), m_onFailure(std::move(onFailure))
{
    m_thread = std::thread([this] { run(); });
}

QMPSocketWriter::~QMPSocketWriter()
{
    stop();
}

void QMPSocketWriter::enqueue(QString id, QByteArray line, int descriptor)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopping) {
            m_lines.push_back(Line{std::move(id), std::move(line), descriptor});
            m_wake.notify_one();
            return;
        }
    }
    // Once stopping has begun, the line is dropped and its descriptor closed here, since no one
    // else will.
    if (descriptor >= 0)
        ::close(descriptor);
}

void QMPSocketWriter::stop()
{
    {
        std::lock_guard lock(m_mutex);
        // A repeated call, such as the destructor after an explicit stop(), finds the thread
        // already joined and does nothing.
        if (m_stopping && !m_thread.joinable())
            return;
        m_stopping = true;
        m_wake.notify_one();
    }
    ::shutdown(m_socket, SHUT_RDWR);
    if (m_thread.joinable())
        m_thread.join();
    for (const Line &line : m_lines) {
        if (line.descriptor >= 0)
            ::close(line.descriptor);
    }
    m_lines.clear();
}

void QMPSocketWriter::run()
{
    while (true) {
        Line line;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_lines.empty(); });
            // Stopping takes precedence over lines still queued: they stay unsent for stop() to
            // close.
            if (m_stopping)
                return;
            line = std::move(m_lines.front());
            m_lines.pop_front();
        }
        bool written = true;
        try {
            UnixFDPassing::sendAll(m_socket, line.bytes,
                                   line.descriptor >= 0 ? QList<int>{line.descriptor} : QList<int>{});
        } catch (const Error &) {
            written = false;
        }
        // The descriptor is closed whether or not the send succeeded, and before the failure
        // handler runs.
        if (line.descriptor >= 0)
            ::close(line.descriptor);
        if (!written)
            m_onFailure(line.id);
    }
}

} // namespace halvane
