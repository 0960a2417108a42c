/*
 * Tests how the guest's IPv4 address is found through the guest agent. Covered are picking the
 * address from ip link and addr listings, IPv4 parsing, the host subnets used for ranking, the
 * exec query sent over the channel, the timing of the per-VM address cache, and a one-shot gate
 * raced by threads. ScriptedChannel implements the channel interface: it records each request and
 * timeout and returns a scripted reply from a coroutine Task, which test::runTask drives to
 * completion.
 */
#include "engine/network/GuestAgentAddressCache.h"
#include "engine/network/GuestAgentAddressQuery.h"
#include "engine/network/OnceGate.h"
#include "models/HalvaneError.h"
#include "support/TestSupport.h"

#include <QThread>

#include <atomic>
#include <thread>

using namespace halvane;
using HostSubnet = GuestAgentAddressQuery::HostSubnet;
using Subnets = QList<HostSubnet>;
using OptionalText = std::optional<QString>;

namespace {

// What "ip -o link show; ip -4 -o addr show scope global" prints in a typical guest.
const QString typicalOutput = QStringLiteral(
    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT group default "
    "qlen 1000\\    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
    "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP mode DEFAULT group "
    "default qlen 1000\\    link/ether 52:54:00:12:34:56 brd ff:ff:ff:ff:ff:ff\n"
    "3: docker0: <NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500 qdisc noqueue state DOWN mode DEFAULT "
    "group default \\    link/ether 02:42:ac:11:00:01 brd ff:ff:ff:ff:ff:ff\n"
    "3: docker0    inet 172.17.0.1/16 brd 172.17.255.255 scope global docker0\\       valid_lft "
    "forever preferred_lft forever\n"
    "2: eth0    inet 192.168.64.7/24 brd 192.168.64.255 scope global dynamic eth0\\       valid_lft "
    "86000sec preferred_lft 86000sec\n");

// Converts a dotted literal to its 32-bit value by dereferencing the parse result directly, so it
// is only given literals that parse.
quint32 ip(const char *text)
{
    return *GuestAgentAddressQuery::parseIPv4(QString::fromLatin1(text));
}

const Subnets hostSubnets{{"en0", ip("10.0.0.2"), ip("255.0.0.0")},
                          {"bridge100", ip("192.168.64.1"), ip("255.255.255.0")}};

// A channel that answers from a script and records what it was asked.
class ScriptedChannel final : public GuestAgentChannel
{
public:
    explicit ScriptedChannel(std::function<GuestAgentReply()> answer) : m_answer(std::move(answer)) {}

    // The request and timeout are recorded before the answer runs, so they are kept even when the
    // answer throws.
    Task<GuestAgentReply> send(GuestAgentProtocol::Request request, double timeoutSeconds) override
    {
        requests.append(request);
        timeouts.append(timeoutSeconds);
        co_return m_answer();
    }

    QList<GuestAgentProtocol::Request> requests;
    QList<double> timeouts;

private:
    std::function<GuestAgentReply()> m_answer;
};

// Builds a reply from an optional exit code, the raw output bytes in blob and an optional error
// text.
GuestAgentReply answer(std::optional<qint32> exitCode, QByteArray output, OptionalText error = {})
{
    GuestAgentReply reply;
    reply.response.exitCode = exitCode;
    reply.response.error = error;
    reply.blob = std::move(output);
    return reply;
}

} // namespace

class GuestAgentAddressTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void selectAddress_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("mac");
        QTest::addColumn<Subnets>("subnets");
        QTest::addColumn<OptionalText>("expected");

        // A link whose MAC matches the VM's picks its address whatever the subnets are. The MAC
        // comparison uses the normal form, and the "\\" marks the line joins of ip's one-line
        // output.
        QTest::newRow("the VM's MAC, whatever the subnets")
            << typicalOutput << "52:54:0:12:34:56" << Subnets{} << OptionalText("192.168.64.7");
        const QString twoForeign = QStringLiteral(
            "2: eth1    inet 10.1.2.3/8 scope global eth1\n"
            "3: eth2    inet 192.168.64.9/24 scope global eth2\n");
        // twoForeign has no link lines, so no MAC can match and the subnets decide. The bridge
        // subnet is taken first even though its address is listed later.
        QTest::newRow("bridge subnet first, even when later in the output")
            << twoForeign << "52:54:0:12:34:56" << hostSubnets << OptionalText("192.168.64.9");
        QTest::newRow("other subnets after the bridges")
            << twoForeign << "52:54:0:12:34:56" << Subnets{hostSubnets.first()} << OptionalText("10.1.2.3");
        // A netmask of 0 would contain every address but is treated as matching none.
        QTest::newRow("netmask 0 matches nothing")
            << twoForeign << "" << Subnets{{"en0", 0, 0}} << OptionalText();
        // The "@if7" suffix is dropped, so the link line and the "eth0" address line belong to the
        // same link.
        QTest::newRow("at-sign suffix names the same link")
            << QStringLiteral("7: eth0@if7: <UP> mtu 1500 link/ether 52:54:00:12:34:56 brd ff:ff:ff:ff:ff:ff\n"
                              "7: eth0    inet 192.168.64.30/24 scope global eth0")
            << "52:54:00:12:34:56" << Subnets{} << OptionalText("192.168.64.30");
        QTest::newRow("address without prefix length")
            << QStringLiteral("2: eth0: link/ether 52:54:0:12:34:56\r\n2: eth0 inet 192.168.64.7 scope global")
            << "52:54:0:12:34:56" << Subnets{} << OptionalText("192.168.64.7");
        // A three-part address or a piece above 255 is not a candidate, even inside a bridge
        // subnet.
        QTest::newRow("short and out-of-range addresses are no candidates")
            << QStringLiteral("2: eth0: link/ether 52:54:0:12:34:56\n2: eth0 inet 192.168.64/24\n"
                              "2: eth0 inet 192.168.64.256/24\n")
            << "52:54:0:12:34:56" << hostSubnets << OptionalText();
        // The second link line for eth0 has an unreadable MAC and clears the earlier match, so its
        // address is not chosen.
        QTest::newRow("a later unreadable MAC forgets the link")
            << QStringLiteral("2: eth0: link/ether 52:54:0:12:34:56\n2: eth0: link/ether zz\n"
                              "2: eth0 inet 192.168.64.7/24")
            << "52:54:0:12:34:56" << Subnets{} << OptionalText();
        // U+2028 and U+0085 split lines just like a newline.
        QTest::newRow("line separators of every kind")
            << QStringLiteral("2: eth0: link/ether 52:54:0:12:34:56\u20282: eth0 inet 192.168.64.8/24\u0085")
            << "52:54:0:12:34:56" << Subnets{} << OptionalText("192.168.64.8");
        QTest::newRow("empty output") << QString() << "52:54:0:12:34:56" << hostSubnets << OptionalText();
    }
    void selectAddress()
    {
        QFETCH(QString, output);
        QFETCH(QString, mac);
        QFETCH(Subnets, subnets);
        QFETCH(OptionalText, expected);
        QCOMPARE(GuestAgentAddressQuery::selectAddress(output, mac, subnets), expected);
    }

    void parseIPv4_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<quint32>>("expected");
        const std::optional<quint32> none;
        QTest::newRow("plain") << "192.168.64.7" << std::optional<quint32>(0xc0a84007);
        // Leading zeros and a plus sign are accepted in each octet: "010.+0.0.001" becomes
        // 0x0a000001.
        QTest::newRow("leading zeros and plus") << "010.+0.0.001" << std::optional<quint32>(0x0a000001);
        QTest::newRow("three octets") << "192.168.64" << none;
        QTest::newRow("octet above 255") << "192.168.64.256" << none;
        QTest::newRow("empty octet") << "192..64.7" << none;
        QTest::newRow("sign alone") << "+.1.1.1" << none;
    }
    void parseIPv4()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<quint32>, expected);
        QCOMPARE(GuestAgentAddressQuery::parseIPv4(text), expected);
    }

    // The test only checks that 127/8 addresses and zero netmasks are left out; an empty list also
    // passes.
    void hostSubnetsLeaveOutLoopback()
    {
        for (const HostSubnet &subnet : GuestAgentAddressQuery::currentHostSubnets()) {
            QVERIFY(subnet.address >> 24 != 127);
            QVERIFY(subnet.netmask != 0);
        }
    }

    void queryOverTheChannel()
    {
        auto channel = std::make_shared<ScriptedChannel>(
            [] { return answer(0, typicalOutput.toUtf8() + "\xff\xfe"); });
        const OptionalText found = test::runTask(
            GuestAgentAddressQuery::query(channel, "52:54:00:12:34:56", [] { return Subnets{}; }));
        QCOMPARE(found, OptionalText("192.168.64.7"));
        QCOMPARE(channel->requests.size(), 1);
        // The encoded request is an exec of both ip listings with a 3 s command timeout. The
        // channel timeout recorded next is 4 s, one second longer.
        QCOMPARE(GuestAgentProtocol::encode(channel->requests.first()),
                 QByteArray(R"({"command":"ip -o link show; ip -4 -o addr show scope global",)"
                            R"("op":"exec","timeoutSeconds":3,"version":1})"));
        QCOMPARE(channel->timeouts, QList<double>{4.0});

        // An error, a missing or a non-zero exit status give nothing, whatever the output.
        for (const GuestAgentReply &reply : {answer(0, typicalOutput.toUtf8(), QStringLiteral("no ip")),
                                             answer(std::nullopt, typicalOutput.toUtf8()),
                                             answer(127, typicalOutput.toUtf8())}) {
            auto refusing = std::make_shared<ScriptedChannel>([reply] { return reply; });
            // This call passes no subnet provider, using the two-argument form of query.
            QCOMPARE(test::runTask(GuestAgentAddressQuery::query(refusing, "52:54:0:12:34:56")),
                     OptionalText());
        }

        // An exception thrown by the channel passes out of query instead of becoming an empty
        // result.
        auto broken = std::make_shared<ScriptedChannel>([]() -> GuestAgentReply {
            throw HalvaneError::guestAgentUnavailable(QStringLiteral("The VM is not running."));
        });
        QVERIFY_THROWS_EXCEPTION(HalvaneError,
                                 test::runTask(GuestAgentAddressQuery::query(broken, "52:54:0:12:34:56")));
    }

    // A recorded address is served for 120 s and not at 121 s, and a time before the record still
    // gets it. A refresh falls due 30 s after a success.
    void cacheAges()
    {
        GuestAgentAddressCache cache;
        const QUuid vm = QUuid::createUuid();
        const QDateTime t(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
        QVERIFY(cache.needsRefresh(vm, t));
        QCOMPARE(cache.address(vm, t), OptionalText());

        cache.record(QStringLiteral("192.168.64.7"), vm, t);
        QCOMPARE(cache.address(vm, t.addSecs(120)), OptionalText("192.168.64.7"));
        QCOMPARE(cache.address(vm, t.addSecs(121)), OptionalText());
        QCOMPARE(cache.address(vm, t.addSecs(-600)), OptionalText("192.168.64.7")); // clock set back
        QVERIFY(!cache.needsRefresh(vm, t.addMSecs(29999)));
        QVERIFY(cache.needsRefresh(vm, t.addSecs(30)));

        // A query without answer is not repeated for 5 s and keeps the good address.
        cache.record(std::nullopt, vm, t.addSecs(40));
        // The failed attempt at +40 s holds off the next refresh until +45 s.
        QVERIFY(!cache.needsRefresh(vm, t.addSecs(44)));
        QVERIFY(cache.needsRefresh(vm, t.addSecs(45)));
        // At +100 s the address is still served, so the 120 s age counts from the successful
        // record at t, not from the failed attempt.
        QCOMPARE(cache.address(vm, t.addSecs(100)), OptionalText("192.168.64.7"));
        QCOMPARE(cache.entry(vm).lastAttemptAt, std::optional<QDateTime>(t.addSecs(40)));

        const QUuid other = QUuid::createUuid();
        QVERIFY(cache.needsRefresh(other, t));
        // Removing the entry makes it look never queried, with no address and a refresh due.
        cache.removeEntry(vm);
        QVERIFY(cache.needsRefresh(vm, t.addSecs(1)));
        QCOMPARE(cache.address(vm, t.addSecs(1)), OptionalText());
    }

    // Four threads each record 2000 distinct addresses while also reading, which the cache must
    // survive. All record times lie within 2 s of t, so an address must remain.
    void cacheFromManyThreads()
    {
        GuestAgentAddressCache cache;
        const QUuid vm = QUuid::createUuid();
        const QDateTime t(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&cache, vm, t, i] {
                for (int n = 0; n < 2000; ++n) {
                    cache.record(QStringLiteral("10.0.0.%1").arg(i), vm, t.addMSecs(n));
                    (void)cache.address(vm, t);
                    (void)cache.needsRefresh(vm, t);
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        QVERIFY(cache.address(vm, t).has_value());
    }

    // Eight threads race to claim the gate and exactly one succeeds; afterwards the gate reports
    // claimed and any further claim fails.
    void onceGateLetsOneWin()
    {
        OnceGate gate;
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                if (gate.claim())
                    ++winners;
            });
        for (std::thread &thread : threads)
            thread.join();
        QCOMPARE(winners.load(), 1);
        QVERIFY(gate.isClaimed());
        QVERIFY(!gate.claim());
    }
};

HALVANE_TEST_MAIN(GuestAgentAddressTest)
#include "tst_guestagentaddress.moc"
