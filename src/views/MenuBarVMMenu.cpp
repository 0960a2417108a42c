#include "views/MenuBarVMMenu.h"

#include "viewmodels/AppShortcuts.h"
#include "views/components/WindowPlacement.h"
#include "views/designsystem/HvIcons.h"

#include <QAction>
#include <QClipboard>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMimeData>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace halvane {

namespace {

// Menu texts are shown verbatim: a "&" in a VM's name must not turn into a mnemonic.
QString menuBarVMMenuEscaped(const QString &text)
{
    QString escaped = text;
    escaped.replace(u'&', QStringLiteral("&&"));
    return escaped;
}

// Which item an action stands for, and whether it waits to be deleted.
constexpr char MenuBarItemKeyProperty[] = "halvaneMenuItemKey";
constexpr char MenuBarRetiredProperty[] = "halvaneMenuItemRetired";

// Holds what a button runs. The action stays while its item changes (a VM's "Start" becomes
// "Resume" for another record), so the function is replaced here rather than reconnected.
class MenuBarActionSlot final : public QObject
{
public:
    explicit MenuBarActionSlot(QAction *action) : QObject(action)
    {
        connect(action, &QAction::triggered, this, [this] {
            // A copy: running it may redraw the menu, which replaces m_run.
            const std::function<void()> run = m_run;
            if (run)
                run();
        });
    }

    std::function<void()> m_run;
};

// Items of the same key are drawn by the same action.
QString menuBarItemKey(const MenuBarMenuItem &item)
{
    switch (item.kind) {
    case MenuBarMenuItem::Kind::divider:
        return QStringLiteral("divider");
    case MenuBarMenuItem::Kind::text:
        return QStringLiteral("text");
    case MenuBarMenuItem::Kind::button:
        return QStringLiteral("button");
    case MenuBarMenuItem::Kind::submenu:
        return QStringLiteral("vm:") + item.vmID.toString(QUuid::WithoutBraces);
    }
    return {};
}

bool menuBarIsRetired(const QAction *action)
{
    return action->property(MenuBarRetiredProperty).toBool();
}

// The submenu `action` opens when it is that submenu's own action (then the submenu owns it).
QMenu *menuBarOwnedSubmenu(QAction *action)
{
    QMenu *submenu = action->menu();
    return submenu && submenu->menuAction() == action ? submenu : nullptr;
}

void menuBarRelease(QMenu *menu, QAction *action)
{
    menu->removeAction(action);
    if (QMenu *submenu = menuBarOwnedSubmenu(action))
        submenu->deleteLater();
    else
        action->deleteLater();
}

QAction *menuBarMakeAction(QMenu *menu, const MenuBarMenuItem &item)
{
    QAction *action = nullptr;
    switch (item.kind) {
    case MenuBarMenuItem::Kind::divider:
        action = new QAction(menu);
        action->setSeparator(true);
        break;
    case MenuBarMenuItem::Kind::text:
        action = new QAction(menu);
        break;
    case MenuBarMenuItem::Kind::button:
        action = new QAction(menu);
        new MenuBarActionSlot(action);
        break;
    case MenuBarMenuItem::Kind::submenu:
        action = (new QMenu(menu))->menuAction();
        break;
    }
    action->setProperty(MenuBarItemKeyProperty, menuBarItemKey(item));
    return action;
}

void menuBarUpdate(QAction *action, const MenuBarMenuItem &item, bool menuIsOpen)
{
    switch (item.kind) {
    case MenuBarMenuItem::Kind::divider:
        return;
    case MenuBarMenuItem::Kind::text:
        action->setText(menuBarVMMenuEscaped(item.title));
        action->setEnabled(false);
        return;
    case MenuBarMenuItem::Kind::button:
        action->setText(menuBarVMMenuEscaped(item.title));
        action->setEnabled(item.enabled);
        action->setShortcut(item.shortcut == MenuBarMenuItem::Shortcut::quit ? QKeySequence(AppShortcuts::keys(AppShortcuts::Command::quit))
                                                                             : QKeySequence());
        if (auto *slot = action->findChild<MenuBarActionSlot *>(QString(), Qt::FindDirectChildrenOnly))
            slot->m_run = item.action;
        return;
    case MenuBarMenuItem::Kind::submenu:
        if (QMenu *submenu = action->menu()) {
            submenu->setTitle(menuBarVMMenuEscaped(item.title));
            MenuBarVMMenu::render(submenu, item.children, menuIsOpen);
        }
        return;
    }
}

} // namespace

MenuBarVMMenu::MenuBarVMMenu(MenuBarVMMenuModel::Dependencies dependencies, bool showsTrayIcon, QObject *parent)
    : QObject(parent), m_menu(std::make_unique<QMenu>())
{
    if (!dependencies.copyText)
        dependencies.copyText = &MenuBarVMMenu::copyToClipboard;
    m_model = std::make_unique<MenuBarVMMenuModel>(std::move(dependencies));
    connect(m_model.get(), &MenuBarVMMenuModel::changed, this, &MenuBarVMMenu::scheduleRebuild);
    // Just before it opens the menu is still closed, so the redraw may release what earlier
    // redraws retired; from then on until it has closed, redraws only update it in place.
    connect(m_menu.get(), &QMenu::aboutToShow, this, [this] {
        m_menuOpen = false;
        rebuild();
        m_menuOpen = true;
    });
    connect(m_menu.get(), &QMenu::aboutToHide, this, [this] {
        m_menuOpen = false;
        // After the menu's own hiding and any action it triggers are done.
        QTimer::singleShot(0, this, [this] {
            if (!isMenuOpen())
                removeRetiredActions(m_menu.get());
        });
    });
    // The menu is a widget, told of every change of the application's palette.
    m_menu->installEventFilter(this);
    if (showsTrayIcon) {
        m_tray = new QSystemTrayIcon(this);
        m_tray->setContextMenu(m_menu.get());
        m_tray->setToolTip(MenuBarStatusLabel::accessibilityLabel);
        // A click opens the menu too, as a pull-down from the status area.
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger && !m_menu->isVisible())
                m_menu->popup(QCursor::pos());
        });
    }
    rebuild();
    if (m_tray)
        m_tray->show();
}

MenuBarVMMenu::~MenuBarVMMenu()
{
    // The icon goes before the menu it shows.
    delete m_tray;
    m_tray = nullptr;
}

bool MenuBarVMMenu::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_menu.get() && event->type() == QEvent::PaletteChange && m_tray && !m_shownSymbol.isEmpty())
        m_tray->setIcon(statusIcon(m_shownSymbol));
    return QObject::eventFilter(watched, event);
}

QIcon MenuBarVMMenu::statusIcon(const QString &symbolName)
{
    // The two states must look different, which a theme's single icon cannot promise. The
    // tray is the desktop's, often themed apart from the application: the symbol carries its
    // own contrasting ring.
    const QIcon bundled = hvOutlinedSymbolIcon(symbolName);
    return bundled.isNull() ? hvSymbolIcon(symbolName) : bundled;
}

void MenuBarVMMenu::copyToClipboard(const QString &text)
{
    auto *data = new QMimeData;
    data->setText(text);
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

void MenuBarVMMenu::scheduleRebuild()
{
    // Changes arrive while an action of this menu runs (a start registers its power action
    // before the triggered signal returns): the actions are replaced only afterwards.
    if (m_rebuildPending)
        return;
    m_rebuildPending = true;
    QTimer::singleShot(0, this, &MenuBarVMMenu::rebuild);
}

bool MenuBarVMMenu::isMenuOpen() const
{
    return m_menuOpen || m_menu->isVisible();
}

void MenuBarVMMenu::rebuild()
{
    m_rebuildPending = false;
    const bool open = isMenuOpen();
    render(m_menu.get(), m_model->items(), open);
    if (open)
        keepInsideScreen(m_menu.get());
    const QString symbol = m_model->statusSymbolName();
    if (symbol != m_shownSymbol) {
        m_shownSymbol = symbol;
        if (m_tray)
            m_tray->setIcon(statusIcon(symbol));
    }
}

void MenuBarVMMenu::render(QMenu *menu, const QList<MenuBarMenuItem> &items, bool menuIsOpen)
{
    if (!menuIsOpen)
        removeRetiredActions(menu);

    QList<QAction *> shown;
    QStringList shownKeys;
    for (QAction *action : menu->actions()) {
        if (menuBarIsRetired(action))
            continue;
        shown.append(action);
        shownKeys.append(action->property(MenuBarItemKeyProperty).toString());
    }
    QStringList keys;
    for (const MenuBarMenuItem &item : items)
        keys.append(menuBarItemKey(item));

    // Keep the longest run of actions that already stand in the wanted order (a longest
    // common subsequence of the keys): a VM's submenu open under the pointer stays the same
    // submenu when a header line appears above it or another VM goes away.
    const qsizetype n = shown.size();
    const qsizetype m = keys.size();
    std::vector<int> common(size_t((n + 1) * (m + 1)), 0);
    const auto at = [&common, m](qsizetype i, qsizetype j) -> int & { return common[size_t(i * (m + 1) + j)]; };
    for (qsizetype i = n - 1; i >= 0; --i) {
        for (qsizetype j = m - 1; j >= 0; --j)
            at(i, j) = shownKeys.at(i) == keys.at(j) ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
    QList<QAction *> placed(m, nullptr);
    QList<bool> kept(n, false);
    for (qsizetype i = 0, j = 0; i < n && j < m;) {
        if (shownKeys.at(i) == keys.at(j)) {
            placed[j] = shown.at(i);
            kept[i] = true;
            ++i;
            ++j;
        } else if (at(i + 1, j) >= at(i, j + 1)) {
            ++i;
        } else {
            ++j;
        }
    }

    for (qsizetype i = 0; i < n; ++i) {
        if (kept.at(i))
            continue;
        QAction *action = shown.at(i);
        if (menuIsOpen) {
            action->setVisible(false);
            action->setEnabled(false);
            action->setProperty(MenuBarRetiredProperty, true);
            if (auto *slot = action->findChild<MenuBarActionSlot *>(QString(), Qt::FindDirectChildrenOnly))
                slot->m_run = nullptr;
        } else {
            menuBarRelease(menu, action);
        }
    }
    for (qsizetype j = m - 1; j >= 0; --j) {
        if (placed.at(j))
            continue;
        QAction *before = j + 1 < m ? placed.at(j + 1) : nullptr;
        placed[j] = menuBarMakeAction(menu, items.at(j));
        menu->insertAction(before, placed.at(j));
    }
    for (qsizetype j = 0; j < m; ++j)
        menuBarUpdate(placed.at(j), items.at(j), menuIsOpen);
}

void MenuBarVMMenu::keepInsideScreen(QMenu *menu)
{
    if (!menu->isVisible())
        return;
    // An open menu takes its new size where it stands and grows down and to the right, past
    // the screen's edge when it stands near one (a tray at the bottom opens it upwards).
    menu->adjustSize();
    if (const QScreen *screen = menu->screen()) {
        const QRect frame = WindowPlacement::clamped(menu->geometry(), menu->minimumSize(),
                                                     screen->availableGeometry());
        if (frame != menu->geometry())
            menu->setGeometry(frame);
    }
    for (QAction *action : menu->actions()) {
        if (QMenu *submenu = menuBarOwnedSubmenu(action))
            keepInsideScreen(submenu);
    }
}

void MenuBarVMMenu::removeRetiredActions(QMenu *menu)
{
    for (QAction *action : menu->actions()) {
        if (menuBarIsRetired(action))
            menuBarRelease(menu, action);
        else if (QMenu *submenu = menuBarOwnedSubmenu(action))
            removeRetiredActions(submenu);
    }
}

} // namespace halvane
