#pragma once

#include "engine/VMBundle.h"
#include "engine/qemu/AcceleratedDriverSessionTracker.h"
#include "models/HalvaneVMConfig.h"

#include <optional>

namespace halvane {

// The per-bundle record of the automatic fallback from accelerated to basic graphics for
// Windows guests: a counter of runs in a row in which the guest never used the 3D driver.
// Nothing here throws: unreadable counters read as 0, failed writes are dropped.
namespace AcceleratedDriverFallback {

inline const QString MissCounterFileName = QStringLiteral("graphics-driver-misses");
// Runs in a row without the driver after which acceleration is switched off.
constexpr int missLimit = 2;

// The counted misses: the counter file's decimal number (spaces and line ends around it
// allowed, a sign accepted); 0 when the file is missing, unreadable, not a number or
// negative.
int missCount(const VMBundle &bundle);

// `used` clears the counter, `missed` adds one (written atomically), `undecided` changes
// nothing.
void record(AcceleratedDriverSessionTracker::Verdict verdict, const VMBundle &bundle);

// Forgets the counted misses, so a choice the user just made starts from nothing. A counter
// that is missing or cannot be removed is left alone; never fails.
void clear(const VMBundle &bundle);

// For a Windows configuration asking for acceleration whose bundle counted at least two
// misses: the same configuration without the graphics mode and marked as switched off
// automatically. Otherwise nothing.
std::optional<HalvaneVMConfig> fallingBack(const HalvaneVMConfig &config, const VMBundle &bundle);

} // namespace AcceleratedDriverFallback

} // namespace halvane
