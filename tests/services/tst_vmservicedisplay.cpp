/*
 * Tests what VMService reports for a VM's display panel and how it captures a guest framebuffer. A
 * fake engine in the fixture is seeded with status, MAC and guest-agent addresses, and ARP and
 * lease files are written into the test folder. getVMDisplayInfo must then return the expected
 * address, network summary and resolution, with the expected count of agent refreshes. The capture
 * tests set display handles on the engine and check that the fixture's capture stub is asked over
 * the right channel and socket, or not asked at all.
 */
#include "core/files/FileIO.h"
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/lifecycle/VMService.h"
#include "support/ErrorCapture.h"
#include "support/VMServiceFixture.h"

#include <QFile>
#include <QTest>

using namespace halvane;
using ServiceFixture = test::VMServiceFixture;
using Agent = NetworkSummary::GuestAgentAvailability;

namespace {

// Matches the MAC in ArpTable's single entry.
const QString Mac = QStringLiteral("52:54:00:12:34:56");

// The kernel's table as /proc/net/arp prints it: one complete entry for the guest's MAC.
const QByteArray ArpTable = "IP address       HW type     Flags       HW address            Mask     Device\n"
                            "192.168.122.45   0x1         0x2         52:54:00:12:34:56     *        virbr0\n";
// The lease writes the MAC without leading zeros in each octet. The lease cases still expect this
// address for Mac.
const QByteArray Leases = "{\n\tname=guest\n\tip_address=192.168.64.7\n\thw_address=1,52:54:0:12:34:56\n"
                          "\tidentifier=1,52:54:0:12:34:56\n\tlease=0x7fffffff\n}\n";

// Which source, if any, knows the guest's address in a case.
enum class Evidence { none, arp, lease };

NetworkSummary bridged(const QString &identifier, bool wireless)
{
    NetworkSummary summary;
    summary.isBridged = true;
    summary.bridgedInterfaceIdentifier = identifier;
    summary.isBridgedOverWireless = wireless;
    // Bridged guests are expected to have an address the host can see, whether wired or wireless.
    summary.hasHostVisibleAddress = true;
    return summary;
}

// Linux guests on the NAT network are QEMU's: their address is known only inside it.
NetworkSummary qemuNAT(bool guestAgent)
{
    // The NAT summary plus the agent flag. A case with no network config must produce this too.
    NetworkSummary summary = NetworkSummary::sharedWithoutHostVisibleAddress();
    summary.guestAgent = guestAgent ? Agent::on : Agent::off;
    return summary;
}

NetworkSummary hostOnly(Agent agent)
{
    NetworkSummary summary = NetworkSummary::hostOnly();
    summary.guestAgent = agent;
    return summary;
}

const struct AddressCase
{
    const char *name;
    std::optional<NetworkConfig> network;
    bool guestAgent;
    Evidence evidence;
    const char *reported;     // the agent's last report, or nullptr
    const char *nextReport;   // what the agent reports when asked again, or nullptr
    std::optional<NetworkSummary> summary;
    const char *address;      // nullptr: none
    // The value f.engine.refreshes must reach after settle(). It counts refreshes awaited for the
    // answer and refreshes started in the background.
    int refreshesAwaitedOrStarted;
} addressCases[] = {
    {"NAT, no agent, address in the ARP cache", std::nullopt, false, Evidence::arp, nullptr, nullptr,
     qemuNAT(false), "192.168.122.45", 0},
    {"NAT, no agent, address in a lease", NetworkConfig{NetworkConfig::Mode::nat, {}}, false, Evidence::lease,
     nullptr, nullptr, qemuNAT(false), "192.168.64.7", 0},
    {"NAT, no agent, nothing known", std::nullopt, false, Evidence::none, nullptr, nullptr, qemuNAT(false),
     nullptr, 0},
    {"NAT, agent, ARP answer needs no refresh", std::nullopt, true, Evidence::arp, "10.0.0.9", nullptr,
     qemuNAT(true), "192.168.122.45", 0},
    {"NAT, agent, a lease answer is refreshed behind", std::nullopt, true, Evidence::lease, nullptr, nullptr,
     qemuNAT(true), "192.168.64.7", 1},
    {"NAT, agent, nothing known asks the agent once", std::nullopt, true, Evidence::none, nullptr, "10.0.0.8",
     qemuNAT(true), "10.0.0.8", 1},
    {"NAT, agent, nobody knows", std::nullopt, true, Evidence::none, nullptr, nullptr, qemuNAT(true),
     nullptr, 1},
    {"host-only, agent reported: its report at once", NetworkConfig{NetworkConfig::Mode::hostOnly, {}}, true,
     Evidence::arp, "10.0.0.9", "10.0.0.10", hostOnly(Agent::on), "10.0.0.9", 1},
    {"host-only, agent without a report waits for one", NetworkConfig{NetworkConfig::Mode::hostOnly, {}}, true,
     Evidence::arp, nullptr, "10.0.0.10", hostOnly(Agent::on), "10.0.0.10", 1},
    {"host-only, agent off", NetworkConfig{NetworkConfig::Mode::hostOnly, {}}, false, Evidence::lease, nullptr,
     nullptr, hostOnly(Agent::off), "192.168.64.7", 0},
    {"isolated", NetworkConfig{NetworkConfig::Mode::isolated, {}}, true, Evidence::arp, "10.0.0.9", nullptr,
     NetworkSummary::isolated(), nullptr, 0},
    {"bridged over a blank identifier counts as NAT",
     NetworkConfig{NetworkConfig::Mode::bridged, QStringLiteral(" \t ")}, false, Evidence::arp, nullptr, nullptr,
     qemuNAT(false), "192.168.122.45", 0},
    {"bridged over Wi-Fi", NetworkConfig{NetworkConfig::Mode::bridged, QStringLiteral("wlan0")}, false,
     Evidence::arp, nullptr, nullptr, bridged(QStringLiteral("wlan0"), true), "192.168.122.45", 0},
    {"bridged over a wired interface, kept as stored",
     NetworkConfig{NetworkConfig::Mode::bridged, QStringLiteral(" eth0")}, false, Evidence::arp, nullptr, nullptr,
     bridged(QStringLiteral(" eth0"), false), "192.168.122.45", 0},
};

} // namespace

class TestVMServiceDisplay : public QObject
{
    Q_OBJECT

private:
    // Without ARP evidence, only the table's header line is written, so the file exists but holds
    // no entry. The lease file is emptied the same way.
    static void writeEvidence(ServiceFixture &f, Evidence evidence)
    {
        files::writeInPlace(f.under->folder() + QStringLiteral("/arp"),
                            evidence == Evidence::arp ? ArpTable : ArpTable.left(ArpTable.indexOf('\n') + 1));
        files::writeInPlace(f.under->folder() + QStringLiteral("/dhcpd_leases"),
                            evidence == Evidence::lease ? Leases : QByteArray());
    }

private Q_SLOTS:
    void address_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < int(std::size(addressCases)); ++i)
            QTest::newRow(addressCases[i].name) << i;
    }

    void address()
    {
        QFETCH(int, index);
        const AddressCase &c = addressCases[index];
        ServiceFixture f;
        // Only interface names in this list count as wireless. That is why wlan0 is summarised as
        // bridged over Wi-Fi and eth0 is not.
        f.wirelessNames = {QStringLiteral("wlan0")};
        auto vm = f.addVM(QStringLiteral("Debian"), VMOSType::linux, [&](HalvaneVMConfig &config) {
            config.network = c.network;
            config.linuxGuestAgent = c.guestAgent;
        });
        // Reported back as "1920 × 1080" with a multiplication sign, not the letter x.
        vm->setDisplayResolution(DisplayResolution{1920, 1080});
        // The status comes from the engine. The record's own status is not what decides, as
        // noInfoForAVMTheEngineDoesNotKnow shows.
        f.engine.reportedStatus.insert(vm->id(), VMStatus::running);
        f.engine.macAddresses.insert(vm->id(), Mac);
        if (c.reported)
            f.engine.agentAddresses.insert(vm->id(), QString::fromUtf8(c.reported));
        if (c.nextReport)
            f.engine.nextAgentAddresses.insert(vm->id(), QString::fromUtf8(c.nextReport));
        writeEvidence(f, c.evidence);

        const std::optional<VMDisplayInfo> info = f.under->drive(f.service->getVMDisplayInfo(vm));
        // Lets background refreshes finish before they are counted. Without it, a started refresh
        // might not be counted yet.
        f.under->settle();

        QVERIFY(info);
        QCOMPARE(info->ipAddress, c.address ? std::optional(QString::fromUtf8(c.address)) : std::nullopt);
        QCOMPARE(info->network, c.summary);
        QCOMPARE(info->resolution, std::optional<QString>(QStringLiteral("1920 \u00d7 1080")));
        QVERIFY(info->hasUsableDisplay);
        QCOMPARE(f.engine.refreshes, c.refreshesAwaitedOrStarted);
    }

    void windowsGuestsAskForNoAddress()
    {
        ServiceFixture f;
        auto vm = f.addVM(QStringLiteral("Windows 11"), VMOSType::windows);
        // A paused VM that the engine knows still gets info.
        f.engine.reportedStatus.insert(vm->id(), VMStatus::paused);
        f.engine.macAddresses.insert(vm->id(), Mac);
        writeEvidence(f, Evidence::arp);

        const std::optional<VMDisplayInfo> info = f.under->drive(f.service->getVMDisplayInfo(vm));

        QVERIFY(info);
        QCOMPARE(info->ipAddress, std::nullopt);
        QCOMPARE(info->resolution, std::nullopt);
        QCOMPARE(info->network, std::optional(NetworkSummary::sharedWithoutHostVisibleAddress()));
        QVERIFY(info->hasUsableDisplay);
        // A Windows guest looks up no address at all, even with a matching ARP entry.
        QCOMPARE(f.engine.addressCalls, 0);
    }

    void noInfoForAVMTheEngineDoesNotKnow()
    {
        ServiceFixture f;
        auto vm = f.addVM(QStringLiteral("Debian"));
        vm->setStatus(VMStatus::running); // the record alone does not count
        QCOMPARE(f.under->drive(f.service->getVMDisplayInfo(vm)), std::nullopt);
        QCOMPARE(f.engine.addressCalls, 0);
    }

    void unreadableConfigurationDropsOnlyTheNetwork()
    {
        ServiceFixture f;
        auto vm = f.addVM(QStringLiteral("Debian"));
        // A configuration that is not JSON loses the network summary, but the lease lookup still
        // finds the address and no refresh starts.
        files::writeInPlace(VMBundle(vm->vmPath()).filePath(VMBundle::configFileName), "{ not json");
        f.engine.reportedStatus.insert(vm->id(), VMStatus::running);
        f.engine.macAddresses.insert(vm->id(), Mac);
        writeEvidence(f, Evidence::lease);

        const std::optional<VMDisplayInfo> info = f.under->drive(f.service->getVMDisplayInfo(vm));

        QVERIFY(info);
        QCOMPARE(info->network, std::nullopt);
        QCOMPARE(info->ipAddress, std::optional<QString>(QStringLiteral("192.168.64.7")));
        QCOMPARE(f.engine.refreshes, 0);
    }

    // The MAC comes from the engine that runs the VM, here the one in its configuration.
    void aRunningVMIsFoundByTheEnginesMAC()
    {
        ServiceFixture f;
        auto vm = f.runningVM(QStringLiteral("Debian"));
        writeEvidence(f, Evidence::arp);
        const std::optional<VMDisplayInfo> info = f.under->drive(f.service->getVMDisplayInfo(vm));
        QVERIFY(info);
        QCOMPARE(info->ipAddress, std::optional<QString>(QStringLiteral("192.168.122.45")));
        QCOMPARE(info->network, std::optional(qemuNAT(false)));
        // The VM is stopped so that it is not left running when the fixture goes.
        f.under->drive(f.service->stopVM(vm, true));
    }

    void noMACNoAddress()
    {
        ServiceFixture f;
        auto vm = f.addVM(QStringLiteral("Debian"));
        f.engine.reportedStatus.insert(vm->id(), VMStatus::running);
        writeEvidence(f, Evidence::arp);
        const std::optional<VMDisplayInfo> info = f.under->drive(f.service->getVMDisplayInfo(vm));
        QVERIFY(info);
        QCOMPARE(info->ipAddress, std::nullopt);
        // With no MAC from the engine there is nothing to match, so no address, even with ARP
        // evidence.
        QCOMPARE(f.engine.refreshes, 0);
    }

    // --- Framebuffer capture ------------------------------------------------------------

    void captureOverTheGuestsTransport_data()
    {
        // The column holds the enum as an int and converts it back when comparing.
        QTest::addColumn<int>("kind");
        QTest::newRow("VNC") << int(GuestDisplayChannel::Kind::vnc);
        QTest::newRow("D-Bus") << int(GuestDisplayChannel::Kind::dbus);
    }

    void captureOverTheGuestsTransport()
    {
        QFETCH(int, kind);
        ServiceFixture f;
        auto vm = f.addVM(QStringLiteral("Windows 11"), VMOSType::windows);
        GuestDisplayHandle handle;
        handle.name = vm->name();
        handle.os = VMOSType::windows;
        const QString socket = QStringLiteral("/run/user/1000/hlv/q/") + (kind == 0 ? "v.sock" : "d.sock");
        handle.source = kind == int(GuestDisplayChannel::Kind::vnc) ? GuestDisplaySource::vnc(socket)
                                                                     : GuestDisplaySource::dbus(socket);
        f.engine.displayHandles.insert(vm->id(), handle);

        const std::optional<QByteArray> png = f.under->drive(f.service->captureHostFramebuffer(vm));

        // The fake capture's PNG is returned unchanged.
        QCOMPARE(png, std::optional(f.capture->png));
        QCOMPARE(f.capture->channels.size(), 1);
        QCOMPARE(int(f.capture->channels.first().kind), kind);
        QCOMPARE(f.capture->channels.first().path, socket);
        // Exactly one channel is opened, with a 10-second limit.
        QCOMPARE(f.capture->timeouts, QList<double>({10.0}));

        f.capture->failure = HalvaneError::vmSnapshotFailed(QStringLiteral("The VM display did not produce a frame in time."));
        const std::optional<HalvaneError> failure =
            test::halvaneErrorOf([&] { f.under->drive(f.service->captureHostFramebuffer(vm)); });
        // A capture failure reaches the caller as the same HalvaneError.
        QCOMPARE(failure, f.capture->failure);
    }

    void noCaptureWithoutAHostSideDisplay()
    {
        ServiceFixture f;
        auto stopped = f.addVM(QStringLiteral("Windows 11"), VMOSType::windows);
        // A stopped VM has no display handle, so there is nothing to capture.
        QCOMPARE(f.under->drive(f.service->captureHostFramebuffer(stopped)), std::nullopt);

        auto linux = f.runningVM(QStringLiteral("Debian"));
        QVERIFY(f.engine.displayHandle(linux->id()));
        // A running Linux VM's display is the virtualization kind, which has no socket to capture
        // over. The capture stub is never asked.
        QCOMPARE(f.engine.displayHandle(linux->id())->source.kind(), GuestDisplaySource::Kind::virtualization);
        QCOMPARE(f.under->drive(f.service->captureHostFramebuffer(linux)), std::nullopt);
        QVERIFY(f.capture->channels.isEmpty());
        f.under->drive(f.service->stopVM(linux, true));
    }

    void noCaptureInABuildWithoutOne()
    {
        // A fixture built without capture returns nullopt even when a VNC handle is present.
        ServiceFixture f({.withLibraryStore = true, .withCapture = false});
        auto vm = f.addVM(QStringLiteral("Windows 11"), VMOSType::windows);
        GuestDisplayHandle handle;
        handle.source = GuestDisplaySource::vnc(QStringLiteral("/tmp/v.sock"));
        f.engine.displayHandles.insert(vm->id(), handle);
        QCOMPARE(f.under->drive(f.service->captureHostFramebuffer(vm)), std::nullopt);
    }
};

HALVANE_TEST_MAIN(TestVMServiceDisplay)
#include "tst_vmservicedisplay.moc"
