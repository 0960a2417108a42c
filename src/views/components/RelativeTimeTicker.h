#pragma once

#include <QDateTime>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class Clock;
class ClockTimer;

// Keeps a caption that tells a moment relative to the present ("1 · 4 sec. ago", "expires in
// 3 hours", "Last run: 5 minutes ago") true as time passes: calls `redraw` each time the
// caption's words would change, on `clock`, and not in between. Nothing runs while no moment
// is followed. GUI thread only.
class RelativeTimeTicker final
{
public:
    // `clock` must outlive the ticker; `redraw` draws the caption again and may call follow().
    RelativeTimeTicker(Clock &clock, std::function<void()> redraw);
    ~RelativeTimeTicker();

    // The moment the caption tells now; none stops the ticking.
    void follow(const std::optional<QDateTime> &moment);

    // The longest single wait, so a caption of months still wakes now and then (and no timer
    // is asked for more than it holds).
    static constexpr qint64 longestWaitMilliseconds = 3600 * 1000;

private:
    void arm();

    Clock &m_clock;
    std::function<void()> m_redraw;
    std::optional<QDateTime> m_moment;
    std::unique_ptr<ClockTimer> m_timer;
    std::unique_ptr<ClockTimer> m_fired;
};

} // namespace halvane
