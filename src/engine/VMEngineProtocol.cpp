/*
 * Default answers for the interface's optional members, used by engines that do not override them:
 * queries give absent or false, a withdrawal does nothing, a hold holds nothing, a blocker refresh
 * completes at once, and attaching a live system-disk overlay fails with vmSnapshotFailed.
 */
#include "engine/VMEngineProtocol.h"

#include "models/HalvaneError.h"

namespace halvane {

std::optional<int> VMEngineProtocol::guestSSHForwardPort(const QUuid &)
{
    return std::nullopt;
}

std::optional<bool> VMEngineProtocol::launchRestoredSavedState(const QUuid &)
{
    return std::nullopt;
}

std::optional<FreshStartReason> VMEngineProtocol::launchFreshStartReason(const QUuid &)
{
    return std::nullopt;
}

bool VMEngineProtocol::guestAgentHasAnswered(const QUuid &)
{
    return false;
}

std::optional<QString> VMEngineProtocol::saveStateBlocker(const QUuid &)
{
    return std::nullopt;
}

// Completes at once and never throws, as the interface requires of every refresh.
Task<void> VMEngineProtocol::refreshSaveStateBlocker(QUuid)
{
    co_return;
}

void VMEngineProtocol::withdrawForcedStop(const QUuid &) {}

ForcedStopHold VMEngineProtocol::holdForcedStop(const QUuid &)
{
    return {};
}

Task<void> VMEngineProtocol::attachSystemDiskOverlay(QUuid, QString, QString,
                                                     std::optional<ParentRewrite>)
{
    throw HalvaneError::vmSnapshotFailed(
        QStringLiteral("This VM's disk format does not support snapshots while running."));
    co_return;
}

} // namespace halvane
