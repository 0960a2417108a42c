/*
 * Qt Test cases for the battery guard and the host checks beside it. They cover HostPowerAdvisor's
 * state machine over power samples, the power-supply probe, /proc/meminfo parsing and the memory
 * advisory, the backup-exclusion attribute, BatteryGuardService's settings, notice text and
 * protection plan, and its full run from low samples to suspends and shutdowns. The notifiers that
 * post over D-Bus or only log are tested too. The service runs on a ManualClock that tests advance
 * a minute at a time, draining events after each step, so polls happen only when a test says so.
 * Fake probe, notifier and VM library classes record calls and can make suspends fail, be refused
 * or wait.
 */
#include "core/async/Clock.h"
#include "core/async/Signal.h"
#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "engine/VMBundle.h"
#include "core/errors/Error.h"
#include "models/HalvaneError.h"
#include "models/HalvaneVMConfig.h"
#include "models/VMRecord.h"
#include "services/power/BackupExclusion.h"
#include "services/power/BatteryGuardService.h"
#include "services/power/HostMemory.h"
#include "services/power/HostPower.h"
#include "services/storage/SettingsService.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cerrno>
#include <sys/xattr.h>

using namespace halvane;
using namespace std::chrono_literals;

namespace {

} // namespace

// Registered so these types can be QTest data columns.
Q_DECLARE_METATYPE(halvane::HostPowerSnapshot)
Q_DECLARE_METATYPE(halvane::HostPowerAdvisor::GuardState)

namespace {

using Verdict = HostPowerAdvisor::Verdict;
using GuardState = HostPowerAdvisor::GuardState;

constexpr quint64 GiB = quint64(1) << 30;

// Samples from a host with an internal battery at the given percent: discharging for onBattery, on
// mains power for onMains.
HostPowerSnapshot onBattery(int percent)
{
    return HostPowerSnapshot{true, true, percent};
}

HostPowerSnapshot onMains(int percent)
{
    return HostPowerSnapshot{true, false, percent};
}

// The host's battery as a test sets it.
class FakePowerProbe final : public HostPowerProbing
{
public:
    // Left unset, the probe gives no reading at all.
    std::optional<HostPowerSnapshot> snapshot;
    std::optional<HostPowerSnapshot> currentSnapshot() const override { return snapshot; }
};

// Records what the guard tells the user.
class FakeNotifier final : public BatteryGuardNotifying
{
public:
    struct Post
    {
        QString title;
        QString body;
        bool cancellable;
    };
    QList<Post> posts;
    // Counts of withdrawals and prepare calls. Tests compare them before and after an action.
    int withdrawals = 0;
    int prepared = 0;

    // Always authorised, so the guard's posts reach `posts` without asking.
    bool isAuthorizationDenied() const override { return false; }
    Task<void> prepare() override
    {
        ++prepared;
        co_return;
    }
    Task<bool> requestAuthorization() override { co_return true; }
    Task<void> postProtectionNotice(QString title, QString body, bool cancellable) override
    {
        posts << Post{title, body, cancellable};
        co_return;
    }
    void withdrawProtectionNotice() override { ++withdrawals; }
};

// The library the guard protects: records, the engine's save ability per guest system and the
// power operations, recorded. A suspend can be made to fail or to wait for the test.
class FakeVMs final : public QObject, public BatteryProtectableVMs
{
    Q_OBJECT

public:
    QList<std::shared_ptr<VMRecord>> records;
    // By default only macOS and linux guests can be saved, so a windows guest is shut down after
    // the grace period.
    QList<VMOSType> savable{VMOSType::macOS, VMOSType::linux};
    QSet<QString> failingSuspends;
    QHash<QString, QString> refusedSuspends; // VM name → why the service refuses to suspend it
    QHash<QUuid, QString> blockers; // what the engine says about saving each run
    // When set, every suspend waits until released is emitted, so a test can poll while a
    // protection run is still going.
    bool holdSuspends = false;
    // Each power operation in order, as "suspend <name>", "stop <name>" or "stop <name> forced".
    QStringList calls;
    int refreshes = 0;

    QList<std::shared_ptr<VMRecord>> vms() const override { return records; }
    Task<void> refreshVMList() override
    {
        ++refreshes;
        co_return;
    }
    bool canSaveStateNow(VMOSType os) override { return savable.contains(os); }
    std::optional<QString> saveStateBlocker(const QUuid &vmID) const override
    {
        return blockers.contains(vmID) ? std::optional(blockers.value(vmID)) : std::nullopt;
    }
    // Throws for a refused name before any call is recorded, so a refused VM never appears as a
    // suspend in calls.
    Task<void> checkSuspendable(std::shared_ptr<VMRecord> vm) override
    {
        if (refusedSuspends.contains(vm->name()))
            throw HalvaneError::vmSuspendFailed(vm->name(), refusedSuspends.value(vm->name()));
        co_return;
    }
    // The call is recorded before any wait or failure, so a failed suspend still shows in calls.
    Task<void> suspendVM(std::shared_ptr<VMRecord> vm) override
    {
        calls << QStringLiteral("suspend ") + vm->name();
        if (holdSuspends) {
            co_await waitForSignal(this, &FakeVMs::released);
        }
        // The thrown message, "the disk is full", is what the guard's log lines quote back.
        if (failingSuspends.contains(vm->name()))
            throw PlatformError(QStringLiteral("test"), 28, QStringLiteral("the disk is full"));
    }
    Task<void> stopVM(std::shared_ptr<VMRecord> vm, bool force) override
    {
        calls << QStringLiteral("stop %1%2").arg(vm->name(), force ? QStringLiteral(" forced") : QString());
        co_return;
    }

    // Adds a record with a fresh id and returns it, so a test can key blockers by its id.
    std::shared_ptr<VMRecord> add(const QString &name, VMOSType os, VMStatus status,
                                  std::optional<QString> installer = std::nullopt, QString vmPath = {})
    {
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = name;
        fields.osType = os;
        fields.status = status;
        // Without a vmPath the record points at a folder that does not exist, so no bundle
        // configuration can be read for it.
        fields.vmPath = vmPath.isEmpty() ? QStringLiteral("/nonexistent/") + name : vmPath;
        fields.pendingInstallerImagePath = installer;
        records << std::make_shared<VMRecord>(fields);
        return records.last();
    }

Q_SIGNALS:
    void released();
};

// A session bus of the test's own with a notification service on it.
class FakeNotificationService final : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Shown
    {
        uint id;
        uint replacesID;
        QString summary;
        QString body;
        QStringList actions;
    };
    QList<Shown> notifies;
    QList<uint> closed;
    // Notify pre-increments, so the first id is 42 and an id is never 0, the value that asks for a
    // new notice.
    uint nextID = 41;

public Q_SLOTS:
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }
    uint Notify(const QString &, uint replacesID, const QString &, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &, int)
    {
        // A non-zero replacesID keeps its id, which lets the test check that the second post
        // updated the first notice.
        const uint id = replacesID != 0 ? replacesID : ++nextID;
        notifies << Shown{id, replacesID, summary, body, actions};
        return id;
    }
    void CloseNotification(uint id) { closed << id; }

Q_SIGNALS:
    void ActionInvoked(uint id, const QString &actionKey);
    void NotificationClosed(uint id, uint reason);
};

} // namespace

class BatteryGuardTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Names are joined the way people read them in English.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // Each test gets fresh defaults in its own folder, settings over them, a manual clock and new
    // fakes. The guard is made later by makeGuard, so a test can store defaults first.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_defaults = std::make_unique<UserDefaults>(m_dir->filePath(QStringLiteral("defaults.json")));
        m_settings = std::make_unique<SettingsService>(*m_defaults);
        m_clock = std::make_unique<ManualClock>();
        m_probe = std::make_shared<FakePowerProbe>();
        m_vms = std::make_shared<FakeVMs>();
    }

    // The guard is reset before the VMs and the settings it was given by reference.
    void cleanup()
    {
        m_guard.reset();
        m_vms.reset();
        m_settings.reset();
        m_defaults.reset();
    }

    void advisor_data()
    {
        QTest::addColumn<GuardState>("state");
        QTest::addColumn<HostPowerSnapshot>("snapshot");
        QTest::addColumn<GuardState>("expectedState");
        QTest::addColumn<int>("expectedVerdict");
        // GuardState reads here as {consecutive low samples, armed, suppressed by the user}. Idle
        // is armed with no count.
        const GuardState idle{0, true, false};
        QTest::newRow("no internal battery") << GuardState{1, true, false} << HostPowerSnapshot{false, true, 3}
                                             << GuardState{1, true, false} << int(Verdict::None);
        // evaluate gets a trigger of 20. A battery sample at or below 20 is low, and the second
        // low sample in a row gives Protect and disarms. 21 to 24 clear the count but neither
        // re-arm nor lift suppression, and 25, the trigger plus 5, re-arms.
        QTest::newRow("first sample at the trigger counts as low")
            << idle << onBattery(20) << GuardState{1, true, false} << int(Verdict::None);
        QTest::newRow("second consecutive low sample protects")
            << GuardState{1, true, false} << onBattery(20) << GuardState{0, false, false} << int(Verdict::Protect);
        QTest::newRow("between trigger and trigger+5 resets the count")
            << GuardState{1, true, false} << onBattery(24) << idle << int(Verdict::None);
        QTest::newRow("between keeps disarmed and suppressed")
            << GuardState{0, false, true} << onBattery(21) << GuardState{0, false, true} << int(Verdict::None);
        QTest::newRow("trigger+5 re-arms") << GuardState{0, false, false} << onBattery(25) << idle
                                           << int(Verdict::Rearm);
        // Mains at any percent re-arms and clears both the count and suppression. The verdict is
        // Rearm only when something changed, so from idle it is None.
        QTest::newRow("mains re-arms and lifts suppression")
            << GuardState{0, true, true} << onMains(3) << idle << int(Verdict::Rearm);
        QTest::newRow("counting state re-armed by mains")
            << GuardState{1, true, false} << onMains(10) << idle << int(Verdict::Rearm);
        QTest::newRow("mains while idle changes nothing") << idle << onMains(10) << idle << int(Verdict::None);
        QTest::newRow("suppressed ignores low samples")
            << GuardState{0, true, true} << onBattery(5) << GuardState{0, true, true} << int(Verdict::None);
        QTest::newRow("disarmed ignores low samples")
            << GuardState{0, false, false} << onBattery(5) << GuardState{0, false, false} << int(Verdict::None);
    }

    void advisor()
    {
        QFETCH(GuardState, state);
        QFETCH(HostPowerSnapshot, snapshot);
        QFETCH(GuardState, expectedState);
        QFETCH(int, expectedVerdict);
        // evaluate is pure: a state and a sample in, the next state and a verdict out.
        const HostPowerAdvisor::Evaluation result = HostPowerAdvisor::evaluate(state, snapshot, 20);
        QCOMPARE(result.state, expectedState);
        QCOMPARE(int(result.verdict), expectedVerdict);
    }

    void powerProbeReadsTheKernelsSupplies()
    {
        QTemporaryDir root;
        // Each value is written with a trailing newline, as the kernel's files end.
        const auto write = [&](const QString &file, const QByteArray &value) {
            QDir().mkpath(QFileInfo(root.filePath(file)).path());
            QFile out(root.filePath(file));
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(value + '\n');
        };
        // A desktop: mains only, and a UPS, which is no internal battery.
        write(QStringLiteral("AC/type"), "Mains");
        write(QStringLiteral("AC/online"), "0");
        write(QStringLiteral("ups/type"), "UPS");
        write(QStringLiteral("ups/capacity"), "50");
        // Mains and a UPS alone give no snapshot, because neither is an internal battery.
        QCOMPARE(SystemHostPowerProbe(root.path()).currentSnapshot(), std::nullopt);
        write(QStringLiteral("BAT1/type"), "Battery");
        write(QStringLiteral("BAT1/present"), "1");
        // The percent comes from energy_now over energy_full: 4350 / 4500 is 96.67, reported as
        // 96, so it rounds down. Discharging makes the snapshot on battery.
        write(QStringLiteral("BAT1/energy_now"), "4350");
        write(QStringLiteral("BAT1/energy_full"), "4500");
        write(QStringLiteral("BAT1/status"), "Discharging");
        QCOMPARE(SystemHostPowerProbe(root.path()).currentSnapshot(), std::optional(onBattery(96)));
        // A root that does not exist gives no snapshot rather than an error.
        QCOMPARE(SystemHostPowerProbe(root.filePath(QStringLiteral("missing"))).currentSnapshot(), std::nullopt);
    }

    void memoryInfo_data()
    {
        QTest::addColumn<QByteArray>("meminfo");
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<quint64>("physical");
        QTest::addColumn<quint64>("available");
        QTest::addColumn<quint64>("swapUsed");
        // Values are kB times 1024. Swap used is SwapTotal minus SwapFree: 2097152 - 1048576 =
        // 1048576 kB.
        QTest::newRow("typical") << QByteArray("MemTotal:       16384000 kB\nMemFree:  100 kB\n"
                                               "MemAvailable:    8192000 kB\nSwapTotal:       2097152 kB\n"
                                               "SwapFree:        1048576 kB\n")
                                 << true << quint64(16384000) * 1024 << quint64(8192000) * 1024
                                 << quint64(1048576) * 1024;
        // MemAvailable above MemTotal is clamped to the total, 100 kB or 102400 bytes.
        QTest::newRow("available above total is clamped")
            << QByteArray("MemTotal: 100 kB\nMemAvailable: 200 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n") << true
            << quint64(102400) << quint64(102400) << quint64(0);
        // All four fields are needed. Without the swap lines nothing is parsed.
        QTest::newRow("no swap line") << QByteArray("MemTotal: 100 kB\nMemAvailable: 50 kB\n") << false
                                      << quint64(0) << quint64(0) << quint64(0);
        QTest::newRow("garbage number") << QByteArray("MemTotal: x kB\nMemAvailable: 50 kB\nSwapTotal: 0 kB\n"
                                                      "SwapFree: 0 kB\n")
                                        << false << quint64(0) << quint64(0) << quint64(0);
        // A number past the 64-bit range fails the parse instead of wrapping.
        QTest::newRow("overflowing number")
            << QByteArray("MemTotal: 99999999999999999999 kB\nMemAvailable: 50 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n")
            << false << quint64(0) << quint64(0) << quint64(0);
        QTest::newRow("empty") << QByteArray() << false << quint64(0) << quint64(0) << quint64(0);
    }

    void memoryInfo()
    {
        QFETCH(QByteArray, meminfo);
        QFETCH(bool, parsed);
        const std::optional<HostMemorySnapshot> snapshot = SystemHostMemoryProbe::parse(meminfo);
        QCOMPARE(snapshot.has_value(), parsed);
        if (!parsed)
            return;
        QTEST(snapshot->physicalBytes, "physical");
        QTEST(snapshot->availableBytes, "available");
        QTEST(snapshot->swapUsedBytes, "swapUsed");
    }

    // Reads the real host, so only bounds that hold on any machine are checked.
    void memoryProbeReadsThisHost()
    {
        const std::optional<HostMemorySnapshot> snapshot = SystemHostMemoryProbe().currentSnapshot();
        QVERIFY(snapshot);
        QVERIFY(snapshot->physicalBytes > 0);
        QVERIFY(snapshot->availableBytes <= snapshot->physicalBytes);
    }

    void memoryAdvisory_data()
    {
        QTest::addColumn<quint64>("guest");
        QTest::addColumn<quint64>("available");
        QTest::addColumn<quint64>("swap");
        // row numbers the advisory's case: 0 is none, 1 and 2 must be severe, 3 and 4 must not be.
        // An empty message is not compared.
        QTest::addColumn<int>("row"); // 0: none
        QTest::addColumn<QString>("message");
        QTest::newRow("nothing available") << 8 * GiB << quint64(0) << quint64(0) << 1
                                           << QStringLiteral("This computer has about 0 GB of memory available right now, "
                                                             "less than the 8 GB this VM asks for. Free up memory "
                                                             "before continuing, or the installation may fail partway "
                                                             "through.");
        // Available memory equal to the guest's still counts as too little, the same case as none
        // available.
        QTest::newRow("exactly the guest") << 8 * GiB << 8 * GiB << quint64(0) << 1 << QString();
        QTest::newRow("half a GiB left") << 8 * GiB << 8 * GiB + GiB / 2 << quint64(0) << 2
                                         << QStringLiteral("This computer has about 8.5 GB of memory available. After "
                                                           "giving 8 GB to the VM, only about 0.5 GB would be left "
                                                           "for the host system itself — not enough to run reliably. Free up "
                                                           "memory first.");
        // 3 GiB left after the guest gives a mild warning, while 4 GiB left in the next row gives
        // none.
        QTest::newRow("three GiB left") << 8 * GiB << 11 * GiB << quint64(0) << 3
                                        << QStringLiteral("This computer has about 11 GB of memory available. Giving 8 GB "
                                                          "to the VM leaves little for the host system itself, which can make "
                                                          "the guest unstable during installation.");
        // 2 GiB of swap in use is tolerated, and one byte more gives the swapping notice.
        QTest::newRow("four GiB left, 2 GiB swap") << 8 * GiB << 12 * GiB << 2 * GiB << 0 << QString();
        QTest::newRow("one byte more swap") << 8 * GiB << 12 * GiB << 2 * GiB + 1 << 4
                                            << QStringLiteral("This computer is already swapping (2 GB in use). Quitting "
                                                              "some apps first makes the installation more reliable.");
    }

    void memoryAdvisory()
    {
        QFETCH(quint64, guest);
        QFETCH(quint64, available);
        QFETCH(quint64, swap);
        QFETCH(int, row);
        QFETCH(QString, message);
        // Physical memory is fixed at 64 GiB, so only available memory and swap decide.
        const auto advisory = HostMemoryAdvisor::advisory(guest, HostMemorySnapshot{64 * GiB, available, swap});
        QCOMPARE(advisory.has_value(), row != 0);
        if (!advisory)
            return;
        QCOMPARE(advisory->isSevere, row <= 2);
        if (!message.isEmpty())
            QCOMPARE(advisory->message, message);
    }

    void backupExclusion()
    {
        QTemporaryDir dir;
        const QString bundle = dir.filePath(QStringLiteral("A.halvanevm"));
        QVERIFY(QDir().mkpath(bundle));
        // Probes the temporary folder with a user attribute first. A file system without user
        // attributes skips the test instead of failing it.
        if (::setxattr(QFile::encodeName(dir.path()).constData(), "user.probe", "1", 1, 0) != 0 && errno == ENOTSUP)
            QSKIP("this file system keeps no user attributes");
        LogCapture log;
        // The bundle must get user.xdg.robots.backup set to "false", and one log line naming it.
        QVERIFY(BackupExclusion::excludeFromBackup(bundle));
        char value[16] = {};
        const ssize_t length =
            ::getxattr(QFile::encodeName(bundle).constData(), "user.xdg.robots.backup", value, sizeof value);
        // getxattr gives -1 on failure, and the max with 0 turns that into an empty value, so the
        // comparison fails without a negative length.
        QCOMPARE(QByteArray(value, int(std::max<ssize_t>(length, 0))), QByteArray("false"));
        QCOMPARE(log.messages(QStringLiteral("BackupExclusion")),
                 QStringList{QStringLiteral("Excluded from desktop backups: ") + bundle});
        // A second call on the same bundle succeeds again but logs nothing new.
        QVERIFY(BackupExclusion::excludeFromBackup(bundle));
        QCOMPARE(log.messages(QStringLiteral("BackupExclusion")).size(), 1);

        QFile file(dir.filePath(QStringLiteral("file")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // A plain file, a missing path and a symbolic link to the bundle are all refused, and none
        // of them logs.
        QVERIFY(!BackupExclusion::excludeFromBackup(file.fileName()));
        QVERIFY(!BackupExclusion::excludeFromBackup(dir.filePath(QStringLiteral("missing"))));
        QVERIFY(QFile::link(bundle, dir.filePath(QStringLiteral("link"))));
        QVERIFY(!BackupExclusion::excludeFromBackup(dir.filePath(QStringLiteral("link"))));
        QCOMPARE(log.messages(QStringLiteral("BackupExclusion")).size(), 1);
    }

    void effectiveSettings_data()
    {
        QTest::addColumn<QVariant>("trigger");
        QTest::addColumn<QVariant>("grace");
        QTest::addColumn<int>("expectedTrigger");
        QTest::addColumn<int>("expectedGrace");
        // The trigger is accepted from 5 to 50 and the grace from 10 to 600 seconds. Anything
        // outside, unset or stored as text falls back to 20 and 60.
        QTest::newRow("unset") << QVariant() << QVariant() << 20 << 60;
        QTest::newRow("zero") << QVariant(0) << QVariant(0) << 20 << 60;
        QTest::newRow("just below") << QVariant(4) << QVariant(9) << 20 << 60;
        QTest::newRow("just above") << QVariant(51) << QVariant(601) << 20 << 60;
        QTest::newRow("lower bounds") << QVariant(5) << QVariant(10) << 5 << 10;
        QTest::newRow("upper bounds") << QVariant(50) << QVariant(600) << 50 << 600;
        QTest::newRow("text is not a number") << QVariant(QStringLiteral("30")) << QVariant(QStringLiteral("30"))
                                              << 20 << 60;
    }

    void effectiveSettings()
    {
        QFETCH(QVariant, trigger);
        QFETCH(QVariant, grace);
        const auto store = [&](const QString &key, const QVariant &value) {
            // Ints are stored as qint64 and strings as text. An invalid QVariant stores nothing,
            // so the unset row leaves both keys absent.
            if (value.typeId() == QMetaType::Int)
                m_defaults->setValue(key, qint64(value.toInt()));
            else if (value.typeId() == QMetaType::QString)
                m_defaults->setValue(key, value.toString());
        };
        store(BatteryGuardService::TriggerPercentKey, trigger);
        store(BatteryGuardService::GraceSecondsKey, grace);
        makeGuard();
        QTEST(m_guard->triggerPercent(), "expectedTrigger");
        QTEST(m_guard->graceSeconds(), "expectedGrace");
    }

    void noticeBody()
    {
        // Nothing suspended and nothing to shut down gives an empty body.
        QCOMPARE(BatteryGuardService::noticeBody({}, {}, 60), QString());
        QCOMPARE(BatteryGuardService::noticeBody({QStringLiteral("Ubuntu")}, {}, 60),
                 QStringLiteral("Suspended Ubuntu to disk; they will pick up where they left off."));
        // Names are joined with "and" for two and with a serial comma for three, under the English
        // locale set in initTestCase. Names pass through as given, markup included.
        QCOMPARE(BatteryGuardService::noticeBody({QStringLiteral("A"), QStringLiteral("B")},
                                                 {QStringLiteral("<b>Win</b>")}, 45),
                 QStringLiteral("Suspended A and B to disk; they will pick up where they left off. "
                                "<b>Win</b> will shut down in 45 seconds to protect your work."));
        QCOMPARE(BatteryGuardService::noticeBody({}, {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}, 60),
                 QStringLiteral("A, B, and C will shut down in 60 seconds to protect your work."));
    }

    void plan()
    {
        QTemporaryDir dir;
        // Writes a windows configuration into its own folder and returns the path. The accelerated
        // flag sets windowsGraphics, which GuestPowerSnapshot::of reads from the record's vmPath.
        const auto windowsBundle = [&](const QString &name, bool accelerated) {
            const QString path = dir.filePath(name);
            QDir().mkpath(path);
            HalvaneVMConfig config;
            config.os = VMOSType::windows;
            config.cpuCount = 4;
            config.memoryBytes = 4 * GiB;
            config.diskSizeBytes = 64 * GiB;
            config.macAddress = QStringLiteral("52:54:00:12:34:56");
            if (accelerated)
                config.windowsGraphics = WindowsGraphicsMode::accelerated;
            config.write(QDir(path).filePath(VMBundle::configFileName));
            return path;
        };
        m_vms->add(QStringLiteral("mac"), VMOSType::macOS, VMStatus::running);
        m_vms->add(QStringLiteral("starting"), VMOSType::linux, VMStatus::starting);
        m_vms->add(QStringLiteral("stopped"), VMOSType::linux, VMStatus::stopped);
        m_vms->add(QStringLiteral("broken"), VMOSType::linux, VMStatus::error);
        m_vms->add(QStringLiteral("installing"), VMOSType::linux, VMStatus::paused,
                   QStringLiteral("/isos/debian.iso"));
        m_vms->add(QStringLiteral("win3d"), VMOSType::windows, VMStatus::running, std::nullopt,
                   windowsBundle(QStringLiteral("win3d"), true));
        m_vms->add(QStringLiteral("win"), VMOSType::windows, VMStatus::paused, std::nullopt,
                   windowsBundle(QStringLiteral("win"), false));
        m_vms->add(QStringLiteral("winBroken"), VMOSType::windows, VMStatus::running);
        // Snapshots follow the eight records in order, so at(5) is win3d, at(6) win and at(7)
        // winBroken. winBroken's bundle does not exist and reads as not accelerated.
        QList<GuestPowerSnapshot> guests;
        for (const auto &vm : std::as_const(m_vms->records))
            guests << GuestPowerSnapshot::of(*vm);
        QCOMPARE(guests.at(5).isGraphicsAccelerated, true);
        QCOMPARE(guests.at(6).isGraphicsAccelerated, false);
        QCOMPARE(guests.at(7).isGraphicsAccelerated, false);

        const auto actions = [&](const QList<VMOSType> &suspendable) {
            QStringList result;
            for (const auto &item : BatteryProtectionPlan::make(guests, suspendable).items)
                result << item.name
                              + (item.action == BatteryProtectionAction::SuspendToDisk ? QStringLiteral(":suspend")
                                                                                       : QStringLiteral(":shutdown"));
            return result;
        };
        // With every system suspendable, the stopped, starting and error VMs are left out. The
        // paused VM with a pending installer and the accelerated windows guest are shut down, and
        // the rest, paused ones included, are suspended.
        QCOMPARE(actions({VMOSType::macOS, VMOSType::linux, VMOSType::windows}),
                 QStringList({"mac:suspend", "installing:shutdown", "win3d:shutdown", "win:suspend",
                              "winBroken:suspend"}));
        // With no system suspendable, every VM in the plan is shut down, in the same order.
        QCOMPARE(actions({}), QStringList({"mac:shutdown", "installing:shutdown", "win3d:shutdown",
                                           "win:shutdown", "winBroken:shutdown"}));
    }

    // Low samples on battery: the second consecutive one suspends what can be suspended and,
    // after the grace period, shuts down the rest; nothing more until power returns.
    void protectsOnceUntilRearmed()
    {
        m_defaults->setValue(BatteryGuardService::EnabledKey, true);
        m_vms->add(QStringLiteral("Ubuntu"), VMOSType::linux, VMStatus::running);
        m_vms->add(QStringLiteral("Windows"), VMOSType::windows, VMStatus::running);
        m_vms->add(QStringLiteral("Off"), VMOSType::linux, VMStatus::stopped);
        LogCapture log;
        makeGuard();
        // configure hands the guard the VM library and, since the enabled key is set, starts
        // polling. prepare runs once on the notifier.
        configure();
        QVERIFY(m_guard->isStarted());
        QCOMPARE(notifier().prepared, 1);
        QVERIFY(log.contains(QStringLiteral("Battery guard started (trigger 20%)")));

        m_probe->snapshot = onBattery(20);
        // The first low sample only counts, and the second, a minute later, protects.
        minutes(1);
        QCOMPARE(m_vms->calls, QStringList());
        minutes(1);
        // Only the linux VM is suspended at once. The windows guest cannot be saved by default, so
        // it waits for the grace period, and the stopped VM is left alone.
        QCOMPARE(m_vms->calls, QStringList{QStringLiteral("suspend Ubuntu")});
        QVERIFY(log.contains(QStringLiteral("Battery at 20% on battery power; protecting VMs")));
        const QString body = QStringLiteral("Suspended Ubuntu to disk; they will pick up where they left off. "
                                            "Windows will shut down in 60 seconds to protect your work.");
        // The notice is cancellable because a shutdown is still pending, and the posted
        // notification carries the same flag.
        QCOMPARE(m_guard->activeNotice(), std::optional(BatteryGuardService::Notice{body, true}));
        QCOMPARE(notifier().posts.size(), 1);
        QCOMPARE(notifier().posts.at(0).title, QStringLiteral("Low battery"));
        QCOMPARE(notifier().posts.at(0).body, body);
        QVERIFY(notifier().posts.at(0).cancellable);

        // One second before the default 60-second grace period ends nothing more has happened. At
        // 60 seconds the stop runs, unforced, and the notice is withdrawn.
        m_clock->advance(59s);
        QCOMPARE(m_vms->calls.size(), 1);
        m_clock->advance(1s);
        QCOMPARE(m_vms->calls, QStringList({"suspend Ubuntu", "stop Windows"}));
        QCOMPARE(m_guard->activeNotice(), std::nullopt);
        QVERIFY(notifier().withdrawals >= 1);

        // Still low, VMs running again: the guard stays disarmed.
        m_vms->records[0]->setStatus(VMStatus::running);
        minutes(5);
        // Five more low minutes add no call and no post, because the guard is disarmed.
        QCOMPARE(m_vms->calls.size(), 2);
        QCOMPARE(notifier().posts.size(), 1);

        // A mains sample re-arms the guard, back to idle.
        m_probe->snapshot = onMains(20);
        minutes(1);
        QCOMPARE(m_guard->guardState(), (GuardState{0, true, false}));
        // At 19% on battery, two polls later only the suspend is repeated, because the new grace
        // period has just begun.
        m_probe->snapshot = onBattery(19);
        minutes(2);
        QCOMPARE(m_vms->calls, QStringList({"suspend Ubuntu", "stop Windows", "suspend Ubuntu"}));
    }

    void failedSuspendShutsDownInstead()
    {
        m_defaults->setValue(BatteryGuardService::EnabledKey, true);
        m_vms->add(QStringLiteral("Ubuntu"), VMOSType::linux, VMStatus::running);
        m_vms->add(QStringLiteral("Fedora"), VMOSType::linux, VMStatus::paused);
        m_vms->add(QStringLiteral("Windows"), VMOSType::windows, VMStatus::running);
        m_vms->failingSuspends = {QStringLiteral("Ubuntu")};
        LogCapture log;
        makeGuard();
        configure();
        m_probe->snapshot = onBattery(10);
        minutes(2);
        // The failed suspend is logged, and that VM joins the shutdowns after the windows guest,
        // as both the notice and the later calls show.
        QVERIFY(log.contains(QStringLiteral("Suspending Ubuntu failed: the disk is full; will shut it down instead")));
        QCOMPARE(m_guard->activeNotice()->message,
                 QStringLiteral("Suspended Fedora to disk; they will pick up where they left off. "
                                "Windows and Ubuntu will shut down in 60 seconds to protect your work."));
        minutes(1);
        // Suspends run in plan order, the failing one included. The stops come after the grace
        // period, with the failed VM last.
        QCOMPARE(m_vms->calls,
                 QStringList({"suspend Ubuntu", "suspend Fedora", "stop Windows", "stop Ubuntu"}));
    }

    // A suspend the service refuses (the guest mounted a shared folder since the plan was
    // made) is no failure: it is logged as a notice, and only a real failure as an error.
    void refusedSuspendIsANoticeAndShutsDownInstead()
    {
        m_defaults->setValue(BatteryGuardService::EnabledKey, true);
        m_vms->add(QStringLiteral("Files"), VMOSType::linux, VMStatus::running);
        m_vms->add(QStringLiteral("Ubuntu"), VMOSType::linux, VMStatus::running);
        // Files is refused by checkSuspendable before any suspend call, while the linux VM named
        // Ubuntu fails inside its suspend.
        m_vms->refusedSuspends.insert(QStringLiteral("Files"),
                                      QStringLiteral("A shared folder is attached. Shut it down instead."));
        m_vms->failingSuspends = {QStringLiteral("Ubuntu")};
        LogCapture log;
        makeGuard();
        configure();
        m_probe->snapshot = onBattery(10);
        minutes(2);
        QStringList levelled;
        // Keeps only the guard's log lines that name either VM, each prefixed with its level, so
        // their order and levels are compared together.
        for (const LogEntry &entry : log.entries()) {
            if (entry.category == QStringLiteral("BatteryGuard")
                && (entry.message.contains(QStringLiteral("Files")) || entry.message.contains(QStringLiteral("Ubuntu"))))
                levelled << levelName(entry.level) + QStringLiteral(": ") + entry.message;
        }
        QCOMPARE(levelled,
                 QStringList({levelName(LogLevel::Notice)
                                  + QStringLiteral(": Not suspending Files, it will be shut down instead: A shared "
                                                   "folder is attached. Shut it down instead."),
                              levelName(LogLevel::Error)
                                  + QStringLiteral(": Suspending Ubuntu failed: the disk is full; will shut it down "
                                                   "instead")}));
        minutes(1);
        // No "suspend Files" appears, because the refusal came first. The refused VM is stopped
        // before the one whose suspend failed.
        QCOMPARE(m_vms->calls, QStringList({"suspend Ubuntu", "stop Files", "stop Ubuntu"}));
    }

    // A run the engine cannot save (a Linux guest with a virtiofs share) is not tried: it is
    // shut down after the grace period, like a guest of a system that cannot be saved.
    void unsavableRunIsShutDown()
    {
        m_defaults->setValue(BatteryGuardService::EnabledKey, true);
        m_vms->add(QStringLiteral("Ubuntu"), VMOSType::linux, VMStatus::running);
        const auto files = m_vms->add(QStringLiteral("Files"), VMOSType::linux, VMStatus::running);
        // A blocker from the engine keeps this VM from being suspended at all. It goes straight
        // into the shutdown list.
        m_vms->blockers.insert(files->id(), QStringLiteral("a shared folder is attached"));
        makeGuard();
        configure();
        m_probe->snapshot = onBattery(10);
        minutes(2);
        QCOMPARE(m_guard->activeNotice()->message,
                 QStringLiteral("Suspended Ubuntu to disk; they will pick up where they left off. "
                                "Files will shut down in 60 seconds to protect your work."));
        minutes(1);
        QCOMPARE(m_vms->calls, QStringList({"suspend Ubuntu", "stop Files"}));
    }

    void everyVMSuspendedStartsNoGracePeriod()
    {
        m_defaults->setValue(BatteryGuardService::EnabledKey, true);
        m_vms->add(QStringLiteral("Ubuntu"), VMOSType::linux, VMStatus::running);
        makeGuard();
        configure();
        m_probe->snapshot = onBattery(10);
        minutes(2);
        // With nothing left to shut down, the notice is not cancellable and no grace period is
        // pending.
        QCOMPARE(m_guard->activeNotice(),
                 std::optional(BatteryGuardService::Notice{
                     QStringLiteral("Suspended Ubuntu to disk; they will pick up where they left off."), false}));
        QVERIFY(!notifier().posts.at(0).cancellable);
        QVERIFY(!m_guard->hasPendingGracePeriod());
    }

    // Every way the pending shutdowns end early: the user's cancel (banner or notification), power
    // returning before the next sample, turning the guard off.
    void gracePeriodEndsEarly_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("suppressed");
        QTest::newRow("cancel from the banner") << QStringLiteral("cancel") << true;
        QTest::newRow("cancel from the notification") << QStringLiteral("notification") << true;
        QTest::newRow("charger plugged in") << QStringLiteral("mains") << false;
        QTest::newRow("guard turned off") << QStringLiteral("off") << false;
        QTest::newRow("power back when the grace period ends") << QStringLiteral("power returned") << false;
    }

    void gracePeriodEndsEarly()
    {
        QFETCH(QString, how);
        QFETCH(bool, suppressed);
        m_defaults->setValue(BatteryGuardService::EnabledKey, true);
        // 90 seconds outlasts the next minute's poll, so the mains case is seen inside the grace
        // period. The power-returned case uses 30 seconds so that its grace period ends within the
        // 100 seconds below.
        m_defaults->setValue(BatteryGuardService::GraceSecondsKey, qint64(how == "power returned" ? 30 : 90));
        m_vms->add(QStringLiteral("Windows"), VMOSType::windows, VMStatus::running);
        LogCapture log;
        makeGuard();
        configure();
        m_probe->snapshot = onBattery(10);
        minutes(2);
        QVERIFY(m_guard->hasPendingGracePeriod());
        const int withdrawals = notifier().withdrawals;

        if (how == "cancel") {
            m_guard->cancelPendingProtection();
        } else if (how == "notification") {
            // Calls the cancel callback the guard gave the notifier, as a press on the
            // notification's Cancel would.
            notifier().onCancel()();
        } else if (how == "mains") {
            m_probe->snapshot = onMains(11);
            minutes(1);
        } else if (how == "off") {
            m_guard->setEnabled(false);
            QVERIFY(!m_guard->isStarted());
        } else {
            // The 25% sample is there when the 30-second grace period ends. At the trigger plus 5
            // it counts as power back, and the shutdown is dropped.
            m_clock->advance(10s);
            m_probe->snapshot = onBattery(25);
        }
        // 100 more seconds pass any grace period in use here, so an empty calls list shows the
        // shutdown never ran. Only the two user cancels leave the guard suppressed.
        m_clock->advance(100s);
        QCOMPARE(m_vms->calls, QStringList());
        QCOMPARE(m_guard->activeNotice(), std::nullopt);
        QVERIFY(notifier().withdrawals > withdrawals);
        QCOMPARE(m_guard->guardState().isSuppressedByUser, suppressed);
        if (suppressed)
            QVERIFY(log.contains(QStringLiteral("User cancelled battery protection; suppressed until power returns")));
        if (how == "power returned")
            QVERIFY(log.contains(QStringLiteral("Power returned during the grace period; leaving VMs running")));
        if (suppressed) {
            // Low samples change nothing until power returns.
            minutes(5);
            QCOMPARE(notifier().posts.size(), 1);
        }
    }

    void ticksDuringAProtectionRunAreSkipped()
    {
        m_defaults->setValue(BatteryGuardService::EnabledKey, true);
        m_vms->add(QStringLiteral("Ubuntu"), VMOSType::linux, VMStatus::running);
        // Every suspend now waits for released, keeping the protection run open across the polls
        // below.
        m_vms->holdSuspends = true;
        makeGuard();
        configure();
        m_probe->snapshot = onBattery(10);
        minutes(2);
        QCOMPARE(m_vms->calls, QStringList{QStringLiteral("suspend Ubuntu")});
        // Mains during the run would re-arm; the ticks are skipped entirely instead.
        m_probe->snapshot = onMains(10);
        // Three polls on mains are skipped while the run is open, so the guard stays disarmed.
        minutes(3);
        QCOMPARE(m_guard->guardState(), (GuardState{0, false, false}));
        // Releasing the suspend and draining events lets the run finish and set its notice.
        Q_EMIT m_vms->released();
        test::drainEvents();
        QVERIFY(m_guard->activeNotice());
        // The next poll, on mains, re-arms the guard and clears the notice.
        minutes(1);
        QCOMPARE(m_guard->guardState(), (GuardState{0, true, false}));
        QCOMPARE(m_guard->activeNotice(), std::nullopt);
    }

    void protectVerdictWithoutVMServiceIsUsedUp()
    {
        m_defaults->setValue(BatteryGuardService::EnabledKey, true);
        makeGuard();
        // Configured without a VM library, the guard still polls.
        test::runTask(m_guard->configure({}));
        m_probe->snapshot = onBattery(10);
        minutes(2);
        // The Protect verdict still disarms the guard, but nothing is suspended and nothing is
        // posted.
        QCOMPARE(m_guard->guardState(), (GuardState{0, false, false}));
        QVERIFY(notifier().posts.isEmpty());
    }

    void disabledGuardDoesNotPoll()
    {
        m_vms->add(QStringLiteral("Ubuntu"), VMOSType::linux, VMStatus::running);
        makeGuard();
        configure();
        QVERIFY(!m_guard->isStarted());
        QVERIFY(!m_guard->isEnabled());
        m_probe->snapshot = onBattery(10);
        minutes(3);
        QCOMPARE(m_vms->calls, QStringList());
        QSignalSpy enabled(m_guard.get(), &BatteryGuardService::isEnabledChanged);
        // Enabling stores the key, emits isEnabledChanged once and starts polling, so two minutes
        // on battery protect.
        m_guard->setEnabled(true);
        QCOMPARE(enabled.size(), 1);
        QCOMPARE(m_defaults->boolean(BatteryGuardService::EnabledKey), std::optional(true));
        minutes(2);
        QCOMPARE(m_vms->calls, QStringList{QStringLiteral("suspend Ubuntu")});
    }

    // The desktop notifier against a notification service on a private bus.
    void freedesktopNotifier()
    {
        QProcess daemon;
        // A private session bus whose socket lives in the test's folder. --print-address=1 writes
        // its address to standard output, and the test reads it back.
        daemon.start(QStringLiteral("/usr/bin/dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                      QStringLiteral("--print-address=1"),
                      QStringLiteral("--address=unix:dir=") + m_dir->path()});
        if (!daemon.waitForStarted(5000))
            QSKIP("dbus-daemon is not installed");
        QVERIFY(daemon.waitForReadyRead(5000));
        const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
        {
            // Three named connections to the bus: one serves notifications, one is used by the
            // notifier, and one sends a forged signal.
            QDBusConnection serviceBus = QDBusConnection::connectToBus(address, QStringLiteral("service"));
            QDBusConnection clientBus = QDBusConnection::connectToBus(address, QStringLiteral("client"));
            QDBusConnection strangerBus = QDBusConnection::connectToBus(address, QStringLiteral("stranger"));
            QVERIFY(serviceBus.isConnected() && clientBus.isConnected() && strangerBus.isConnected());

            FreedesktopBatteryGuardNotifier notifier(clientBus);
            test::runTask(notifier.prepare());
            // Until something owns org.freedesktop.Notifications, the notifier reports
            // authorisation denied and a request fails.
            QVERIFY(notifier.isAuthorizationDenied()); // nobody serves notifications yet
            QVERIFY(!test::runTask(notifier.requestAuthorization()));

            FakeNotificationService service;
            QVERIFY(serviceBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
            QVERIFY(serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));
            QVERIFY(test::runTask(notifier.requestAuthorization()));
            QVERIFY(!notifier.isAuthorizationDenied());
            int cancels = 0;
            notifier.setOnCancel([&] { ++cancels; });

            // A notice that cannot be cancelled carries no actions.
            test::runTask(notifier.postProtectionNotice(QStringLiteral("Low battery"), QStringLiteral("first"), false));
            QCOMPARE(service.notifies.size(), 1);
            QCOMPARE(service.notifies.at(0).summary, QStringLiteral("Low battery"));
            QCOMPARE(service.notifies.at(0).actions, QStringList());
            const uint id = service.notifies.at(0).id;
            // The second post replaces the first by its id and adds the cancel action, as a key
            // then a label.
            test::runTask(notifier.postProtectionNotice(QStringLiteral("Low battery"), QStringLiteral("second"), true));
            QCOMPARE(service.notifies.size(), 2);
            QCOMPARE(service.notifies.at(1).replacesID, id);
            QCOMPARE(service.notifies.at(1).actions,
                     QStringList({"com.pellmoor.halvane.battery-guard.cancel", "Cancel"}));

            // A click on the notice is no cancel; neither is a signal from anyone but the service.
            Q_EMIT service.ActionInvoked(id, QStringLiteral("default"));
            // Right path, interface and signal name, but sent from another connection. It must be
            // ignored because the sender is not the notification service.
            QDBusMessage forged = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                             QStringLiteral("org.freedesktop.Notifications"),
                                                             QStringLiteral("ActionInvoked"));
            forged << id << QStringLiteral("com.pellmoor.halvane.battery-guard.cancel");
            QVERIFY(strangerBus.send(forged));
            // Gives the forged signal time to arrive before checking that nothing was cancelled.
            QTest::qWait(200);
            QCOMPARE(cancels, 0);
            // A cancel for another id is ignored. Only the matching id with the cancel key counts,
            // once.
            Q_EMIT service.ActionInvoked(id + 1, QStringLiteral("com.pellmoor.halvane.battery-guard.cancel"));
            Q_EMIT service.ActionInvoked(id, QStringLiteral("com.pellmoor.halvane.battery-guard.cancel"));
            QTRY_COMPARE(cancels, 1);

            // Withdrawing closes the current notice once. A second withdraw has nothing to close.
            notifier.withdrawProtectionNotice();
            QTRY_COMPARE(service.closed, QList<uint>{id});
            notifier.withdrawProtectionNotice();
            QTest::qWait(100);
            QCOMPARE(service.closed.size(), 1);

            // A notice withdrawn while it was being posted is closed once it exists.
            Task<void> post =
                notifier.postProtectionNotice(QStringLiteral("Low battery"), QStringLiteral("third"), true);
            // The notice is withdrawn before the posting task has run. Once the post finishes, it
            // must be closed.
            notifier.withdrawProtectionNotice();
            test::runTask(post);
            QTRY_COMPARE(service.closed.size(), 2);
            // After that close the notifier holds no id, shown as 0.
            QCOMPARE(notifier.currentNotificationID(), 0u);

            // The application's notifier asks for the bus only when first used, then is the
            // desktop notifier, its Cancel action included.
            int busRequests = 0;
            // The factory counts how often the bus is asked for. Checking authorisation and
            // withdrawing before any post must not ask.
            SessionBusBatteryGuardNotifier deferred([&] {
                ++busRequests;
                return clientBus;
            });
            int deferredCancels = 0;
            deferred.setOnCancel([&] { ++deferredCancels; });
            QVERIFY(!deferred.isAuthorizationDenied());
            deferred.withdrawProtectionNotice();
            QCOMPARE(busRequests, 0);
            test::runTask(deferred.prepare());
            QVERIFY(test::runTask(deferred.requestAuthorization()));
            test::runTask(deferred.postProtectionNotice(QStringLiteral("Low battery"), QStringLiteral("fourth"), true));
            QCOMPARE(busRequests, 1);
            QCOMPARE(service.notifies.last().body, QStringLiteral("fourth"));
            Q_EMIT service.ActionInvoked(service.notifies.last().id,
                                         QStringLiteral("com.pellmoor.halvane.battery-guard.cancel"));
            QTRY_COMPARE(deferredCancels, 1);
            deferred.withdrawProtectionNotice();
            QTRY_COMPARE(service.closed.size(), 3);
        }
        // The named connections are closed only after the block, once the notifiers and connection
        // copies that used them are gone. The daemon is stopped last.
        QDBusConnection::disconnectFromBus(QStringLiteral("service"));
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        QDBusConnection::disconnectFromBus(QStringLiteral("stranger"));
        daemon.terminate();
        QVERIFY(daemon.waitForFinished(5000));
    }

    void loggingNotifierWithoutSessionBus()
    {
        LogCapture log;
        LoggingBatteryGuardNotifier notifier;
        test::runTask(notifier.prepare());
        // Without a bus, requests fail but are not reported as denied, and posts go to the log.
        QVERIFY(!test::runTask(notifier.requestAuthorization()));
        QVERIFY(!notifier.isAuthorizationDenied());
        test::runTask(notifier.postProtectionNotice(QStringLiteral("Low battery"), QStringLiteral("body"), true));
        QVERIFY(log.contains(QStringLiteral("Battery guard notice (no bundle): Low battery — body")));
        // A connection that never connected makes the factory choose the logging notifier.
        const auto made = BatteryGuardNotifierFactory::make(QDBusConnection(QStringLiteral("never connected")));
        QVERIFY(dynamic_cast<LoggingBatteryGuardNotifier *>(made.get()));
    }

private:
    void makeGuard()
    {
        // The guard owns a new FakeNotifier each time. It shares the probe and uses the settings
        // and the clock by reference.
        m_guard = std::make_unique<BatteryGuardService>(*m_settings, m_probe, std::make_unique<FakeNotifier>(),
                                                        60s, *m_clock);
    }

    void configure() { test::runTask(m_guard->configure(m_vms)); }

    // The cast holds because makeGuard only ever gives the guard a FakeNotifier.
    FakeNotifier &notifier() { return static_cast<FakeNotifier &>(m_guard->notifier()); }

    // Each step advances one minute, then drains events, so work started by that tick finishes
    // before the next.
    void minutes(int count)
    {
        for (int i = 0; i < count; ++i) {
            m_clock->advance(60s);
            test::drainEvents();
        }
    }

    // Members are destroyed in reverse order, so m_guard goes before the fakes, clock and settings
    // it uses, even when cleanup is not reached.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<SettingsService> m_settings;
    std::unique_ptr<ManualClock> m_clock;
    std::shared_ptr<FakePowerProbe> m_probe;
    std::shared_ptr<FakeVMs> m_vms;
    std::unique_ptr<BatteryGuardService> m_guard;
};

HALVANE_TEST_MAIN(BatteryGuardTest)
#include "tst_batteryguard.moc"
