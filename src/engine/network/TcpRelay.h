#pragma once

#include <QObject>

#include <memory>

namespace halvane {

class RelayThreadPool;

// Copies bytes both ways between two TCP sockets. Each direction runs on a thread of the
// RelayThreadPool (the two on different threads where it has several) and moves bytes
// through a kernel pipe (splice: no copy through user space) that holds at most
// `pipeCapacity` bytes, so memory per connection stays bounded and a slow peer slows the
// other one down. An end of stream from one side is passed on as a half-close of the other;
// when both directions have ended, or at the first error, both sockets are closed.
//
// The object itself lives on its owner's thread, which must run an event loop for finished().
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
    // Closes both sockets if that has not happened yet (waiting for the pool's threads to
    // let go of them), without emitting finished().
    ~TcpRelay() override;

    // Waits for the outbound connection on `pool`'s threads, then relays. Call once. If it
    // cannot start, finished() follows from the event loop.
    void start(RelayThreadPool &pool);

    // Closes both sockets at once (the pair's close action) and returns when the pool's
    // threads have let go of them. Emits finished() the first time.
    void close();

    bool isClosed() const { return m_finishedEmitted; }

Q_SIGNALS:
    // Exactly once, after both sockets were closed; the relay may then be deleted.
    void finished();

private:
    struct Pair;
    class Direction;

    void closeAndWait();
    void emitFinished();

    std::shared_ptr<Pair> m_pair;
    bool m_started = false;
    bool m_finishedEmitted = false;
};

} // namespace halvane
