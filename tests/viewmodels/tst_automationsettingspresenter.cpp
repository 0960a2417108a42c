/*
 * Tests the automation settings presenter against a real MCP server set up by the shared server
 * fixture. Each case builds an AutomationPresenterFixture, drives the presenter through its
 * setters and commit calls, then checks three things: what the presenter shows, what it writes
 * into the user defaults, and what the server does. The connection test is asynchronous, so
 * probe() starts it and pumps the event loop until its phase reaches finished. Several cases then
 * point the stored port at other listeners to see each outcome text. Token masking, shell quoting,
 * the keep-count range and the activity window are read back through the presenter's text getters
 * and the log.
 */
#include "core/logging/Logger.h"
#include "services/automation/MCPLoopbackProbe.h"
#include "support/AutomationServerFixture.h"
#include "support/TestSupport.h"
#include "viewmodels/AutomationSettingsPresenter.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace {

using AutomationPresenter = halvane::AutomationSettingsPresenter;
using AutomationProbePhase = halvane::AutomationSettingsPresenter::ProbePhase;

// The server fixture and the presenter over it.
struct AutomationPresenterFixture : halvane::test::AutomationServerFixture
{
    // The base fixture owns the server, settings, defaults, keychain and log. Passing
    // sharedKeychain gives a second fixture the first one's keychain, as probeAgainstPeers relies
    // on. toolPath goes to the presenter as the command-line tool location; nullopt leaves it
    // without one, so installCommand comes back empty.
    explicit AutomationPresenterFixture(bool enabled, std::optional<QString> toolPath = std::nullopt,
                                        halvane::KeychainHelper *sharedKeychain = nullptr)
        : AutomationServerFixture(enabled, sharedKeychain)
    {
        // Made in the body, after the base has created the server, settings and log it is given.
        presenter = std::make_unique<AutomationPresenter>(*server, settings, log, std::move(toolPath));
    }

    // Runs the connection test and waits for its result.
    bool probe()
    {
        // runProbe moves to running only when a test may start. It does not start while the server
        // is down or while a test is in flight. In that case probe() returns false at once instead
        // of waiting out the timeout.
        presenter->runProbe();
        if (presenter->probePhase() != AutomationProbePhase::running)
            return false;
        // qWaitFor pumps the event loop, which the asynchronous probe needs to progress. False
        // means the phase did not reach finished within 10 seconds.
        return QTest::qWaitFor([this] { return presenter->probePhase() == AutomationProbePhase::finished; }, 10000);
    }

    // As a member of the derived struct it is destroyed before the base subobject, so the
    // presenter goes before the server it was built over.
    std::unique_ptr<AutomationPresenter> presenter;
};

quint16 automationPresenterFreePort()
{
    return halvane::test::automationServerFreePort();
}

// Each entry's date is a fixed start plus index seconds, so dates rise with the index, and its
// tool name is "tool" followed by the index. recentActivity identifies entries by that name.
halvane::AgentActivityEntry automationPresenterEntry(int index)
{
    halvane::AgentActivityEntry entry;
    entry.id = QUuid::createUuid();
    entry.date = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC).addSecs(index);
    entry.tool = QStringLiteral("tool%1").arg(index);
    entry.summary = QString();
    return entry;
}

} // namespace

class TestAutomationSettingsPresenter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void commitPort_data();
    void commitPort();
    void switchingOnAppliesTypedPort();
    void probeAgainstPeers();
    void failedStartKeepsTestDisabled();
    void assistantSwitches_data();
    void assistantSwitches();
    void keepCountFromStore_data();
    void keepCountFromStore();
    void tokenStaysOutOfTexts();
    void commandLineTool();
    void recentActivity();
};

// Each row gives the typed text, whether the server is left running, and the port expected
// afterwards; 0 means the fixture's port stays. Only spaces and tabs around the number are
// trimmed, and a leading plus is accepted. The typed text is rejected if it has a trailing
// newline, a minus sign, letters, a value outside the accepted range (80 and 70000), or one too
// large for an int.
void TestAutomationSettingsPresenter::commitPort_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("serverOn");
    QTest::addColumn<int>("applied"); // 0: the port in force stays
    QTest::newRow("spaces around") << QStringLiteral(" 8080 ") << false << 8080;
    QTest::newRow("tabs around") << QStringLiteral("\t8081\t") << false << 8081;
    QTest::newRow("plus sign") << QStringLiteral("+8082") << false << 8082;
    QTest::newRow("below 1024") << QStringLiteral("80") << false << 0;
    QTest::newRow("above 65535") << QStringLiteral("70000") << false << 0;
    QTest::newRow("minus sign") << QStringLiteral("-8080") << false << 0;
    QTest::newRow("letters") << QStringLiteral("abc") << false << 0;
    QTest::newRow("digits then letters") << QStringLiteral("8080x") << false << 0;
    QTest::newRow("empty") << QString() << false << 0;
    QTest::newRow("line break is not trimmed") << QStringLiteral("8080\n") << false << 0;
    QTest::newRow("beyond int") << QStringLiteral("99999999999") << false << 0;
    // A valid port is still not applied while the server runs, because the field is locked then.
    QTest::newRow("server on") << QStringLiteral("8080") << true << 0;
}

// An accepted entry applies the port and clears the test result; anything else snaps back to
// the port in force silently and keeps the result.
void TestAutomationSettingsPresenter::commitPort()
{
    QFETCH(QString, typed);
    QFETCH(bool, serverOn);
    QFETCH(int, applied);

    // Starting enabled lets a first connection test finish. Afterwards, phase idle means
    // commitPort cleared the result, and phase finished means it kept it.
    AutomationPresenterFixture fixture(true);
    QTRY_VERIFY(fixture.server->isRunning());
    QVERIFY(fixture.probe());
    QCOMPARE(fixture.presenter->probeStatusText(), QStringLiteral("Connected, 22 tools available"));
    if (!serverOn) {
        // Stopped behind the form's back, so the earlier result is still shown.
        fixture.server->setEnabled(false);
        QVERIFY(!fixture.server->isRunning());
    }
    // The field is editable exactly when the server is not running.
    QCOMPARE(fixture.presenter->isPortEditable(), !serverOn);
    const QString inForce = QString::number(fixture.port);
    QCOMPARE(fixture.presenter->portText(), inForce);

    fixture.presenter->setPortText(typed);
    fixture.presenter->commitPort();

    // Row "spaces around" expects 8080 in three places: the field, the mcpServerPort default and
    // the address, with phase idle. Row "letters" expects fixture.port in those places and phase
    // still finished.
    const int expectedPort = applied ? applied : fixture.port;
    QCOMPARE(fixture.presenter->portText(), QString::number(expectedPort));
    QCOMPARE(fixture.defaults.integer(QStringLiteral("mcpServerPort"), 0), qint64(expectedPort));
    QCOMPARE(fixture.presenter->addressText(), QStringLiteral("http://127.0.0.1:%1/mcp").arg(expectedPort));
    QCOMPARE(fixture.presenter->probePhase(), applied ? AutomationProbePhase::idle : AutomationProbePhase::finished);
    // Committing a port never starts or stops the server.
    QCOMPARE(fixture.server->isRunning(), serverOn);

    // Confirming the port in force is accepted too: it clears the result and changes nothing.
    if (!serverOn && !applied) {
        fixture.presenter->setPortText(inForce);
        fixture.presenter->commitPort();
        QCOMPARE(fixture.presenter->portText(), inForce);
        // The second commit succeeds because the in-force port is a valid entry, so the result is
        // cleared even though the port does not change.
        QCOMPARE(fixture.presenter->probePhase(), AutomationProbePhase::idle);
        QVERIFY(!fixture.server->isRunning());
    }
}

// Typing a port and then switching the server on starts it on the typed port; the field is
// locked while it runs and switching off clears the result.
void TestAutomationSettingsPresenter::switchingOnAppliesTypedPort()
{
    // Starting disabled leaves the field open and the connection test unavailable.
    AutomationPresenterFixture fixture(false);
    QVERIFY(!fixture.presenter->canTestConnection());
    const quint16 typed = automationPresenterFreePort();
    // The leading space shows that text typed but never committed is still trimmed when switching
    // on applies it.
    fixture.presenter->setPortText(QStringLiteral(" %1").arg(typed));
    // Switching on takes the typed text without a commitPort call, and it also sets the stored
    // enabled flag in settings.
    fixture.presenter->setServerEnabled(true);
    QVERIFY(fixture.presenter->isServerEnabled());
    QVERIFY(fixture.settings.isMCPServerEnabled());
    QCOMPARE(fixture.presenter->portText(), QString::number(typed));
    QVERIFY(!fixture.presenter->isPortEditable());
    // The server starts asynchronously, so QTRY polls until it is running.
    QTRY_VERIFY(fixture.presenter->isServerRunning());

    QVERIFY(fixture.probe());
    QCOMPARE(fixture.presenter->probeStatusText(), QStringLiteral("Connected, 22 tools available"));
    QVERIFY(fixture.presenter->probeSucceeded());

    // While enabled, an edit of the field snaps back.
    fixture.presenter->setPortText(QStringLiteral("9999"));
    fixture.presenter->commitPort();
    QCOMPARE(fixture.presenter->portText(), QString::number(typed));
    // A rejected edit keeps the earlier result, unlike an accepted one.
    QCOMPARE(fixture.presenter->probePhase(), AutomationProbePhase::finished);

    fixture.presenter->setServerEnabled(false);
    // Switching off resets the result at once, while the server's stop completes later; that is
    // why the next check polls.
    QCOMPARE(fixture.presenter->probePhase(), AutomationProbePhase::idle);
    QTRY_VERIFY(!fixture.presenter->isServerRunning());
    QVERIFY(!fixture.presenter->canTestConnection());
    QVERIFY(fixture.presenter->isPortEditable());
}

// The test runs against the port stored as in force, whoever listens there: this server (22 or
// 27 tools by the destructive switch), a second server whose token was made anew, a program
// answering something else, and nobody.
void TestAutomationSettingsPresenter::probeAgainstPeers()
{
    AutomationPresenterFixture fixture(true);
    QTRY_VERIFY(fixture.server->isRunning());
    QVERIFY(fixture.presenter->canTestConnection());

    // The phase becomes running synchronously. While it stays running, canTestConnection is false,
    // so a second test cannot be started over the first.
    fixture.presenter->runProbe();
    QCOMPARE(fixture.presenter->probePhase(), AutomationProbePhase::running);
    QVERIFY(!fixture.presenter->canTestConnection());
    QTRY_VERIFY(fixture.presenter->probePhase() == AutomationProbePhase::finished);
    QCOMPARE(fixture.presenter->probeStatusText(), QStringLiteral("Connected, 22 tools available"));
    QVERIFY(fixture.presenter->canTestConnection());

    // The automatic snapshot settings leave the result alone; the destructive switch clears it.
    fixture.presenter->setAutoSnapshotEnabled(false);
    fixture.presenter->setAutoSnapshotKeepCount(5);
    QCOMPARE(fixture.presenter->probePhase(), AutomationProbePhase::finished);
    // Turning on destructive tools changes what the server offers, from 22 to 27 tools. That makes
    // an older result stale, so the result is cleared.
    fixture.presenter->setDestructiveToolsEnabled(true);
    QCOMPARE(fixture.presenter->probePhase(), AutomationProbePhase::idle);
    QVERIFY(fixture.probe());
    QCOMPARE(fixture.presenter->probeStatusText(), QStringLiteral("Connected, 27 tools available"));

    // A new token clears the result and reaches the server at once; the old one is refused.
    const QString stale = fixture.presenter->token();
    fixture.presenter->regenerateToken();
    QCOMPARE(fixture.presenter->probePhase(), AutomationProbePhase::idle);
    QVERIFY(fixture.presenter->token() != stale);
    QVERIFY(fixture.probe());
    QCOMPARE(fixture.presenter->probeStatusText(), QStringLiteral("Connected, 27 tools available"));
    // Probing directly with the old token, outside the presenter, yields the Unauthorized
    // alternative of the result variant.
    QVERIFY(std::holds_alternative<halvane::MCPLoopbackProbe::Unauthorized>(
        halvane::test::runTask(halvane::MCPLoopbackProbe::probe(fixture.port, stale))));

    // A second server sharing the keychain makes a new token: ours is then refused there.
    AutomationPresenterFixture other(true, std::nullopt, &fixture.keychain);
    QTRY_VERIFY(other.server->isRunning());
    other.server->regenerateToken();
    // The presenter probes the port stored in settings. Writing it here redirects the next test
    // without touching the form.
    fixture.settings.setMCPServerPort(other.port);
    QVERIFY(fixture.probe());
    QCOMPARE(fixture.presenter->probeStatusText(),
             QStringLiteral("The server rejected this token. Copy the address again."));
    QVERIFY(!fixture.presenter->probeSucceeded());

    // Another program on the port.
    QTcpServer garbage;
    // Port 0 lets the system pick any free port, which serverPort() then reports.
    QVERIFY(garbage.listen(QHostAddress::LocalHost, 0));
    // Each client gets a line that is not an HTTP status line and is then disconnected, so the
    // probe reports a malformed status line.
    connect(&garbage, &QTcpServer::newConnection, this, [&garbage] {
        while (QTcpSocket *socket = garbage.nextPendingConnection()) {
            socket->write("SSH-2.0-OpenSSH_9.2p1\r\n\r\n");
            socket->disconnectFromHost();
        }
    });
    fixture.settings.setMCPServerPort(garbage.serverPort());
    QVERIFY(fixture.probe());
    QCOMPARE(fixture.presenter->probeStatusText(),
             QStringLiteral("Something else is answering on this port (Malformed status line)."));

    // Nobody listening.
    fixture.settings.setMCPServerPort(automationPresenterFreePort());
    QVERIFY(fixture.probe());
    QCOMPARE(fixture.presenter->probeStatusText(), QStringLiteral("Connection refused"));
    QVERIFY(!fixture.presenter->probeSucceeded());
}

// A server that cannot listen leaves the switch on, shows its error and keeps the test off.
void TestAutomationSettingsPresenter::failedStartKeepsTestDisabled()
{
    QTcpServer occupant;
    AutomationPresenterFixture fixture(false);
    // The occupant holds the fixture's port before the switch is turned on, so the server's listen
    // fails.
    QVERIFY(occupant.listen(QHostAddress::LocalHost, fixture.port));
    fixture.presenter->setServerEnabled(true);
    // The start failure arrives asynchronously, so the check polls until the error text appears.
    QTRY_VERIFY(!fixture.presenter->lastErrorMessage().isEmpty());
    QVERIFY(fixture.presenter->lastErrorMessage().startsWith(QStringLiteral("Failed to start MCP server: ")));
    // The switch stays on even though the server is not running.
    QVERIFY(fixture.presenter->isServerEnabled());
    QVERIFY(!fixture.presenter->isServerRunning());
    QVERIFY(!fixture.presenter->canTestConnection());
    // runProbe ignores the request while the server is down, leaving the phase idle.
    fixture.presenter->runProbe();
    QCOMPARE(fixture.presenter->probePhase(), AutomationProbePhase::idle);
}

// change picks the setter to call, key names the default it should write, and stored is the value
// expected there. Keep counts 51 and -1 fall outside 0 to 50 and are not written.
void TestAutomationSettingsPresenter::assistantSwitches_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("stored"); // invalid: nothing written
    QTest::newRow("auto snapshot off") << QStringLiteral("autoSnapshot") << QStringLiteral("mcpAutoSnapshotEnabled")
                                       << QVariant(false);
    QTest::newRow("keep 5") << QStringLiteral("keep5") << QStringLiteral("mcpAutoSnapshotKeepCount") << QVariant(5);
    QTest::newRow("keep 0") << QStringLiteral("keep0") << QStringLiteral("mcpAutoSnapshotKeepCount") << QVariant(0);
    QTest::newRow("keep 50") << QStringLiteral("keep50") << QStringLiteral("mcpAutoSnapshotKeepCount") << QVariant(50);
    QTest::newRow("keep 51 not written") << QStringLiteral("keep51") << QStringLiteral("mcpAutoSnapshotKeepCount")
                                         << QVariant();
    QTest::newRow("keep -1 not written") << QStringLiteral("keep-1") << QStringLiteral("mcpAutoSnapshotKeepCount")
                                         << QVariant();
    QTest::newRow("destructive on") << QStringLiteral("destructive") << QStringLiteral("mcpDestructiveToolsEnabled")
                                    << QVariant(true);
    QTest::newRow("links on") << QStringLiteral("links") << QStringLiteral("HalvaneURLCommandsEnabled")
                              << QVariant(true);
}

// Each switch writes its user default at once; the keep count only inside 0 to 50.
void TestAutomationSettingsPresenter::assistantSwitches()
{
    QFETCH(QString, change);
    QFETCH(QString, key);
    QFETCH(QVariant, stored);

    AutomationPresenterFixture fixture(false);
    // Unset keys read as their defaults.
    QVERIFY(fixture.presenter->isAutoSnapshotEnabled());
    // The unset keep count reads as 3, which sits at option index 1; the options at 0 and 2 are 1
    // and 5, per keepCountFromStore.
    QCOMPARE(fixture.presenter->autoSnapshotKeepCount(), 3);
    QCOMPARE(fixture.presenter->keepCountOptionIndex(), 1);
    QVERIFY(!fixture.presenter->isDestructiveToolsEnabled());
    QVERIFY(!fixture.presenter->isURLCommandsEnabled());
    // The key starts absent, so a write can be detected by its appearance.
    QVERIFY(!fixture.defaults.contains(key));

    if (change == QLatin1String("autoSnapshot"))
        fixture.presenter->setAutoSnapshotEnabled(false);
    else if (change.startsWith(QLatin1String("keep")))
        fixture.presenter->setAutoSnapshotKeepCount(change.mid(4).toInt());
    else if (change == QLatin1String("destructive"))
        fixture.presenter->setDestructiveToolsEnabled(true);
    else
        fixture.presenter->setURLCommandsEnabled(true);

    if (!stored.isValid()) {
        QVERIFY(!fixture.defaults.contains(key));
        return;
    }
    // The fallback is the opposite of the expected bool, so a missing key fails the comparison.
    // For integers the fallback is -100, which no row stores.
    if (stored.typeId() == QMetaType::Bool)
        QCOMPARE(fixture.defaults.boolean(key, !stored.toBool()), stored.toBool());
    else
        QCOMPARE(fixture.defaults.integer(key, -100), qint64(stored.toInt()));
}

void TestAutomationSettingsPresenter::keepCountFromStore_data()
{
    // stored is written before the presenter exists; shown is the count the presenter reports;
    // option is the picker index, -1 when the count matches no option.
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("shown");
    QTest::addColumn<int>("option");
    QTest::newRow("one") << 1 << 1 << 0;
    QTest::newRow("five") << 5 << 5 << 2;
    QTest::newRow("seven selects nothing") << 7 << 7 << -1;
    QTest::newRow("zero selects nothing") << 0 << 0 << -1;
    // 51 is outside 0 to 50, so it reads as the default 3, at option index 1. Zero and 7 lie in
    // range and are shown as stored even though no option matches them.
    QTest::newRow("out of range reads 3") << 51 << 3 << 1;
}

void TestAutomationSettingsPresenter::keepCountFromStore()
{
    QFETCH(int, stored);
    QFETCH(int, shown);
    QFETCH(int, option);
    // The stack is built by hand instead of through the fixture, so the count can be written
    // before settings and presenter first read the defaults.
    QTemporaryDir dir;
    halvane::UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
    defaults.setValue(QStringLiteral("mcpAutoSnapshotKeepCount"), qint64(stored));
    halvane::SettingsService settings(defaults);
    halvane::InMemoryKeychain items;
    halvane::KeychainHelper keychain(items);
    halvane::MCPServerService server(settings, keychain, halvane::Clock::system());
    halvane::AgentActivityLog log(std::nullopt);
    AutomationPresenter presenter(server, settings, log, std::nullopt);
    QCOMPARE(presenter.autoSnapshotKeepCount(), shown);
    QCOMPARE(presenter.keepCountOptionIndex(), option);
}

// The token shows only when asked for and never inside the address, a command or a log line;
// the JSON configuration carries it in its header and masks it like the token row.
void TestAutomationSettingsPresenter::tokenStaysOutOfTexts()
{
    // Captures every log line emitted from here on; all of them are checked for the tokens at the
    // end.
    halvane::LogCapture capture;
    // A tool path is supplied so installCommand is not empty in the final sweep of texts.
    AutomationPresenterFixture fixture(true, QStringLiteral("/opt/halvane/libexec/halvane/halvane"));
    QTRY_VERIFY(fixture.server->isRunning());
    const QString token = fixture.presenter->token();
    QCOMPARE(token.size(), 32);
    // The mask is one bullet character per token character, 32 in all.
    const QString mask(32, QChar(0x2022));

    QCOMPARE(fixture.presenter->tokenDisplayText(), mask);
    const QString address = QStringLiteral("http://127.0.0.1:%1/mcp").arg(fixture.port);
    QCOMPARE(fixture.presenter->addressText(), address);
    // The snippet reads the token from the terminal into a shell variable, so the command text
    // holds only the variable's name.
    QCOMPARE(fixture.presenter->claudeCodeSnippet(),
             QStringLiteral("read -rs HALVANE_MCP_TOKEN\nclaude mcp add --transport http halvane ") + address
                 + QStringLiteral(" --header \"Authorization: Bearer $HALVANE_MCP_TOKEN\""));
    QCOMPARE(fixture.presenter->loginCommand(), QStringLiteral("halvane login ") + address);
    const QString json = fixture.presenter->jsonConfigSnippet();
    // The raw JSON snippet embeds the real token. The displayed JSON equals that snippet with
    // every occurrence of the token replaced by the mask.
    QVERIFY(json.contains(QStringLiteral("\"Authorization\" : \"Bearer ") + token + QLatin1Char('"')));
    QVERIFY(json.contains(QStringLiteral("\"url\" : \"") + address + QLatin1Char('"')));
    QCOMPARE(fixture.presenter->jsonConfigDisplayText(), QString(json).replace(token, mask));

    QSignalSpy endpoint(fixture.presenter.get(), &AutomationPresenter::endpointChanged);
    fixture.presenter->setTokenRevealed(true);
    // Revealing the token emits endpointChanged exactly once.
    QCOMPARE(endpoint.size(), 1);
    QCOMPARE(fixture.presenter->tokenDisplayText(), token);
    QCOMPARE(fixture.presenter->jsonConfigDisplayText(), json);

    QVERIFY(fixture.probe());
    // Regenerating emits at least one further change, and the revealed display follows the new
    // token at once.
    fixture.presenter->regenerateToken();
    QVERIFY(endpoint.size() >= 2);
    const QString fresh = fixture.presenter->token();
    QCOMPARE(fixture.presenter->tokenDisplayText(), fresh);
    QVERIFY(fixture.presenter->jsonConfigSnippet().contains(fresh));
    // The token is hidden again before the sweep, so the display texts below must be masked.
    fixture.presenter->setTokenRevealed(false);

    for (const QString &text : {fixture.presenter->addressText(), fixture.presenter->claudeCodeSnippet(),
                                fixture.presenter->loginCommand(), fixture.presenter->installCommand(),
                                fixture.presenter->tokenDisplayText(), fixture.presenter->jsonConfigDisplayText()}) {
        // Each text is checked against both the first and the regenerated token.
        QVERIFY2(!text.contains(token) && !text.contains(fresh), qPrintable(text));
    }
    for (const QString &line : capture.messages())
        QVERIFY2(!line.contains(token) && !line.contains(fresh), qPrintable(line));
}

// The tool is found under libexec beside the application only when executable; its install
// command quotes the path for the shell, quotes inside it included.
void TestAutomationSettingsPresenter::commandLineTool()
{
    QTemporaryDir dir;
    // The apostrophe in the folder name puts a single quote inside the path, which the quoting
    // must survive.
    const QString bin = dir.filePath(QStringLiteral("it's here/bin"));
    QVERIFY(QDir().mkpath(bin));
    // Looked up from the bin folder as libexec/halvane/halvane beside it; with no file there the
    // result is empty.
    QVERIFY(!AutomationPresenter::locateCommandLineTool(bin));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("it's here/libexec/halvane"))));
    const QString toolPath = dir.filePath(QStringLiteral("it's here/libexec/halvane/halvane"));
    QFile tool(toolPath);
    QVERIFY(tool.open(QIODevice::WriteOnly));
    tool.write("#!/bin/sh\n");
    tool.close();
    // The file exists but lacks the execute bit, so it is still not found.
    QVERIFY(!AutomationPresenter::locateCommandLineTool(bin)); // not executable
    QVERIFY(tool.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    // With the owner's execute bit set, the exact path is returned.
    QCOMPARE(AutomationPresenter::locateCommandLineTool(bin), std::optional<QString>(toolPath));

    AutomationPresenterFixture fixture(false, toolPath);
    QString expectedPath = toolPath;
    // Inside single quotes a quote is written as close, escaped quote, reopen, so "it's" becomes
    // "it'\''s".
    expectedPath.replace(QStringLiteral("it's"), QStringLiteral("it'\\''s"));
    QCOMPARE(fixture.presenter->installCommand(),
             QStringLiteral("sudo ln -sf '") + expectedPath + QStringLiteral("' /usr/local/bin/halvane"));

    // The shell reads the quoted path back as it was.
    QProcess shell;
    // The shell unquotes the argument and printf echoes it back unchanged, so the output must
    // equal the original path.
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"),
                                            QStringLiteral("printf %s ")
                                                + AutomationPresenter::shellQuoted(toolPath)});
    QVERIFY(shell.waitForFinished(10000));
    QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()), toolPath);

    AutomationPresenterFixture without(false);
    // Without a tool, the path is empty and the install command is an empty string.
    QVERIFY(!without.presenter->commandLineToolPath());
    QCOMPARE(without.presenter->installCommand(), QString());
}

// The tab lists the last 100 calls of the log in the log's order; Clear empties the log.
void TestAutomationSettingsPresenter::recentActivity()
{
    AutomationPresenterFixture fixture(false);
    QVERIFY(!fixture.presenter->hasActivity());
    QVERIFY(fixture.presenter->recentActivity().isEmpty());
    QSignalSpy changed(fixture.presenter.get(), &AutomationPresenter::activityChanged);
    // 250 entries are recorded but only the last 100 are shown, tool150 through tool249, oldest
    // first.
    for (int i = 0; i < 250; ++i)
        fixture.log.record(automationPresenterEntry(i));
    QVERIFY(!changed.isEmpty());
    const QList<halvane::AgentActivityEntry> recent = fixture.presenter->recentActivity();
    QCOMPARE(recent.size(), 100);
    QCOMPARE(recent.first().tool, QStringLiteral("tool150"));
    QCOMPARE(recent.last().tool, QStringLiteral("tool249"));
    for (qsizetype i = 1; i < recent.size(); ++i)
        QVERIFY(recent.at(i - 1).date < recent.at(i).date);

    fixture.log.record(automationPresenterEntry(250));
    // One more entry slides the window by one, so tool151 becomes the first.
    QCOMPARE(fixture.presenter->recentActivity().first().tool, QStringLiteral("tool151"));

    fixture.presenter->clearActivity();
    QVERIFY(!fixture.presenter->hasActivity());
    // Clearing empties the log itself, not only the presenter's view of it.
    QVERIFY(fixture.log.entries().isEmpty());
}

HALVANE_TEST_MAIN(TestAutomationSettingsPresenter)
#include "tst_automationsettingspresenter.moc"
