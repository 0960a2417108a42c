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
// the icon shows whether any VM runs, the menu is rebuilt whenever the model changes and
// again just before it opens. On a desktop without a status area nothing is shown.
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

    // Draws `items` into `menu`, replacing what it held. Names and statuses are shown as they
    // are: an ampersand in a VM's name is no mnemonic.
    static void render(QMenu *menu, const QList<MenuBarMenuItem> &items);
    static QIcon statusIcon(const QString &symbolName);

    // Puts `text` on the clipboard as plain text, replacing everything it held.
    static void copyToClipboard(const QString &text);

private:
    void scheduleRebuild();
    void rebuild();

    std::unique_ptr<MenuBarVMMenuModel> m_model;
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon *m_tray = nullptr;
    QString m_shownSymbol;
    bool m_rebuildPending = false;
};

} // namespace halvane
