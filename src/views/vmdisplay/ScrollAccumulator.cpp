#include "views/vmdisplay/ScrollAccumulator.h"

#include <algorithm>

namespace halvane {

int ScrollAccumulator::take(double &accumulated, double delta, bool precise)
{
    double a = accumulated;
    if (a != 0 && delta != 0 && ((a > 0) != (delta > 0)))
        a = 0;
    const double x = (precise ? delta / pointsPerClick : delta) + a;
    // The nudge lets 0.9999999 (three deltas of 4 points) still count as one click.
    const int n = int(x > 0 ? x + 0.000001 : x - 0.000001);
    accumulated = x - n;
    return std::clamp(n, -maximumClicks, maximumClicks);
}

} // namespace halvane
