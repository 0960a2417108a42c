/*
 * Checks ListFormatter::conjunction against a table of locales, item lists and expected sentences,
 * and each row is compared in conjunction(). The expected texts show that the items are joined as
 * they are, commas and " and " are put between them, and the result stays English in every locale.
 * Only the British locale drops the comma before "and" once there are three items; the C locale
 * follows US English.
 */
#include "support/TestSupport.h"
#include "utilities/ListFormatter.h"

#include <QTest>

using namespace halvane;

class TestListFormatter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void conjunction_data()
    {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QString>("expected");
        const QLocale us(QLocale::English, QLocale::UnitedStates);
        const QLocale c(QLocale::C);
        // Long clauses with their own parentheses and curly quotes show that two items are joined
        // verbatim by " and " alone, with no comma.
        const QStringList two{QStringLiteral("the guest has the guest agent's folder mounted (unmount it with "
                                             "\u201csudo umount /mnt/halvane-agent\u201d)"),
                              QStringLiteral("a shared folder is attached")};
        const QString twoJoined = QStringLiteral("the guest has the guest agent's folder mounted (unmount it with "
                                                 "\u201csudo umount /mnt/halvane-agent\u201d) and a shared folder is "
                                                 "attached");
        QTest::newRow("none") << us << QStringList() << QString();
        QTest::newRow("one") << us << QStringList{QStringLiteral("a")} << QStringLiteral("a");
        QTest::newRow("two reasons, US") << us << two << twoJoined;
        // The C locale (LANG=C.UTF-8) would give bare commas.
        QTest::newRow("two reasons, C locale") << c << two << twoJoined;
        // Three items take the serial comma here: "Alpha, Beta, and Gamma". British English,
        // below, gives "Alpha, Beta and Gamma".
        QTest::newRow("three, C locale") << c << QStringList{"Alpha", "Beta", "Gamma"}
                                         << QStringLiteral("Alpha, Beta, and Gamma");
        QTest::newRow("three, British English") << QLocale(QLocale::English, QLocale::UnitedKingdom)
                                                << QStringList{"Alpha", "Beta", "Gamma"}
                                                << QStringLiteral("Alpha, Beta and Gamma");
        // The clauses are English: a German locale does not join them with "und".
        QTest::newRow("two, German locale") << QLocale(QLocale::German, QLocale::Germany)
                                            << QStringList{"Alpha", "Beta"} << QStringLiteral("Alpha and Beta");
    }

    void conjunction()
    {
        QFETCH(QLocale, locale);
        QFETCH(QStringList, items);
        QFETCH(QString, expected);
        // The locale is passed in, so the result does not depend on the locale of the process
        // running the test.
        QCOMPARE(ListFormatter::conjunction(items, locale), expected);
    }
};

HALVANE_TEST_MAIN(TestListFormatter)
#include "tst_listformatter.moc"
