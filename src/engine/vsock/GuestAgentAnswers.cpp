/*
 * A process-wide instance, never deleted, whose publish() only emits firstAnswer with the given
 * ID.
 */
#include "engine/vsock/GuestAgentAnswers.h"

namespace halvane {

GuestAgentAnswers &GuestAgentAnswers::shared()
{
    static GuestAgentAnswers *const instance = new GuestAgentAnswers();
    return *instance;
}

void GuestAgentAnswers::publish(const QUuid &id)
{
    Q_EMIT firstAnswer(id);
}

} // namespace halvane
