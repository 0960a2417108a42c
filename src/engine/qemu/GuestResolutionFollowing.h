#pragma once

#include "engine/qemu/GuestDisplayTransport.h"

#include <QSizeF>

#include <optional>

namespace halvane {

// The rule that turns a display window's area into the guest resolution to ask for: the
// window's pixel size, shrunk (never enlarged, aspect kept) to fit the transport's maximum,
// at least 1024 × 768, the width a multiple of 8 and the height even.
namespace GuestResolutionPolicy {

// Nothing unless both sides and the scale are finite and greater than 0.
std::optional<GuestResolution> target(QSizeF viewSize, double backingScale, GuestResolution maximum);

} // namespace GuestResolutionPolicy

// Pending and delivered resolution requests of a display session: a request goes out once the
// window's target has been steady for settleSeconds.
struct GuestResizeThrottle
{
    static constexpr double settleSeconds = 0.3;
    // What the delivery step accepts as "settled", so a timer that fires a hair early counts.
    static constexpr double settleTolerance = 0.0001;

    std::optional<GuestResolution> latest; // the most recent target computed from the window
    double lastChange = 0;                 // when `latest` last changed, seconds of the clock
    std::optional<GuestResolution> lastDelivered;

    bool operator==(const GuestResizeThrottle &) const = default;
};

// A request that was sent and whose outcome has not been judged yet.
struct GuestResizeProbe
{
    static constexpr double waitSeconds = 5;

    struct Pending
    {
        GuestResolution target;
        double deadline = 0;

        bool operator==(const Pending &) const = default;
    };

    std::optional<Pending> pending;

    bool operator==(const GuestResizeProbe &) const = default;
};

} // namespace halvane
