#include "support/PinnedWidgets.h"
#include "support/TestSupport.h"
#include "views/components/AlertSizing.h"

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
};

HALVANE_TEST_MAIN(TestAlertSizing)
#include "tst_alertsizing.moc"
