#include "engine/network/GuestSSHForwardPorts.h"

#include <QCryptographicHash>

namespace halvane {

GuestSSHForwardPorts &GuestSSHForwardPorts::shared()
{
    static GuestSSHForwardPorts *table = new GuestSSHForwardPorts;
    return *table;
}

std::optional<int> GuestSSHForwardPorts::reserve(const QUuid &id, qint64 preferred,
                                                 const PortForwardRules::PortTest &isFree)
{
    std::lock_guard lock(m_mutex);
    m_held.remove(id);
    QSet<int> taken;
    for (auto it = m_held.constBegin(); it != m_held.constEnd(); ++it)
        taken.insert(it.value());
    QList<int> candidates;
    if (range.contains(preferred))
        candidates.append(int(preferred));
    for (qint64 port = range.lower; port <= range.upper; ++port) {
        if (port != preferred)
            candidates.append(int(port));
    }
    // The bind test runs under the lock: it is a short system call, and it keeps a second
    // caller from picking the port this one is about to take.
    for (const int port : candidates) {
        if (taken.contains(port) || !isFree(port))
            continue;
        m_held.insert(id, port);
        return port;
    }
    return std::nullopt;
}

void GuestSSHForwardPorts::hold(const QUuid &id, int port)
{
    std::lock_guard lock(m_mutex);
    m_held.insert(id, port);
}

void GuestSSHForwardPorts::release(const QUuid &id)
{
    std::lock_guard lock(m_mutex);
    m_held.remove(id);
}

std::optional<int> GuestSSHForwardPorts::port(const QUuid &id) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_held.constFind(id);
    if (found == m_held.constEnd())
        return std::nullopt;
    return *found;
}

QSet<int> GuestSSHForwardPorts::heldByOthers(const QUuid &id) const
{
    std::lock_guard lock(m_mutex);
    QSet<int> ports;
    for (auto it = m_held.constBegin(); it != m_held.constEnd(); ++it) {
        if (it.key() != id)
            ports.insert(it.value());
    }
    return ports;
}

int GuestSSHForwardPorts::preferredPort(const QUuid &id)
{
    // A digest, not qHash: qHash is seeded per process, and the port must stay the same
    // from one start of the application to the next.
    const QByteArray digest = QCryptographicHash::hash(id.toRfc4122(), QCryptographicHash::Sha256);
    const quint32 value = (quint32(quint8(digest[0])) << 8) | quint8(digest[1]);
    return int(range.lower + value % (range.upper - range.lower + 1));
}

} // namespace halvane
