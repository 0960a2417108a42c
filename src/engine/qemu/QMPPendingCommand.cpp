/*
 * Settles a pending command at most once: the first succeed() or fail() stores its outcome, drops
 * the timer and emits settled(); later calls do nothing.
 */
#include "engine/qemu/QMPPendingCommand.h"

namespace halvane {

void QMPPendingCommand::succeed(QMPObject payload)
{
    if (m_settled)
        return;
    m_payload = std::move(payload);
    finish();
}

void QMPPendingCommand::fail(std::exception_ptr error)
{
    if (m_settled)
        return;
    m_error = std::move(error);
    finish();
}

void QMPPendingCommand::finish()
{
    m_settled = true;
    m_timer.reset();
    Q_EMIT settled();
}

} // namespace halvane
