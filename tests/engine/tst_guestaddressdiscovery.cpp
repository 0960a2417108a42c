/*
 * Tests how a guest's IPv4 address is found from its MAC address. One part parses the host
 * neighbour (ARP) table, one parses DHCP lease files in both the brace-block and the one-line
 * forms, and a combined resolver ranks ARP rows, a guest agent answer and leases against each
 * other. Fixture files come from the test data directory. Some cases write temporary lease files,
 * and one reads the kernel table inside a private network namespace. Each data-driven slot pairs a
 * _data function that adds rows with a test that fetches them by column name, so the column names
 * and types must match exactly.
 */
#include "engine/network/ARPCacheResolver.h"
#include "engine/network/DHCPLeaseResolver.h"
#include "engine/network/GuestIPResolver.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <limits>

#include <unistd.h>

using namespace halvane;
using Entry = ARPCacheResolver::Entry;
using Lease = DHCPLeaseResolver::Lease;
using Resolution = GuestIPResolver::Resolution;
using Source = GuestIPResolver::Source;
using Entries = QList<Entry>;
using OptionalText = std::optional<QString>;
using OptionalResolution = std::optional<Resolution>;
// QTest can only store these optional and list types in data columns once they are registered as
// metatypes; without this, addColumn and QFETCH for them do not compile.
Q_DECLARE_METATYPE(OptionalResolution)
Q_DECLARE_METATYPE(QList<DHCPLeaseResolver::Lease>)

namespace {

// Joins the name onto the network subdirectory of the compile-time data directory without checking
// that it exists, so names like "missing" give paths to absent files, which the missing-file cases
// rely on.
QString fixture(const QString &name)
{
    return QStringLiteral(HALVANE_TEST_DATA_DIR "/network/") + name;
}

// A fixture that cannot be opened stops the whole run through qFatal instead of failing one case;
// the contents are decoded as UTF-8.
QString fixtureText(const QString &name)
{
    QFile file(fixture(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture");
    return QString::fromUtf8(file.readAll());
}

const Entries twoRowsForOneMac{{"10.0.0.10", "52:54:00:12:34:56"}, {"10.0.0.9", "52:54:00:12:34:56"}};

} // namespace

class GuestAddressDiscoveryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The expected rows show that parsing skips the header line, keeps file order, and returns one
    // row per line even when two rows share a MAC.
    void arpTable()
    {
        const std::optional<QByteArray> table = ARPCacheResolver::tableBytes(fixture("arp"));
        QVERIFY(table);
        QCOMPARE(ARPCacheResolver::entries(*table),
                 (Entries{{"192.168.64.3", "52:54:00:0a:bc:01"},
                          {"10.0.0.10", "52:54:00:12:34:56"},
                          {"10.0.0.9", "52:54:00:12:34:56"}}));
        QVERIFY(!ARPCacheResolver::tableBytes(fixture("missing")));
        // Empty input and a header-only table both give no entries, so a header line never becomes
        // an entry.
        QVERIFY(ARPCacheResolver::entries({}).isEmpty());
        QVERIFY(ARPCacheResolver::entries("IP address HW type Flags HW address Mask Device\n").isEmpty());
        // Tabs, upper-case hexadecimal and leading zeros from another writer of the same table.
        QCOMPARE(ARPCacheResolver::entries("header\n010.0.0.1\t0x1\t0x2\t52:54:00:0A:BC:01\t*\teth0\n"),
                 (Entries{{"10.0.0.1", "52:54:00:0a:bc:01"}}));
    }

    // The rows accept upper or mixed case, padding whitespace and a leading plus on a piece. They
    // reject hyphen separators, five or seven octets, empty pieces, pieces of three characters,
    // non-hex digits and a sign with no digit.
    void macNormalForm_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<OptionalText>("expected");
        static const struct
        {
            const char *name;
            const char *text;
            const char *expected; // nullptr: none
        } cases[] = {
            {"leading zeros and mixed case", "52:54:00:0A:bC:01", "52:54:0:a:bc:1"},
            {"already normal", "52:54:0:a:bc:1", "52:54:0:a:bc:1"},
            {"spaces and tabs around", " \t52:54:00:0a:bc:01\t ", "52:54:0:a:bc:1"},
            {"plus sign in a piece", "+f:0:0:0:0:0", "f:0:0:0:0:0"},
            {"hyphens", "52-54-00-0a-bc-01", nullptr},
            {"five octets", "52:54:00:0a:bc", nullptr},
            {"seven octets", "52:54:00:0a:bc:01:02", nullptr},
            {"empty pieces", "::1:2:3:4", nullptr},
            {"three characters", "123:4:5:6:7:8", nullptr},
            {"not hexadecimal", "g2:54:00:0a:bc:01", nullptr},
            {"sign alone", "+:1:2:3:4:5", nullptr},
            {"empty", "", nullptr},
        };
        // A null expected pointer becomes std::nullopt, so "no result" stays distinct from an
        // empty string.
        for (const auto &c : cases)
            QTest::newRow(c.name) << QString::fromUtf8(c.text)
                                  << (c.expected ? OptionalText(QString::fromUtf8(c.expected)) : std::nullopt);
    }
    void macNormalForm()
    {
        QFETCH(QString, text);
        QFETCH(OptionalText, expected);
        // The normal form is lower case with leading zeros removed from each piece, e.g.
        // "52:54:00:0A:bC:01" becomes "52:54:0:a:bc:1", the same spelling the lease fixture
        // expects.
        QCOMPARE(DHCPLeaseResolver::normalizedMAC(text), expected);
    }

    // Hexadecimal needs a 0x or 0X prefix; without one only decimal digits pass, so "1f" fails.
    // 0xffffffffffffffff is the largest accepted value, and one more hex digit, or decimal
    // 18446744073709551616 (2^64), gives nothing.
    void expiryText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<quint64>>("expected");
        const std::optional<quint64> none;
        QTest::newRow("hexadecimal") << "0x67a1b2c3" << std::optional<quint64>(0x67a1b2c3);
        QTest::newRow("upper-case prefix") << "0X1F" << std::optional<quint64>(31);
        QTest::newRow("plain digits are decimal") << "42" << std::optional<quint64>(42);
        QTest::newRow("trimmed") << " \t0x10 " << std::optional<quint64>(16);
        QTest::newRow("largest") << "0xffffffffffffffff" << std::optional<quint64>(~quint64(0));
        QTest::newRow("prefix alone") << "0x" << none;
        QTest::newRow("too large") << "0x10000000000000000" << none;
        QTest::newRow("decimal too large") << "18446744073709551616" << none;
        QTest::newRow("letters without prefix") << "1f" << none;
        QTest::newRow("empty") << "" << none;
    }
    void expiryText()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<quint64>, expected);
        QCOMPARE(DHCPLeaseResolver::parseHexTimestamp(text), expected);
    }

    // The fixture yields three leases in file order, two of them for one MAC with different
    // expiries, which the resolve cases use later.
    void leaseFile()
    {
        QCOMPARE(DHCPLeaseResolver::leases(fixtureText("dhcpd_leases")),
                 (QList<Lease>{{"192.168.64.20", "52:54:0:a:bc:1", 0x67a1b2c3},
                               {"192.168.64.21", "52:54:0:a:bc:1", 0x7fffffff},
                               {"10.0.0.10", "52:54:0:12:34:56", 0x70000000}}));

        // A second "{" drops what the first block had collected.
        QVERIFY(DHCPLeaseResolver::leases("{\nip_address=10.0.0.1\n{\nhw_address=1,a:b:c:d:e:f\n}\n").isEmpty());
        // A block whose ip_address value is empty gives no lease.
        QVERIFY(DHCPLeaseResolver::leases("{\nip_address=\n}\n").isEmpty());
        // Text outside braces is ignored and keys and values are trimmed. A later ip_address
        // replaces an earlier one in the same block, and unknown lines are skipped. An unreadable
        // lease value leaves expiry 0, and the extra "}" adds nothing.
        QCOMPARE(DHCPLeaseResolver::leases("ip_address=9.9.9.9\n{\n  ip_address = 10.0.0.1 \nnoise\n"
                                           "ip_address=10.0.0.2\nhw_address=a:b:c:d:e:f\nlease=soon\n}\n}\n"),
                 (QList<Lease>{{"10.0.0.2", "a:b:c:d:e:f", 0}}));
        // With nothing after the comma, the MAC is expected as "1", and "lease=0x" gives expiry 0.
        QCOMPARE(DHCPLeaseResolver::leases("{\nip_address=10.0.0.3\nhw_address=1,\nlease=0x\n}\n"),
                 (QList<Lease>{{"10.0.0.3", "1", 0}}));
    }

    // A one-line lease is expiry, MAC and address, with the name and client id optional;
    // whitespace of any width, tabs and a trailing carriage return separate fields, and the MAC
    // keeps its written spelling.
    void dnsmasqLeaseFile_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<Lease>>("expected");
        // Expiry 0 in the one-line form marks a lease that never ends and is expected as the
        // largest quint64.
        const quint64 never = std::numeric_limits<quint64>::max();
        QTest::newRow("one lease") << "1734300000 52:54:00:12:34:56 192.168.100.23 guest 01:52:54:00:12:34:56\n"
                                   << QList<Lease>{{"192.168.100.23", "52:54:00:12:34:56", 1734300000}};
        QTest::newRow("lease that never ends") << "0 52:54:00:12:34:56 10.0.0.5 * *\n"
                                               << QList<Lease>{{"10.0.0.5", "52:54:00:12:34:56", never}};
        QTest::newRow("without name and client id") << "17 52:54:00:12:34:56 10.0.0.7"
                                                     << QList<Lease>{{"10.0.0.7", "52:54:00:12:34:56", 17}};
        QTest::newRow("carriage returns and tabs") << "17\t52:54:00:12:34:56  10.0.0.8 x y\r\n"
                                                   << QList<Lease>{{"10.0.0.8", "52:54:00:12:34:56", 17}};
        // The duid line and the IPv6 lease line both yield nothing, because only dotted-quad
        // addresses make leases.
        QTest::newRow("duid and IPv6 leases are not IPv4 leases")
            << "duid 00:01:00:01:2c:5e:3a:10:52:54:00:12:34:56\n1734300000 305419896 fd00::5 guest 00:01:00:01\n"
            << QList<Lease>{};
        QTest::newRow("two fields") << "17 52:54:00:12:34:56\n" << QList<Lease>{};
        QTest::newRow("expiry not a number") << "soon 52:54:00:12:34:56 10.0.0.5 x *\n" << QList<Lease>{};
        QTest::newRow("expiry with a sign") << "+17 52:54:00:12:34:56 10.0.0.5 x *\n" << QList<Lease>{};
        QTest::newRow("expiry past 64 bits") << "18446744073709551616 52:54:00:12:34:56 10.0.0.5 x *\n"
                                             << QList<Lease>{};
        // Unlike the ARP reader, lease lines reject a zero-padded piece such as "010", and a
        // three-part address.
        QTest::newRow("address not dotted quad") << "17 52:54:00:12:34:56 010.0.0.5 x *\n17 a:b:c:d:e:f 10.0.5 x *\n"
                                                 << QList<Lease>{};
        // Both forms can share one text, and the leases come back in the order they appear.
        QTest::newRow("block and line forms in one text")
            << "{\nip_address=192.168.64.20\nhw_address=1,52:54:0:a:bc:1\nlease=0x10\n}\n"
               "1734300000 52:54:00:12:34:56 192.168.100.23 guest *\n"
            << QList<Lease>{{"192.168.64.20", "52:54:0:a:bc:1", 16},
                            {"192.168.100.23", "52:54:00:12:34:56", 1734300000}};
    }

    void dnsmasqLeaseFile()
    {
        QFETCH(QString, text);
        QFETCH(QList<Lease>, expected);
        QCOMPARE(DHCPLeaseResolver::leases(text), expected);
    }

    // With the ARP file missing, the resolver has to search every configured lease file. The query
    // MAC "52:54:0:AA:BB:2" still matches "52:54:00:aa:bb:02", so both sides are compared in
    // normal form.
    void dnsmasqLeasesResolveBridgedGuests()
    {
        // No neighbour entry yet (the guest has not talked to the host): the lease answers.
        QTemporaryDir dir;
        const QString leases = dir.filePath("dnsmasq.leases");
        const QString configured = dir.filePath("other.leases");
        QFile file(leases);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("1734300000 52:54:00:aa:bb:01 192.168.100.23 one *\n"
                   "1734300100 52:54:00:aa:bb:02 192.168.100.24 two *\n");
        file.close();
        QFile other(configured);
        QVERIFY(other.open(QIODevice::WriteOnly));
        // Left open at its end: it must not swallow the next file's leases.
        other.write("1734300200 52:54:00:aa:bb:03 10.5.0.9 three *\n{\nip_address=10.5.0.10\n");
        other.close();
        // HostSources holds the ARP table path and an ordered list of lease files; the file with
        // the unterminated block comes first here.
        const GuestIPResolver::HostSources sources{fixture("missing-arp"), {configured, leases}};
        QCOMPARE(GuestIPResolver::resolution("52:54:0:AA:BB:2", std::nullopt, false, sources),
                 OptionalResolution(Resolution{"192.168.100.24", Source::dhcpLease}));
        // The line lease before the unterminated block is still found.
        QCOMPARE(GuestIPResolver::resolution("52:54:00:aa:bb:03", std::nullopt, false, sources),
                 OptionalResolution(Resolution{"10.5.0.9", Source::dhcpLease}));
        // A MAC found in no source gives an empty optional.
        QCOMPARE(GuestIPResolver::resolution("52:54:00:aa:bb:09", std::nullopt, false, sources),
                 OptionalResolution());
        // Two neighbour rows for one guest: the address with the later lease is the current one.
        const Entries stale{{"192.168.100.99", "52:54:00:aa:bb:01"}, {"192.168.100.23", "52:54:00:aa:bb:01"}};
        // Of the two ARP rows, the one whose address has the later lease expiry wins (1734300000 >
        // 1634300000), even though it is listed second. The source stays arp because the address
        // comes from the neighbour table.
        QCOMPARE(GuestIPResolver::resolve("52:54:00:aa:bb:01", stale,
                                          DHCPLeaseResolver::leases("1734300000 52:54:00:aa:bb:01 192.168.100.23 x *\n"
                                                                    "1634300000 52:54:00:aa:bb:01 192.168.100.99 x *\n"),
                                          std::nullopt),
                 OptionalResolution(Resolution{"192.168.100.23", Source::arp}));
    }

    // The kernel's own table in a network namespace of the test's: a permanent neighbour on a
    // dummy interface, an incomplete one, and one on another device.
    void kernelNeighbourTable()
    {
        // The test skips unless it runs as root and both the unshare and ip binaries exist.
        if (::geteuid() != 0 || !QFile::exists("/usr/bin/unshare") || !QFile::exists("/usr/sbin/ip"))
            QSKIP("a network namespace of the test's own needs root, unshare and ip");
        QProcess shell;
        // "unshare -n" gives a fresh network namespace, so the dummy link and its neighbours never
        // touch the host. "sh -e" stops at the first failing command, except the incomplete
        // neighbour, which may fail to add.
        shell.start("/usr/bin/unshare",
                    {"-n", "/bin/sh", "-ec",
                     "ip link add hv0 type dummy; ip link set hv0 up; ip addr add 10.77.0.1/24 dev hv0;"
                     "ip neigh add 10.77.0.7 lladdr 52:54:00:AA:BB:07 dev hv0 nud permanent;"
                     "ip neigh add 10.77.0.8 dev hv0 nud incomplete 2>/dev/null || true;"
                     "cat /proc/net/arp"});
        // The test fails if the shell has not finished within 20 s.
        QVERIFY(shell.waitForFinished(20000));
        // A non-zero exit means the namespace or the dummy link could not be set up, so the test
        // skips and shows the shell's stderr.
        if (shell.exitCode() != 0)
            QSKIP(qPrintable("no network namespace here: " + QString::fromLocal8Bit(shell.readAllStandardError())));
        const QByteArray table = shell.readAllStandardOutput();
        QVERIFY2(table.contains("10.77.0.7"), table.constData());
        // Only the permanent neighbour is expected, with its MAC lower-cased; the incomplete one
        // gives no entry.
        QCOMPARE(ARPCacheResolver::entries(table), (Entries{{"10.77.0.7", "52:54:00:aa:bb:07"}}));
    }

    void leaseLookup()
    {
        const QString file = fixtureText("dhcpd_leases");
        // The first block answers, whatever its expiry.
        QCOMPARE(DHCPLeaseResolver::ipAddress("52:54:00:0A:BC:01", file), OptionalText("192.168.64.20"));
        // An unknown MAC gives no address.
        QCOMPARE(DHCPLeaseResolver::ipAddress("de:ad:be:ef:0:1", file), std::nullopt);
        // Text that is not a MAC gives nothing instead of matching anything.
        QCOMPARE(DHCPLeaseResolver::ipAddress("not a mac", file), std::nullopt);
    }

    // Across these rows, an ARP row beats both the agent and a lease, the agent beats a lease when
    // no ARP row exists, and a lease answers last. When two ARP rows tie on leases, the textually
    // greater address wins, and equal addresses keep the first row.
    void resolve_data()
    {
        QTest::addColumn<QString>("mac");
        QTest::addColumn<Entries>("arp");
        QTest::addColumn<QString>("leases");
        QTest::addColumn<OptionalText>("agent");
        QTest::addColumn<OptionalResolution>("expected");

        const QString leases = fixtureText("dhcpd_leases");
        const Entries arp{{"192.168.64.3", "52:54:00:0a:bc:01"}};
        QTest::newRow("one ARP row, configuration spelling")
            << "52:54:0:A:BC:1" << arp << leases << OptionalText("10.9.9.9")
            << OptionalResolution(Resolution{"192.168.64.3", Source::arp});
        QTest::newRow("two ARP rows: the later lease wins")
            << "52:54:00:12:34:56" << twoRowsForOneMac << leases << OptionalText()
            << OptionalResolution(Resolution{"10.0.0.10", Source::arp});
        QTest::newRow("two ARP rows without leases: greater text wins")
            << "52:54:00:12:34:56" << twoRowsForOneMac << QString() << OptionalText()
            << OptionalResolution(Resolution{"10.0.0.9", Source::arp});
        // The same address appears under two MAC spellings; both match after normalisation, and
        // the earlier row is kept.
        QTest::newRow("equal rows: the earlier stays")
            << "52:54:00:12:34:56" << Entries{{"10.0.0.7", "52:54:0:12:34:56"}, {"10.0.0.7", "52:54:00:12:34:56"}}
            << QString() << OptionalText() << OptionalResolution(Resolution{"10.0.0.7", Source::arp});
        QTest::newRow("no ARP row: the agent beats a lease")
            << "52:54:0:a:bc:1" << Entries{} << leases << OptionalText("192.168.64.50")
            << OptionalResolution(Resolution{"192.168.64.50", Source::guestAgent});
        QTest::newRow("no ARP row, no agent: first lease")
            << "52:54:0:a:bc:1" << Entries{} << leases << OptionalText()
            << OptionalResolution(Resolution{"192.168.64.20", Source::dhcpLease});
        QTest::newRow("nothing known") << "52:54:0:a:bc:2" << arp << leases << OptionalText()
                                       << OptionalResolution();
        // A MAC that cannot be normalised gives nothing even when the agent has an address.
        QTest::newRow("unusable MAC") << "52:54:0:a:bc" << arp << leases << OptionalText("10.0.0.1")
                                      << OptionalResolution();
    }
    void resolve()
    {
        QFETCH(QString, mac);
        QFETCH(Entries, arp);
        QFETCH(QString, leases);
        QFETCH(OptionalText, agent);
        QFETCH(OptionalResolution, expected);
        QCOMPARE(GuestIPResolver::resolve(mac, arp, leases, agent), expected);
    }

    // resolution reads the files named in HostSources; its boolean decides whether an agent
    // address is taken ahead of the ARP table.
    void resolutionReadsTheHost()
    {
        const GuestIPResolver::HostSources sources{fixture("arp"), {fixture("dhcpd_leases")}};
        const QString mac = QStringLiteral("52:54:00:0a:bc:01");
        QCOMPARE(GuestIPResolver::resolution(mac, std::nullopt, false, sources),
                 OptionalResolution(Resolution{"192.168.64.3", Source::arp}));
        // Preferring the agent skips the ARP cache that names another address.
        QCOMPARE(GuestIPResolver::resolution(mac, QStringLiteral("192.168.64.77"), true, sources),
                 OptionalResolution(Resolution{"192.168.64.77", Source::guestAgent}));
        // When the agent is not preferred, its address loses to the ARP row.
        QCOMPARE(GuestIPResolver::resolution(mac, QStringLiteral("192.168.64.77"), false, sources),
                 OptionalResolution(Resolution{"192.168.64.3", Source::arp}));

        // When both the ARP file and the lease file are missing, the result is empty rather than
        // an error.
        const GuestIPResolver::HostSources missing{fixture("missing-arp"), {fixture("missing-leases")}};
        QCOMPARE(GuestIPResolver::resolution(mac, std::nullopt, false, missing), OptionalResolution());

        // A lease file that is not UTF-8 counts as empty.
        QTemporaryDir dir;
        const QString broken = dir.filePath("leases");
        QFile file(broken);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The bytes \xff\xfe are not valid UTF-8, so the otherwise matching block is lost with the
        // rest of the file.
        file.write("{\nip_address=10.1.1.1\nhw_address=1,52:54:0:a:bc:1\nname=\xff\xfe\n}\n");
        file.close();
        QCOMPARE(GuestIPResolver::resolution(mac, std::nullopt, false, {fixture("missing-arp"), {broken}}),
                 OptionalResolution());
        // readLeasesFile returns an empty string for such a file instead of a partial decode.
        QCOMPARE(GuestIPResolver::readLeasesFile(broken), QString());
    }
};

HALVANE_TEST_MAIN(GuestAddressDiscoveryTest)
#include "tst_guestaddressdiscovery.moc"
