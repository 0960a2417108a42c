// Whether an accelerated run's guest uses the 3D driver, and the verdict kept per bundle.

#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"

#include "engine/qemu/AcceleratedDriverFallback.h"
#include "engine/qemu/AcceleratedDriverRegistry.h"

#include <QProcess>

namespace halvane {

// A recorded display frame answers active before the render server is asked. A failed context
// count gives unknown.
std::optional<AcceleratedDriverProbe::Status>
QEMUProcessSupervisor::acceleratedDriverStatus(const QDateTime &now) const
{
    if (!m_renderServer || !m_launchedAt || !m_process
        || m_process->state() == QProcess::NotRunning)
        return std::nullopt;
    if (AcceleratedDriverProbe::hasSeenFrame(m_id))
        return AcceleratedDriverProbe::Status::active;
    const std::optional<int> count =
        AcceleratedDriverProbe::contextCount(pid_t(m_process->processId()), *m_renderServer);
    if (!count)
        return AcceleratedDriverProbe::Status::unknown;
    if (*count >= 1)
        return AcceleratedDriverProbe::Status::active;
    // Example: launched at 10:00:00 with zero contexts gives unknown at 10:01:29 (89 s) and
    // notInUse from 10:01:30 (90 s).
    return m_launchedAt->secsTo(now) >= driverNotInUseAfterSeconds
               ? AcceleratedDriverProbe::Status::notInUse
               : AcceleratedDriverProbe::Status::unknown;
}

void QEMUProcessSupervisor::startWatchingAcceleratedDriver()
{
    // Watches only runs with a render server, and at most once. The registry shows unknown until
    // the first probe, 10 s later.
    if (!m_renderServer || m_driverWatchTask)
        return;
    AcceleratedDriverRegistry::shared().update(m_id, AcceleratedDriverProbe::Status::unknown);
    m_driverWatchTask.emplace(watchAcceleratedDriver(QPointer<QEMUProcessSupervisor>(this), &m_clock));
}

// Static and given a QPointer, so the task holds the supervisor only weakly and ends once it is
// gone or terminated.
Task<void> QEMUProcessSupervisor::watchAcceleratedDriver(QPointer<QEMUProcessSupervisor> supervisor,
                                                         Clock *clock)
{
    while (true) {
        // A cancelled sleep ends the watch.
        co_await clock->sleep(driverProbeInterval);
        if (!supervisor || supervisor->m_isTerminated)
            co_return;
        const std::optional<AcceleratedDriverProbe::Status> status =
            supervisor->acceleratedDriverStatus(clock->now());
        // QEMU has gone: the registry keeps its last value and the loop sleeps again.
        if (!status)
            continue;
        // The session flags only ever turn true; the verdict at the run's end comes from them.
        if (*status == AcceleratedDriverProbe::Status::active)
            supervisor->m_driverSession.sawActive = true;
        else if (*status == AcceleratedDriverProbe::Status::notInUse)
            supervisor->m_driverSession.sawNotInUse = true;
        AcceleratedDriverRegistry::shared().update(supervisor->m_id, *status);
    }
}

void QEMUProcessSupervisor::finishWatchingAcceleratedDriver()
{
    if (!m_renderServer)
        return;
    // The task is cancelled before the registry entry is removed, so a late probe cannot write the
    // entry back.
    if (m_driverWatchTask) {
        m_driverWatchTask->cancel();
        m_driverWatchTask.reset();
    }
    AcceleratedDriverRegistry::shared().remove(m_id);
    const AcceleratedDriverSessionTracker::Verdict verdict = m_driverSession.verdict();
    // The verdict is kept per bundle. A missed session is also logged with the bundle's running
    // miss count.
    AcceleratedDriverFallback::record(verdict, m_bundle);
    if (verdict == AcceleratedDriverSessionTracker::Verdict::missed)
        m_logger.error(
            QStringLiteral("VM %1: the guest never used the 3D driver in this session (%2 times so far)")
                .arg(m_name)
                .arg(AcceleratedDriverFallback::missCount(m_bundle)));
}

} // namespace halvane
