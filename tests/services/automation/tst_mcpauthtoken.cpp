/*
 * Checks the token that guards the automation endpoint. The slots cover making fresh 32-digit
 * lower-case hex tokens, comparing a candidate with the token, and reading a Bearer value from
 * headers. They also cover deciding whether a request's path or header is authorized, building the
 * endpoint URL, and loading or replacing the token in a keychain. The keychain is an in-memory one
 * whose next operation can be made to fail, so each keychain case starts from an empty or seeded
 * store.
 */
#include "services/automation/MCPAuthToken.h"
#include "support/InMemoryKeychain.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "services/storage/keychain/KeychainStatus.h"
#include "support/TestSupport.h"

#include <QRegularExpression>
#include <QTest>

using namespace halvane;

namespace {

// Shaped like a made token: 32 lower-case hex digits.
const QString mcpTokenA = QStringLiteral("0123456789abcdef0123456789abcdef");

// Holds one authorization entry under a lower-case key, which is how every header in these tests
// is passed.
std::map<QString, QString> mcpTokenAuthorization(const QString &value)
{
    return {{QStringLiteral("authorization"), value}};
}

} // namespace

class TestMCPAuthToken final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void makesTokens();
    void matches_data();
    void matches();
    void bearer_data();
    void bearer();
    void authorizes_data();
    void authorizes();
    void endpointAddress();
    void loadsAndRegenerates();
};

// Sixty-four calls must give sixty-four well-formed tokens with no repeat, since the set collapses
// any duplicate.
void TestMCPAuthToken::makesTokens()
{
    const QRegularExpression form(QStringLiteral("^[0-9a-f]{32}$"));
    QSet<QString> seen;
    for (int i = 0; i < 64; ++i) {
        const QString token = MCPAuthToken::makeToken();
        QVERIFY2(form.match(token).hasMatch(), qPrintable(token));
        seen.insert(token);
    }
    QCOMPARE(seen.size(), 64);
}

// Matching is exact and case-sensitive. An empty token matches nothing, not even an empty
// candidate, so an unset token never lets a request through.
void TestMCPAuthToken::matches_data()
{
    QTest::addColumn<QString>("candidate");
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("expected");
    QTest::newRow("equal") << mcpTokenA << mcpTokenA << true;
    QTest::newRow("empty against empty") << QString() << QString() << false;
    QTest::newRow("candidate against empty token") << mcpTokenA << QString() << false;
    QTest::newRow("prefix") << mcpTokenA.left(31) << mcpTokenA << false;
    QTest::newRow("longer") << mcpTokenA + u'0' << mcpTokenA << false;
    QTest::newRow("upper-case hex") << mcpTokenA.toUpper() << mcpTokenA << false;
    QTest::newRow("last digit differs") << mcpTokenA.left(31) + u'e' << mcpTokenA << false;
}

void TestMCPAuthToken::matches()
{
    QFETCH(QString, candidate);
    QFETCH(QString, token);
    QFETCH(bool, expected);
    QCOMPARE(MCPAuthToken::matches(candidate, token), expected);
}

// The scheme word may be in any case but must be followed by a space. The rest is trimmed and
// returned when it is not empty. So "Bearer\tabc" gives nothing, and "Bearer    " trims to
// nothing; a bare token with no scheme gives nothing either.
void TestMCPAuthToken::bearer_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected"); // "-" for nothing
    QTest::newRow("Bearer") << "Bearer abc" << "abc";
    QTest::newRow("any case") << "bEaReR abc" << "abc";
    QTest::newRow("trimmed") << "Bearer  \t abc \t " << "abc";
    QTest::newRow("spaces only") << "Bearer    " << "-";
    QTest::newRow("word alone") << "Bearer" << "-";
    QTest::newRow("tab after the word") << "Bearer\tabc" << "-";
    QTest::newRow("other scheme") << "Basic abc" << "-";
    QTest::newRow("token alone") << mcpTokenA << "-";
}

void TestMCPAuthToken::bearer()
{
    QFETCH(QString, value);
    QFETCH(QString, expected);
    QCOMPARE(MCPAuthToken::bearerToken(mcpTokenAuthorization(value)).value_or(QStringLiteral("-")),
             expected);
    // A request with no headers at all gives no token.
    QVERIFY(!MCPAuthToken::bearerToken({}).has_value());
}

// A path of /mcp/ followed by exactly the token authorizes on its own. Otherwise a matching Bearer
// header does, even when the path carries a stale token. A path without the slash, with a further
// slash or with upper-case digits is not a match, and an empty token authorizes nothing either
// way.
void TestMCPAuthToken::authorizes_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("authorization"); // empty: no header
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("expected");
    const QString bearer = QStringLiteral("Bearer ") + mcpTokenA;
    QTest::newRow("path form") << "/mcp/" + mcpTokenA << "" << mcpTokenA << true;
    QTest::newRow("bearer form") << "/mcp" << bearer << mcpTokenA << true;
    QTest::newRow("/mcp/ alone falls back to the header") << "/mcp/" << bearer << mcpTokenA << true;
    QTest::newRow("/mcp/ alone, no header") << "/mcp/" << "" << mcpTokenA << false;
    QTest::newRow("/mcp<token> without slash") << "/mcp" + mcpTokenA << "" << mcpTokenA << false;
    QTest::newRow("further slash") << "/mcp/" + mcpTokenA + "/" << "" << mcpTokenA << false;
    QTest::newRow("upper-case hex in path") << "/mcp/" + mcpTokenA.toUpper() << "" << mcpTokenA << false;
    QTest::newRow("stale path, right bearer") << "/mcp/ffffffffffffffffffffffffffffffff" << bearer
                                              << mcpTokenA << true;
    // "Bearer " yields no token, and an empty expected token matches nothing anyway, so both roads
    // are closed.
    QTest::newRow("empty token authorizes nothing") << "/mcp/" << "Bearer " << "" << false;
    QTest::newRow("empty token, path /mcp/") << "/mcp/" << "" << "" << false;
    QTest::newRow("no token anywhere") << "/mcp" << "" << mcpTokenA << false;
}

void TestMCPAuthToken::authorizes()
{
    QFETCH(QString, path);
    QFETCH(QString, authorization);
    QFETCH(QString, token);
    QFETCH(bool, expected);
    // An empty column means the request has no authorization header, not one with an empty value.
    const auto headers = authorization.isEmpty() ? std::map<QString, QString>{}
                                                 : mcpTokenAuthorization(authorization);
    QCOMPARE(MCPAuthToken::isAuthorized(path, headers, token), expected);
}

void TestMCPAuthToken::endpointAddress()
{
    // The port and token are placed into a fixed loopback URL under /mcp/.
    QCOMPARE(MCPAuthToken::endpointURLString(59800, mcpTokenA),
             QStringLiteral("http://127.0.0.1:59800/mcp/0123456789abcdef0123456789abcdef"));
}

// The service and account name the keychain item that load and regenerate use. load reuses a
// stored item as text without checking its form. It replaces an empty or undecodable item with a
// new saved token. On a failed read it returns a new token and writes nothing.
void TestMCPAuthToken::loadsAndRegenerates()
{
    const QString service = QStringLiteral("com.pellmoor.halvane.mcp");
    const QString account = QStringLiteral("endpointToken");
    const QRegularExpression form(QStringLiteral("^[0-9a-f]{32}$"));

    // Nothing stored: a new token is made and saved.
    {
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        const QString token = MCPAuthToken::load(keychain);
        QVERIFY(form.match(token).hasMatch());
        // value_or gives empty bytes when nothing is stored, and those would not equal the token.
        QCOMPARE(keychain.read(service, account).value_or(QByteArray()), token.toUtf8());
        // The same token on the next launch.
        QCOMPARE(MCPAuthToken::load(keychain), token);
        // regenerate returns a token different from the current one and overwrites the stored item
        // with it.
        const QString next = MCPAuthToken::regenerate(keychain);
        QVERIFY(next != token);
        QCOMPARE(keychain.read(service, account).value_or(QByteArray()), next.toUtf8());
    }
    // A stored value is used as it is, without checking its form.
    {
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        keychain.save(service, account, "not-hex");
        QCOMPARE(MCPAuthToken::load(keychain), QStringLiteral("not-hex"));
    }
    // An empty or undecodable item is replaced by a saved token.
    for (const QByteArray &stored : {QByteArray(), QByteArray("\xff\xfe")}) {
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        keychain.save(service, account, stored);
        const QString token = MCPAuthToken::load(keychain);
        QVERIFY(form.match(token).hasMatch());
        QCOMPARE(keychain.read(service, account).value_or(QByteArray()), token.toUtf8());
    }
    // A failed read gives a token for this run and leaves the item alone.
    {
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        keychain.save(service, account, mcpTokenA.toUtf8());
        // Only the next copyMatching call fails. The read that follows load therefore succeeds and
        // shows the item still holding the old token.
        items.failNext(InMemoryKeychain::Operation::copyMatching, KeychainStatus::interactionNotAllowed);
        const QString token = MCPAuthToken::load(keychain);
        QVERIFY(form.match(token).hasMatch());
        QVERIFY(token != mcpTokenA);
        QCOMPARE(keychain.read(service, account).value_or(QByteArray()), mcpTokenA.toUtf8());
    }
}

HALVANE_TEST_MAIN(TestMCPAuthToken)
#include "tst_mcpauthtoken.moc"
