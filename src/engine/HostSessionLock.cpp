/*
 * Reads the lock state from the console session's properties.
 */
#include "engine/HostSessionLock.h"

#include "platform/power/ConsoleSession.h"

namespace halvane::HostSessionLock {

bool isLocked()
{
    const QVariant value = ConsoleSession::registryProperty(ConsoleSession::LockedKey);
    // A missing or non-boolean value reads as unlocked.
    return value.typeId() == QMetaType::Bool && value.toBool();
}

} // namespace halvane::HostSessionLock
