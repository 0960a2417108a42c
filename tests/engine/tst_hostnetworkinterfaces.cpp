/*
 * Checks how host network interfaces are listed and offered for bridging. initTestCase builds a
 * /sys/class/net tree once in a temporary folder, and the sysfs-reading tests share it. A local
 * VZHostSupport::Override supplies the host's bridgeable interfaces. HostCapabilities::Override
 * with a FakeHostRoot supplies architecture and KVM facts for the nested virtualization rows. The
 * results checked are labels, which names count as wireless, the sorted list offered for bridging,
 * and the reason given when nested virtualization is unavailable.
 */
#include "core/host/HostSystem.h"
#include "engine/network/HostNetworkInterfaces.h"
#include "engine/network/NestedVirtualizationSupport.h"
#include "platform/virtualization/VZHostSupport.h"
#include "support/FakeHostRoot.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace halvane;
using HostNetworkInterfaces::Interface;

class TestHostNetworkInterfaces : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Path of the fake class/net folder, used by wirelessNames, availableInterfaces and
    // nothingToBridge.
    QString m_sysClassNet;

private Q_SLOTS:
    void initTestCase()
    {
        // A /sys/class/net tree as the kernel lays it out: interface folders are links into
        // the device tree; Wi-Fi ones hold "wireless" and a "phy80211" link.
        QVERIFY(m_dir.isValid());
        const QString devices = m_dir.path() + QStringLiteral("/devices");
        m_sysClassNet = m_dir.path() + QStringLiteral("/class/net");
        QVERIFY(QDir().mkpath(m_sysClassNet));
        QVERIFY(QDir().mkpath(devices + QStringLiteral("/phy0")));
        // Every name gets a plain device folder linked from class/net. Afterwards wlan0 gets a
        // "wireless" folder and wlp2s0 a phy80211 link, so both wireless markers are covered once
        // each.
        for (const char *name : {"eth0", "eth10", "eth2", "wlan0", "wlp2s0", "lo"}) {
            const QString device = devices + u'/' + QLatin1String(name);
            QVERIFY(QDir().mkpath(device));
            QVERIFY(QFile::link(device, m_sysClassNet + u'/' + QLatin1String(name)));
        }
        QVERIFY(QDir().mkpath(devices + QStringLiteral("/wlan0/wireless")));
        QVERIFY(QFile::link(devices + QStringLiteral("/phy0"), devices + QStringLiteral("/wlp2s0/phy80211")));
    }

    void labels_data()
    {
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<QString>("label");
        QTest::newRow("named") << "Wi-Fi" << "en0" << "Wi-Fi (en0)";
        QTest::newRow("unnamed") << "" << "en0" << "en0";
    }
    void labels()
    {
        QFETCH(QString, displayName);
        QFETCH(QString, identifier);
        // label() joins display name and identifier as "Wi-Fi (en0)". With an empty display name
        // it gives the identifier alone.
        QTEST((Interface{identifier, displayName, false}.label()), "label");
    }

    void wirelessNames()
    {
        // Either marker makes an interface wireless; eth* and lo have neither. A folder that does
        // not exist gives an empty set, not an error.
        QCOMPARE(HostNetworkInterfaces::wirelessBSDNames(m_sysClassNet),
                 (QSet<QString>{QStringLiteral("wlan0"), QStringLiteral("wlp2s0")}));
        QVERIFY(HostNetworkInterfaces::wirelessBSDNames(m_dir.path() + QStringLiteral("/none")).isEmpty());
    }

    // The facts list interfaces out of order. available() returns them sorted as plain strings, so
    // eth0 < eth10 < eth2. The wireless flag comes from sysfs. lo is in sysfs but not in the
    // facts, so it is not offered.
    void availableInterfaces()
    {
        VZHostSupport::Facts facts;
        facts.bridgedInterfaces = QList<VZBridgedNetworkInterfaceInfo>{
            {QStringLiteral("eth2"), QStringLiteral("Ethernet")},
            {QStringLiteral("wlan0"), QStringLiteral("Wi-Fi")},
            {QStringLiteral("eth10"), QString()},
            {QStringLiteral("eth0"), QStringLiteral("Ethernet")}};
        VZHostSupport::Override host(facts);
        const QList<Interface> expected{{QStringLiteral("eth0"), QStringLiteral("Ethernet"), false},
                                        {QStringLiteral("eth10"), QString(), false},
                                        {QStringLiteral("eth2"), QStringLiteral("Ethernet"), false},
                                        {QStringLiteral("wlan0"), QStringLiteral("Wi-Fi"), true}};
        QCOMPARE(HostNetworkInterfaces::available(m_sysClassNet), expected);
        QCOMPARE(HostNetworkInterfaces::available(m_sysClassNet).last().label(), QStringLiteral("Wi-Fi (wlan0)"));
    }

    // With no bridgeable interfaces from the host, bridging is unsupported and nothing is offered,
    // even though sysfs still lists interfaces.
    void nothingToBridge()
    {
        VZHostSupport::Facts facts;
        facts.bridgedInterfaces = QList<VZBridgedNetworkInterfaceInfo>{};
        VZHostSupport::Override host(facts);
        QVERIFY(!HostNetworkInterfaces::isBridgingSupported());
        QVERIFY(HostNetworkInterfaces::available(m_sysClassNet).isEmpty());
    }

    // What the host answers when nothing replaces it: emulated guests get nested
    // virtualization from QEMU, KVM-accelerated ones do not, and that is said.
    void nestedVirtualizationReasons_data()
    {
        QTest::addColumn<QByteArray>("architecture");
        QTest::addColumn<bool>("kvm");
        QTest::addColumn<QString>("reason");
        QTest::newRow("x86_64: emulated guests") << QByteArray("x86_64") << true << "";
        QTest::newRow("aarch64 without kvm: emulated guests") << QByteArray("aarch64") << false << "";
        QTest::newRow("aarch64 with kvm")
            << QByteArray("aarch64") << true
            << "Nested virtualization is not available while KVM accelerates guests: the QEMU of this system cannot "
               "give a KVM guest the processor's virtualization extensions.";
    }
    void nestedVirtualizationReasons()
    {
        QFETCH(QByteArray, architecture);
        QFETCH(bool, kvm);
        QFETCH(QString, reason);
        test::FakeHostRoot root;
        root.architecture(architecture).kvm(kvm ? test::FakeHostRoot::Kvm::usable : test::FakeHostRoot::Kvm::absent);
        HostCapabilities::Override host(root.sources());
        // Empty facts, so the answer rests on the fake host root alone.
        VZHostSupport::Override noReplacement(VZHostSupport::Facts{});
        // No reason is compared as an empty string, which matches the rows where nested
        // virtualization is available.
        QCOMPARE(NestedVirtualizationSupport::unavailableReason().value_or(QString()), reason);
    }
};

HALVANE_TEST_MAIN(TestHostNetworkInterfaces)
#include "tst_hostnetworkinterfaces.moc"
