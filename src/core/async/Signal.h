#pragma once

#include "core/async/Clock.h"

#include <QObject>
#include <QPointer>

#include <optional>
#include <tuple>
#include <type_traits>

namespace halvane {

namespace detail {

template<typename... Args>
struct SignalValue
{
    using Type = std::tuple<std::decay_t<Args>...>;
    static Type make(Args... args) { return Type(args...); }
};
template<>
struct SignalValue<>
{
    using Type = std::monostate;
    static Type make() { return {}; }
};
template<typename Arg>
struct SignalValue<Arg>
{
    using Type = std::decay_t<Arg>;
    static Type make(Arg arg) { return Type(arg); }
};

template<typename Sender, typename... Args>
class SignalAwaiter : public LatchedAwaiter<typename SignalValue<Args...>::Type>
{
    using Value = typename SignalValue<Args...>::Type;
    using Base = LatchedAwaiter<Value>;

public:
    using Signal = void (Sender::*)(Args...);

    SignalAwaiter(const Sender *sender, Signal signal, std::optional<Milliseconds> timeout,
                  Clock *clock)
        : m_sender(sender), m_signal(signal), m_timeout(timeout), m_clock(clock)
    {
    }

    template<typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> handle)
    {
        if (!Base::beginSuspend(handle))
            return false;
        const auto latch = Base::latch();
        if (!m_sender) {
            // The sender is gone: the signal can never come.
            latch->cancel();
            return true;
        }
        // Each awaiter owns its own receiver, so its connections end with it.
        m_receiver = std::make_unique<QObject>();
        std::weak_ptr<ResumeLatch<Value>> weak = latch;
        QObject::connect(m_sender.data(), m_signal, m_receiver.get(), [weak](Args... args) {
            if (auto latch = weak.lock())
                latch->complete(SignalValue<Args...>::make(args...));
        });
        QObject::connect(m_sender.data(), &QObject::destroyed, m_receiver.get(), [weak] {
            if (auto latch = weak.lock())
                latch->cancel();
        });
        if (m_timeout) {
            m_timer = m_clock->schedule(*m_timeout, Clock::Repeat::Once, [weak] {
                if (auto latch = weak.lock())
                    latch->fail(std::make_exception_ptr(TimeoutError()));
            });
        }
        return true;
    }

    Value await_resume()
    {
        m_receiver.reset();
        m_timer.reset();
        return Base::finishResume();
    }

private:
    QPointer<const Sender> m_sender;
    Signal m_signal;
    std::optional<Milliseconds> m_timeout;
    Clock *m_clock;
    std::unique_ptr<QObject> m_receiver;
    std::unique_ptr<ClockTimer> m_timer;
};

} // namespace detail

// `co_await waitForSignal(object, &Class::signal)` resumes after the next emission and gives
// its arguments (nothing for none, the value for one, a tuple for several). If the sender is
// destroyed first the wait ends with CancelledError.
template<typename Object, typename Sender, typename... Args>
    requires std::is_base_of_v<Sender, Object>
auto waitForSignal(const Object *sender, void (Sender::*signal)(Args...))
{
    return detail::SignalAwaiter<Sender, Args...>(sender, signal, std::nullopt, nullptr);
}

// As above, but throws TimeoutError when `timeout` passes first on `clock`.
template<typename Object, typename Sender, typename... Args>
    requires std::is_base_of_v<Sender, Object>
auto waitForSignal(const Object *sender, void (Sender::*signal)(Args...), Milliseconds timeout,
                   Clock &clock = Clock::system())
{
    return detail::SignalAwaiter<Sender, Args...>(sender, signal, timeout, &clock);
}

} // namespace halvane
