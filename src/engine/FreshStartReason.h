#pragma once

#include <QString>

namespace halvane {

// Why a launch that found a VM's saved state started the guest afresh instead of resuming it.
// Either way the state is gone once the guest runs.
struct FreshStartReason
{
    enum class Kind {
        configurationChanged,    // the fingerprint beside the state names another configuration
        configurationUnrecorded, // no readable fingerprint beside the state: its save never ended
        emulatorChanged,         // another build of the emulator saved it
        stateUnusable,           // the emulator could not load it; `detail` says why
    };

    Kind kind = Kind::stateUnusable;
    // The engine's own words for a state it could not load; empty otherwise.
    QString detail;

    bool operator==(const FreshStartReason &) const = default;
};

} // namespace halvane
