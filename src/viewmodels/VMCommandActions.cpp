#include "viewmodels/VMCommandActions.h"

#include "viewmodels/AppShortcuts.h"

#include <QCoreApplication>

namespace halvane {

const QString &GuestDisplayActions::controlAltDeleteShortcut()
{
    static const QString shortcut = AppShortcuts::keys(AppShortcuts::Command::sendControlAltDelete);
    return shortcut;
}

const QList<VMDetailTabs::Tab> &VMDetailTabs::all()
{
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
