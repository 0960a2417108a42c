#pragma once

#include "viewmodels/MenuBarVMMenuModel.h"

#include <QIcon>
#include <QObject>
#include <QPointer>

#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace halvane {

// The tray icon of the desktop's status area with its menu, drawn from a MenuBarVMMenuModel:
// the icon shows whether any VM runs, the menu follows the model whenever it changes (in
// place while it is open) and again just before it opens. On a desktop without a status area
// nothing is shown.
class MenuBarVMMenu final : public QObject
{
    Q_OBJECT

public:
    // `showsTrayIcon` false builds the menu without an icon (a desktop without a tray).
    MenuBarVMMenu(MenuBarVMMenuModel::Dependencies dependencies, bool showsTrayIcon, QObject *parent = nullptr);
    ~MenuBarVMMenu() override;

    MenuBarVMMenuModel &model() { return *m_model; }
    QMenu *menu() const { return m_menu.get(); }
    // Null when no icon is shown.
    QSystemTrayIcon *trayIcon() const { return m_tray; }
    QString shownSymbol() const { return m_shownSymbol; }

    // Brings `menu` (and its submenus) to show `items`. Actions already there are kept and
    // updated in place where an item of the same kind stands (a VM's submenu stays the same
    // submenu while the VM is listed), new ones are inserted, and the rest are retired. While
    // `menuIsOpen` no action is removed or deleted, since the open menu and its timers still
    // point at them: retired actions are only hidden, and removeRetiredActions() releases
    // them once the menu has closed. Names and statuses are shown as they are: an ampersand
    // in a VM's name is no mnemonic.
    static void render(QMenu *menu, const QList<MenuBarMenuItem> &items, bool menuIsOpen = false);
    // Moves `menu` and its open submenus back inside the available area of their screen where
    // a change made while they were open made them larger.
    static void keepInsideScreen(QMenu *menu);
    // Deletes the actions render() retired in `menu` and its submenus. Call only while the
    // menu is closed.
    static void removeRetiredActions(QMenu *menu);
    // The tray's symbol, in the appearance's text colour: the desktop's status area is light or
    // dark as the desktop's scheme is. The status area keeps the pixels it was given, so the
    // icon is given again when the appearance changes.
    static QIcon statusIcon(const QString &symbolName);

    // Puts `text` on the clipboard as plain text, replacing everything it held.
    static void copyToClipboard(const QString &text);

    // Whether the menu is shown now (as a widget, or by the desktop's status area).
    bool isMenuOpen() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void scheduleRebuild();
    void rebuild();

    std::unique_ptr<MenuBarVMMenuModel> m_model;
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon *m_tray = nullptr;
    QString m_shownSymbol;
    bool m_rebuildPending = false;
    bool m_menuOpen = false;
};

} // namespace halvane
