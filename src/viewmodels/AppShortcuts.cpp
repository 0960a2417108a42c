#include "viewmodels/AppShortcuts.h"

#include "viewmodels/VMCommandActions.h"

namespace halvane {

const QList<AppShortcuts::Entry> &AppShortcuts::all()
{
    static const QList<Entry> entries = [] {
        QList<Entry> list{
            {Command::newVirtualMachine, 0, QStringLiteral("Ctrl+N")},
            {Command::settings, 0, QStringLiteral("Ctrl+,")},
            {Command::quit, 0, QStringLiteral("Ctrl+Q")},
            {Command::startOrResume, 0, QStringLiteral("Ctrl+Alt+R")},
            // Ctrl+Alt+D shows the desktop on several desktops.
            {Command::showDisplay, 0, QStringLiteral("Ctrl+Shift+D")},
            {Command::shutDown, 0, QStringLiteral("Ctrl+Alt+Q")},
            // Ctrl+Alt+Backspace ends the X session where the server allows it, and
            // Ctrl+Alt+Delete itself is the desktop's; End sits next to Delete.
            {Command::sendControlAltDelete, 0, QStringLiteral("Ctrl+Alt+End")},
        };
        for (int position = 0; position < VMDetailTabs::all().size(); ++position)
            list.append({Command::selectTab, position, QStringLiteral("Ctrl+%1").arg(position + 1)});
        return list;
    }();
    return entries;
}

QString AppShortcuts::keys(Command command, int position)
{
    for (const Entry &entry : all()) {
        if (entry.command == command && (command != Command::selectTab || entry.position == position))
            return entry.keys;
    }
    return {};
}

} // namespace halvane
