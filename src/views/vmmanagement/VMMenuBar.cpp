#include "views/vmmanagement/VMMenuBar.h"

#include "viewmodels/VMMenuCommands.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <vector>

namespace halvane {

namespace {

// The menu's entries are updated in place rather than rebuilt: an entry's action may publish a
// new value while its QAction is still emitting triggered().
struct VMMenuBarEntries
{
    std::vector<QAction *> actions;
    std::vector<std::function<void()>> triggers;
    // The entries changed shape while the menu was open; they are redrawn once it closes.
    bool stale = false;
};

void vmMenuBarRefresh(QMenu *menu, VMMenuCommands &commands, const std::shared_ptr<VMMenuBarEntries> &shared)
{
    VMMenuBarEntries &entries = *shared;
    const QList<VMMenuItem> items = commands.items();
    if (entries.actions.size() != size_t(items.size())) {
        // The open menu and its timers still point at its actions.
        if (menu->isVisible()) {
            entries.stale = true;
            return;
        }
        for (QAction *action : entries.actions) {
            menu->removeAction(action);
            action->deleteLater();
        }
        entries.actions.clear();
        entries.triggers.assign(size_t(items.size()), {});
        for (qsizetype i = 0; i < items.size(); ++i) {
            QAction *action = nullptr;
            if (items.at(i).kind == VMMenuItem::Kind::separator) {
                action = menu->addSeparator();
            } else {
                action = menu->addAction(QString());
                // The entries act on their own window's VM only.
                action->setShortcutContext(Qt::WindowShortcut);
                QObject::connect(action, &QAction::triggered, menu, [shared, i] {
                    const std::function<void()> trigger = shared->triggers.at(size_t(i));
                    if (trigger)
                        trigger();
                });
            }
            entries.actions.push_back(action);
        }
    }
    entries.stale = false;
    for (qsizetype i = 0; i < items.size(); ++i) {
        const VMMenuItem &item = items.at(i);
        QAction *action = entries.actions.at(size_t(i));
        entries.triggers.at(size_t(i)) = item.trigger;
        if (item.kind == VMMenuItem::Kind::separator)
            continue;
        action->setText(item.title);
        action->setShortcut(QKeySequence::fromString(item.shortcut, QKeySequence::PortableText));
        action->setEnabled(item.isEnabled);
    }
}

} // namespace

QMenu *installVMMenu(VMMenuCommands &commands, QMenuBar *menuBar)
{
    auto *menu = menuBar->addMenu(VMMenuCommands::menuTitle());
    menu->setObjectName(QStringLiteral("virtualMachineMenu"));
    auto entries = std::make_shared<VMMenuBarEntries>();
    vmMenuBarRefresh(menu, commands, entries);
    QPointer<QMenu> guard(menu);
    QObject::connect(&commands, &VMMenuCommands::changed, menu, [guard, &commands, entries] {
        if (guard)
            vmMenuBarRefresh(guard, commands, entries);
    });
    QObject::connect(menu, &QMenu::aboutToHide, menu, [guard, &commands, entries] {
        if (!entries->stale)
            return;
        QTimer::singleShot(0, guard, [guard, &commands, entries] {
            if (guard && entries->stale && !guard->isVisible())
                vmMenuBarRefresh(guard, commands, entries);
        });
    });
    return menu;
}

} // namespace halvane
