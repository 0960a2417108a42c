/*
 * Drives the automation settings tab the way a user would, over a real automation server built by
 * AutomationServerFixture, and checks what the tab shows and what it writes. AutomationViewFixture
 * wires the fixture's server, settings service and activity log into the view's Dependencies. It
 * also swaps the regenerate confirmation for a counter with a preset answer. It gathers every text
 * the tab exposes, so a test can prove the endpoint token appears nowhere. Each test builds its
 * own fixture, so nothing carries over between tests, and copy actions are checked by reading the
 * system clipboard afterwards.
 */
#include "support/AutomationServerFixture.h"
#include "support/PinnedWidgets.h"
#include "support/TestSupport.h"
#include "viewmodels/AutomationSettingsPresenter.h"
#include "views/components/AgentActivityList.h"
#include "views/components/SymbolTextLabel.h"
#include "views/designsystem/HvSectionValue.h"
#include "views/settings/AutomationSettingsView.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace {

// The server fixture and the tab over it.
struct AutomationViewFixture : halvane::test::AutomationServerFixture
{
    // The view is built in the constructor body, after the base fixture has made the server,
    // settings and log that Dependencies points at. A toolPath, when given, becomes the
    // command-line tool path; when it is left empty, the tests below expect no command-line block.
    explicit AutomationViewFixture(bool enabled, std::optional<QString> toolPath = std::nullopt)
        : AutomationServerFixture(enabled)
    {
        halvane::AutomationSettingsView::Dependencies deps;
        deps.service = server.get();
        deps.settingsService = &settings;
        deps.activityLog = &log;
        deps.commandLineToolPath = std::move(toolPath);
        // Stands in for the confirmation dialog. Each call is counted, and the answer is whatever
        // confirmAnswer holds at that moment, so a test can decline first and accept later.
        deps.confirmRegenerate = [this](QWidget *) {
            ++confirmations;
            return confirmAnswer;
        };
        view = std::make_unique<halvane::AutomationSettingsView>(std::move(deps));
        // The view is shown so that isVisible() on its children reflects the form's own hiding;
        // under a hidden top level, every child would report itself invisible.
        view->resize(620, 900);
        view->show();
    }

    // Every text the tab shows or offers as help, visible or not.
    QStringList shownTexts() const
    {
        // Collects text from all descendants, hidden ones included, since findChildren does not
        // filter by visibility. For labels this means text, tooltip and accessible name; for
        // buttons, text and tooltip; it also takes line-edit text and section values.
        QStringList texts;
        for (const QLabel *label : view->findChildren<QLabel *>())
            texts << label->text() << label->toolTip() << label->accessibleName();
        for (const QAbstractButton *button : view->findChildren<QAbstractButton *>())
            texts << button->text() << button->toolTip();
        for (const QLineEdit *field : view->findChildren<QLineEdit *>())
            texts << field->text();
        for (const halvane::HvSectionValue *value : view->findChildren<halvane::HvSectionValue *>())
            texts << value->value();
        return texts;
    }

    // Matches on substrings, so a token buried inside a longer command or JSON snippet is still
    // caught.
    bool anyShows(const QString &secret) const
    {
        for (const QString &text : shownTexts()) {
            if (text.contains(secret))
                return true;
        }
        return false;
    }

    // Declared in the derived fixture, so it is destroyed before the base's server, settings and
    // log that it refers to.
    std::unique_ptr<halvane::AutomationSettingsView> view;
    int confirmations = 0;
    bool confirmAnswer = false;
};

// Reads back, as plain text, whatever the last copy action put on the system clipboard.
QString automationViewClipboard()
{
    return QGuiApplication::clipboard()->text();
}

} // namespace

class TestAutomationSettingsView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { halvane::test::pinWidgetEnvironment(); }

    // Off: the port can be edited and the client and assistant sections are hidden. Switching
    // on applies the typed port, locks the field with its hint and shows them.
    void serverSwitchShapesTheForm()
    {
        AutomationViewFixture f(false);
        QVERIFY(QTest::qWaitForWindowExposed(f.view.get()));
        QVERIFY(f.view->portField()->isEnabled());
        QVERIFY(!f.view->portHint()->isVisible());
        QVERIFY(!f.view->connectSection()->isVisible());
        QVERIFY(!f.view->assistantSection()->isVisible());
        QVERIFY(!f.view->errorLabel()->isVisible());
        QCOMPARE(f.view->portField()->text(), QString::number(f.port));
        QCOMPARE(f.view->portField()->width(), 80);

        // A port that is free at this moment. The check after the click shows that the value typed
        // into the field, and not the stored one, is written to settings when the switch turns on.
        const quint16 typed = halvane::test::automationServerFreePort();
        f.view->portField()->setText(QString::number(typed));
        f.view->serverSwitch()->click();
        QVERIFY(f.server->isEnabled());
        QCOMPARE(f.settings.mcpServerPort(), qint64(typed));
        QVERIFY(!f.view->portField()->isEnabled());
        QVERIFY(f.view->portHint()->isVisible());
        QCOMPARE(f.view->portHint()->text(), QStringLiteral("Stop the server to change the port."));
        QVERIFY(f.view->connectSection()->isVisible());
        QVERIFY(f.view->assistantSection()->isVisible());
        // The test button is enabled only once the server runs, which can happen after the click
        // returns, so the check polls.
        QTRY_VERIFY(f.view->testConnectionButton()->isEnabled());
        QCOMPARE(f.view->addressValue()->value(), QStringLiteral("http://127.0.0.1:%1/mcp").arg(typed));

        // A probe runs against the live server. While it is in flight, the button is disabled and
        // the progress bar is shown; then the result label takes the progress bar's place with the
        // tool count and a checkmark symbol.
        f.view->testConnectionButton()->click();
        QVERIFY(!f.view->testConnectionButton()->isEnabled());
        QVERIFY(f.view->probeProgress()->isVisible());
        QTRY_VERIFY(f.view->probeLabel()->isVisible());
        QVERIFY(!f.view->probeProgress()->isVisible());
        QCOMPARE(f.view->probeLabel()->textLabel()->text(), QStringLiteral("Connected, 22 tools available"));
        QCOMPARE(f.view->probeLabel()->symbolName(), QStringLiteral("checkmark.circle.fill"));

        // The destructive switch clears the result, the snapshot switch does not.
        f.view->autoSnapshotSwitch()->click();
        QVERIFY(f.view->probeLabel()->isVisible());
        QVERIFY(!f.view->keepRow()->isVisible());
        f.view->destructiveSwitch()->click();
        QVERIFY(!f.view->probeLabel()->isVisible());

        f.view->serverSwitch()->click();
        QVERIFY(!f.server->isEnabled());
        QVERIFY(f.view->portField()->isEnabled());
        QVERIFY(!f.view->connectSection()->isVisible());
    }

    // The token is in no text of the tab until "Show"; the copied commands never carry it;
    // copying the token or the JSON configuration gives the real value.
    void tokenOnlyWhenAskedFor()
    {
        // The fixture starts enabled and with a tool path, so the install and login command values
        // exist. isRunning is polled because the server may start after construction.
        AutomationViewFixture f(true, QStringLiteral("/opt/halvane/libexec/halvane/halvane"));
        QTRY_VERIFY(f.server->isRunning());
        const QString token = f.server->endpointToken();
        QCOMPARE(token.size(), 32);
        QVERIFY(!f.anyShows(token));
        // The masked label shows one bullet (U+2022) per token character, 32 here, so it gives
        // away only the token's length.
        QCOMPARE(f.view->tokenLabel()->text(), QString(32, QChar(0x2022)));
        QCOMPARE(f.view->showTokenButton()->text(), QStringLiteral("Show"));

        const QString address = QStringLiteral("http://127.0.0.1:%1/mcp").arg(f.port);
        f.view->addressValue()->copyValue();
        QCOMPARE(automationViewClipboard(), address);
        f.view->copyClaudeCodeButton()->click();
        // The Claude Code command reads the token into an environment variable with read -rs and
        // then refers to it as $HALVANE_MCP_TOKEN, so the copied text never holds the token
        // itself.
        QCOMPARE(automationViewClipboard(),
                 QStringLiteral("read -rs HALVANE_MCP_TOKEN\nclaude mcp add --transport http halvane ") + address
                     + QStringLiteral(" --header \"Authorization: Bearer $HALVANE_MCP_TOKEN\""));
        f.view->loginValue()->copyValue();
        QCOMPARE(automationViewClipboard(), QStringLiteral("halvane login ") + address);
        f.view->installValue()->copyValue();
        // The install command links the tool path, wrapped in single quotes, into /usr/local/bin.
        QCOMPARE(automationViewClipboard(),
                 QStringLiteral("sudo ln -sf '/opt/halvane/libexec/halvane/halvane' /usr/local/bin/halvane"));

        // Only the explicit token and JSON copy actions put the real token on the clipboard; the
        // JSON shown on screen stays masked.
        f.view->copyTokenButton()->click();
        QCOMPARE(automationViewClipboard(), token);
        f.view->copyJsonButton()->click();
        QVERIFY(automationViewClipboard().contains(QStringLiteral("\"Bearer ") + token + QLatin1Char('"')));
        QVERIFY(!f.view->jsonLabel()->text().contains(token));

        // Show reveals the token both in its own label and inside the JSON. A second click hides
        // it again, after which no text in the tab holds it.
        f.view->showTokenButton()->click();
        QCOMPARE(f.view->tokenLabel()->text(), token);
        QVERIFY(f.view->jsonLabel()->text().contains(token));
        QCOMPARE(f.view->showTokenButton()->text(), QStringLiteral("Hide"));
        f.view->showTokenButton()->click();
        QVERIFY(!f.anyShows(token));

        // A declined confirmation keeps the token; a confirmed one replaces it everywhere.
        f.view->regenerateButton()->click();
        QCOMPARE(f.confirmations, 1);
        QCOMPARE(f.server->endpointToken(), token);
        f.confirmAnswer = true;
        f.view->regenerateButton()->click();
        const QString fresh = f.server->endpointToken();
        QVERIFY(fresh != token);
        f.view->copyTokenButton()->click();
        QCOMPARE(automationViewClipboard(), fresh);
        // The token was hidden before regenerating, and the new token stays hidden as well.
        QVERIFY(!f.anyShows(fresh));
    }

    // Covers no tool path, and a tool path with the server off and with it on.
    void commandLineBlock_data()
    {
        QTest::addColumn<bool>("withTool");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("no tool") << false << true;
        QTest::newRow("tool, server off") << true << false;
        QTest::newRow("tool, server on") << true << true;
    }

    // The block needs the tool; its login line needs the server switched on.
    void commandLineBlock()
    {
        QFETCH(bool, withTool);
        QFETCH(bool, enabled);
        AutomationViewFixture f(enabled, withTool ? std::optional<QString>(QStringLiteral("/usr/libexec/halvane/halvane"))
                                                  : std::nullopt);
        QVERIFY(QTest::qWaitForWindowExposed(f.view.get()));
        // Without a tool path, the view never creates the block at all, so the accessor returns
        // null instead of a hidden widget.
        QCOMPARE(f.view->commandLineBlock() != nullptr, withTool);
        if (!withTool)
            return;
        QVERIFY(f.view->commandLineBlock()->isVisible());
        QCOMPARE(f.view->loginValue()->isVisible(), enabled);
    }

    void keepPicker_data()
    {
        // A stored value of -1 leaves the setting unset. index is the picker row expected to be
        // current, or -1 when no row matches: unset shows the 3-snapshot row (index 1), and 7
        // matches none of 1, 3 and 5.
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("index");
        QTest::newRow("unset reads 3") << -1 << 1;
        QTest::newRow("five") << 5 << 2;
        QTest::newRow("seven selects nothing") << 7 << -1;
    }

    // The picker offers 1, 3 and 5 and shows the stored count; picking writes it.
    void keepPicker()
    {
        QFETCH(int, stored);
        QFETCH(int, index);
        halvane::test::AutomationServerFixture server(true);
        if (stored >= 0)
            server.settings.setMCPAutoSnapshotKeepCount(stored);
        halvane::AutomationSettingsView::Dependencies deps;
        deps.service = server.server.get();
        deps.settingsService = &server.settings;
        deps.activityLog = &server.log;
        // The view is built without a confirmation or tool path and is never shown; the picker's
        // items and current index do not need a visible window.
        halvane::AutomationSettingsView view(std::move(deps));
        QComboBox *picker = view.keepPicker();
        QCOMPARE(picker->count(), 3);
        QCOMPARE(picker->itemText(0), QStringLiteral("1 snapshot"));
        QCOMPARE(picker->itemText(1), QStringLiteral("3 snapshots"));
        QCOMPARE(picker->itemText(2), QStringLiteral("5 snapshots"));
        QCOMPARE(picker->currentIndex(), index);
        picker->setCurrentIndex(0);
        // setCurrentIndex does not emit activated, which Qt sends only for a user's choice. The
        // signal is therefore emitted by hand to play the pick that the view writes back to
        // settings.
        Q_EMIT picker->activated(0);
        QCOMPARE(server.settings.mcpAutoSnapshotKeepCount(), qint64(1));
    }

    // The last 100 of 250 calls, with the VM named; Clear empties the list at once.
    void activity()
    {
        AutomationViewFixture f(false);
        QVERIFY(QTest::qWaitForWindowExposed(f.view.get()));
        QVERIFY(f.view->emptyActivityLabel()->isVisible());
        QVERIFY(!f.view->activityList()->isVisible());
        QVERIFY(!f.view->clearActivityButton()->isVisible());
        // Records 250 entries one second apart, named call0 to call249, all for the VM dev.
        for (int i = 0; i < 250; ++i) {
            halvane::AgentActivityEntry entry;
            entry.id = QUuid::createUuid();
            entry.date = QDateTime(QDate(2026, 2, 1), QTime(9, 0), Qt::UTC).addSecs(i);
            entry.tool = QStringLiteral("call%1").arg(i);
            entry.vm = QStringLiteral("dev");
            f.log.record(entry);
        }
        QTRY_VERIFY(!f.view->emptyActivityLabel()->isVisible());
        QVERIFY(f.view->activityList()->isVisible());
        const QList<halvane::AgentActivityRow *> rows = f.view->activityList()->rows();
        // Only the newest 100 are listed, oldest first: 250 − 100 = 150, so the first row is
        // call150 and the last is call249.
        QCOMPARE(rows.size(), 100);
        QCOMPARE(rows.first()->toolLabel()->text(), QStringLiteral("call150"));
        QCOMPARE(rows.last()->toolLabel()->text(), QStringLiteral("call249"));
        QVERIFY(rows.first()->vmLabel());

        // Clearing empties the log at once, but the view picks up the change later, hence the
        // polling wait for the empty label.
        f.view->clearActivityButton()->click();
        QVERIFY(f.log.entries().isEmpty());
        QTRY_VERIFY(f.view->emptyActivityLabel()->isVisible());
        QVERIFY(!f.view->activityList()->isVisible());
    }
};

// The moc output included after this line is needed because the Q_OBJECT class is declared in this
// source file.
HALVANE_TEST_MAIN(TestAutomationSettingsView)
#include "tst_automationsettingsview.moc"
