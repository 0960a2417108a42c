/*
 * Checks the sheet that reports the migration of older virtual machines. The sheet is built from a
 * list of results, a flag saying whether folder access is still needed, and an action for the
 * banner's button. The tests check that those inputs choose the title and message, that the sheet
 * fits its content and the screen, and what each result card shows and how it is named. They also
 * cover the banner button and the Return key. Each layout case saves a screenshot into an
 * artifacts folder next to the test binary.
 */
#include "support/TestSupport.h"
#include "views/LumeMigrationSheetView.h"
#include "views/components/MacSheetLayout.h"
#include "views/designsystem/HvTokens.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

// Registered so a QTest data column can carry outcome values.
Q_DECLARE_METATYPE(halvane::LumeMigrationOutcome)

using namespace halvane;

namespace {

// The folder is created on demand and mkpath's result is ignored. A failure shows up later when
// saving the screenshot fails.
QString lumeMigrationSheetArtifact(const QString &name)
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/artifacts");
    QDir().mkpath(folder);
    return folder + u'/' + name;
}

// The result's path is the name under a fixed .lume folder, and the outcome is moved in.
LumeMigrationResult lumeMigrationSheetResult(const QString &name, LumeMigrationOutcome outcome)
{
    return {name, QStringLiteral("/Users/me/.lume/") + name, std::move(outcome)};
}

} // namespace

class TestLumeMigrationSheet : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void modesFollowResultsAndAuthorization_data()
    {
        QTest::addColumn<int>("resultCount");
        QTest::addColumn<bool>("needsAuthorization");
        QTest::addColumn<QString>("title");
        const QString prompt = QStringLiteral("Migrate Older Virtual Machines");
        const QString report = QStringLiteral("Virtual Machines Migrated");
        // The prompt title appears only with no results and authorization still needed. Every
        // other case is a report, even one with nothing listed.
        QTest::newRow("prompt") << 0 << true << prompt;
        QTest::newRow("report with banner") << 2 << true << report;
        QTest::newRow("report") << 2 << false << report;
        QTest::newRow("empty report") << 0 << false << report;
        QTest::newRow("long report") << 40 << false << report;
    }

    void modesFollowResultsAndAuthorization()
    {
        QFETCH(int, resultCount);
        QFETCH(bool, needsAuthorization);
        QFETCH(QString, title);
        QList<LumeMigrationResult> results;
        for (int i = 0; i < resultCount; ++i)
            results.append(lumeMigrationSheetResult(QStringLiteral("VM %1").arg(i), LumeMigrationOutcome::migrated()));
        // An empty action is enough here, because the banner's button is not pressed.
        LumeMigrationSheetView sheet(results, needsAuthorization, {});
        sheet.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sheet));
        QCOMPARE(sheet.sheetLayout()->titleLabel()->text(), title);
        QCOMPARE(sheet.sheetLayout()->messageLabel()->text(),
                 title == QStringLiteral("Migrate Older Virtual Machines")
                     ? QStringLiteral("Halvane can migrate virtual machines from an earlier version once you grant "
                                      "access to the folder that holds them.")
                     : QStringLiteral("Halvane found virtual machines created by an earlier version and migrated "
                                      "them to the new engine."));
        // As high as its content: everything shows without scrolling and without empty space
        // below the last card; a list longer than the screen scrolls inside it.
        QCOMPARE(sheet.width(), 480);
        auto *scroll = sheet.findChild<QScrollArea *>(QStringLiteral("resultsScroll"));
        QVERIFY(scroll);
        // Room is the screen's available height minus 40 pixels. The sheet may never be taller
        // than that.
        const int room = sheet.screen()->availableGeometry().height() - 40;
        QVERIFY2(sheet.height() <= room, qPrintable(QString::number(sheet.height())));
        // With more than 20 results the sheet is expected to be capped at the room and its list to
        // scroll. The "long report" row has 40.
        if (resultCount > 20) {
            QCOMPARE(sheet.height(), room);
            QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
        } else if (resultCount > 0 || needsAuthorization) {
            // (With nothing to list, the list keeps a scroll area's least height.)
            QCOMPARE(scroll->verticalScrollBar()->maximum(), 0);
            // One pixel of slack allows for rounding between the widget's height and its size
            // hint.
            QVERIFY2(scroll->widget()->height() <= scroll->widget()->sizeHint().height() + 1,
                     qPrintable(QStringLiteral("%1 high, needs %2")
                                    .arg(scroll->widget()->height())
                                    .arg(scroll->widget()->sizeHint().height())));
        }
        // The banner exists exactly when authorization is needed.
        QCOMPARE(sheet.authorizationBanner() != nullptr, needsAuthorization);
        QCOMPARE(sheet.resultCards().size(), resultCount);
        if (needsAuthorization && resultCount > 0) {
            // The banner sits above the cards.
            QVERIFY(sheet.authorizationBanner()->y() < sheet.resultCards().first()->y());
        }
        // The file name comes from the data tag with spaces turned into hyphens. For example,
        // "report with banner" is saved as lume-migration-report-with-banner.png.
        QVERIFY(sheet.grab().save(lumeMigrationSheetArtifact(QStringLiteral("lume-migration-%1.png")
                                                                 .arg(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-')))));
    }

    void cardsShowEachOutcome_data()
    {
        QTest::addColumn<LumeMigrationOutcome>("outcome");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<int>("color");
        // The reason holds markup and a literal %1, to show it is displayed unchanged: not
        // formatted and not rendered.
        QTest::newRow("skipped") << LumeMigrationOutcome::skipped(QStringLiteral("<i>already migrated</i> %1"))
                                 << QStringLiteral("Skipped: <i>already migrated</i> %1")
                                 << QStringLiteral("exclamationmark.triangle.fill") << int(Hv::SystemColor::orange);
        QTest::newRow("failed") << LumeMigrationOutcome::failed(QStringLiteral("disk.img is missing"))
                                << QStringLiteral("Failed: disk.img is missing") << QStringLiteral("xmark.circle.fill")
                                << int(Hv::SystemColor::red);
        QTest::newRow("migrated") << LumeMigrationOutcome::migrated() << QStringLiteral("Migrated to the new engine.")
                                  << QStringLiteral("checkmark.circle.fill") << int(Hv::SystemColor::green);
    }

    void cardsShowEachOutcome()
    {
        QFETCH(LumeMigrationOutcome, outcome);
        QFETCH(QString, text);
        QFETCH(QString, symbol);
        QFETCH(int, color);
        // A name made of markup checks that the name label shows it as plain text.
        LumeMigrationSheetView sheet({lumeMigrationSheetResult(QStringLiteral("<b>dev</b>"), outcome)}, false, {});
        QWidget *card = sheet.resultCards().value(0);
        QVERIFY(card);
        auto *name = card->findChild<QLabel *>(QStringLiteral("resultName"));
        auto *detail = card->findChild<QLabel *>(QStringLiteral("resultOutcome"));
        auto *mark = card->findChild<QLabel *>(QStringLiteral("outcomeSymbol"));
        QCOMPARE(name->text(), QStringLiteral("<b>dev</b>"));
        QCOMPARE(name->textFormat(), Qt::PlainText);
        QCOMPARE(detail->text(), text);
        QCOMPARE(detail->textFormat(), Qt::PlainText);
        QCOMPARE(mark->property("symbolName").toString(), symbol);
        // The colour property holds the SystemColor value as an int, so it is compared as an int.
        QCOMPARE(mark->property("systemColor").toInt(), color);
    }

    void cardsAreIdentifiedByPosition()
    {
        // Two results share a name, so only their position tells the cards apart.
        LumeMigrationSheetView sheet({lumeMigrationSheetResult(QStringLiteral("dev"), LumeMigrationOutcome::migrated()),
                                      lumeMigrationSheetResult(QStringLiteral("dev"),
                                                               LumeMigrationOutcome::failed(QStringLiteral("locked")))},
                                     false, {});
        QCOMPARE(sheet.resultCards().size(), 2);
        // Object names carry the index: resultCard0, resultCard1, and so on.
        QCOMPARE(sheet.resultCards()[0]->objectName(), QStringLiteral("resultCard0"));
        QCOMPARE(sheet.resultCards()[1]->objectName(), QStringLiteral("resultCard1"));
        QCOMPARE(sheet.resultCards()[1]->findChild<QLabel *>(QStringLiteral("resultOutcome"))->text(),
                 QStringLiteral("Failed: locked"));
    }

    void theBannerAsksThePresenterAndStaysOpen()
    {
        int asked = 0;
        // Counts calls to the presenter's action, which the banner's button should trigger.
        LumeMigrationSheetView sheet({}, true, [&] { ++asked; });
        sheet.show();
        auto *choose = sheet.findChild<QPushButton *>(QStringLiteral("chooseFolderButton"));
        QCOMPARE(choose->text(), QStringLiteral("Choose Folder to Migrate\u2026"));
        choose->click();
        QCOMPARE(asked, 1);
        // Asking for a folder leaves the sheet open.
        QVERIFY(sheet.isVisible());

        // Without an action the button does nothing; Return is OK and closes.
        LumeMigrationSheetView inert({}, true, {});
        inert.show();
        inert.findChild<QPushButton *>(QStringLiteral("chooseFolderButton"))->click();
        QVERIFY(inert.isVisible());
        // Return accepts the sheet: it hides, and its result is Accepted.
        QTest::keyClick(&inert, Qt::Key_Return);
        QVERIFY(!inert.isVisible());
        QCOMPARE(inert.result(), int(QDialog::Accepted));
    }
};

HALVANE_TEST_MAIN(TestLumeMigrationSheet)
#include "tst_lumemigrationsheet.moc"
