/*
 * Reads power supply state from a directory laid out like the kernel's power_supply class, where
 * each subdirectory is one supply with small text attribute files. read() walks up to 64
 * subdirectories in name order. It keeps batteries and UPS units not scoped to a device as
 * descriptions, and uses mains and USB chargers only to learn whether external power is on. Every
 * kept source is then given the same power source state, and the providing type is chosen.
 * internalBatteryPercent() turns the first present internal battery with usable figures into a
 * percentage.
 */
#include "platform/power/PowerSources.h"

#include <QDir>
#include <QFile>

namespace halvane {

namespace {

// Supply attributes are short texts; a folder with more entries than this is not sysfs.
constexpr qint64 MaxAttributeSize = 64;
constexpr int MaxSupplies = 64;

std::optional<QString> attribute(const QDir &supply, const char *name)
{
    QFile file(supply.filePath(QString::fromLatin1(name)));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // At most 64 bytes are read, so a longer value is cut off.
    const QByteArray data = file.read(MaxAttributeSize);
    // Only a read that reports an error counts as a missing attribute.
    if (data.isNull() && file.error() != QFileDevice::NoError)
        return std::nullopt;
    // Trimming removes the trailing newline the files end with.
    return QString::fromUtf8(data).trimmed();
}

std::optional<qint64> number(const QDir &supply, const char *name)
{
    const std::optional<QString> text = attribute(supply, name);
    if (!text)
        return std::nullopt;
    bool ok = false;
    const qint64 value = text->toLongLong(&ok);
    // Text that does not parse, and any negative value, counts as absent.
    if (!ok || value < 0)
        return std::nullopt;
    return value;
}

struct Reading
{
    PowerSourceDescription description;
    QString status; // the kernel's status text
};

void readCharge(const QDir &supply, PowerSourceDescription &description)
{
    // A capacity percentage wins; it is clamped to 100 and paired with a maximum of 100.
    if (const auto percent = number(supply, "capacity")) {
        description.currentCapacity = std::min<qint64>(*percent, 100);
        description.maxCapacity = 100;
        return;
    }
    // Energy figures are tried before charge figures, and a pair is used only when both of its
    // files parse.
    for (const auto &[now, full] : {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
        const auto current = number(supply, now);
        const auto maximum = number(supply, full);
        if (current && maximum) {
            description.currentCapacity = current;
            description.maxCapacity = maximum;
            return;
        }
    }
}

} // namespace

std::optional<int> PowerSourcesInfo::internalBatteryPercent() const
{
    for (const PowerSourceDescription &source : sources) {
        if (source.type != PowerSources::InternalBatteryType || !source.isPresent)
            continue;
        if (!source.currentCapacity || !source.maxCapacity || *source.maxCapacity <= 0)
            continue;
        // Example: 30000 of 60000 gives 50; results outside 0 to 100 are clamped.
        const qint64 percent = *source.currentCapacity * 100 / *source.maxCapacity;
        return int(std::clamp<qint64>(percent, 0, 100));
    }
    return std::nullopt;
}

PowerSources::PowerSources(QString root) : m_root(std::move(root))
{
}

std::optional<PowerSourcesInfo> PowerSources::read() const
{
    const QDir root(m_root);
    if (!root.exists() || !root.isReadable())
        return std::nullopt;
    const QStringList names = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System,
                                             QDir::Name);

    QList<Reading> batteries;
    bool externalPowerKnown = false;
    bool externalPowerOnline = false;
    bool upsDischarging = false;
    int count = 0;
    for (const QString &name : names) {
        // Supplies past the 64th in name order are ignored.
        if (++count > MaxSupplies)
            break;
        const QDir supply(root.filePath(name));
        const QString type = attribute(supply, "type").value_or(QString());
        // Any one charger reporting online is enough; chargers without a readable online value
        // leave the state unknown.
        if (type == u"Mains" || type == u"USB") {
            if (attribute(supply, "scope").value_or(QString()) == u"Device")
                continue;
            if (const auto online = number(supply, "online")) {
                externalPowerKnown = true;
                externalPowerOnline = externalPowerOnline || *online != 0;
            }
            continue;
        }
        if (type != u"Battery" && type != u"UPS")
            continue;
        if (attribute(supply, "scope").value_or(QString()) == u"Device")
            continue; // a peripheral's battery
        Reading reading;
        reading.description.name = name;
        reading.description.type = type == u"UPS" ? UPSType : InternalBatteryType;
        // A supply without a present file is taken as present.
        reading.description.isPresent = number(supply, "present").value_or(1) != 0;
        readCharge(supply, reading.description);
        reading.status = attribute(supply, "status").value_or(QString());
        reading.description.isCharging = reading.status == u"Charging";
        reading.description.isCharged = reading.status == u"Full";
        if (reading.description.type == UPSType && reading.status == u"Discharging")
            upsDischarging = true;
        batteries.append(reading);
    }

    // On external power when a charger says so; without a charger's word, when no internal
    // battery is discharging.
    bool onExternalPower = true;
    // A charger's word decides alone; without one, a directory with no supplies at all reports
    // external power.
    if (externalPowerKnown) {
        onExternalPower = externalPowerOnline;
    } else {
        for (const Reading &reading : std::as_const(batteries)) {
            if (reading.description.type == InternalBatteryType && reading.description.isPresent
                && reading.status == u"Discharging")
                onExternalPower = false;
        }
    }

    PowerSourcesInfo info;
    for (Reading &reading : batteries) {
        reading.description.powerSourceState = onExternalPower ? ACPower : BatteryPower;
        info.sources.append(reading.description);
    }
    // Running on battery outranks a discharging UPS when choosing the providing type.
    if (!onExternalPower)
        info.providingPowerSourceType = BatteryPower;
    else if (upsDischarging)
        info.providingPowerSourceType = UPSPower;
    else
        info.providingPowerSourceType = ACPower;
    return info;
}

} // namespace halvane
