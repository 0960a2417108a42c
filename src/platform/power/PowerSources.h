#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace halvane {

// One power source of the host, described with the keys a power-management layer uses.
struct PowerSourceDescription
{
    QString name; // the kernel's name for it, e.g. "BAT0"
    QString type; // PowerSources::InternalBatteryType or PowerSources::UPSType
    bool isPresent = false;
    // Charge now and when full, in the source's own unit (percent with a maximum of 100 when
    // the kernel reports a percentage). Unset when unknown.
    std::optional<qint64> currentCapacity;
    std::optional<qint64> maxCapacity;
    bool isCharging = false;
    bool isCharged = false;
    // What feeds the host while this source is present: PowerSources::ACPower or BatteryPower.
    QString powerSourceState;

    bool operator==(const PowerSourceDescription &) const = default;
};

struct PowerSourcesInfo
{
    // In the kernel's name order; batteries of peripherals (mice, keyboards) are left out.
    QList<PowerSourceDescription> sources;
    // What supplies the host now: ACPower, BatteryPower or UPSPower.
    QString providingPowerSourceType;

    bool operator==(const PowerSourcesInfo &) const = default;

    // The first present internal battery's charge in percent (current × 100 / max,
    // truncated, clamped to 0…100); unset without one.
    std::optional<int> internalBatteryPercent() const;
    bool isOnBatteryPower() const { return providingPowerSourceType == QLatin1String("Battery Power"); }
};

// The host's power sources, read from the kernel's power-supply class
// (/sys/class/power_supply, or a fixture folder of the same layout in tests). Stateless:
// each call reads the folder again. Safe to use from any thread.
//
// Each supply folder's "type" decides what it is: "Battery" (scope other than "Device") is an
// internal battery, "UPS" a UPS, "Mains" and "USB" are the chargers whose "online" tells
// whether the host is on external power. Charge comes from "capacity" (percent), else
// "energy_now"/"energy_full", else "charge_now"/"charge_full"; "status" gives charging
// ("Charging") and charged ("Full").
class PowerSources
{
public:
    static inline const QString ACPower = QStringLiteral("AC Power");
    static inline const QString BatteryPower = QStringLiteral("Battery Power");
    static inline const QString UPSPower = QStringLiteral("UPS Power");
    static inline const QString InternalBatteryType = QStringLiteral("InternalBattery");
    static inline const QString UPSType = QStringLiteral("UPS");

    explicit PowerSources(QString root = QStringLiteral("/sys/class/power_supply"));

    // Nothing when the folder cannot be read. A host without a battery has no sources and
    // runs on ACPower.
    std::optional<PowerSourcesInfo> read() const;

    const QString &root() const { return m_root; }

private:
    QString m_root;
};

} // namespace halvane
