/*
 * Tests port forward rules: the first problem reported for a rule list, its message text, which
 * rules can be used at launch, host port probing, and Windows share port and token allocation. It
 * also checks the JSON form of a single rule. Each data-driven slot feeds rule lists and an
 * optional MCP server port into PortForwardRules::problem and compares the result with an expected
 * optional Problem. The launch tests pass a port-free predicate so that host port occupancy can be
 * controlled without opening sockets.
 */
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "engine/network/PortForwardRule.h"
#include "support/TestSupport.h"

#include <QTcpServer>

using namespace halvane;
using Problem = PortForwardRules::Problem;
using Rules = QList<PortForwardRule>;
// Lets QTest keep std::optional<Problem> in a data column; the "expected" column in problems_data
// needs it.
Q_DECLARE_METATYPE(std::optional<Problem>)

namespace {

// Builds a rule with only the two ports set; every other field keeps its default, so two rules
// built with the same ports compare equal in the QCOMPARE checks.
PortForwardRule rule(qint64 host, qint64 guest)
{
    PortForwardRule r;
    r.hostPort = host;
    r.guestPort = guest;
    return r;
}

// Host ports run 20000, 20001, … so they never repeat, while every guest port is 80. Because
// repeated guest ports are allowed, the only problem such a list can have is its length.
Rules validRules(int count)
{
    Rules rules;
    for (int i = 0; i < count; ++i)
        rules.append(rule(20000 + i, 80));
    return rules;
}

// A predicate that reports every host port as free, so that launchable's choices depend only on
// the rules themselves.
const auto allFree = [](qint64) { return true; };

} // namespace

class PortForwardRulesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Rows fix the order of the checks. The rule count is checked first: 33 rules give
    // TooManyRules with the limit 32. After that, rules are checked one by one and the first
    // problem found wins. Within one rule, the host port is checked before the guest port.
    void problems_data()
    {
        QTest::addColumn<Rules>("rules");
        QTest::addColumn<std::optional<qint64>>("mcpPort");
        QTest::addColumn<std::optional<Problem>>("expected");
        const std::optional<qint64> noMcp;
        const std::optional<Problem> none;
        using K = Problem::Kind;
        QTest::newRow("empty") << Rules{} << noMcp << none;
        // The Problem carries the limit (32), not the actual count (33).
        QTest::newRow("33 rules") << validRules(33) << noMcp << std::optional(Problem{K::TooManyRules, 32});
        QTest::newRow("32 rules") << validRules(32) << noMcp << none;
        QTest::newRow("host 0") << Rules{rule(0, 80)} << noMcp << std::optional(Problem{K::InvalidPort, 0});
        QTest::newRow("guest 70000") << Rules{rule(8080, 70000)} << noMcp
                                     << std::optional(Problem{K::InvalidPort, 70000});
        QTest::newRow("both bad: host first") << Rules{rule(0, 70000)} << noMcp
                                              << std::optional(Problem{K::InvalidPort, 0});
        // 46999 and 47200 lie just outside the reserved host range 47000–47199 and are accepted.
        // The loop below checks both ends of the range and two ports in the middle.
        QTest::newRow("46999") << Rules{rule(46999, 22)} << noMcp << none;
        QTest::newRow("47200") << Rules{rule(47200, 22)} << noMcp << none;
        for (qint64 port : {47000, 47099, 47100, 47199})
            QTest::addRow("reserved %lld", port) << Rules{rule(port, 22)} << noMcp
                                                 << std::optional(Problem{K::ReservedHostPort, port});
        // A host port equal to the MCP server's port is refused only when that port is given. The
        // next row, with the same rule and no port, passes.
        QTest::newRow("mcp port given") << Rules{rule(59800, 22)} << std::optional<qint64>(59800)
                                        << std::optional(Problem{K::McpServerHostPort, 59800});
        QTest::newRow("mcp port not given") << Rules{rule(59800, 22)} << noMcp << none;
        QTest::newRow("duplicate host") << Rules{rule(8080, 80), rule(8080, 8080)} << noMcp
                                        << std::optional(Problem{K::DuplicateHostPort, 8080});
        QTest::newRow("repeated guest") << Rules{rule(8080, 80), rule(8081, 80)} << noMcp << none;
        // The duplicate appears at the second rule, before the invalid guest port 0 in the third
        // rule. Swapping the order, in the next row, reports the invalid port instead.
        QTest::newRow("duplicate before invalid")
            << Rules{rule(8080, 80), rule(8080, 81), rule(9000, 0)} << noMcp
            << std::optional(Problem{K::DuplicateHostPort, 8080});
        QTest::newRow("invalid before duplicate")
            << Rules{rule(9000, 0), rule(8080, 80), rule(8080, 81)} << noMcp
            << std::optional(Problem{K::InvalidPort, 0});
    }
    void problems()
    {
        QFETCH(Rules, rules);
        QFETCH(std::optional<qint64>, mcpPort);
        QFETCH(std::optional<Problem>, expected);
        QCOMPARE(PortForwardRules::problem(rules, mcpPort), expected);
    }

    void messages()
    {
        // The Problem's value goes into the text: 32 as a limit, 70000 and 47000 as the offending
        // port numbers.
        QCOMPARE((Problem{Problem::Kind::TooManyRules, 32}).message(),
                 QStringLiteral("A VM can have at most 32 port forwards."));
        QCOMPARE((Problem{Problem::Kind::InvalidPort, 70000}).message(),
                 QStringLiteral("Port 70000 is not valid. Use a number from 1 to 65535."));
        QCOMPARE((Problem{Problem::Kind::ReservedHostPort, 47000}).message(),
                 QStringLiteral("Port 47000 on this computer is reserved for Halvane's Windows shared folders "
                                "and SSH (47000-47199). Choose another port."));
    }

    void launchableSelection()
    {
        // Of 40 valid rules, the first 32 are usable and none count as skipped. Rules past the
        // limit are dropped without being reported.
        auto forty = PortForwardRules::launchable(validRules(40), std::nullopt, allFree);
        QCOMPARE(forty.usable.size(), 32);
        QCOMPARE(forty.skipped.size(), 0);

        const Rules twice{rule(8080, 80), rule(8080, 81)};
        // When two rules share host port 8080, the first one is kept and the later one is skipped.
        // If the predicate says no port is free, both are skipped.
        auto result = PortForwardRules::launchable(twice, std::nullopt, allFree);
        QCOMPARE(result.usable, Rules{rule(8080, 80)});
        QCOMPARE(result.skipped, Rules{rule(8080, 81)});
        result = PortForwardRules::launchable(twice, std::nullopt, [](qint64) { return false; });
        QCOMPARE(result.skipped.size(), 2);

        // A rule in the reserved range is skipped even though its port is reported free.
        result = PortForwardRules::launchable({rule(47010, 22)}, std::nullopt, allFree);
        QCOMPARE(result.skipped.size(), 1);
        QVERIFY(PortForwardRules::launchable({}, std::nullopt, allFree).usable.isEmpty());

        // Only rules whose host port is reported busy are listed, and a repeated port is listed
        // once per rule: {1, 1}. The rule with host port 0 is left out.
        QCOMPARE(PortForwardRules::occupiedHostPorts({rule(1, 1), rule(0, 1), rule(1, 2)},
                                                     [](qint64) { return false; }),
                 (QList<qint64>{1, 1}));
    }

    void freePortProbeBindsLoopback()
    {
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        // The probe tries to bind the port on loopback, so a port that a QTcpServer is already
        // listening on is reported busy. The same port is reported free once that server is
        // closed. 70000 is outside the 16-bit port range and counts as busy.
        QVERIFY(!PortForwardRules::isHostPortFree(holder.serverPort()));
        const quint16 port = holder.serverPort();
        holder.close();
        QVERIFY(PortForwardRules::isHostPortFree(port));
        QVERIFY(!PortForwardRules::isHostPortFree(70000));

        // When the predicate reports every port in 47000–47099 as busy, the first port of the
        // range comes back. When only 47005 is free, 47005 is chosen.
        QCOMPARE(WindowsSharesPortAllocator::pickFreePort({47000, 47099}, [](qint64) { return false; }),
                 qint64(47000));
        QCOMPARE(WindowsSharesPortAllocator::pickFreePort({47000, 47099},
                                                          [](qint64 p) { return p == 47005; }),
                 qint64(47005));
    }

    void tokens()
    {
        // A token is 32 lowercase hexadecimal characters, and two calls in a row give different
        // tokens.
        const QString a = WindowsSharesPortAllocator::makeToken();
        const QString b = WindowsSharesPortAllocator::makeToken();
        QCOMPARE(a.size(), 32);
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(a).hasMatch());
        QVERIFY(a != b);
    }

    void storedForm()
    {
        const JsonValue json = parseJson(R"({"protocol": "tcp", "hostPort": 2222, "guestPort": 22})");
        // Each read gives a new id, yet the two rules compare equal, so equality ignores the id.
        // toJson writes the keys in sorted order and leaves the id out.
        const PortForwardRule first = PortForwardRule::fromJson(json);
        const PortForwardRule second = PortForwardRule::fromJson(json);
        QCOMPARE(first, second);
        QVERIFY(first.id != second.id);
        QCOMPARE(writeJson(first.toJson(), JsonFormat::Compact),
                 QByteArray(R"({"guestPort":22,"hostPort":2222,"protocol":"tcp"})"));
        // The three documents that must fail to read: the udp transport, a missing guestPort, and
        // a host port given as a string.
        QVERIFY_THROWS_EXCEPTION(JsonDecodingError,
                                 PortForwardRule::fromJson(parseJson(R"({"protocol":"udp","hostPort":1,"guestPort":2})")));
        QVERIFY_THROWS_EXCEPTION(JsonDecodingError,
                                 PortForwardRule::fromJson(parseJson(R"({"protocol":"tcp","hostPort":1})")));
        QVERIFY_THROWS_EXCEPTION(JsonDecodingError,
                                 PortForwardRule::fromJson(parseJson(R"({"protocol":"tcp","hostPort":"1","guestPort":2})")));
    }

    // The configuration table calls the key "transport"; either spelling reads, "protocol" wins
    // when both are present, and the rule is always written back with "protocol".
    void transportKeySpellings_data()
    {
        // Each row is a raw rule document. The readable column says whether fromJson must accept
        // it or throw JsonDecodingError.
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("readable");
        QTest::newRow("protocol") << QByteArray(R"({"protocol":"tcp","hostPort":8080,"guestPort":80})") << true;
        QTest::newRow("transport") << QByteArray(R"({"transport":"tcp","hostPort":8080,"guestPort":80})") << true;
        QTest::newRow("both, protocol valid") << QByteArray(R"({"protocol":"tcp","transport":"udp","hostPort":8080,"guestPort":80})") << true;
        QTest::newRow("both, protocol invalid") << QByteArray(R"({"protocol":"udp","transport":"tcp","hostPort":8080,"guestPort":80})") << false;
        // A null "protocol" counts as absent, so the reader falls through to "transport". A valid
        // "transport" does not rescue an invalid "protocol", as the "both, protocol invalid" row
        // shows.
        QTest::newRow("null protocol, transport") << QByteArray(R"({"protocol":null,"transport":"tcp","hostPort":8080,"guestPort":80})") << true;
        QTest::newRow("transport invalid") << QByteArray(R"({"transport":"sctp","hostPort":8080,"guestPort":80})") << false;
        QTest::newRow("neither") << QByteArray(R"({"hostPort":8080,"guestPort":80})") << false;
    }
    void transportKeySpellings()
    {
        QFETCH(QByteArray, document);
        QFETCH(bool, readable);
        if (!readable) {
            QVERIFY_THROWS_EXCEPTION(JsonDecodingError, PortForwardRule::fromJson(parseJson(document)));
            return;
        }
        // Every readable row describes the same TCP rule 8080→80, so one set of checks covers all
        // of them.
        const PortForwardRule rule = PortForwardRule::fromJson(parseJson(document));
        QCOMPARE(rule.transport, PortForwardRule::TransportProtocol::Tcp);
        QCOMPARE(rule.hostPort, 8080);
        QCOMPARE(rule.guestPort, 80);
        // Whichever key was read, the rule is written back under "protocol".
        QCOMPARE(writeJson(rule.toJson(), JsonFormat::Compact),
                 QByteArray(R"({"guestPort":80,"hostPort":8080,"protocol":"tcp"})"));
    }
};

HALVANE_TEST_MAIN(PortForwardRulesTest)
#include "tst_portforwardrules.moc"
