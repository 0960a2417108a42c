#pragma once

#include <QObject>

class QSocketNotifier;

namespace halvane {

// Copies bytes both ways between two TCP sockets on the thread that owns it, without
// blocking it. Each direction moves bytes through a kernel pipe (splice: no copy through user
// space) that holds at most `pipeCapacity` bytes, so memory per connection stays bounded and
// a slow peer slows the other one down. An end of stream from one side is passed on as a
// half-close of the other; when both directions have ended, or at the first error, both
// sockets are closed. The owning thread must block SIGPIPE: a write into a socket whose peer
// is gone then fails with an error instead of ending the process.
class TcpRelay final : public QObject
{
    Q_OBJECT

public:
    // Bytes one direction may hold between reading and writing. Large enough that a
    // transfer does not stall on wake-ups; when the system's pipe budget is used up, the
    // kernel's default pipe size (64 KiB) is used instead.
    static constexpr qint64 pipeCapacity = 1024 * 1024;

    // Takes ownership of both descriptors, which must be non-blocking. `outbound` may still
    // be connecting (a non-blocking connect in progress).
    TcpRelay(int inbound, int outbound, QObject *parent = nullptr);
    ~TcpRelay() override;

    // Waits for the outbound connection, then relays. Emits finished() if it cannot start.
    void start();

    // Closes both sockets at once (the pair's close action). Emits finished() the first time.
    void close();

    bool isClosed() const { return m_closed; }

Q_SIGNALS:
    // Exactly once, after both sockets were closed; the relay may then be deleted.
    void finished();

private:
    struct Direction
    {
        int from = -1;
        int to = -1;
        int pipeRead = -1;
        int pipeWrite = -1;
        qint64 capacity = 0;
        qint64 buffered = 0;
        bool sourceEnded = false;
        bool pipeFull = false; // no room for the source's bytes until a write frees some
        bool done = false;
        QSocketNotifier *readable = nullptr; // on `from`
        QSocketNotifier *writable = nullptr; // on `to`
    };

    void finishConnecting();
    void pump(Direction &direction);
    void endDirection(Direction &direction);

    int m_inbound;
    int m_outbound;
    bool m_connected = false;
    bool m_closed = false;
    Direction m_up;   // inbound to outbound
    Direction m_down; // outbound to inbound
};

} // namespace halvane
