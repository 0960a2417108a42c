/*
 * Keeps, for each VM, the capability word its agent announced and, separately, whether its agent
 * channel is open. Every setter compares with the current state first and emits statesChanged only
 * when something actually changes, so listeners can re-read the whole registry on each signal.
 */
#include "engine/qemu/vdagent/GuestToolsRegistry.h"

namespace halvane {

GuestToolsRegistry::GuestToolsRegistry(QObject *parent) : QObject(parent) {}

GuestToolsRegistry &GuestToolsRegistry::shared()
{
    // Made on the first call and never deleted, so it lives until the process exits and no caller
    // can outlive it.
    static GuestToolsRegistry *registry = new GuestToolsRegistry;
    return *registry;
}

void GuestToolsRegistry::setStates(QHash<QUuid, GuestToolsState> states)
{
    if (states == m_states)
        return;
    m_states = std::move(states);
    Q_EMIT statesChanged();
}

std::optional<GuestToolsState> GuestToolsRegistry::state(const QUuid &vmID) const
{
    const auto found = m_states.constFind(vmID);
    if (found == m_states.constEnd())
        return std::nullopt;
    return *found;
}

void GuestToolsRegistry::setState(const QUuid &vmID, GuestToolsState state)
{
    const auto found = m_states.constFind(vmID);
    // An entry equal to the stored one returns early, so a repeated announcement of the same
    // capability word emits nothing.
    if (found != m_states.constEnd() && *found == state)
        return;
    m_states.insert(vmID, state);
    Q_EMIT statesChanged();
}

void GuestToolsRegistry::removeState(const QUuid &vmID)
{
    if (m_states.remove(vmID) > 0)
        Q_EMIT statesChanged();
}

void GuestToolsRegistry::setChannelOpen(const QUuid &vmID, bool open)
{
    // Opening or closing a channel emits the same statesChanged signal as capability changes, so a
    // view refreshes on either.
    if (open == m_openChannels.contains(vmID))
        return;
    if (open)
        m_openChannels.insert(vmID);
    else
        m_openChannels.remove(vmID);
    Q_EMIT statesChanged();
}

} // namespace halvane
