/*
 * Reads the host battery through PowerSources into a snapshot and holds the pure decision step the
 * battery guard runs on each sample.
 */
#include "services/power/HostPower.h"

#include "platform/power/PowerSources.h"

namespace halvane {

SystemHostPowerProbe::SystemHostPowerProbe(QString powerSupplyRoot) : m_root(std::move(powerSupplyRoot)) {}

std::optional<HostPowerSnapshot> SystemHostPowerProbe::currentSnapshot() const
{
    const std::optional<PowerSourcesInfo> info = PowerSources(m_root).read();
    if (!info)
        return std::nullopt;
    const std::optional<int> percent = info->internalBatteryPercent();
    if (!percent)
        return std::nullopt;
    return HostPowerSnapshot{true, info->isOnBatteryPower(), *percent};
}

namespace HostPowerAdvisor {

Evaluation evaluate(const GuardState &state, const HostPowerSnapshot &snapshot, int triggerPercent)
{
    static const GuardState idle{};
    const int percent = snapshot.batteryPercent;
    if (!snapshot.hasInternalBattery)
        return {state, Verdict::None};
    // Mains power, or a charge at least 5 points above the trigger, returns to idle. With trigger
    // 20, 25% resets; 21–24% only clears the low count.
    if (!snapshot.isOnBatteryPower || percent >= triggerPercent + 5)
        return {idle, state == idle ? Verdict::None : Verdict::Rearm};
    if (percent > triggerPercent)
        return {GuardState{0, state.isArmed, state.isSuppressedByUser}, Verdict::None};
    // While suppressed or disarmed, low samples change nothing; only the idle reset above lifts
    // either.
    if (state.isSuppressedByUser || !state.isArmed)
        return {state, Verdict::None};
    // The first low sample only counts. The second in a row yields Protect and disarms, so no
    // further Protect comes before a Rearm.
    if (state.consecutiveLowSamples + 1 < 2)
        return {GuardState{state.consecutiveLowSamples + 1, true, false}, Verdict::None};
    return {GuardState{0, false, false}, Verdict::Protect};
}

} // namespace HostPowerAdvisor

} // namespace halvane
