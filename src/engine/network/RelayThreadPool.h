#pragma once

#include <memory>
#include <mutex>
#include <vector>

class QObject;
class QThread;

namespace halvane {

// The threads that carry relayed connections (TcpRelay) of every port forwarder: as many as
// the host has processor threads, started as connections need them. With one thread per
// forwarder, one busy connection slowed every other connection of that VM, and a transfer in
// one direction shared its thread with the other direction's peer.
class RelayThreadPool final
{
public:
    // The pool of the process, made on first use and kept while someone holds it.
    static std::shared_ptr<RelayThreadPool> shared();

    explicit RelayThreadPool(int threadCount);
    // Ends its threads; every object placed on them must be gone by then.
    ~RelayThreadPool();

    RelayThreadPool(const RelayThreadPool &) = delete;
    RelayThreadPool &operator=(const RelayThreadPool &) = delete;

    // Moves `object` (no parent, living on the calling thread) to the thread with the fewest
    // objects, an idle started thread first, then a thread not started yet. The object counts
    // until it is destroyed.
    void place(QObject *object);

    int threadCount() const { return int(m_threads.size()); }
    // Threads started so far.
    int startedCount() const;

private:
    struct Slot;

    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Slot>> m_threads;
};

} // namespace halvane
