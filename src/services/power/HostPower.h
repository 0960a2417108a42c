#pragma once

#include <QString>

#include <optional>

namespace halvane {

// The host's battery as the battery guard sees it.
struct HostPowerSnapshot
{
    // True in every snapshot the system probe yields: a host without a present internal
    // battery yields none.
    bool hasInternalBattery = false;
    bool isOnBatteryPower = false;
    int batteryPercent = 0; // 0…100

    bool operator==(const HostPowerSnapshot &) const = default;
};

class HostPowerProbing
{
public:
    virtual ~HostPowerProbing() = default;
    // Nothing when the host's power sources cannot be read or it has no internal battery.
    virtual std::optional<HostPowerSnapshot> currentSnapshot() const = 0;
};

// Reads the kernel's power-supply class (or a fixture folder of the same layout). Stateless;
// safe from any thread.
class SystemHostPowerProbe final : public HostPowerProbing
{
public:
    explicit SystemHostPowerProbe(QString powerSupplyRoot = QStringLiteral("/sys/class/power_supply"));
    std::optional<HostPowerSnapshot> currentSnapshot() const override;

private:
    QString m_root;
};

// Decides, sample by sample, when running VMs must be protected from a draining battery and
// when that protection is armed again. Pure.
namespace HostPowerAdvisor {

struct GuardState
{
    int consecutiveLowSamples = 0;
    bool isArmed = true;
    bool isSuppressedByUser = false;

    bool operator==(const GuardState &) const = default;
};

enum class Verdict {
    None,
    Protect, // protect the VMs now
    Rearm,   // mains power or a recovered charge returned a non-idle state to idle
};

struct Evaluation
{
    GuardState state;
    Verdict verdict = Verdict::None;

    bool operator==(const Evaluation &) const = default;
};

// `triggerPercent` is the effective trigger (5…50).
Evaluation evaluate(const GuardState &state, const HostPowerSnapshot &snapshot, int triggerPercent);

} // namespace HostPowerAdvisor

} // namespace halvane
