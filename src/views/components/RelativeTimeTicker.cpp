/*
 * Keeps at most one pending single-shot timer on the clock, armed for the moment the caption's
 * words next change and never more than an hour away. Each firing redraws, then re-arms unless the
 * redraw has already followed a new moment.
 */
#include "views/components/RelativeTimeTicker.h"

#include "core/async/Clock.h"
#include "utilities/RelativeDateFormatter.h"

#include <algorithm>

namespace halvane {

RelativeTimeTicker::RelativeTimeTicker(Clock &clock, std::function<void()> redraw)
    : m_clock(clock), m_redraw(std::move(redraw))
{
}

RelativeTimeTicker::~RelativeTimeTicker() = default;

void RelativeTimeTicker::follow(const std::optional<QDateTime> &moment)
{
    // Nothing to do for the same moment while a timer waits, or when no moment is followed and
    // none is given.
    if (moment == m_moment && (m_timer || !moment))
        return;
    m_moment = moment;
    arm();
}

void RelativeTimeTicker::arm()
{
    m_timer.reset();
    if (!m_moment)
        return;
    const qint64 wait = std::min(RelativeDateFormatter::millisecondsUntilChange(*m_moment, m_clock.now()),
                                 longestWaitMilliseconds);
    m_timer = m_clock.schedule(Milliseconds(wait), Clock::Repeat::Once, [this] {
        // Done, but not destroyed inside its own call: kept until the next one has fired.
        m_fired = std::move(m_timer);
        if (m_redraw)
            m_redraw();
        // A redraw that called follow() has armed a new timer already; arming again would replace
        // it.
        if (!m_timer)
            arm();
    });
}

} // namespace halvane
