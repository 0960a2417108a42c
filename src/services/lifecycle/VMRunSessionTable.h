#pragma once

#include "services/lifecycle/VMRunSession.h"

#include <QHash>
#include <QUuid>

#include <memory>

namespace halvane {

// The current run session of each VM. Holds at most one session per VM, stored under the
// session's own vmID; a session replaced in the table has been closed. The VM service owns
// one table for the whole run. Lives on the GUI thread and is only touched there.
class VMRunSessionTable final
{
public:
    using SessionPointer = std::shared_ptr<VMRunSession>;

    const QHash<QUuid, SessionPointer> &sessions() const { return m_sessions; }

    // The VM's session in the table, open or closed, or none.
    SessionPointer current(const QUuid &vmID) const;
    // Makes `session` the VM's current session, closing the one it replaces. Installing the
    // session that is already current changes nothing.
    void install(const SessionPointer &session);
    // The VM's open session, or a fresh one (no access, no launch, no watchers) installed
    // first.
    SessionPointer currentOrInstall(const QUuid &vmID);
    // Takes the VM's session out of the table without closing it (the caller closes it).
    SessionPointer remove(const QUuid &vmID);

private:
    QHash<QUuid, SessionPointer> m_sessions;
};

} // namespace halvane
