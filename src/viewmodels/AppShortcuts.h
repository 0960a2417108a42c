#pragma once

#include <QList>
#include <QString>

namespace halvane {

// Every keyboard shortcut of the application in one table, as portable key sequence text
// ("Ctrl+Alt+R"). The menus take their keys from here and show them. Linux desktops keep the
// Super key for themselves, so no entry uses it: the app's own commands are on Ctrl, commands
// on a VM on Ctrl+Alt, and Ctrl+Shift where a desktop already takes Ctrl+Alt.
namespace AppShortcuts {

enum class Command {
    newVirtualMachine,
    settings,
    quit,
    startOrResume,
    showDisplay,
    shutDown,
    sendControlAltDelete,
    selectTab, // one per detail tab, by position: Ctrl+1 for the first
};

struct Entry
{
    Command command;
    int position = 0; // selectTab only, from 0
    QString keys;
};

// The key sequence of a command; for selectTab, of the tab at `position` (empty past the last).
QString keys(Command command, int position = 0);
// Every entry, tabs included.
const QList<Entry> &all();

} // namespace AppShortcuts

} // namespace halvane
