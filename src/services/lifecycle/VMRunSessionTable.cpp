/*
 * Maps each VM id to one shared run session and closes a session when another replaces it under
 * the same id; remove() hands the session back to the caller without closing it.
 */
#include "services/lifecycle/VMRunSessionTable.h"

namespace halvane {

VMRunSessionTable::SessionPointer VMRunSessionTable::current(const QUuid &vmID) const
{
    return m_sessions.value(vmID);
}

void VMRunSessionTable::install(const SessionPointer &session)
{
    if (!session) {
        Q_ASSERT_X(false, "VMRunSessionTable::install", "no session");
        return;
    }
    const SessionPointer previous = m_sessions.value(session->vmID());
    m_sessions.insert(session->vmID(), session);
    // Closed only after the new session is stored, so code that runs during close already finds
    // the new one as current. Installing the same pointer again closes nothing.
    if (previous && previous != session)
        previous->close();
}

VMRunSessionTable::SessionPointer VMRunSessionTable::currentOrInstall(const QUuid &vmID)
{
    if (SessionPointer existing = current(vmID); existing && !existing->isClosed())
        return existing;
    auto session = std::make_shared<VMRunSession>(vmID);
    install(session);
    return session;
}

VMRunSessionTable::SessionPointer VMRunSessionTable::remove(const QUuid &vmID)
{
    return m_sessions.take(vmID);
}

} // namespace halvane
