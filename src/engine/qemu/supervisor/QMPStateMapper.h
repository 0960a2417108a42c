#pragma once

#include "engine/VMStopReason.h"
#include "engine/qemu/QMPValue.h"

namespace halvane {

// Which stop reason a QMP "SHUTDOWN" event means. Pure.
namespace QMPStateMapper {

// `requested` when the host asked for the stop, whatever the event says; `guestInitiated`
// when the event's "guest" is true; otherwise a failure ("QEMU reported an unexpected
// shutdown"). QEMU's own "reason" is not read.
VMStopReason stopReasonFromShutdownEvent(const QMPObject &eventData, bool wasRequested);

} // namespace QMPStateMapper

} // namespace halvane
