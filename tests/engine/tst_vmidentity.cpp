/*
 * Checks how a VM's identity is rotated, and what the host reports about recorded ports, Rosetta
 * and the session lock. Most tests build a fully populated config and pass it to
 * VMIdentityFactory::rotatedIdentity with a reserved set and a port test, then compare it field by
 * field. The table-driven tests take their rows from the static arrays below, by index. Bundles
 * are written into one temporary directory so the factory can scan their configs. The Rosetta and
 * session-lock checks swap host facts in through scoped Override objects.
 */
#include "engine/HostSessionLock.h"
#include "engine/RosettaSupport.h"
#include "engine/VMBundle.h"
#include "engine/VMIdentityFactory.h"
#include "platform/power/ConsoleSession.h"
#include "platform/virtualization/VZError.h"
#include "platform/virtualization/VZHostSupport.h"
#include "platform/virtualization/VZMACAddress.h"
#include "platform/virtualization/VZPlatformIdentity.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>

using namespace halvane;

namespace {

using PortList = QList<qint64>;
using PortSet = QSet<qint64>;

// Builds a rule with only its two ports set; every other PortForwardRule field keeps its default
// initialiser.
PortForwardRule ruleVMIdentity(qint64 hostPort, qint64 guestPort)
{
    PortForwardRule r;
    r.hostPort = hostPort;
    r.guestPort = guestPort;
    return r;
}

// Every port is free except the busy ones.
PortForwardRules::PortTest freeExcept(PortSet busy)
{
    // The set is captured by value, so the returned test stays valid after the caller's set is
    // gone.
    return [busy](qint64 port) { return !busy.contains(port); };
}

// Fills every field rotation replaces (MAC, Mac and Linux machine identifiers, shares token and
// port, SSH port, forwarded host ports) alongside fields it must leave untouched, such as CPU,
// memory (4 GiB and 64 GiB as shifts by 30), display and network, so a comparison catches a change
// in either group.
HalvaneVMConfig everyIdentityField()
{
    HalvaneVMConfig config;
    config.os = VMOSType::windows;
    config.cpuCount = 4;
    config.memoryBytes = 4ull << 30;
    config.diskSizeBytes = 64ull << 30;
    config.macAddress = QStringLiteral("52:54:00:12:34:56");
    config.display = {1920, 1080, 96};
    config.macPlatform = MacPlatformIdentity{VZMacHardwareModel(2, QVersionNumber(14)).dataRepresentation(),
                                             VZMacMachineIdentifier(42).dataRepresentation()};
    config.linuxPlatform = LinuxPlatformIdentity{VZGenericMachineIdentifier().dataRepresentation()};
    config.windowsPlatform = WindowsPlatformIdentity{QStringLiteral("virt-8.2"), true, true};
    // Shares port 47010 and SSH port 47110 lie inside the Windows ranges, so rotation is expected
    // to move them to 47000 and 47100.
    config.windowsShares = WindowsSharesConfig{true, 47010, QStringLiteral("0123456789abcdef0123456789abcdef")};
    config.windowsSSH = WindowsSSHConfig{false, 47110};
    config.windowsClipboard = true;
    config.network = NetworkConfig{NetworkConfig::Mode::bridged, QStringLiteral("eth0")};
    config.serialConsole = true;
    config.portForwards = QList<PortForwardRule>{ruleVMIdentity(8080, 80), ruleVMIdentity(2222, 22)};
    return config;
}

// One row of the port-forward table: the rules' old host ports in order, the reserved and busy
// sets given to the factory, and the host ports expected afterwards.
struct PortForwardCase
{
    const char *name;
    PortList hostPorts;
    PortSet reserved;
    PortSet busy;
    PortList expected;
};

// Read from the rows: each rule moves to the next port above its old one that is not any rule's
// old port, not given to an earlier rule, not reserved and not busy. With {8080, 8081}, 8081 is an
// old port, so the rules get 8082 and 8083. From 46999 the Windows ranges 47000–47199 are jumped,
// landing on 47200. When all ports above are busy, the first one no rule holds is used (65534).
// When there is no such port, the old port stays.
const PortForwardCase portForwardCases[] = {
    {"two rules on an idle host", {8080, 8081}, {}, {}, {8082, 8083}},
    {"a busy port is skipped", {8080, 8081}, {}, {8082}, {8083, 8084}},
    {"a reserved port is skipped", {8080, 8081}, {8083}, {}, {8082, 8084}},
    {"rules keep their order", {9000, 8000}, {}, {}, {9001, 8001}},
    {"the highest port stays", {65535}, {}, {}, {65535}},
    {"the Windows ranges are jumped", {46999}, {}, {}, {47200}},
    {"nothing free: first port not in use", {65533}, {}, {65534, 65535}, {65534}},
    {"nowhere to go: the old port stays", {65534, 65535}, {}, {}, {65534, 65535}},
};

// One row of the Windows table: reserved ports, the shares and SSH ports before rotation, the
// ports the bind test reports busy, and the two ports expected after.
struct WindowsPortCase
{
    const char *name;
    PortSet reserved;
    qint64 oldSharesPort;
    qint64 oldSSHPort;
    PortSet busy;
    qint64 expectedShares;
    qint64 expectedSSH;
};

// Inclusive at both ends: range(47000, 47099) holds 100 ports.
PortSet range(qint64 from, qint64 to)
{
    PortSet ports;
    for (qint64 port = from; port <= to; ++port)
        ports.insert(port);
    return ports;
}

// Shares ports come from 47000–47099 and SSH ports from 47100–47199, picked from the bottom of the
// range rather than above the old port. With 47000 and 47001 reserved and 47002 as the old port,
// shares gets 47003, or 47005 when 47003 and 47004 are busy. A fully reserved range falls back to
// 47000. When every port is busy, the first candidate that is neither reserved nor old is used,
// here 47002.
const WindowsPortCase windowsPortCases[] = {
    {"reserved and old ports are skipped", {47000, 47001}, 47002, 47100, {}, 47003, 47101},
    {"the first candidate that binds", {47000, 47001}, 47002, 47100, {47003, 47004, 47101}, 47005, 47102},
    {"every shares port in use", range(47000, 47099), 47002, 47100, {}, 47000, 47101},
    {"none binds: the first candidate", {47000}, 47001, 47100, range(47000, 47199), 47002, 47101},
    {"every SSH port in use", range(47100, 47199), 47050, 47100, {}, 47000, 47100},
};

} // namespace

class VMIdentityTest : public QObject
{
    Q_OBJECT

private:
    // Holds every bundle folder bundleWith makes; removed with the test object.
    QTemporaryDir m_dir;
    // Numbers the folders so each bundleWith call gets a fresh one.
    int m_counter = 0;

    // Makes a bundle folder holding a config written from config, or else the raw bytes, or no
    // config file when both are absent or empty; returns the folder path.
    QString bundleWith(const std::optional<HalvaneVMConfig> &config, const QByteArray &rawConfig = {})
    {
        const QString folder = m_dir.filePath(QStringLiteral("bundle-%1").arg(++m_counter));
        QDir().mkpath(folder);
        const QString configPath = QDir(folder).filePath(VMBundle::configFileName);
        if (config) {
            config->write(configPath);
        } else if (!rawConfig.isEmpty()) {
            // Raw bytes let a test plant a config the reader cannot parse.
            QFile file(configPath);
            if (file.open(QIODevice::WriteOnly))
                file.write(rawConfig);
        }
        return folder;
    }

private Q_SLOTS:
    // With nothing reserved and every port free, rotation must produce a new locally administered
    // unicast MAC, new Mac and Linux identifiers that still parse, a new 32-hex-digit token and
    // new ports. It must keep the hardware model, the enabled flags, rule ids and guest ports.
    void rotationChangesOnlyTheIdentity()
    {
        const HalvaneVMConfig original = everyIdentityField();
        const HalvaneVMConfig rotated = VMIdentityFactory::rotatedIdentity(original, {}, freeExcept({}));

        const auto mac = VZMACAddress::fromString(rotated.macAddress);
        QVERIFY(mac);
        // Printing the parsed MAC back must give the same text, so the stored string is exactly
        // VZMACAddress's own form.
        QCOMPARE(mac->string(), rotated.macAddress);
        QVERIFY(mac->isLocallyAdministeredAddress() && mac->isUnicastAddress());
        QVERIFY(rotated.macAddress != original.macAddress);

        QCOMPARE(rotated.macPlatform->hardwareModelData, original.macPlatform->hardwareModelData);
        QVERIFY(VZMacMachineIdentifier::fromDataRepresentation(rotated.macPlatform->machineIdentifierData));
        QVERIFY(rotated.macPlatform->machineIdentifierData != original.macPlatform->machineIdentifierData);
        QVERIFY(VZGenericMachineIdentifier::fromDataRepresentation(rotated.linuxPlatform->machineIdentifierData));
        QVERIFY(rotated.linuxPlatform->machineIdentifierData != original.linuxPlatform->machineIdentifierData);

        QCOMPARE(rotated.windowsShares->enabled, true);
        // 47010 becomes 47000 and 47110 becomes 47100: the Windows ports restart from the bottom
        // of their ranges.
        QCOMPARE(rotated.windowsShares->hostPort, 47000);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(rotated.windowsShares->token).hasMatch());
        QVERIFY(rotated.windowsShares->token != original.windowsShares->token);
        QCOMPARE(rotated.windowsSSH->enabled, false);
        QCOMPARE(rotated.windowsSSH->hostPort, 47100);
        QCOMPARE(rotated.portForwards->size(), 2);
        // Forwarded ports instead move upward from their old values: 8080 to 8081, 2222 to 2223.
        QCOMPARE(rotated.portForwards->at(0).hostPort, 8081);
        QCOMPARE(rotated.portForwards->at(1).hostPort, 2223);
        for (qsizetype i = 0; i < 2; ++i) {
            QCOMPARE(rotated.portForwards->at(i).id, original.portForwards->at(i).id);
            QCOMPARE(rotated.portForwards->at(i).guestPort, original.portForwards->at(i).guestPort);
        }

        // With the rotated fields put back, nothing else differs.
        HalvaneVMConfig restored = rotated;
        restored.macAddress = original.macAddress;
        restored.macPlatform = original.macPlatform;
        restored.linuxPlatform = original.linuxPlatform;
        restored.windowsShares = original.windowsShares;
        restored.windowsSSH = original.windowsSSH;
        restored.portForwards = original.portForwards;
        QVERIFY(restored == original);
    }

    // Records the config lacks must still be absent after rotation, not filled with defaults; only
    // the Linux identifier is replaced.
    void absentRecordsStayAbsent()
    {
        HalvaneVMConfig config;
        config.os = VMOSType::linux;
        config.macAddress = QStringLiteral("52:54:00:00:00:01");
        config.linuxPlatform = LinuxPlatformIdentity{VZGenericMachineIdentifier().dataRepresentation()};
        const HalvaneVMConfig rotated = VMIdentityFactory::rotatedIdentity(config, {});
        QVERIFY(!rotated.macPlatform);
        QVERIFY(!rotated.windowsPlatform);
        QVERIFY(!rotated.windowsShares);
        QVERIFY(!rotated.windowsSSH);
        QVERIFY(!rotated.portForwards);
        QVERIFY(rotated.linuxPlatform->machineIdentifierData != config.linuxPlatform->machineIdentifierData);

        // A present but empty rule list comes back as an empty list, distinct from an absent one.
        config.portForwards = QList<PortForwardRule>();
        QCOMPARE(VMIdentityFactory::rotatedIdentity(config, {}).portForwards, config.portForwards);
    }

    void windowsPorts_data()
    {
        // Only the row index travels through QTest; windowsPorts reads the case from the static
        // table.
        QTest::addColumn<int>("row");
        for (int i = 0; i < int(std::size(windowsPortCases)); ++i)
            QTest::newRow(windowsPortCases[i].name) << i;
    }

    void windowsPorts()
    {
        QFETCH(int, row);
        const WindowsPortCase &c = windowsPortCases[row];
        HalvaneVMConfig config = everyIdentityField();
        // The fixture's ports are overwritten so each row decides what counts as the old port.
        config.windowsShares->hostPort = c.oldSharesPort;
        config.windowsSSH->hostPort = c.oldSSHPort;
        // freeExcept makes the bind test deterministic: only the row's busy ports fail it.
        const HalvaneVMConfig rotated = VMIdentityFactory::rotatedIdentity(config, c.reserved, freeExcept(c.busy));
        QCOMPARE(rotated.windowsShares->hostPort, c.expectedShares);
        QCOMPARE(rotated.windowsSSH->hostPort, c.expectedSSH);
    }

    void portForwards_data()
    {
        QTest::addColumn<int>("row");
        for (int i = 0; i < int(std::size(portForwardCases)); ++i)
            QTest::newRow(portForwardCases[i].name) << i;
    }

    void portForwards()
    {
        QFETCH(int, row);
        const PortForwardCase &c = portForwardCases[row];
        QList<PortForwardRule> rules;
        for (qint64 port : c.hostPorts)
            rules.append(ruleVMIdentity(port, 22));
        const auto moved = VMIdentityFactory::rotatedPortForwards(rules, c.reserved, freeExcept(c.busy));
        QVERIFY(moved);
        PortList ports;
        for (const PortForwardRule &r : *moved)
            ports.append(r.hostPort);
        QCOMPARE(ports, c.expected);
        // An absent rule list stays absent whatever the port sets say.
        QVERIFY(!VMIdentityFactory::rotatedPortForwards(std::nullopt, c.reserved, freeExcept(c.busy)));
    }

    // The application's own probe binds 127.0.0.1: a port a listener holds is never chosen.
    void realBindTestSkipsAPortInUse()
    {
        QTcpServer listener;
        // Port 0 lets the system pick a free port, which the listener then holds for the test.
        QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
        const qint64 held = listener.serverPort();
        // Confirms the real probe sees the held port as taken before the test relies on it.
        QVERIFY(!PortForwardRules::isHostPortFree(held));

        HalvaneVMConfig config = everyIdentityField();
        // The Windows records are dropped so only the forwarded rule needs a port.
        config.windowsShares.reset();
        config.windowsSSH.reset();
        // Starting one below the held port makes the held port the first candidate, so a result
        // above it shows it was skipped.
        config.portForwards = QList<PortForwardRule>{ruleVMIdentity(held - 1, 80)};
        // No port test is passed, so the factory's default probe decides.
        const HalvaneVMConfig rotated = VMIdentityFactory::rotatedIdentity(config, {});
        const qint64 chosen = rotated.portForwards->first().hostPort;
        QVERIFY(chosen > held);
        QVERIFY(PortForwardRules::isHostPortFree(chosen));
    }

    // Collects every host port written in the bundles' configs. That means both Windows ports,
    // including 47110 from the disabled SSH record, and each forwarded host port. Bundles with no
    // config, with an unparsable one, or whose folder is missing add nothing and raise no error.
    void hostPortsRecorded()
    {
        HalvaneVMConfig windows = everyIdentityField();
        HalvaneVMConfig linux;
        linux.macAddress = QStringLiteral("52:54:00:00:00:02");
        linux.portForwards = QList<PortForwardRule>{ruleVMIdentity(9000, 90)};
        const QStringList bundles = {
            bundleWith(windows),
            bundleWith(linux),
            bundleWith(std::nullopt),                       // no config.json
            bundleWith(std::nullopt, QByteArray("{ nope")), // unreadable
            m_dir.filePath(QStringLiteral("missing-folder")),
        };
        QCOMPARE(VMIdentityFactory::hostPortsRecorded(bundles), (PortSet{47010, 47110, 8080, 2222, 9000}));
    }

    void sharesIdentity_data()
    {
        QTest::addColumn<QString>("otherMAC");
        QTest::addColumn<QString>("otherToken"); // empty: no shares record
        QTest::addColumn<bool>("shares");
        QTest::newRow("same MAC in another case") << QStringLiteral("52:54:00:AB:CD:EF") << QString() << true;
        // A matching token counts even though the other VM's shares are disabled.
        QTest::newRow("same shares token") << QStringLiteral("52:54:00:00:00:09") << QStringLiteral("feedface") << true;
        QTest::newRow("different MAC and token") << QStringLiteral("52:54:00:00:00:09") << QStringLiteral("cafe") << false;
        QTest::newRow("different MAC, no shares") << QStringLiteral("52:54:00:00:00:09") << QString() << false;
    }

    // Two configs share an identity when their MACs match ignoring letter case, or their shares
    // tokens match. A garbage bundle is skipped, and equal Linux machine identifiers alone do not
    // count.
    void sharesIdentity()
    {
        QFETCH(QString, otherMAC);
        QFETCH(QString, otherToken);
        QFETCH(bool, shares);
        HalvaneVMConfig mine;
        mine.macAddress = QStringLiteral("52:54:00:ab:cd:ef");
        mine.windowsShares = WindowsSharesConfig{true, 47000, QStringLiteral("feedface")};
        // Machine identifiers are not compared.
        mine.linuxPlatform = LinuxPlatformIdentity{VZGenericMachineIdentifier().dataRepresentation()};
        HalvaneVMConfig other;
        other.macAddress = otherMAC;
        other.linuxPlatform = mine.linuxPlatform;
        if (!otherToken.isEmpty())
            other.windowsShares = WindowsSharesConfig{false, 47001, otherToken};
        const QStringList bundles = {bundleWith(std::nullopt, QByteArray("garbage")), bundleWith(other)};
        QCOMPARE(VMIdentityFactory::sharesIdentity(mine, bundles), shares);
    }

    void rosettaAvailability_data()
    {
        QTest::addColumn<VZLinuxRosettaAvailability>("framework");
        QTest::addColumn<RosettaSupport::Availability>("expected");
        QTest::newRow("installed") << VZLinuxRosettaAvailability::installed << RosettaSupport::Availability::installed;
        QTest::newRow("not installed") << VZLinuxRosettaAvailability::notInstalled << RosettaSupport::Availability::notInstalled;
        QTest::newRow("not supported") << VZLinuxRosettaAvailability::notSupported << RosettaSupport::Availability::notSupported;
    }

    void rosettaAvailability()
    {
        QFETCH(VZLinuxRosettaAvailability, framework);
        QFETCH(RosettaSupport::Availability, expected);
        VZHostSupport::Facts facts;
        facts.rosetta = framework;
        // The Override replaces the host facts only for this scope.
        VZHostSupport::Override host(facts);
        QCOMPARE(RosettaSupport::availability(), expected);
    }

    void rosettaAvailabilityOnThisHost()
    {
        // With no Override the test host reports Rosetta as not supported.
        QCOMPARE(RosettaSupport::availability(), RosettaSupport::Availability::notSupported);
    }

    void rosettaInstall()
    {
        VZHostSupport::Facts facts;
        facts.rosetta = VZLinuxRosettaAvailability::notInstalled;
        VZHostSupport::Override host(facts);
        test::runTask(RosettaSupport::install());
        // A successful install is visible to the next availability() query.
        QCOMPARE(RosettaSupport::availability(), RosettaSupport::Availability::installed);
    }

    void rosettaInstallFailuresPassThrough_data()
    {
        QTest::addColumn<VZLinuxRosettaAvailability>("availability");
        QTest::addColumn<int>("code");
        QTest::newRow("installation fails") << VZLinuxRosettaAvailability::notInstalled << int(vzError::internalError);
        QTest::newRow("not supported") << VZLinuxRosettaAvailability::notSupported << int(vzError::notSupported);
    }

    void rosettaInstallFailuresPassThrough()
    {
        QFETCH(VZLinuxRosettaAvailability, availability);
        QFETCH(int, code);
        VZHostSupport::Facts facts;
        facts.rosetta = availability;
        // With installation failing, the caller gets a PlatformError in the vzError domain:
        // internalError when installing fails, notSupported when the host cannot run Rosetta.
        facts.rosettaInstallSucceeds = false;
        VZHostSupport::Override host(facts);
        try {
            test::runTask(RosettaSupport::install());
            // Reached only if install() did not throw.
            QFAIL("the installation succeeded");
        } catch (const PlatformError &error) {
            QCOMPARE(error.domain(), vzError::Domain);
            QCOMPARE(error.code(), code);
        }
    }

    void sessionLock_data()
    {
        QTest::addColumn<QVariant>("property");
        QTest::addColumn<bool>("locked");
        // Only a boolean true counts as locked; a missing property, the number 1 and the text
        // "true" all read as unlocked.
        QTest::newRow("locked") << QVariant(true) << true;
        QTest::newRow("unlocked") << QVariant(false) << false;
        QTest::newRow("property missing") << QVariant() << false;
        QTest::newRow("a number") << QVariant(1) << false;
        QTest::newRow("a text") << QVariant(QStringLiteral("true")) << false;
    }

    void sessionLock()
    {
        QFETCH(QVariant, property);
        QFETCH(bool, locked);
        QVERIFY(!HostSessionLock::isLocked()); // the Linux console counts as unlocked
        // The property applies only within this scope, after the unlocked baseline was checked.
        ConsoleSession::Override session(property);
        QCOMPARE(HostSessionLock::isLocked(), locked);
    }
};

HALVANE_TEST_MAIN(VMIdentityTest)
#include "tst_vmidentity.moc"
