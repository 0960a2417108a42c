#include "support/PinnedWidgets.h"
#include "support/TestSupport.h"
#include "views/components/AlertSizing.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTest>

using namespace halvane;

class TestAlertSizing : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { test::pinWidgetEnvironment(); }

    // An error naming a host or a path keeps that name on one line of the shown alert, and its
    // texts stay plain even when they look like markup.
    void longWordsStayWhole_data()
    {
        QTest::addColumn<QString>("word");
        QTest::newRow("host name") << "dl-cdn.alpinelinux.org";
        QTest::newRow("image name") << "alpine-virt-3.20.3-aarch64.iso";
        QTest::newRow("path") << "/home/someone/VMs/Windows-11-ARM64/Halvane-Drivers/install.log";
    }

    void longWordsStayWhole()
    {
        QFETCH(QString, word);
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Error"), QStringLiteral("Error"), QMessageBox::Ok);
        box.setInformativeText(QStringLiteral("The download from ") + word
                               + QStringLiteral(" failed: <b>the server closed the connection</b>."));
        fitAlertToText(&box);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QLabel *informative = nullptr;
        for (QLabel *label : box.findChildren<QLabel *>())
            if (label->text().contains(word))
                informative = label;
        QVERIFY(informative);
        QCOMPARE(informative->textFormat(), Qt::PlainText);
        const QFontMetrics metrics = informative->fontMetrics();
        const QRect wrapped = metrics.boundingRect(QRect(0, 0, informative->contentsRect().width(), 100000),
                                                   Qt::TextWordWrap, word);
        QCOMPARE(wrapped.height(), metrics.boundingRect(QRect(0, 0, 100000, 1000), 0, word).height());
        QVERIFY(box.frameGeometry().width() <= box.screen()->availableGeometry().width());
    }

    // Any message box the application shows is fitted, without being asked: a short sentence
    // under a short title (the Copy IP Address message of a VM called "Debian") stays on one
    // line, and the box leaves the window manager room for its whole title.
    void shortSentenceStaysOnOneLine_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("address message") << QString() << "Debian" << "No IP address is available for this VM yet.";
        QTest::newRow("titled alert") << "Export Failed" << "Export Failed" << "The folder is read-only.";
    }

    void shortSentenceStaysOnOneLine()
    {
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QString, sentence);
        QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok);
        box.setInformativeText(sentence);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QLabel *informative = nullptr;
        for (QLabel *label : box.findChildren<QLabel *>())
            if (label->text() == sentence)
                informative = label;
        QVERIFY(informative);
        const QFontMetrics metrics = informative->fontMetrics();
        QVERIFY2(informative->contentsRect().width() >= metrics.horizontalAdvance(sentence),
                 qPrintable(QString::number(informative->width())));
        QVERIFY2(informative->contentsRect().height() < 2 * metrics.lineSpacing(),
                 qPrintable(QString::number(informative->contentsRect().height())));
        // The title bar holds the window's icon and three buttons besides the title.
        const QString shown = title.isEmpty() ? QGuiApplication::applicationDisplayName()
                                              : title + QStringLiteral(" \u2014 ") + QGuiApplication::applicationDisplayName();
        const int titleWidth = QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(shown);
        QVERIFY2(box.width() >= titleWidth + 100, qPrintable(QStringLiteral("%1 for a title of %2").arg(box.width()).arg(titleWidth)));
    }
};

HALVANE_TEST_MAIN(TestAlertSizing)
#include "tst_alertsizing.moc"
