#pragma once

#include "models/RecordValueTypes.h"

#include <QList>
#include <QString>

#include <functional>

namespace halvane {

// What a window offers the Virtual Machine menu for the VM it shows. The window rebuilds it
// whenever what it shows changes and hands it to its VMMenuCommands; the actions start their
// own asynchronous work, confirm where needed and report their own errors.
struct VMCommandActions
{
    QString name;
    // The status when the value was built.
    VMStatus status = VMStatus::stopped;
    // The power commands are off while the VM is inside an exclusive operation or power action.
    bool isBusy = false;
    // Its guest finishes a shutdown whose stop was called off: only Force Stop… is offered.
    bool isShuttingDownByItself = false;
    // A saved state waits in the bundle: start() resumes from it, and the menu says Resume.
    bool hasSuspendedState = false;
    // The window has detail tabs that selectTab() can switch.
    bool canSelectTabs = false;
    std::function<void()> start;
    std::function<void()> stop;
    std::function<void()> forceStop;
    std::function<void()> restart;
    std::function<void()> pause;
    std::function<void()> resume;
    std::function<void()> showDisplay;
    // Takes a tab identifier of VMDetailTabs.
    std::function<void(int)> selectTab;
};

// Which power commands a VM offers in its status, the one rule of every menu in every window
// (both Virtual Machine menus, the display window's Power menu, the sidebar's context menu, the
// tray). A busy VM offers none of them (VMActivityRegistry::isBusy()): what already runs, a
// stop waiting for its guest, a suspend, the quit, a backup, is not fought from a menu, and its
// force stop is the lifecycle core's own at the end of the wait. A guest shutting down by
// itself (its stop was called off, VMActivityRegistry::isShuttingDownByItself()) is on its way
// out and nothing will power it off: it offers Force Stop… alone.
struct VMPowerCommands
{
    bool start = false;    // stopped or failed (a suspended VM's start resumes it)
    bool resume = false;   // paused
    bool pause = false;    // running
    bool restart = false;  // running or paused
    bool shutDown = false; // running or paused
    bool forceStop = false; // starting, running or paused

    static VMPowerCommands of(VMStatus status, bool busy, bool shuttingDownByItself);
};

// What a window that shows a guest's screen offers the menu.
struct GuestDisplayActions
{
    bool isConnected = false;
    std::function<void()> sendControlAltDelete;

    // The keys that send Ctrl+Alt+Delete to the guest (portable key sequence text), from the
    // shortcut table.
    static const QString &controlAltDeleteShortcut();
};

// The detail pane's tabs as the menu lists them. The identifiers are the pane's own and not in
// list order: Snapshots is 4 and Logs is 3.
namespace VMDetailTabs {

struct Tab
{
    int id = 0;
    QString title;
    bool operator==(const Tab &) const = default;
};

const QList<Tab> &all();

} // namespace VMDetailTabs

} // namespace halvane
