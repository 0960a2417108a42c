/*
 * Keeps a status per VM id in one shared, heap-allocated instance. statusesChanged is emitted only
 * when the stored contents really change.
 */
#include "engine/qemu/AcceleratedDriverRegistry.h"

namespace halvane {

AcceleratedDriverRegistry &AcceleratedDriverRegistry::shared()
{
    // The instance is never deleted, so it is still usable while the program exits.
    static AcceleratedDriverRegistry *registry = new AcceleratedDriverRegistry;
    return *registry;
}

void AcceleratedDriverRegistry::update(const QUuid &vmID, AcceleratedDriverProbe::Status status)
{
    const auto it = m_statuses.constFind(vmID);
    // A second update with the same status stores nothing and emits nothing.
    if (it != m_statuses.constEnd() && *it == status)
        return;
    m_statuses.insert(vmID, status);
    Q_EMIT statusesChanged();
}

void AcceleratedDriverRegistry::remove(const QUuid &vmID)
{
    if (m_statuses.remove(vmID) > 0)
        Q_EMIT statusesChanged();
}

std::optional<AcceleratedDriverProbe::Status> AcceleratedDriverRegistry::status(const QUuid &vmID) const
{
    const auto it = m_statuses.constFind(vmID);
    if (it == m_statuses.constEnd())
        return std::nullopt;
    return *it;
}

} // namespace halvane
