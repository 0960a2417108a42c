/*
 * Keeps a menu's actions matched to the command items that the items function returns each time
 * refresh() runs. When the list's shape (the commands and separators, in order) changes, the old
 * actions are removed and new ones are inserted ahead of the anchor; otherwise only titles and
 * enabled flags are updated in place. A change of shape while the menu is open waits until the
 * menu hides, then refresh() runs again on the next event-loop turn. m_actions and m_shown line up
 * index by index, which the title loop and action() rely on.
 */
#include "views/CommandMenuBinder.h"

#include "viewmodels/AppShortcuts.h"

#include <QAction>
#include <QMenu>
#include <QTimer>

namespace halvane {

CommandMenuBinder::CommandMenuBinder(QMenu *menu, QAction *before, std::function<QList<CommandMenuItem>()> items,
                                     std::function<void(int command)> trigger, QObject *parent)
    : QObject(parent), m_menu(menu), m_before(before), m_items(std::move(items)), m_trigger(std::move(trigger))
{
    refresh();
}

void CommandMenuBinder::refresh()
{
    // The menu is held by a QPointer, so a deleted menu turns every refresh into a no-op.
    if (!m_menu)
        return;
    const QList<CommandMenuItem> items = m_items();
    // Only commands and separator flags count, so a new title or enabled state alone reuses the
    // existing actions, even while the menu is open.
    const bool sameShape = items.size() == m_shown.size()
        && std::equal(items.begin(), items.end(), m_shown.begin(), [](const auto &a, const auto &b) {
               return a.command == b.command && a.isSeparator == b.isSeparator;
           });
    if (!sameShape && m_menu->isVisible()) {
        // The open menu and its timers still point at its actions: redrawn once it closes.
        if (!m_redrawOnHide) {
            m_redrawOnHide = connect(m_menu, &QMenu::aboutToHide, this, [this] {
                // Dropped before the redraw is queued, so the hide handler runs once per pending
                // change.
                disconnect(m_redrawOnHide);
                m_redrawOnHide = {};
                QTimer::singleShot(0, this, &CommandMenuBinder::refresh);
            });
        }
        return;
    }
    if (!sameShape) {
        // Removed later: the action being triggered may be among them.
        for (QAction *action : std::as_const(m_actions)) {
            m_menu->removeAction(action);
            action->deleteLater();
        }
        m_actions.clear();
        for (const CommandMenuItem &item : items) {
            auto *action = new QAction(m_menu);
            if (item.isSeparator) {
                action->setSeparator(true);
            } else {
                action->setObjectName(QStringLiteral("command%1").arg(item.command));
                if (item.shortcut == CommandMenuItem::Shortcut::newItem)
                    action->setShortcut(QKeySequence(AppShortcuts::keys(AppShortcuts::Command::newVirtualMachine)));
                const int command = item.command;
                connect(action, &QAction::triggered, this, [this, command] {
                    if (m_trigger)
                        m_trigger(command);
                });
            }
            m_menu->insertAction(m_before, action);
            m_actions.append(action);
        }
    }
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (items.at(i).isSeparator)
            continue;
        // Safe by index: m_actions was just rebuilt from items, or has the same shape as them.
        m_actions.at(i)->setText(items.at(i).title);
        m_actions.at(i)->setEnabled(items.at(i).isEnabled);
    }
    m_shown = items;
}

QAction *CommandMenuBinder::action(int command) const
{
    for (qsizetype i = 0; i < m_shown.size(); ++i) {
        if (!m_shown.at(i).isSeparator && m_shown.at(i).command == command)
            return m_actions.at(i);
    }
    return nullptr;
}

} // namespace halvane
