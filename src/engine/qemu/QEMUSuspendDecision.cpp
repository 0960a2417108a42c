// The launch's decision about a saved state, apart from the fingerprint's text form: it asks the
// engine whether the state still fits, which the fingerprint parser must not depend on.
#include "engine/qemu/QEMUSuspendState.h"

#include "core/files/FileIO.h"
#include "core/text/StrictUtf8.h"
#include "engine/VZEngine.h"

#include <QFileInfo>

namespace halvane {

namespace {

// The companion is two short lines; anything much larger is not one.
constexpr qint64 suspendDecisionCompanionLimit = 64 * 1024;

} // namespace

namespace QEMUSuspendState {

QEMUSuspendDecision decide(const VMBundle &bundle, const HalvaneVMConfig &config,
                           const QEMUSuspendFingerprint &current)
{
    if (!QFileInfo::exists(bundle.filePath(VMBundle::savedStateFileName)))
        return QEMUSuspendDecision::discard;
    if (!VZEngine::savedStateMatches(bundle, config))
        return QEMUSuspendDecision::discard;
    std::optional<QString> text;
    try {
        text = decodeStrictUtf8(
            files::read(bundle.filePath(VMBundle::savedStateDevicesFileName), suspendDecisionCompanionLimit));
    } catch (const std::exception &) {
        return QEMUSuspendDecision::discard;
    }
    if (!text)
        return QEMUSuspendDecision::discard;
    const std::optional<QEMUSuspendFingerprint> stored = QEMUSuspendFingerprint::fromSerialized(*text);
    if (!stored || stored->engine != current.engine)
        return QEMUSuspendDecision::discard;
    return stored->devices == current.devices ? QEMUSuspendDecision::restore
                                              : QEMUSuspendDecision::deviceSetChanged;
}

} // namespace QEMUSuspendState

} // namespace halvane
