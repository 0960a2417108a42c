#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace halvane {

// The sending side of one QMP socket: a thread of its own that writes queued lines in order
// with UnixFDPassing::sendAll, so a peer that stops reading blocks that thread and never the
// connection's. Internal to QMPConnection.
class QMPSocketWriter final
{
public:
    // Called on the writer thread with the id of a line that could not be written.
    using FailureHandler = std::function<void(const QString &id)>;

    // `socket` stays the caller's; it must stay open until stop() returns.
    QMPSocketWriter(int socket, FailureHandler onFailure);
    // Stops as stop() does.
    ~QMPSocketWriter();

    QMPSocketWriter(const QMPSocketWriter &) = delete;
    QMPSocketWriter &operator=(const QMPSocketWriter &) = delete;

    // Queues one line; takes ownership of `descriptor` (-1 for none), which is passed with
    // the line and then closed.
    void enqueue(QString id, QByteArray line, int descriptor);

    // Shuts the socket down in both directions (a blocked write returns at once), waits for
    // the thread and closes the descriptors of lines never sent. Lines not sent are not
    // reported.
    void stop();

private:
    struct Line
    {
        QString id;
        QByteArray bytes;
        int descriptor = -1;
    };

    void run();

    int m_socket;
    FailureHandler m_onFailure;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Line> m_lines;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace halvane
