#include "platform/power/ConsoleSession.h"

#include <mutex>

namespace halvane {

namespace {

std::mutex &sessionMutex()
{
    static std::mutex mutex;
    return mutex;
}

QVariant &lockedValue()
{
    static QVariant value(false);
    return value;
}

} // namespace

QVariant ConsoleSession::registryProperty(const QString &key)
{
    if (key != LockedKey)
        return {};
    std::lock_guard lock(sessionMutex());
    return lockedValue();
}

bool ConsoleSession::isLocked()
{
    const QVariant value = registryProperty(LockedKey);
    return value.typeId() == QMetaType::Bool && value.toBool();
}

ConsoleSession::Override::Override(QVariant lockedProperty)
{
    std::lock_guard lock(sessionMutex());
    m_previous = std::exchange(lockedValue(), std::move(lockedProperty));
}

ConsoleSession::Override::~Override()
{
    std::lock_guard lock(sessionMutex());
    lockedValue() = std::move(m_previous);
}

} // namespace halvane
