/*
 * Tests the user-facing texts of NetworkSummary and the equality of VMDisplayInfo. The helpers
 * bridged and hostOnly build summaries that change only the fields a case varies. texts_data pairs
 * each summary with its exact label and the start of its missing-address hint, and texts compares
 * both. exactHints then checks longer fragments of two host-only hints. displayInfoEquality shows
 * that the network and the display-usability flag each take part in comparison.
 */
#include "models/VMDisplayInfo.h"
#include "support/TestSupport.h"

using namespace halvane;
using Agent = NetworkSummary::GuestAgentAvailability;

// Needed so NetworkSummary can be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(NetworkSummary)

namespace {

// Sets hasHostVisibleAddress, so the hint talks about an address not yet found rather than a
// private one; a null interface gives a label with no name in parentheses.
NetworkSummary bridged(std::optional<QString> interface, bool wireless)
{
    NetworkSummary s;
    s.isBridged = true;
    s.bridgedInterfaceIdentifier = interface;
    s.isBridgedOverWireless = wireless;
    s.hasHostVisibleAddress = true;
    return s;
}

// Starts from the hostOnly() factory and overrides only the agent state and visibility; visible
// defaults to true so most rows test the agent branches.
NetworkSummary hostOnly(Agent agent, bool visible = true)
{
    NetworkSummary s = NetworkSummary::hostOnly();
    s.guestAgent = agent;
    s.hasHostVisibleAddress = visible;
    return s;
}

} // namespace

class NetworkSummaryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void texts_data()
    {
        QTest::addColumn<NetworkSummary>("summary");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("hintStart");
        // Bridged and host-only flags are set on top of an isolated summary; the row still expects
        // the isolated label and hint, so isolation takes precedence.
        NetworkSummary isolatedWithNoise = NetworkSummary::isolated();
        isolatedWithNoise.isBridged = true;
        isolatedWithNoise.isHostOnly = true;
        // Hints are checked by prefix only, so the rest of the wording can change without breaking
        // these rows.
        QTest::newRow("nat") << NetworkSummary::nat() << "Shared (NAT)" << "No address yet. The VM may still be starting up.";
        QTest::newRow("shared, not visible") << NetworkSummary::sharedWithoutHostVisibleAddress() << "Shared (NAT)"
                                             << "This VM's address is private to its shared network";
        // Uses the summary with bridged and host-only flags added, yet expects the isolated texts.
        QTest::newRow("isolated") << isolatedWithNoise << "Isolated" << "This VM is isolated";
        QTest::newRow("bridged wired") << bridged(QStringLiteral("en0"), false) << "Bridged (en0)"
                                       << "No address yet. A bridged VM appears here";
        QTest::newRow("bridged wifi") << bridged(QStringLiteral("wlan0"), true) << "Bridged (wlan0)"
                                      << "No address yet. This VM bridges onto a Wi-Fi interface";
        // With no interface identifier the label is just "Bridged".
        QTest::newRow("bridged unnamed") << bridged(std::nullopt, false) << "Bridged" << "No address yet. A bridged VM";
        QTest::newRow("host-only unsupported") << hostOnly(Agent::unsupported) << "Host-only (private network)"
                                               << "No address. On a host-only network the guest does not always";
        QTest::newRow("host-only agent off") << hostOnly(Agent::off) << "Host-only (private network)"
                                             << "No address. On a host-only network the guest does not talk";
        QTest::newRow("host-only agent on") << hostOnly(Agent::on) << "Host-only (private network)"
                                            << "No address yet. On a host-only network Halvane gets";
        // With the agent on but no host-visible address, the private-address hint wins over the
        // agent hints.
        QTest::newRow("host-only, not visible") << hostOnly(Agent::on, false) << "Host-only (private network)"
                                                << "This VM's address is private";
    }
    void texts()
    {
        QFETCH(NetworkSummary, summary);
        QFETCH(QString, label);
        QFETCH(QString, hintStart);
        QCOMPARE(summary.label(), label);
        // QVERIFY2 prints the actual hint, so a failing prefix shows what was produced.
        QVERIFY2(summary.missingAddressHint().startsWith(hintStart), qPrintable(summary.missingAddressHint()));
    }

    void exactHints()
    {
        // With the agent off, the hint must say so and tell the user to turn the agent on.
        QVERIFY(hostOnly(Agent::off).missingAddressHint().contains("which is off for this VM. Turn the guest agent on"));
        QVERIFY(hostOnly(Agent::on).missingAddressHint().endsWith("(Overview tab)."));
    }

    void displayInfoEquality()
    {
        // Fields are given in declaration order; the fourth is the optional network and the third
        // is hasUsableDisplay.
        VMDisplayInfo a{QStringLiteral("192.168.64.5"), QStringLiteral("1920 × 1080"), true, NetworkSummary::nat(), std::nullopt};
        VMDisplayInfo b = a;
        QVERIFY(a == b);
        // Clearing only the network makes the copies unequal, so equality includes the network.
        b.network.reset();
        QVERIFY(!(a == b));
        b = a;
        // Changing only the display flag also makes the copies unequal.
        b.hasUsableDisplay = false;
        QVERIFY(!(a == b));
    }
};

HALVANE_TEST_MAIN(NetworkSummaryTest)
#include "tst_networksummary.moc"
