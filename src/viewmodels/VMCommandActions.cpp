/*
 * Implements the value helpers declared beside VMCommandActions: the power-command rule for a
 * status, the cached text of the Ctrl+Alt+Delete shortcut, and the translated list of detail tabs.
 */
#include "viewmodels/VMCommandActions.h"

#include "viewmodels/AppShortcuts.h"

#include <QCoreApplication>

namespace halvane {

VMPowerCommands VMPowerCommands::of(VMStatus status, bool busy, bool shuttingDownByItself)
{
    VMPowerCommands commands;
    if (busy)
        return commands;
    const bool live = status == VMStatus::running || status == VMStatus::paused;
    // A live guest that is finishing its own shutdown offers Force Stop alone. A stopped VM with
    // the same flag falls through to the ordinary rules.
    if (shuttingDownByItself && live) {
        commands.forceStop = true;
        return commands;
    }
    commands.start = status == VMStatus::stopped || status == VMStatus::error;
    commands.resume = status == VMStatus::paused;
    commands.pause = status == VMStatus::running;
    commands.restart = live;
    commands.shutDown = live;
    commands.forceStop = live || status == VMStatus::starting;
    return commands;
}

const QString &GuestDisplayActions::controlAltDeleteShortcut()
{
    static const QString shortcut = AppShortcuts::keys(AppShortcuts::Command::sendControlAltDelete);
    return shortcut;
}

const QList<VMDetailTabs::Tab> &VMDetailTabs::all()
{
    // The list is built on the first call, so its titles are translated in the language active at
    // that moment. The ids follow the pane, not the list order.
    static const QList<Tab> tabs{
        {0, QCoreApplication::translate("VMDetailTabs", "Overview")},
        {1, QCoreApplication::translate("VMDetailTabs", "Display")},
        {2, QCoreApplication::translate("VMDetailTabs", "Shared Folders")},
        {4, QCoreApplication::translate("VMDetailTabs", "Snapshots")},
        {3, QCoreApplication::translate("VMDetailTabs", "Logs")},
    };
    return tabs;
}

} // namespace halvane
