/*
 * Checks the design gallery page, which holds every standard control twice: once on the window and
 * once on a card, where the object names end in Card. The first test finds each control by name
 * and checks its kind, its checked and enabled states and its field contents. The second renders
 * the page under the dark palette in normal, hover and focus states, and collects from
 * ControlContrast the controls whose edges fall short against their surface. The light palette is
 * restored when that test ends, whether it passes or not.
 */
#include "DesignGalleryPage.h"
#include "support/ControlContrast.h"
#include "support/PinnedWidgets.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QScopeGuard>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

using namespace halvane;

class DesignGalleryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { test::pinWidgetEnvironment(); }

    // Every standard control the windows use, on the window and on a card, in each state.
    void showsEveryControlKindInEachState()
    {
        QWidget window;
        std::unique_ptr<QWidget> page(designGalleryPage(&window));
        // The empty suffix finds the copy on the window, and Card finds the copy on the card.
        for (const QString &suffix : {QString(), QStringLiteral("Card")}) {
            const auto find = [&](const char *name) {
                return page->findChild<QWidget *>(QString::fromLatin1(name) + suffix);
            };
            const auto button = [&](const char *name) { return qobject_cast<QAbstractButton *>(find(name)); };
            // Each button's object name, with the checked and enabled states it must show. Check
            // boxes and radio buttons have disabled variants in both checked states; switches have
            // only the enabled pair.
            struct Expected
            {
                const char *name;
                bool checked;
                bool enabled;
            };
            for (const Expected &expected : {Expected{"checkOff", false, true}, Expected{"checkOn", true, true},
                                             Expected{"checkOffDisabled", false, false},
                                             Expected{"checkOnDisabled", true, false}, Expected{"switchOff", false, true},
                                             Expected{"switchOn", true, true}, Expected{"radioOff", false, true},
                                             Expected{"radioOn", true, true}, Expected{"radioOffDisabled", false, false},
                                             Expected{"radioOnDisabled", true, false}}) {
                QAbstractButton *shown = button(expected.name);
                // A missing control fails with its name as the message, instead of crashing on a
                // null pointer.
                QVERIFY2(shown, expected.name);
                QCOMPARE(shown->isChecked(), expected.checked);
                QCOMPARE(shown->isEnabled(), expected.enabled);
            }
            QVERIFY(qobject_cast<QCheckBox *>(find("checkOff")) && qobject_cast<QRadioButton *>(find("radioOff")));
            auto *empty = qobject_cast<QLineEdit *>(find("fieldEmpty"));
            // The empty field must still carry a placeholder, and the filled one must hold some
            // text.
            QVERIFY(empty && empty->text().isEmpty() && !empty->placeholderText().isEmpty());
            QVERIFY(qobject_cast<QLineEdit *>(find("fieldFilled"))->text().size() > 0);
            QVERIFY(!find("fieldDisabled")->isEnabled());
            auto *area = qobject_cast<QPlainTextEdit *>(find("areaEmpty"));
            QVERIFY(area && area->toPlainText().isEmpty() && !area->placeholderText().isEmpty());
            QVERIFY(!find("areaDisabled")->isEnabled());
            QVERIFY(qobject_cast<QAbstractSpinBox *>(find("spin")) && !find("spinDisabled")->isEnabled());
            QVERIFY(qobject_cast<QComboBox *>(find("combo")) && qobject_cast<QComboBox *>(find("comboEditable"))->isEditable());
            QVERIFY(!find("comboDisabled")->isEnabled());
            QVERIFY(qobject_cast<QSlider *>(find("slider")) && !find("sliderDisabled")->isEnabled());
        }
    }

    void controlsStandOutInDark_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("normal") << "normal";
        QTest::newRow("hover") << "hover";
        QTest::newRow("focus") << "focus";
    }

    // Under the dark palette, every control of the gallery (on the window and on a card, in every
    // state) shows its edge or indicator at 3:1 against the surface it sits on, read from the
    // grabbed pixels; a disabled one is dimmer but still seen.
    void controlsStandOutInDark()
    {
        QFETCH(QString, state);
        QApplication::setPalette(HvAppearance::darkPalette());
        // Restores the light palette however the test ends, including a failed check, so later
        // tests do not run dark.
        const auto restore = qScopeGuard([] { QApplication::setPalette(HvAppearance::lightPalette()); });
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        // No margins, and the window is sized to the page's height hint, so the whole page is
        // shown and grabbed.
        layout->setContentsMargins(0, 0, 0, 0);
        QWidget *page = designGalleryPage(&window);
        layout->addWidget(page);
        window.resize(1100, page->sizeHint().height());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Hover is faked by marking every child as hovered and under the mouse, since no real
        // pointer moves during the test.
        if (state == u"hover") {
            for (QWidget *control : page->findChildren<QWidget *>()) {
                control->setAttribute(Qt::WA_Hover);
                control->setAttribute(Qt::WA_UnderMouse);
            }
        } else if (state == u"focus") {
            // The window is activated first, because focus set below is only reported once its
            // window is active.
            window.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&window));
        }
        // A filled field and a check box from the card, plus an empty text area from the window
        // copy.
        const QList<QWidget *> focused = {page->findChild<QWidget *>(QStringLiteral("fieldFilledCard")),
                                          page->findChild<QWidget *>(QStringLiteral("checkOffCard")),
                                          page->findChild<QWidget *>(QStringLiteral("areaEmpty"))};
        QStringList failures;
        // Counts the controls measured, summed across the three focus passes.
        int measured = 0;
        if (state == u"focus") {
            // One control holds the focus at a time; each is looked at with it.
            for (QWidget *control : focused) {
                QVERIFY(control);
                control->setFocus(Qt::TabFocusReason);
                QTRY_VERIFY(control->hasFocus());
                int here = 0;
                // Each pass grabs the window again with a different control focused, then adds
                // that pass's failures and count.
                failures << test::controlsFallingShort(&window, &here);
                measured += here;
            }
        } else {
            failures = test::controlsFallingShort(&window, &measured);
        }
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
        // Both sections' check boxes, switches, radio buttons, fields, text areas, spin boxes,
        // combo boxes and sliders.
        QVERIFY2(measured >= 2 * 23, qPrintable(QString::number(measured)));
    }
};

HALVANE_TEST_MAIN(DesignGalleryTest)

#include "tst_designgallery.moc"
