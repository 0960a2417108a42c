// What QEMU reports: QMP events and the exit of the process.

#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"

#include "engine/qemu/supervisor/QEMUStartupFailure.h"
#include "engine/qemu/supervisor/QMPStateMapper.h"

namespace halvane {

// Turns what QEMU reports into the VM's status, stop reason and device notifications. handle
// ignores any message that is not an event and updates status, the remembered disk-error pause and
// m_stopReason by event name. handleProcessExit sets a stop reason from the exit only when none is
// recorded yet, so a reason already set by SHUTDOWN or GUEST_PANICKED outlives the exit code.
void QEMUProcessSupervisor::handle(const QMPMessage &message)
{
    const QMPMessage::Event *event = message.asEvent();
    if (!event)
        return;
    const QString &name = event->name;
    if (name == QLatin1String("STOP")) {
        updateStatus(VMStatus::paused);
    } else if (name == QLatin1String("RESUME")) {
        // A resume means the guest is no longer held by a disk error, so the remembered pause is
        // cleared.
        m_diskErrorPause.reset();
        updateStatus(VMStatus::running);
    } else if (name == QLatin1String("BLOCK_IO_ERROR")) {
        // Event data that does not parse as a disk-error pause is dropped without logging, and
        // this event changes no status by itself.
        if (std::optional<DiskErrorPause> pause = DiskErrorPause::from(event->data)) {
            m_logger.error(QStringLiteral("VM %1 was stopped by a disk error (nospace=%2): %3")
                               .arg(m_name)
                               .arg(pause->isOutOfSpace() ? 1 : 0)
                               .arg(pause->detail()));
            m_diskErrorPause = std::move(pause);
        }
    } else if (name == QLatin1String("SHUTDOWN")) {
        // The first recorded reason wins, so a SHUTDOWN after a panic keeps the panic's failure;
        // m_didRequestStop is passed so the mapper can tell a requested stop apart.
        if (!m_stopReason)
            m_stopReason = QMPStateMapper::stopReasonFromShutdownEvent(event->data, m_didRequestStop);
    } else if (name == QLatin1String("GUEST_PANICKED")) {
        // A panic replaces any reason recorded before it.
        m_stopReason = VMStopReason::failure(tr("The guest operating system crashed."));
        updateStatus(VMStatus::error);
    } else if (name == QLatin1String("DEVICE_DELETED")) {
        const QMPValue *device = findMember(event->data, QStringLiteral("device"));
        const std::optional<QString> id = device ? device->stringValue() : std::nullopt;
        // A missing, non-text or empty device id emits nothing.
        if (id && !id->isEmpty())
            Q_EMIT deviceDeleted(*id);
    } else if (name == QMPConnection::disconnectedEvent) {
        // The run ends only with the process; a lost connection alone changes nothing.
        m_logger.info(QStringLiteral("QMP connection of VM %1 lost").arg(m_name));
    }
}

void QEMUProcessSupervisor::handleProcessExit(int terminationStatus, const QString &stderrText)
{
    // Status 0 counts as the guest stopping itself; any other status becomes a failure built from
    // stderr, e.g. status 1 with no stderr lines gives "The virtual machine exited with status 1."
    if (!m_stopReason) {
        m_stopReason = terminationStatus == 0
                           ? VMStopReason::guestInitiated()
                           : VMStopReason::failure(
                                 QEMUStartupFailure::exitReason(terminationStatus, stderrText));
    }
    if (!stderrText.isEmpty())
        m_logger.error(QStringLiteral("QEMU stderr: %1").arg(stderrText));
    updateStatus(VMStatus::stopped);
    terminate();
}

} // namespace halvane
