#pragma once

namespace halvane {

// Turns the host's fine-grained scroll distances into whole wheel clicks for the guest's
// pointer protocol, keeping the unspent part of each axis for the next event.
struct ScrollAccumulator
{
    // At most this many clicks per axis leave one event; the rest are dropped, not carried.
    static constexpr int maximumClicks = 8;
    // Points of precise (pixel) scrolling that make one click.
    static constexpr double pointsPerClick = 12;

    double vertical = 0;
    double horizontal = 0;

    // Adds `delta` (points when `precise`, else wheel steps) to `accumulated` and returns the
    // whole clicks to send, leaving the fraction in `accumulated`. A change of direction
    // first discards what the old direction left.
    static int take(double &accumulated, double delta, bool precise);
};

} // namespace halvane
