#include "engine/qemu/supervisor/QMPStateMapper.h"

namespace halvane::QMPStateMapper {

VMStopReason stopReasonFromShutdownEvent(const QMPObject &eventData, bool wasRequested)
{
    if (wasRequested)
        return VMStopReason::requested();
    const QMPValue *guest = findMember(eventData, QStringLiteral("guest"));
    if (guest && guest->boolValue() == true)
        return VMStopReason::guestInitiated();
    // Kept in English: it names QEMU's behaviour for logs and support, not a user action.
    return VMStopReason::failure(QStringLiteral("QEMU reported an unexpected shutdown"));
}

} // namespace halvane::QMPStateMapper
