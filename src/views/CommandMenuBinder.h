#pragma once

#include "viewmodels/CommandMenuItem.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>

class QAction;
class QMenu;

namespace halvane {

// Draws a model's command items into a menu, ahead of `before` (at the end when null), and
// keeps titles and enabled states in line whenever refresh() is called. Triggering an action
// hands its command number to `trigger`.
class CommandMenuBinder final : public QObject
{
    Q_OBJECT

public:
    CommandMenuBinder(QMenu *menu, QAction *before, std::function<QList<CommandMenuItem>()> items,
                      std::function<void(int command)> trigger, QObject *parent = nullptr);

    void refresh();
    // The menu's actions for the items, separators included, in order.
    const QList<QAction *> &actions() const { return m_actions; }
    // The action of a command, or null.
    QAction *action(int command) const;

private:
    QPointer<QMenu> m_menu;
    QPointer<QAction> m_before;
    std::function<QList<CommandMenuItem>()> m_items;
    std::function<void(int)> m_trigger;
    QList<QAction *> m_actions;
    QList<CommandMenuItem> m_shown;
    // Set while a change of shape waits for the open menu to close.
    QMetaObject::Connection m_redrawOnHide;
};

} // namespace halvane
