/*
 * Checks the agent activity list widget, which is built from a list of activity entries and a flag
 * that decides whether rows show the VM. The tests look at the rows the list exposes, their
 * labels, and the dividers between them. setEntries is called on an existing list, and rows are
 * compared by widget identity to show which ones are kept, replaced or destroyed. Separate cases
 * check the content of a single row, the two-line cut of a long summary, and the date text, which
 * is pinned to a US English locale.
 */
#include "support/PinnedWidgets.h"
#include "support/TestSupport.h"
#include "views/components/AgentActivityList.h"

#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QTest>

namespace {

// Every entry gets a fresh random identifier and the same date and duration, so entries built by
// separate calls differ by identity even when all their other fields match.
halvane::AgentActivityEntry activityListEntry(const QString &tool, std::optional<QString> vm, const QString &summary,
                                              bool succeeded, std::optional<QString> error)
{
    halvane::AgentActivityEntry entry;
    entry.id = QUuid::createUuid();
    entry.date = QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9), Qt::UTC);
    entry.tool = tool;
    entry.vm = std::move(vm);
    entry.summary = summary;
    entry.succeeded = succeeded;
    entry.error = std::move(error);
    entry.durationMilliseconds = 42;
    return entry;
}

} // namespace

class TestAgentActivityList : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { halvane::test::pinWidgetEnvironment(); }

    void rowsAndDividers_data()
    {
        QTest::addColumn<QStringList>("tools");
        QTest::addColumn<int>("dividers");
        QTest::newRow("empty") << QStringList{} << 0;
        QTest::newRow("one") << QStringList{QStringLiteral("list_vms")} << 0;
        // With n entries the list needs n-1 dividers, so three rows need two and an empty list
        // needs none.
        QTest::newRow("three, given order kept")
            << QStringList{QStringLiteral("stop_vm"), QStringLiteral("list_vms"), QStringLiteral("start_vm")} << 2;
    }

    // Exactly the given entries in the given order, a divider between rows and none after the
    // last; an empty list takes no room.
    void rowsAndDividers()
    {
        QFETCH(QStringList, tools);
        QFETCH(int, dividers);
        QList<halvane::AgentActivityEntry> entries;
        for (const QString &tool : tools)
            entries.append(activityListEntry(tool, QStringLiteral("dev"), QString(), true, std::nullopt));
        // The second argument is the same flag rowContent passes as showsVM: with it set, rows
        // show the entry's VM.
        halvane::AgentActivityList list(entries, true);
        // Sizing to the size hint's height at a fixed width lays out the rows before they are
        // read.
        list.resize(480, list.sizeHint().height());

        const QList<halvane::AgentActivityRow *> rows = list.rows();
        QStringList shown;
        for (halvane::AgentActivityRow *row : rows)
            shown.append(row->toolLabel()->text());
        QCOMPARE(shown, tools);
        QCOMPARE(list.dividerCount(), dividers);
        // The empty case also checks that no rows means a size hint of height zero.
        if (tools.isEmpty())
            QCOMPARE(list.sizeHint().height(), 0);

        // The last row is the layout's last item: no divider below it.
        if (!rows.isEmpty())
            QCOMPARE(list.layout()->itemAt(list.layout()->count() - 1)->widget(), rows.last());

        // New entries replace the rows.
        list.setEntries({activityListEntry(QStringLiteral("exec"), std::nullopt, QString(), true, std::nullopt)});
        // Replacing three entries with one leaves a single row and, with only one row, no divider.
        QCOMPARE(list.rows().size(), 1);
        QCOMPARE(list.rows().first()->toolLabel()->text(), QStringLiteral("exec"));
        QCOMPARE(list.dividerCount(), 0);
    }

    // A client's calls move the list along: the rows of entries still shown stay the same
    // widgets (only new entries get rows), in the new order, with dividers only between rows;
    // an entry whose content changed under the same identifier gets a new row.
    void rowsStayAsTheListMoves()
    {
        QList<halvane::AgentActivityEntry> entries;
        for (const QString &tool : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})
            entries.append(activityListEntry(tool, QStringLiteral("dev"), QString(), true, std::nullopt));
        halvane::AgentActivityList list(entries, true);
        list.resize(480, list.sizeHint().height());
        const QList<halvane::AgentActivityRow *> before = list.rows();
        // A QPointer turns null once its widget is deleted, so it can later prove that a dropped
        // entry's row was destroyed and not just hidden.
        const QPointer<halvane::AgentActivityRow> first = before[0];
        // The lambda reads list.rows() again on each call, so it always reflects the latest
        // setEntries.
        const auto toolsShown = [&list] {
            QStringList tools;
            for (halvane::AgentActivityRow *row : list.rows())
                tools.append(row->toolLabel()->text());
            return tools;
        };

        // Oldest first, the oldest falls off as a new one arrives.
        QList<halvane::AgentActivityEntry> moved = entries.mid(1);
        moved.append(activityListEntry(QStringLiteral("d"), QStringLiteral("dev"), QString(), true, std::nullopt));
        list.setEntries(moved);
        QCOMPARE(toolsShown(), (QStringList{"b", "c", "d"}));
        // These comparisons are of widget pointers, so they pass only if the very same row objects
        // moved up.
        QCOMPARE(list.rows()[0], before[1]);
        QCOMPARE(list.rows()[1], before[2]);
        QVERIFY(!first); // its row is gone
        QCOMPARE(list.dividerCount(), 2);
        // After the shift the last layout item is still the last row, so no divider trails it.
        QCOMPARE(list.layout()->itemAt(list.layout()->count() - 1)->widget(), list.rows().last());

        // Newest first, a new one arrives on top; a changed entry gets a fresh row.
        QList<halvane::AgentActivityEntry> newestFirst{moved[2], moved[1], moved[0]};
        // Changing the fields of c while keeping its identifier is what the list must treat as a
        // changed entry.
        newestFirst[1].succeeded = false;
        newestFirst[1].error = QStringLiteral("failed");
        newestFirst.prepend(activityListEntry(QStringLiteral("e"), QStringLiteral("dev"), QString(), true, std::nullopt));
        const QList<halvane::AgentActivityRow *> previous = list.rows();
        // previous holds the rows for b, c and d, so index 1 is c, the entry changed above.
        const QPointer<halvane::AgentActivityRow> changed = previous[1];
        list.setEntries(newestFirst);
        // The new order is e, d, c and b: d's row was previous[2], b's was previous[0], c gets a
        // new row and e is new.
        QCOMPARE(toolsShown(), (QStringList{"e", "d", "c", "b"}));
        QCOMPARE(list.rows()[1], previous[2]);
        QVERIFY(!changed); // replaced, not kept
        // The replacement row for c reflects its new failed state with an error label.
        QVERIFY(list.rows()[2]->errorLabel());
        QCOMPARE(list.rows()[3], previous[0]);
        QCOMPARE(list.dividerCount(), 3);
        // Counting every descendant row checks that the replaced and dropped rows left no widgets
        // behind: four entries mean exactly four rows.
        QCOMPARE(list.findChildren<halvane::AgentActivityRow *>().size(), 4); // nothing left behind
    }

    void rowContent_data()
    {
        QTest::addColumn<bool>("succeeded");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("showsVM");
        QTest::addColumn<QString>("vm");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("statusName");
        QTest::addColumn<QString>("shownError");
        QTest::addColumn<QString>("shownVM");
        // Empty texts stand for absent values and absent labels.
        QTest::newRow("failed without error: only the symbol")
            << false << QString() << true << QStringLiteral("dev") << QStringLiteral("uname -a")
            << QStringLiteral("xmark.octagon") << QStringLiteral("Failed") << QString() << QStringLiteral("dev");
        QTest::newRow("failed with error")
            << false << QStringLiteral("VM not found: dev") << true << QStringLiteral("dev") << QString()
            << QStringLiteral("xmark.octagon") << QStringLiteral("Failed") << QStringLiteral("VM not found: dev")
            << QStringLiteral("dev");
        // A succeeded entry shows no error line even when it carries an error text.
        QTest::newRow("succeeded with error: no error line")
            << true << QStringLiteral("stale error") << true << QStringLiteral("dev") << QString()
            << QStringLiteral("checkmark.circle") << QStringLiteral("Succeeded") << QString() << QStringLiteral("dev");
        // With the flag off, the VM label is absent even though the entry names a VM.
        QTest::newRow("VM hidden although present")
            << true << QString() << false << QStringLiteral("dev") << QStringLiteral("snapshot before start")
            << QStringLiteral("checkmark.circle") << QStringLiteral("Succeeded") << QString() << QString();
        QTest::newRow("VM shown but absent")
            << true << QString() << true << QString() << QString()
            << QStringLiteral("checkmark.circle") << QStringLiteral("Succeeded") << QString() << QString();
        // Tags in the error, VM and summary must come out as literal text, not rendered markup.
        QTest::newRow("markup stays text")
            << false << QStringLiteral("<b>bad</b>") << true << QStringLiteral("<i>vm</i>")
            << QStringLiteral("echo <h1>x</h1>") << QStringLiteral("xmark.octagon") << QStringLiteral("Failed")
            << QStringLiteral("<b>bad</b>") << QStringLiteral("<i>vm</i>");
    }

    void rowContent()
    {
        QFETCH(bool, succeeded);
        QFETCH(QString, error);
        QFETCH(bool, showsVM);
        QFETCH(QString, vm);
        QFETCH(QString, summary);
        QFETCH(QString, symbol);
        QFETCH(QString, statusName);
        QFETCH(QString, shownError);
        QFETCH(QString, shownVM);

        // Empty texts from the data row become nullopt for the optional VM and error, but the
        // summary is passed as it is.
        const auto entry = activityListEntry(QStringLiteral("exec_command"),
                                             vm.isEmpty() ? std::nullopt : std::optional<QString>(vm), summary,
                                             succeeded, error.isEmpty() ? std::nullopt : std::optional<QString>(error));
        halvane::AgentActivityList list({entry}, showsVM);
        list.resize(600, 200);
        // The row is shown and exposed before its status pixmap and palette are checked.
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        halvane::AgentActivityRow *row = list.rows().value(0);
        QVERIFY(row);

        QCOMPARE(row->symbolName(), symbol);
        QCOMPARE(row->statusLabel()->accessibleName(), statusName);
        // The status is shown as a pixmap, while its words are carried only by the accessible
        // name.
        QVERIFY(!row->statusLabel()->pixmap().isNull());
        QCOMPARE(row->toolLabel()->text(), QStringLiteral("exec_command"));

        if (shownVM.isEmpty()) {
            QVERIFY(!row->vmLabel());
        } else {
            QVERIFY(row->vmLabel());
            QCOMPARE(row->vmLabel()->text(), shownVM);
            QCOMPARE(row->vmLabel()->textFormat(), Qt::PlainText);
        }
        if (shownError.isEmpty()) {
            QVERIFY(!row->errorLabel());
        } else {
            QVERIFY(row->errorLabel());
            QCOMPARE(row->errorLabel()->text(), shownError);
            QCOMPARE(row->errorLabel()->textFormat(), Qt::PlainText);
            // The error text is drawn in the system red derived from the row's own palette.
            QCOMPARE(row->errorLabel()->palette().color(QPalette::WindowText),
                     halvane::Hv::systemColor(halvane::Hv::SystemColor::red, row->palette()));
        }
        if (summary.isEmpty()) {
            QVERIFY(!row->summaryLabel());
        } else {
            QVERIFY(row->summaryLabel());
            QCOMPARE(row->summaryLabel()->text(), summary);
            QCOMPARE(row->summaryLabel()->textFormat(), Qt::PlainText);
            QVERIFY(row->summaryLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
        }
        // The row's accessible name leads with the status and then the tool, for example "Failed,
        // exec_command".
        QVERIFY(row->accessibleName().startsWith(statusName + QStringLiteral(", exec_command")));
    }

    // A summary longer than two lines is cut at the end of the second; the whole text is kept.
    void longSummaryKeepsTwoLines()
    {
        QString summary;
        // Sixty words, "word0" through "word59", make a summary too long for two lines at this
        // width.
        for (int i = 0; i < 60; ++i)
            summary += QStringLiteral("word%1 ").arg(i);
        // trimmed drops the space left after the last word.
        summary = summary.trimmed();
        halvane::AgentActivityList list({activityListEntry(QStringLiteral("exec"), std::nullopt, summary, true,
                                                           std::nullopt)},
                                        false);
        list.resize(420, 200);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        halvane::LineLimitedLabel *label = list.rows().value(0)->summaryLabel();
        QVERIFY(label);
        // fullText keeps the untruncated summary, while text holds only what is shown.
        QCOMPARE(label->fullText(), summary);
        const QStringList lines = label->text().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 2);
        // The cut is marked by an ellipsis (U+2026) at the end of the second line.
        QVERIFY2(lines.last().endsWith(QChar(0x2026)), qPrintable(lines.last()));
        QVERIFY(lines.first().startsWith(QStringLiteral("word0 word1")));
    }

    void dateText_data()
    {
        QTest::addColumn<QDateTime>("date");
        QTest::addColumn<QString>("expected");
        // TZ is UTC in these tests, so local time equals the UTC time given.
        QTest::newRow("afternoon") << QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9), Qt::UTC)
                                   << QStringLiteral("Mar 5, 2:07:09 PM");
        // This row checks the 12-hour clock at midnight (0:00:01 shows as 12:00:01 AM) and that a
        // different year still leaves the year out.
        QTest::newRow("just after midnight, another year")
            << QDateTime(QDate(2025, 12, 31), QTime(0, 0, 1), Qt::UTC) << QStringLiteral("Dec 31, 12:00:01 AM");
    }

    // Month abbreviated, day, 12-hour clock with seconds and the day period, never the year.
    void dateText()
    {
        QFETCH(QDateTime, date);
        QFETCH(QString, expected);
        QString text = halvane::AgentActivityRow::dateText(date, QLocale(QLocale::English, QLocale::UnitedStates));
        // Locale data may put a narrow no-break space (U+202F) before the day period, so it is
        // turned into a plain space before comparing.
        text.replace(QChar(0x202F), QLatin1Char(' '));
        QCOMPARE(text, expected);
    }
};

HALVANE_TEST_MAIN(TestAgentActivityList)
#include "tst_agentactivitylist.moc"
