#pragma once

#include "engine/VMBundle.h"

namespace halvane {

// The per-bundle record of the automatic fallback from accelerated to basic graphics for
// Windows guests: a counter of runs in a row in which the guest never used the 3D driver.
namespace AcceleratedDriverFallback {

inline const QString MissCounterFileName = QStringLiteral("graphics-driver-misses");

// Forgets the counted misses, so a choice the user just made starts from nothing. A counter
// that is missing or cannot be removed is left alone; never fails.
void clear(const VMBundle &bundle);

} // namespace AcceleratedDriverFallback

} // namespace halvane
