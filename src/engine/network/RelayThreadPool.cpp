/*
 * Runs socket relays on a pool of epoll event loops, each on its own thread. Other threads reach a
 * loop only through post(), which queues a command and wakes the loop through an eventfd. adopt,
 * forget, watch, unwatch and resumeLater touch loop state without a lock, so they belong on the
 * loop's own thread, inside commands or handlers. Handlers and watches that are removed are parked
 * until the end of the loop's round, so events already fetched never reach freed memory.
 * RelayThreadPool::pick() spreads new work by load and starts loop threads only when needed.
 */
#include "engine/network/RelayThreadPool.h"

#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace halvane {

namespace {

// The wake-up descriptor's key in the epoll set; every other key is a watch's address.
constexpr std::uint64_t wakeKey = 0;
// Descriptors ready beyond this many are reported at the next wait.
constexpr int eventsPerWait = 64;

} // namespace

RelayLoop::RelayLoop()
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    // Non-blocking, so the read in runCommands() cannot stall when the counter is already zero.
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    // A Watch's address is never 0, so run() tells the wake-up apart from every watch by this key.
    event.data.u64 = wakeKey;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
}

RelayLoop::~RelayLoop()
{
    // Only a started loop has a thread to stop; m_quit is set under the lock before the write, so
    // the woken thread sees it.
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        const std::uint64_t one = 1;
        // run() returns on this wake-up and leaves any commands still queued unrun.
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    ::close(m_wake);
    ::close(m_epoll);
}

void RelayLoop::startThread(const std::string &name)
{
    m_thread = std::thread([this] { run(); });
    // pthread_setname_np fails on names over 15 characters, which is why pick() truncates.
    pthread_setname_np(m_thread.native_handle(), name.c_str());
}

void RelayLoop::post(std::function<void()> command)
{
    bool first;
    {
        std::lock_guard lock(m_mutex);
        // A command pushed after runCommands() has swapped the queue out finds it empty and writes
        // again, so no command is left without a wake-up.
        first = m_commands.empty();
        m_commands.push_back(std::move(command));
    }
    // One wake-up for a batch of commands.
    if (first) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    }
}

void RelayLoop::adopt(std::shared_ptr<Handler> handler)
{
    Handler *const key = handler.get();
    // The loop owns the handler through this shared_ptr; the raw pointer is the key that dispatch
    // and resumes check.
    m_handlers.emplace(key, std::move(handler));
}

void RelayLoop::forget(Handler *handler)
{
    const auto it = m_handlers.find(handler);
    if (it == m_handlers.end())
        return;
    // Parked rather than dropped, so a handler that forgets itself inside handle() lives until the
    // round ends.
    m_forgotten.push_back(std::move(it->second));
    m_handlers.erase(it);
}

std::uint32_t RelayLoop::Watch::events() const
{
    std::uint32_t all = 0;
    for (int i = 0; i < count; ++i)
        all |= interests[i].events;
    // Edge-triggered: handlers hear of changes in readiness, not of readiness that lasts.
    return all | EPOLLET;
}

bool RelayLoop::watch(int fd, std::uint32_t events, Handler *handler, unsigned tag)
{
    // The first interest in a descriptor creates its Watch and adds it to epoll; later ones widen
    // the mask with MOD.
    auto [it, added] = m_watches.try_emplace(fd);
    if (added) {
        it->second = std::make_unique<Watch>();
        it->second->fd = fd;
    }
    Watch *const watch = it->second.get();
    // Every interest slot is taken.
    if (watch->count == int(std::size(watch->interests)))
        return false;
    watch->interests[watch->count++] = {handler, events, tag};
    epoll_event event{};
    event.events = watch->events();
    event.data.ptr = watch;
    // The epoll key is the Watch's address, which stays put when the map rehashes because the map
    // holds it through unique_ptr.
    if (::epoll_ctl(m_epoll, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) == 0)
        return true;
    // On failure the map is put back: a new Watch is erased, and an added interest is dropped.
    if (added)
        m_watches.erase(it);
    else
        --watch->count;
    return false;
}

void RelayLoop::unwatch(int fd, Handler *handler)
{
    const auto it = m_watches.find(fd);
    if (it == m_watches.end())
        return;
    Watch *const watch = it->second.get();
    for (int i = 0; i < watch->count; ++i) {
        if (watch->interests[i].handler == handler) {
            // The last interest moves into the freed slot, which keeps slots packed but changes
            // their order.
            watch->interests[i] = watch->interests[--watch->count];
            break;
        }
    }
    if (watch->count > 0) {
        // The other handler no longer hears of what only this one asked for.
        epoll_event event{};
        event.events = watch->events();
        event.data.ptr = watch;
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
        return;
    }
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    // Events already taken from the epoll set may still name it.
    m_unwatched.push_back(std::move(it->second));
    m_watches.erase(it);
}

void RelayLoop::dispatch(Watch *watch, std::uint32_t events)
{
    // An edge-triggered event carries the descriptor's whole readiness: each handler whose
    // interest is in it is told, so neither misses the change it waits for. A handler may end
    // the other's watch while it runs (closing the pair): each is looked up again first.
    const Watch::Interest interests[2] = {watch->interests[0], watch->interests[1]};
    const int count = watch->count;
    for (int i = 0; i < count; ++i) {
        const Watch::Interest &interest = interests[i];
        // Errors and hang-ups reach every handler, whatever events it asked for.
        if (!(events & (interest.events | EPOLLERR | EPOLLHUP)))
            continue;
        bool watching = false;
        for (int j = 0; j < watch->count && !watching; ++j)
            watching = watch->interests[j].handler == interest.handler;
        // A handler forgotten during this round is skipped, even though m_forgotten still keeps it
        // alive.
        if (watching && m_handlers.count(interest.handler))
            interest.handler->handle(events, interest.tag);
    }
}

void RelayLoop::resumeLater(Handler *handler)
{
    // The handler is later called with events 0 and resumeTag; while any resume is pending, run()
    // polls instead of blocking.
    m_resumes.push_back(handler);
}

void RelayLoop::runCommands()
{
    std::uint64_t count;
    // Clears the eventfd counter so the next post() can wake the loop again.
    [[maybe_unused]] const ssize_t read = ::read(m_wake, &count, sizeof count);
    std::vector<std::function<void()>> commands;
    {
        std::lock_guard lock(m_mutex);
        // Swapped out under the lock and run without it, so a command may call post() without
        // deadlock.
        commands.swap(m_commands);
    }
    for (std::function<void()> &command : commands)
        command();
}

void RelayLoop::run()
{
    // Writing to a peer that has gone fails with EPIPE instead of ending the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    epoll_event events[eventsPerWait];
    std::vector<Handler *> resumes;
    while (true) {
        // A zero timeout while resumes are pending runs them without waiting for I/O; otherwise
        // the wait blocks.
        const int count = ::epoll_wait(m_epoll, events, eventsPerWait, m_resumes.empty() ? -1 : 0);
        // On EINTR the count is -1, so no event is handled, but resumes and cleanup still run.
        if (count < 0 && errno != EINTR)
            break;
        // Taken before dispatch, so resumes asked for during this round wait for the next one.
        resumes.swap(m_resumes);
        for (int i = 0; i < count; ++i) {
            const std::uint64_t key = events[i].data.u64;
            if (key == wakeKey) {
                {
                    std::lock_guard lock(m_mutex);
                    if (m_quit)
                        return;
                }
                runCommands();
                continue;
            }
            dispatch(static_cast<Watch *>(events[i].data.ptr), events[i].events);
        }
        for (Handler *handler : resumes) {
            if (m_handlers.count(handler))
                handler->handle(0, resumeTag);
        }
        resumes.clear();
        // Forgotten handlers and removed watches are freed only here, after every event and resume
        // of the round.
        m_forgotten.clear();
        m_unwatched.clear();
    }
}

std::shared_ptr<RelayThreadPool> RelayThreadPool::shared()
{
    static std::mutex mutex;
    // Held weakly: the pool lives while someone holds it, and a fresh one is built after the last
    // holder lets go.
    static std::weak_ptr<RelayThreadPool> current;
    std::lock_guard lock(mutex);
    std::shared_ptr<RelayThreadPool> pool = current.lock();
    if (!pool) {
        // One loop per ideal thread, at least one; each loop's thread starts only when pick()
        // needs it.
        pool = std::make_shared<RelayThreadPool>(std::max(1, QThread::idealThreadCount()));
        current = pool;
    }
    return pool;
}

RelayThreadPool::RelayThreadPool(int threadCount)
{
    // A count of zero or less still gives one loop, so m_loops.front() in pick() always exists.
    for (int i = 0; i < std::max(1, threadCount); ++i)
        m_loops.push_back(std::make_unique<RelayLoop>());
}

RelayThreadPool::~RelayThreadPool() = default;

int RelayThreadPool::startedCount() const
{
    std::lock_guard lock(m_mutex);
    return int(std::count_if(m_loops.cbegin(), m_loops.cend(),
                             [](const std::unique_ptr<RelayLoop> &loop) { return loop->isStarted(); }));
}

RelayLoop *RelayThreadPool::pick(const RelayLoop *other)
{
    std::lock_guard lock(m_mutex);
    RelayLoop *chosen = nullptr;
    // The least loaded started loop; one not started yet instead when every started one is
    // busy.
    for (const std::unique_ptr<RelayLoop> &loop : m_loops) {
        // The caller names `other` to get any loop but that one.
        if (!loop->isStarted() || loop.get() == other)
            continue;
        if (!chosen || loop->load.load() < chosen->load.load())
            chosen = loop.get();
    }
    // A started loop with no load is taken as is. Otherwise the first unstarted loop is started
    // and chosen, even over a less loaded started one. Example: loads 2 and 1 plus one unstarted
    // loop gives the unstarted loop.
    if (!chosen || chosen->load.load() > 0) {
        const auto idle = std::find_if(m_loops.cbegin(), m_loops.cend(),
                                       [](const std::unique_ptr<RelayLoop> &loop) { return !loop->isStarted(); });
        if (idle != m_loops.cend()) {
            chosen = idle->get();
            // Thread names hold 15 characters.
            chosen->startThread(("relay-" + std::to_string(idle - m_loops.cbegin() + 1)).substr(0, 15));
        }
    }
    if (!chosen) // a single loop, and `other` is it
        chosen = m_loops.front().get();
    ++chosen->load;
    return chosen;
}

} // namespace halvane
