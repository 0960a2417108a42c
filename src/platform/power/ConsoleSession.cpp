/*
 * Answers the session lock property from a process-wide override when one is set, otherwise from
 * HostCapabilities::current()->sessionLocked(). The override is a function-local static guarded by
 * a mutex. Each Override saves the previous value and restores it when destroyed, so nested
 * overrides unwind correctly only in reverse order of creation.
 */
#include "platform/power/ConsoleSession.h"

#include "core/host/HostCapabilities.h"

#include <mutex>

namespace halvane {

namespace {

std::mutex &sessionMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::optional<QVariant> &lockedOverride()
{
    static std::optional<QVariant> value;
    return value;
}

} // namespace

QVariant ConsoleSession::registryProperty(const QString &key)
{
    if (key != LockedKey)
        return {};
    {
        std::lock_guard lock(sessionMutex());
        if (lockedOverride())
            return *lockedOverride();
    }
    // The mutex is already released here, so a slow host query does not hold up overrides.
    const std::optional<bool> locked = HostCapabilities::current()->sessionLocked();
    return locked ? QVariant(*locked) : QVariant();
}

bool ConsoleSession::isLocked()
{
    const QVariant value = registryProperty(LockedKey);
    return value.typeId() == QMetaType::Bool && value.toBool();
}

ConsoleSession::Override::Override(QVariant lockedProperty)
{
    std::lock_guard lock(sessionMutex());
    m_previous = std::exchange(lockedOverride(), std::optional<QVariant>(std::move(lockedProperty)));
}

ConsoleSession::Override::~Override()
{
    std::lock_guard lock(sessionMutex());
    lockedOverride() = std::move(m_previous);
}

} // namespace halvane
