#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace halvane {

// One thread of the RelayThreadPool: an epoll set it waits on, and the handlers watching
// descriptors in it. Everything but post() runs on the loop's own thread.
class RelayLoop final
{
public:
    // Something that watches descriptors on a loop; `tag` tells which of its descriptors
    // became ready (0 to 3), or resumeTag when it asked to go on after a turn of the others.
    class Handler
    {
    public:
        virtual ~Handler() = default;
        virtual void handle(std::uint32_t events, unsigned tag) = 0;
    };
    static constexpr unsigned resumeTag = 3;

    RelayLoop();
    ~RelayLoop();

    RelayLoop(const RelayLoop &) = delete;
    RelayLoop &operator=(const RelayLoop &) = delete;

    // Runs `command` on the loop's thread, in the order posted. Any thread.
    void post(std::function<void()> command);

    // Loop thread only. The loop keeps `handler` alive until forget(); events for a handler
    // that was forgotten are not delivered, even those already taken from the epoll set.
    void adopt(std::shared_ptr<Handler> handler);
    void forget(Handler *handler);
    // Watches `fd` (edge-triggered `events`) for `handler`, which must be adopted. A descriptor
    // has one registration in the epoll set however many handlers of this loop watch it (the
    // two directions of a connection both watch both sockets); each handler hears of the
    // events it asked for, and of errors and hang-ups.
    bool watch(int fd, std::uint32_t events, Handler *handler, unsigned tag);
    // Ends `handler`'s watch of `fd`; the descriptor leaves the epoll set with its last one.
    void unwatch(int fd, Handler *handler);
    // `handler` is handled again (with resumeTag) after the events waiting now.
    void resumeLater(Handler *handler);

    // Handlers placed on this loop and not yet gone; kept by the pool's placement.
    std::atomic<int> load{0};
    bool isStarted() const { return m_thread.joinable(); }
    void startThread(const std::string &name);

private:
    // A descriptor in the epoll set and who watches it: at most two handlers, the two
    // directions of one connection.
    struct Watch
    {
        struct Interest
        {
            Handler *handler;
            std::uint32_t events;
            unsigned tag;
        };
        int fd;
        int count = 0;
        Interest interests[2]{};

        std::uint32_t events() const;
    };

    void run();
    void runCommands();
    void dispatch(Watch *watch, std::uint32_t events);

    int m_epoll = -1;
    int m_wake = -1; // eventfd
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_commands; // guarded by m_mutex
    bool m_quit = false;                           // guarded by m_mutex
    std::unordered_map<Handler *, std::shared_ptr<Handler>> m_handlers;
    std::vector<std::shared_ptr<Handler>> m_forgotten; // kept until the current events are done
    std::unordered_map<int, std::unique_ptr<Watch>> m_watches;
    std::vector<std::unique_ptr<Watch>> m_unwatched;   // kept until the current events are done
    std::vector<Handler *> m_resumes;
};

// The threads that carry relayed connections (TcpRelay) of every port forwarder: as many as
// the process may use processors (at least one), started as connections need them. Each waits
// on its own epoll set. Where there are several, the two directions of a connection are placed
// on different threads, so a transfer each way gets a processor of its own, and one busy
// connection does not hold up the others; with one, both share it.
class RelayThreadPool final
{
public:
    // The pool of the process, made on first use and kept while someone holds it.
    static std::shared_ptr<RelayThreadPool> shared();

    explicit RelayThreadPool(int threadCount);
    // Ends its threads; every relay placed on them must be closed by then.
    ~RelayThreadPool();

    RelayThreadPool(const RelayThreadPool &) = delete;
    RelayThreadPool &operator=(const RelayThreadPool &) = delete;

    // The least loaded loop, an idle started one first, then one not started yet; never
    // `other` when there is another (with a single loop, that one). Its load is raised by one;
    // the caller lowers it when what it placed there is gone.
    RelayLoop *pick(const RelayLoop *other = nullptr);

    int threadCount() const { return int(m_loops.size()); }
    // Threads started so far.
    int startedCount() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<RelayLoop>> m_loops;
};

} // namespace halvane
