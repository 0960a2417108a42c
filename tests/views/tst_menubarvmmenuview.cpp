// The tray icon's menu drawn from menu items, and what its actions do to the desktop.

#include "models/VMRecord.h"
#include "support/RecordingAppDialogs.h"
#include "support/VMServiceFixture.h"
#include "views/MenuBarVMMenu.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QMimeData>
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
        QCOMPARE(menu.actions().last()->shortcut(), QKeySequence(QKeySequence::Quit));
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

    // The running and the idle icon are both drawn, and differ.
    void statusIcons()
    {
        const QImage idle = MenuBarVMMenu::statusIcon(MenuBarStatusLabel::idleSymbol).pixmap(32, 32).toImage();
        const QImage running = MenuBarVMMenu::statusIcon(MenuBarStatusLabel::runningSymbol).pixmap(32, 32).toImage();
        QVERIFY(!idle.isNull());
        QVERIFY(!running.isNull());
        QVERIFY(idle != running);
    }
};

HALVANE_TEST_MAIN(TestMenuBarVMMenuView)

#include "tst_menubarvmmenuview.moc"
