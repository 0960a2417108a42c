#include "services/lifecycle/VMRunSession.h"

namespace halvane {

namespace {

Task<void> runWatcher(VMRunSession::WatcherBody body, VMRunSession::Ticket ticket, QUuid vmID)
{
    try {
        // The session stores the task only after creating it, and tasks start eagerly: the
        // body must not run before its ticket is current.
        co_await yieldToEventLoop();
        // A watcher replaced in the same turn never starts its work.
        co_await checkCancellation();
        Task<void> work = body(ticket);
        co_await work;
    } catch (const CancelledError &) {
    } catch (const std::exception &error) {
        Logger(QStringLiteral("VMService"))
            .warning(QStringLiteral("The %1 watcher of VM %2 ended with an error: %3")
                         .arg(VMRunSession::toString(ticket.role), vmID.toString(QUuid::WithoutBraces),
                              ErrorInfo::from(error).description));
    }
}

} // namespace

VMRunSession::VMRunSession(const QUuid &vmID) : m_vmID(vmID), m_id(QUuid::createUuid()) {}

VMRunSession::~VMRunSession()
{
    // Watchers of a session nobody holds any more have nothing left to report to.
    for (auto &[role, watcher] : m_watchers)
        watcher.task.cancel();
}

void VMRunSession::setAccessToken(AccessToken token)
{
    m_accessToken.emplace(std::move(token));
}

void VMRunSession::endAccess()
{
    if (!m_accessToken)
        return;
    m_accessToken->end();
    m_accessToken.reset();
}

std::optional<VMRunSession::Ticket> VMRunSession::startWatcher(Role role, WatcherBody body)
{
    if (m_isClosed)
        return std::nullopt;
    if (auto previous = m_watchers.extract(role))
        previous.mapped().task.cancel();
    const Ticket ticket{role, QUuid::createUuid()};
    Task<void> task = runWatcher(std::move(body), ticket, m_vmID);
    m_watchers.insert_or_assign(role, Watcher{ticket, std::move(task)});
    return ticket;
}

bool VMRunSession::isCurrent(const Ticket &ticket) const
{
    if (m_isClosed)
        return false;
    const auto found = m_watchers.find(ticket.role);
    if (found == m_watchers.end() || !(found->second.ticket == ticket))
        return false;
    // The ticket belongs to the calling watcher, so this is the caller's own task.
    return !found->second.task.cancellationToken().isCancelled();
}

void VMRunSession::finishWatcher(const Ticket &ticket)
{
    const auto found = m_watchers.find(ticket.role);
    if (found != m_watchers.end() && found->second.ticket == ticket)
        m_watchers.erase(found); // the caller's own task: it is ending, nothing to cancel
}

bool VMRunSession::hasWatcher(Role role) const
{
    return !m_isClosed && m_watchers.contains(role);
}

std::optional<VMRunSession::Ticket> VMRunSession::watcherTicket(Role role) const
{
    const auto found = m_watchers.find(role);
    if (found == m_watchers.end())
        return std::nullopt;
    return found->second.ticket;
}

bool VMRunSession::cancelWatcher(Role role)
{
    auto removed = m_watchers.extract(role);
    if (!removed)
        return false;
    removed.mapped().task.cancel();
    return true;
}

QList<VMRunSession::Role> VMRunSession::watcherRoles() const
{
    QList<Role> roles;
    for (const auto &[role, watcher] : m_watchers)
        roles.append(role);
    return roles;
}

void VMRunSession::close()
{
    m_isClosed = true;
    endAccess();
    // Taken out first: cancelling may run code that looks at this session.
    std::map<Role, Watcher> watchers = std::exchange(m_watchers, {});
    for (auto &[role, watcher] : watchers)
        watcher.task.cancel();
}

QString VMRunSession::toString(Role role)
{
    switch (role) {
    case Role::engineStatus:
        return QStringLiteral("engineStatus");
    case Role::windowsSetup:
        return QStringLiteral("windowsSetup");
    case Role::cloudSetup:
        return QStringLiteral("cloudSetup");
    case Role::linuxInstallation:
        return QStringLiteral("linuxInstallation");
    case Role::guestIdentityReset:
        return QStringLiteral("guestIdentityReset");
    }
    return {};
}

} // namespace halvane
