/*
 * Keeps each VM's file-server status and guest contact in two maps keyed by VM ID. Each change
 * emits the signal for its own map.
 */
#include "engine/qemu/fileserver/GuestFileServerRegistry.h"

namespace halvane {

GuestFileServerRegistry &GuestFileServerRegistry::shared()
{
    // A function-local static, initialised once and never deleted here.
    static GuestFileServerRegistry *instance = new GuestFileServerRegistry;
    return *instance;
}

std::optional<GuestFileServerStatus> GuestFileServerRegistry::status(const QUuid &vmID) const
{
    const auto it = m_statuses.find(vmID);
    if (it == m_statuses.end())
        return std::nullopt;
    return it->second;
}

std::optional<GuestContact> GuestFileServerRegistry::contact(const QUuid &vmID) const
{
    const auto it = m_contacts.find(vmID);
    if (it == m_contacts.end())
        return std::nullopt;
    return it->second;
}

void GuestFileServerRegistry::setStatus(const QUuid &vmID, const GuestFileServerStatus &status)
{
    // Emits even when the stored status is unchanged.
    m_statuses[vmID] = status;
    Q_EMIT statusesChanged();
}

void GuestFileServerRegistry::setContact(const QUuid &vmID, const GuestContact &contact)
{
    m_contacts[vmID] = contact;
    Q_EMIT contactsChanged();
}

void GuestFileServerRegistry::remove(const QUuid &vmID)
{
    // Emits a signal only for the map that actually held the VM.
    if (m_statuses.erase(vmID) > 0)
        Q_EMIT statusesChanged();
    if (m_contacts.erase(vmID) > 0)
        Q_EMIT contactsChanged();
}

void GuestFileServerRegistry::markGuestContacted(const QUuid &vmID)
{
    const auto it = m_contacts.find(vmID);
    // A missing entry or one already connected is left alone, so repeated contacts emit nothing.
    if (it == m_contacts.end() || it->second.kind != GuestContact::Kind::waiting)
        return;
    it->second = GuestContact::connected();
    Q_EMIT contactsChanged();
}

} // namespace halvane
