#pragma once

namespace halvane {

// What the probes of one accelerated run saw, and the verdict recorded when it ends.
struct AcceleratedDriverSessionTracker
{
    enum class Verdict {
        used,      // some probe found the driver active
        missed,    // no probe found it active, and one found it not in use
        undecided, // the run ended before anything was decided
    };

    bool sawActive = false;
    bool sawNotInUse = false;

    Verdict verdict() const
    {
        if (sawActive)
            return Verdict::used;
        return sawNotInUse ? Verdict::missed : Verdict::undecided;
    }

    bool operator==(const AcceleratedDriverSessionTracker &) const = default;
};

} // namespace halvane
