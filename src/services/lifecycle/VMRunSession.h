#pragma once

#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "services/storage/SecurityScopedBookmarkStore.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <functional>
#include <map>
#include <optional>

namespace halvane {

// One run of one VM: the access to the VM's user-chosen files for as long as the VM may
// touch them, and the background watchers that follow the run (engine status, unattended
// Windows setup, cloud-init first boot, Linux installer, guest identity reset).
//
// Watchers are keyed by role: starting one replaces the watcher of that role. Each watcher
// gets a ticket and calls isCurrent(ticket) after every suspension before it acts; once the
// ticket is no longer current (replaced, removed, session closed, task cancelled) it stops
// without touching the VM's record.
//
// A session is open from creation until close(), then closed for good. Sessions are shared
// (std::shared_ptr) between the run-session table and the power controller. Watcher bodies
// keep the session alive (or hold it weakly) themselves: a session that is destroyed
// cancels the watchers it still has. Lives on the GUI thread and is only touched there.
class VMRunSession final
{
public:
    enum class Role { engineStatus, windowsSetup, cloudSetup, linuxInstallation, guestIdentityReset };

    struct Ticket
    {
        Role role = Role::engineStatus;
        QUuid id;
        bool operator==(const Ticket &) const = default;
    };

    struct LaunchRecord
    {
        // When the start installed the session after the engine launched the VM.
        QDateTime launchedAt;
        // The launch consumed a suspended state.
        bool restoredSavedState = false;
        // The VM had a suspended state but started afresh: why, in the user's words.
        std::optional<QString> freshStartNotice;
        bool operator==(const LaunchRecord &) const = default;
    };

    using AccessToken = SecurityScopedBookmarkStore::AccessToken;
    // A watcher's work; runs on the GUI thread's event loop, after startWatcher() returned.
    // Errors it lets out are logged and otherwise ignored.
    using WatcherBody = std::function<Task<void>(Ticket)>;

    explicit VMRunSession(const QUuid &vmID);
    ~VMRunSession();
    VMRunSession(const VMRunSession &) = delete;
    VMRunSession &operator=(const VMRunSession &) = delete;

    const QUuid &vmID() const { return m_vmID; }
    const QUuid &id() const { return m_id; }
    bool isClosed() const { return m_isClosed; }

    const std::optional<LaunchRecord> &launch() const { return m_launch; }
    void setLaunch(const LaunchRecord &launch) { m_launch = launch; }

    // The file access opened for this run; none before it is set and after it ended.
    bool hasAccessToken() const { return m_accessToken.has_value(); }
    const AccessToken *accessToken() const { return m_accessToken ? &*m_accessToken : nullptr; }
    void setAccessToken(AccessToken token);
    // Ends the run's file access and forgets the token; does nothing when there is none.
    void endAccess();

    // Starts `body` as the watcher of `role`, cancelling the watcher it replaces, and gives
    // its ticket; nothing (and no task) when the session is closed. The body starts on a
    // later turn of the event loop, when its ticket is already current.
    std::optional<Ticket> startWatcher(Role role, WatcherBody body);
    // Whether the watcher holding `ticket` may go on: the session is open, the ticket is the
    // one stored for its role, and that watcher's task has not been cancelled.
    bool isCurrent(const Ticket &ticket) const;
    // A watcher that ended by itself removes its own entry. A watcher that has been replaced
    // leaves its successor in place.
    void finishWatcher(const Ticket &ticket);

    // Whether a watcher of `role` is stored (and the session open).
    bool hasWatcher(Role role) const;
    std::optional<Ticket> watcherTicket(Role role) const;
    // Removes the watcher of `role` and cancels its task; false when there was none.
    bool cancelWatcher(Role role);
    QList<Role> watcherRoles() const;

    // Ends the session for good: ends the file access and cancels every watcher (without
    // waiting for them). Closing again does nothing.
    void close();

    static QString toString(Role role);

private:
    struct Watcher
    {
        Ticket ticket;
        Task<void> task;
    };

    QUuid m_vmID;
    QUuid m_id;
    std::optional<LaunchRecord> m_launch;
    bool m_isClosed = false;
    std::optional<AccessToken> m_accessToken;
    std::map<Role, Watcher> m_watchers;
};

} // namespace halvane
