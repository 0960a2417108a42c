// The launch's decision about a saved state, apart from the fingerprint's text form: it asks the
// engine whether the state still fits, which the fingerprint parser must not depend on.
#include "engine/qemu/QEMUSuspendState.h"

#include "core/files/FileIO.h"
#include "core/text/StrictUtf8.h"
#include "engine/SavedStateFiles.h"
#include "engine/VZEngine.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace halvane {

namespace {

// The companion is two short lines; anything much larger is not one.
constexpr qint64 suspendDecisionCompanionLimit = 64 * 1024;

// The device fingerprint saved beside the state; none when it is missing, unreadable or
// malformed.
std::optional<QEMUSuspendFingerprint> storedSuspendFingerprint(const VMBundle &bundle)
{
    std::optional<QString> text;
    try {
        text = decodeStrictUtf8(
            files::read(bundle.filePath(VMBundle::savedStateDevicesFileName), suspendDecisionCompanionLimit));
    } catch (const std::exception &) {
        return std::nullopt;
    }
    if (!text)
        return std::nullopt;
    return QEMUSuspendFingerprint::fromSerialized(*text);
}

} // namespace

namespace QEMUSuspendState {

QEMUSuspendDecision decide(const VMBundle &bundle, const HalvaneVMConfig &config,
                           const QEMUSuspendFingerprint &current)
{
    if (!QFileInfo::exists(bundle.filePath(VMBundle::savedStateFileName)))
        return QEMUSuspendDecision::discard;
    if (!VZEngine::savedStateMatches(bundle, config))
        return QEMUSuspendDecision::discard;
    const std::optional<QEMUSuspendFingerprint> stored = storedSuspendFingerprint(bundle);
    if (!stored || stored->engine != current.engine)
        return QEMUSuspendDecision::discard;
    return stored->devices == current.devices ? QEMUSuspendDecision::restore
                                              : QEMUSuspendDecision::deviceSetChanged;
}

FreshStartReason discardReason(const VMBundle &bundle, const HalvaneVMConfig &config,
                               const QEMUSuspendFingerprint &current)
{
    if (SavedStateFiles::lacksFingerprint(bundle))
        return {FreshStartReason::Kind::configurationUnrecorded, {}};
    if (!VZEngine::savedStateMatches(bundle, config))
        return {FreshStartReason::Kind::configurationChanged, {}};
    if (const std::optional<QEMUSuspendFingerprint> stored = storedSuspendFingerprint(bundle);
        stored && stored->engine != current.engine)
        return {FreshStartReason::Kind::emulatorChanged, {}};
    return {FreshStartReason::Kind::stateUnusable,
            QCoreApplication::translate("QEMUEngineLaunch", "Its record of the VM's devices is missing or damaged")};
}

} // namespace QEMUSuspendState

} // namespace halvane
