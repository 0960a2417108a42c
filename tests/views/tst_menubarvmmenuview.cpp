// The tray icon's menu drawn from menu items, and what its actions do to the desktop.

#include "models/VMRecord.h"
#include "support/PinnedWidgets.h"
#include "support/RecordingAppDialogs.h"
#include "support/VMServiceFixture.h"
#include "viewmodels/VMActivityRegistry.h"
#include "views/MenuBarVMMenu.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QProxyStyle>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>

using namespace halvane;

namespace {

QStringList menuBarViewLines(const QMenu &menu, const QString &indent = QString())
{
    QStringList lines;
    for (const QAction *action : menu.actions()) {
        if (action->isSeparator()) {
            lines.append(indent + QStringLiteral("---"));
            continue;
        }
        lines.append(indent + (action->isEnabled() ? QString() : QStringLiteral("(off) ")) + action->text());
        if (action->menu())
            lines.append(menuBarViewLines(*action->menu(), indent + QStringLiteral("  ")));
    }
    return lines;
}

MenuBarMenuItem menuBarViewItem(MenuBarMenuItem::Kind kind, const QString &title, bool enabled = true)
{
    MenuBarMenuItem item;
    item.kind = kind;
    item.title = title;
    item.enabled = enabled;
    return item;
}

// Actions of the menu and its submenus that are hidden.
int menuBarViewHiddenCount(const QMenu &menu)
{
    int hidden = 0;
    for (const QAction *action : menu.actions()) {
        hidden += action->isVisible() ? 0 : 1;
        if (action->menu())
            hidden += menuBarViewHiddenCount(*action->menu());
    }
    return hidden;
}

// The entry of the VM called `name`.
QAction *menuBarViewEntry(const QMenu &menu, const QString &name)
{
    for (QAction *action : menu.actions()) {
        if (action->isVisible() && action->menu() && action->text().startsWith(name + u' '))
            return action;
    }
    return nullptr;
}

// Submenus open and close after a few milliseconds, so a short test meets every timer.
class MenuBarViewFastMenuStyle final : public QProxyStyle
{
public:
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_Menu_SubMenuPopupDelay || hint == SH_Menu_SubMenuSloppyCloseTimeout)
            return 2;
        if (hint == SH_Menu_SubMenuUniDirectionFailCount)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

} // namespace

class TestMenuBarVMMenuView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Items become actions in order; names keep their ampersands; drawing again replaces.
    void render()
    {
        using Kind = MenuBarMenuItem::Kind;
        int chosen = 0;
        MenuBarMenuItem vm = menuBarViewItem(Kind::submenu, QStringLiteral("R&D \u2014 Running"));
        MenuBarMenuItem pause = menuBarViewItem(Kind::button, QStringLiteral("Pause"));
        pause.action = [&chosen] { ++chosen; };
        vm.children = {menuBarViewItem(Kind::button, QStringLiteral("Shut Down\u2026"), false), pause};
        MenuBarMenuItem quit = menuBarViewItem(Kind::button, QStringLiteral("Quit Halvane"));
        quit.shortcut = MenuBarMenuItem::Shortcut::quit;
        const QList<MenuBarMenuItem> items{menuBarViewItem(Kind::text, QStringLiteral("1 running")),
                                           menuBarViewItem(Kind::divider, QString()), vm,
                                           menuBarViewItem(Kind::divider, QString()), quit};
        QMenu menu;
        MenuBarVMMenu::render(&menu, items);
        MenuBarVMMenu::render(&menu, items);

        QCOMPARE(menuBarViewLines(menu),
                 (QStringList{"(off) 1 running", "---", "R&&D \u2014 Running", "  (off) Shut Down\u2026", "  Pause",
                              "---", "Quit Halvane"}));
        QCOMPARE(menu.actions().last()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
        menu.actions().at(2)->menu()->actions().at(1)->trigger();
        QCOMPARE(chosen, 1);
    }

    // The menu and the icon follow the library without being asked: a new VM and a status
    // change show up once the event loop has run, and again just before the menu opens.
    void followsTheLibrary()
    {
        test::VMServiceFixture f;
        test::RecordingAppDialogs dialogs;
        MenuBarVMMenuModel::Dependencies d;
        d.vmService = f.service.get();
        d.dialogs = &dialogs;
        d.defaults = &f.defaults;
        MenuBarVMMenu tray(std::move(d), false);
        QVERIFY(!tray.trayIcon());
        QCOMPARE(menuBarViewLines(*tray.menu()),
                 (QStringList{"(off) No virtual machines yet", "---", "Open Halvane", "Quit Halvane"}));
        QCOMPARE(tray.shownSymbol(), QStringLiteral("square.stack.3d.up"));

        auto vm = f.addVM(QStringLiteral("Alpha"));
        QTRY_COMPARE(menuBarViewLines(*tray.menu()).value(0), QStringLiteral("Alpha \u2014 Stopped"));
        vm->setStatus(VMStatus::running);
        QTRY_COMPARE(tray.shownSymbol(), QStringLiteral("square.stack.3d.up.fill"));
        QCOMPARE(menuBarViewLines(*tray.menu()).mid(0, 3),
                 (QStringList{"(off) 1 running", "---", "Alpha \u2014 Running"}));
    }

    // The library changes while the menu and a VM's submenu are open, with the pointer and
    // the keyboard moving through them and the menus' own timers running: nothing the open
    // menus point at is deleted (the run under AddressSanitizer would stop at once), the
    // open submenu stays the same one, and the menu shows the library as it is; what was
    // hidden meanwhile goes once the menu has closed.
    void changesWhileTheMenuIsOpen()
    {
        QApplication::setStyle(new MenuBarViewFastMenuStyle);
        test::VMServiceFixture f;
        test::RecordingAppDialogs dialogs;
        MenuBarVMMenuModel::Dependencies d;
        d.vmService = f.service.get();
        d.dialogs = &dialogs;
        d.defaults = &f.defaults;
        MenuBarVMMenu tray(std::move(d), false);
        auto alpha = f.addVM(QStringLiteral("Alpha"));
        auto beta = f.addVM(QStringLiteral("Beta"));
        alpha->setStatus(VMStatus::running);
        QTRY_COMPARE(tray.shownSymbol(), QStringLiteral("square.stack.3d.up.fill"));

        QMenu *menu = tray.menu();
        menu->popup(QPoint(40, 40));
        QTRY_VERIFY(menu->isVisible());
        QAction *alphaEntry = menuBarViewEntry(*menu, QStringLiteral("Alpha"));
        QVERIFY(alphaEntry && alphaEntry->menu());
        QMenu *alphaMenu = alphaEntry->menu();
        // Keyboard onto the running VM's entry and into its submenu.
        menu->setActiveAction(alphaEntry);
        QTest::keyClick(menu, Qt::Key_Right);
        QTRY_VERIFY(alphaMenu->isVisible());
        QTest::keyClick(alphaMenu, Qt::Key_Down);

        // Each change is followed by pointer moves over the entries, off them and back, and
        // a turn of the event loop long enough for the menus' popup and close timers.
        const auto wiggle = [&] {
            for (QAction *action : menu->actions()) {
                if (!action->isVisible() || action->isSeparator())
                    continue;
                QTest::mouseMove(menu, menu->actionGeometry(action).center());
                QTest::qWait(3);
            }
            QTest::mouseMove(menu, QPoint(menu->width() + 30, 5));
            if (alphaMenu->isVisible() && !alphaMenu->actions().isEmpty())
                QTest::mouseMove(alphaMenu, alphaMenu->actionGeometry(alphaMenu->actions().first()).center());
            QTest::keyClick(QApplication::activePopupWidget() ? QApplication::activePopupWidget() : menu, Qt::Key_Down);
            QTest::qWait(15);
        };
        const VMStatus statuses[] = {VMStatus::paused, VMStatus::running, VMStatus::stopped, VMStatus::starting,
                                     VMStatus::running};
        for (const VMStatus status : statuses) {
            alpha->setStatus(status);
            beta->setStatus(status == VMStatus::stopped ? VMStatus::running : VMStatus::stopped);
            wiggle();
        }
        auto gamma = f.addVM(QStringLiteral("Gamma"));
        wiggle();
        QList<std::shared_ptr<VMRecord>> shown = f.service->vms();
        shown.removeIf([&beta](const std::shared_ptr<VMRecord> &vm) { return vm->id() == beta->id(); });
        f.service->setVms(shown);
        wiggle();
        QVERIFY(menu->isVisible());
        QCOMPARE(menuBarViewEntry(*menu, QStringLiteral("Alpha")), alphaEntry);
        QCOMPARE(alphaEntry->menu(), alphaMenu);

        // What shows is the library now: Alpha running, Gamma stopped, Beta gone.
        QStringList visible;
        for (const QAction *action : menu->actions()) {
            if (action->isVisible())
                visible.append(action->isSeparator() ? QStringLiteral("---") : action->text());
        }
        QCOMPARE(visible.count(QStringLiteral("1 running")), 1);
        QVERIFY(visible.contains(QStringLiteral("Alpha \u2014 Running")));
        QVERIFY(visible.contains(QStringLiteral("Gamma \u2014 Stopped")));
        QVERIFY(!visible.join(u' ').contains(QStringLiteral("Beta")));
        QVERIFY(menu->actions().size() > visible.size()); // the retired entries are only hidden

        menu->hide();
        QTRY_COMPARE(menuBarViewHiddenCount(*menu), 0);
        QVERIFY(!menuBarViewLines(*menu).join(u' ').contains(QStringLiteral("Beta")));
        QCOMPARE(menuBarViewEntry(*menu, QStringLiteral("Gamma"))->text(), QStringLiteral("Gamma \u2014 Stopped"));
        Q_UNUSED(gamma)
    }

    // Opened against the bottom of the screen, as from a tray at the bottom, the menu and the
    // VM's open submenu stay inside the screen while the VM starts (a header line and a
    // divider appear, the submenu gains its actions) and stops again.
    void staysInsideTheScreenWhileVMsChange()
    {
        QApplication::setStyle(new MenuBarViewFastMenuStyle);
        test::VMServiceFixture f;
        test::RecordingAppDialogs dialogs;
        VMActivityRegistry registry;
        MenuBarVMMenuModel::Dependencies d;
        d.vmService = f.service.get();
        d.dialogs = &dialogs;
        d.defaults = &f.defaults;
        d.activity = &registry;
        MenuBarVMMenu tray(std::move(d), false);
        auto alpha = f.addVM(QStringLiteral("Alpha"));
        f.addVM(QStringLiteral("Beta"));
        QTRY_VERIFY(menuBarViewEntry(*tray.menu(), QStringLiteral("Beta")));

        QMenu *menu = tray.menu();
        const QRect available = menu->screen()->availableGeometry();
        menu->popup(QPoint(available.right() - 300, available.bottom() - menu->sizeHint().height() + 1));
        QTRY_VERIFY(menu->isVisible());
        QCOMPARE(menu->geometry().bottom(), available.bottom());
        QAction *alphaEntry = menuBarViewEntry(*menu, QStringLiteral("Alpha"));
        QMenu *alphaMenu = alphaEntry->menu();
        menu->setActiveAction(alphaEntry);
        QTest::keyClick(menu, Qt::Key_Right);
        QTRY_VERIFY(alphaMenu->isVisible());
        const int closedHeight = menu->height();

        const auto inside = [&](const char *step) {
            QTest::qWait(20);
            QVERIFY2(available.contains(menu->geometry()), step);
            QVERIFY2(!alphaMenu->isVisible() || available.contains(alphaMenu->geometry()), step);
        };
        alpha->setStatus(VMStatus::starting);
        inside("starting");
        alpha->setStatus(VMStatus::running);
        QTRY_VERIFY(menu->height() > closedHeight);
        QCOMPARE(menuBarViewEntry(*menu, QStringLiteral("Alpha"))->text(), QStringLiteral("Alpha \u2014 Running"));
        inside("running");
        // The shut-down's wait for the guest reads as such.
        QVERIFY(registry.beginPowerAction(alpha->id(), true));
        registry.noteGracefulStop(alpha->id(), QDateTime::currentDateTimeUtc().addSecs(30));
        QTRY_COMPARE(menuBarViewEntry(*menu, QStringLiteral("Alpha"))->text(),
                     QStringLiteral("Alpha \u2014 Shutting Down\u2026"));
        inside("shutting down");
        alpha->setStatus(VMStatus::stopped);
        registry.endPowerAction(alpha->id());
        QTRY_COMPARE(menuBarViewEntry(*menu, QStringLiteral("Alpha"))->text(), QStringLiteral("Alpha \u2014 Stopped"));
        inside("stopped");
        menu->hide();
    }

    // A copied address replaces every format the clipboard held.
    void copyReplacesTheClipboard()
    {
        auto *rich = new QMimeData;
        rich->setHtml(QStringLiteral("<b>old</b>"));
        rich->setText(QStringLiteral("old"));
        rich->setImageData(QImage(4, 4, QImage::Format_ARGB32));
        QGuiApplication::clipboard()->setMimeData(rich);

        MenuBarVMMenu::copyToClipboard(QStringLiteral("192.168.64.7"));

        const QMimeData *now = QGuiApplication::clipboard()->mimeData();
        QCOMPARE(now->text(), QStringLiteral("192.168.64.7"));
        QVERIFY(!now->hasHtml());
        QVERIFY(!now->hasImage());
    }

    void statusIcons_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QColor>("tray");
        // Panels themed apart from the application: the light one is the colour the icon
        // vanished on (1.18:1), the dark one a usual dark panel.
        QTest::newRow("light application, light tray") << false << QColor(0xdc, 0xda, 0xd5);
        QTest::newRow("light application, dark tray") << false << QColor(0x1e, 0x1e, 0x20);
        QTest::newRow("dark application, light tray") << true << QColor(0xdc, 0xda, 0xd5);
        QTest::newRow("dark application, dark tray") << true << QColor(0x1e, 0x1e, 0x20);
        QTest::newRow("dark application, white tray") << true << QColor(Qt::white);
        QTest::newRow("light application, black tray") << false << QColor(Qt::black);
    }

    // The running and the idle icon are both drawn, and differ; each is drawn in the
    // appearance's text colour and stands out, laid on the tray at the tray's usual 22 px, from
    // a tray of either lightness: WCAG 2.1's 3:1 for graphical objects over a good part of the
    // shape, whichever the application's appearance.
    void statusIcons()
    {
        QFETCH(bool, dark);
        QFETCH(QColor, tray);
        const QPalette palette = dark ? HvAppearance::darkPalette() : HvAppearance::lightPalette();
        QApplication::setPalette(palette);
        const auto restore = qScopeGuard([] { QApplication::setPalette(HvAppearance::lightPalette()); });
        const QImage idle = MenuBarVMMenu::statusIcon(MenuBarStatusLabel::idleSymbol).pixmap(22, 22).toImage();
        const QImage running = MenuBarVMMenu::statusIcon(MenuBarStatusLabel::runningSymbol).pixmap(22, 22).toImage();
        QVERIFY(!idle.isNull());
        QVERIFY(!running.isNull());
        QVERIFY(idle != running);
        for (const QImage &icon : {idle, running}) {
            QImage onTray(icon.size(), QImage::Format_RGB32);
            onTray.fill(tray);
            QPainter(&onTray).drawImage(0, 0, icon);
            int drawn = 0;
            int standing = 0;
            int inTextColour = 0;
            for (int y = 0; y < icon.height(); ++y) {
                for (int x = 0; x < icon.width(); ++x) {
                    const QColor pixel = icon.pixelColor(x, y);
                    if (pixel.alpha() < 128)
                        continue;
                    ++drawn;
                    if (pixel.alpha() >= 250 && test::closeTo(pixel, palette.color(QPalette::WindowText), 1))
                        ++inTextColour;
                    if (test::contrastRatio(onTray.pixelColor(x, y), tray) >= 3.0)
                        ++standing;
                }
            }
            QVERIFY(inTextColour > 0);
            QVERIFY2(standing >= 16 && standing * 4 >= drawn,
                     qPrintable(QStringLiteral("%1 of %2 drawn pixels reach 3:1 against the tray %3")
                                    .arg(standing)
                                    .arg(drawn)
                                    .arg(QString::fromLatin1(test::describe(tray)))));
        }
    }
};

HALVANE_TEST_MAIN(TestMenuBarVMMenuView)

#include "tst_menubarvmmenuview.moc"
