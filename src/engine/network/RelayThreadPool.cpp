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

// The wake-up descriptor's key in the epoll set; handlers are at least 8-byte aligned, so no
// handler's key is 0.
constexpr std::uint64_t wakeKey = 0;
constexpr std::uint64_t tagMask = 3;
constexpr int eventsPerWait = 64;

} // namespace

RelayLoop::RelayLoop()
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = wakeKey;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
}

RelayLoop::~RelayLoop()
{
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    ::close(m_wake);
    ::close(m_epoll);
}

void RelayLoop::startThread(const std::string &name)
{
    m_thread = std::thread([this] { run(); });
    pthread_setname_np(m_thread.native_handle(), name.c_str());
}

void RelayLoop::post(std::function<void()> command)
{
    bool first;
    {
        std::lock_guard lock(m_mutex);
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
    m_handlers.emplace(key, std::move(handler));
}

void RelayLoop::forget(Handler *handler)
{
    const auto it = m_handlers.find(handler);
    if (it == m_handlers.end())
        return;
    m_forgotten.push_back(std::move(it->second));
    m_handlers.erase(it);
}

bool RelayLoop::watch(int fd, std::uint32_t events, Handler *handler, unsigned tag)
{
    epoll_event event{};
    event.events = events | EPOLLET;
    event.data.u64 = reinterpret_cast<std::uintptr_t>(handler) | (tag & tagMask);
    return ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

void RelayLoop::unwatch(int fd)
{
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
}

void RelayLoop::resumeLater(Handler *handler)
{
    m_resumes.push_back(handler);
}

void RelayLoop::runCommands()
{
    std::uint64_t count;
    [[maybe_unused]] const ssize_t read = ::read(m_wake, &count, sizeof count);
    std::vector<std::function<void()>> commands;
    {
        std::lock_guard lock(m_mutex);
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
        const int count = ::epoll_wait(m_epoll, events, eventsPerWait, m_resumes.empty() ? -1 : 0);
        if (count < 0 && errno != EINTR)
            break;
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
            auto *const handler = reinterpret_cast<Handler *>(key & ~tagMask);
            if (m_handlers.count(handler))
                handler->handle(events[i].events, unsigned(key & tagMask));
        }
        for (Handler *handler : resumes) {
            if (m_handlers.count(handler))
                handler->handle(0, resumeTag);
        }
        resumes.clear();
        m_forgotten.clear();
    }
}

std::shared_ptr<RelayThreadPool> RelayThreadPool::shared()
{
    static std::mutex mutex;
    static std::weak_ptr<RelayThreadPool> current;
    std::lock_guard lock(mutex);
    std::shared_ptr<RelayThreadPool> pool = current.lock();
    if (!pool) {
        pool = std::make_shared<RelayThreadPool>(std::max(1, QThread::idealThreadCount()));
        current = pool;
    }
    return pool;
}

RelayThreadPool::RelayThreadPool(int threadCount)
{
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
        if (!loop->isStarted() || loop.get() == other)
            continue;
        if (!chosen || loop->load.load() < chosen->load.load())
            chosen = loop.get();
    }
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
