/*
 * Tests how power supplies are read from a kernel-style tree of supply folders, and how the
 * console session's lock state is queried. Each case writes folders of one-value attribute files
 * into a temporary directory. It reads them through PowerSources and compares the number of
 * sources, the internal battery percentage, the type that provides power and whether any source
 * charges. The lock checks run against a fake host root and use scoped ConsoleSession overrides.
 */
#include "platform/power/ConsoleSession.h"
#include "platform/power/PowerSources.h"
#include "support/FakeHostRoot.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace halvane;

namespace {

// A supply folder: name, then "attribute=value" pairs.
struct Supply
{
    const char *name;
    QList<const char *> attributes;
};

void writeTree(const QString &root, const QList<Supply> &supplies)
{
    for (const Supply &supply : supplies) {
        QDir dir(root);
        dir.mkpath(QString::fromLatin1(supply.name));
        dir.cd(QString::fromLatin1(supply.name));
        for (const char *attribute : supply.attributes) {
            // An attribute without '=' gets an empty value from value(1).
            const QList<QByteArray> parts = QByteArray(attribute).split('=');
            QFile file(dir.filePath(QString::fromLatin1(parts.at(0))));
            if (!file.open(QIODevice::WriteOnly))
                qFatal("cannot write the fixture");
            // Each value ends in a newline, like the kernel's attribute files.
            file.write(parts.value(1) + '\n');
        }
    }
}

struct Case
{
    const char *name;
    QList<Supply> supplies;
    int sourceCount;
    // The expected internal battery percentage.
    int percent; // -1: none
    const char *providing;
    bool charging;
};

// The cases show the reading rules. 4350000 of 4500000 is 96.67 and gives 96, so the percentage is
// truncated. A charge above full is capped at 100. Mains and USB supplies decide the power type
// but are not counted as sources. An absent battery is counted, while the percentage comes from
// the present one. A battery with scope Device is ignored. An unreadable capacity gives no
// percentage but still a source. A UPS is counted without giving an internal battery percentage.
const QList<Case> cases = {
    {"laptop on battery",
     {{"AC", {"type=Mains", "online=0"}}, {"BAT0", {"type=Battery", "present=1", "capacity=57", "status=Discharging"}}},
     1, 57, "Battery Power", false},
    {"laptop charging",
     {{"AC", {"type=Mains", "online=1"}}, {"BAT0", {"type=Battery", "present=1", "capacity=80", "status=Charging"}}},
     1, 80, "AC Power", true},
    {"energy counters",
     {{"BAT0", {"type=Battery", "energy_now=4350000", "energy_full=4500000", "status=Full"}}},
     1, 96, "AC Power", false},
    {"charge counters above full",
     {{"BAT0", {"type=Battery", "charge_now=5100", "charge_full=5000", "status=Discharging"}}},
     1, 100, "Battery Power", false},
    {"USB-C charger",
     {{"ucsi-source-psy-1", {"type=USB", "online=1"}}, {"BAT0", {"type=Battery", "capacity=12", "status=Not charging"}}},
     1, 12, "AC Power", false},
    {"absent battery then a present one",
     {{"BAT0", {"type=Battery", "present=0", "capacity=0"}}, {"BAT1", {"type=Battery", "present=1", "capacity=64"}}},
     2, 64, "AC Power", false},
    {"mouse battery only",
     {{"hidpp_battery_0", {"type=Battery", "scope=Device", "capacity=30", "status=Discharging"}}},
     0, -1, "AC Power", false},
    {"desktop", {}, 0, -1, "AC Power", false},
    {"unreadable charge",
     {{"BAT0", {"type=Battery", "capacity=abc", "status=Discharging"}}},
     1, -1, "Battery Power", false},
    {"UPS on battery",
     {{"ups", {"type=UPS", "capacity=90", "status=Discharging"}}},
     1, -1, "UPS Power", false},
};

} // namespace

class TestPowerSources : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsTheKernelsPowerSupplies_data()
    {
        QTest::addColumn<int>("index");
        // Each row carries only an index into cases and is named after its case.
        for (int i = 0; i < cases.size(); ++i)
            QTest::newRow(cases.at(i).name) << i;
    }

    void readsTheKernelsPowerSupplies()
    {
        QFETCH(int, index);
        const Case &row = cases.at(index);
        QTemporaryDir root;
        writeTree(root.path(), row.supplies);
        const std::optional<PowerSourcesInfo> info = PowerSources(root.path()).read();
        QVERIFY(info);
        QCOMPARE(info->sources.size(), row.sourceCount);
        QCOMPARE(info->internalBatteryPercent().value_or(-1), row.percent);
        QCOMPARE(info->providingPowerSourceType, QString::fromLatin1(row.providing));
        // isOnBatteryPower must agree with the providing type.
        QCOMPARE(info->isOnBatteryPower(), info->providingPowerSourceType == PowerSources::BatteryPower);
        bool charging = false;
        for (const PowerSourceDescription &source : info->sources) {
            charging = charging || source.isCharging;
            // Every source reports the same state: battery power when the battery provides, AC
            // power otherwise.
            QCOMPARE(source.powerSourceState, info->providingPowerSourceType == PowerSources::BatteryPower
                                                  ? PowerSources::BatteryPower
                                                  : PowerSources::ACPower);
        }
        QCOMPARE(charging, row.charging);
    }

    void describesABatteryLikeThePowerManager()
    {
        QTemporaryDir root;
        writeTree(root.path(), {{"BAT0", {"type=Battery", "present=1", "capacity=100", "status=Full"}}});
        const auto info = PowerSources(root.path()).read();
        QVERIFY(info);
        // A full battery with status Full is described as present, at 100 of 100, not charging,
        // and on AC power.
        QCOMPARE(info->sources.value(0),
                 (PowerSourceDescription{QStringLiteral("BAT0"), PowerSources::InternalBatteryType, true, 100, 100,
                                         false, true, PowerSources::ACPower}));
    }

    void missingFolderGivesNothing()
    {
        QTemporaryDir root;
        // A missing root gives no result at all, while an empty root (the desktop case) gives a
        // result with no sources.
        QVERIFY(!PowerSources(root.filePath(QStringLiteral("none"))).read());
    }

    // Without logind the lock state cannot be told: not locked. (logind itself is asked in the
    // host capabilities' and the engine's tests, over a private bus.)
    void consoleSessionLock()
    {
        test::FakeHostRoot root;
        // Points host capability lookups at the fake root, where no logind answers.
        HostCapabilities::Override host(root.sources());
        QVERIFY(!ConsoleSession::registryProperty(ConsoleSession::LockedKey).isValid());
        QVERIFY(!ConsoleSession::isLocked());
        QVERIFY(!ConsoleSession::registryProperty(QStringLiteral("IOConsoleUsers")).isValid());
        {
            // The override answers the locked property for as long as it is in scope; afterwards
            // the real lookup applies again.
            ConsoleSession::Override locked{QVariant(true)};
            QVERIFY(ConsoleSession::isLocked());
        }
        QVERIFY(!ConsoleSession::isLocked());
        {
            ConsoleSession::Override missing{QVariant()};
            QVERIFY(!ConsoleSession::registryProperty(ConsoleSession::LockedKey).isValid());
            QVERIFY(!ConsoleSession::isLocked());
        }
        // A string "true" does not count as locked; only the value the true case passes does.
        ConsoleSession::Override otherType{QVariant(QStringLiteral("true"))};
        QVERIFY(!ConsoleSession::isLocked());
    }
};

HALVANE_TEST_MAIN(TestPowerSources)
#include "tst_powersources.moc"
