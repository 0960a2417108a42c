#pragma once

#include "viewmodels/CommandMenuItem.h"

#include <QObject>

#include <functional>

namespace halvane {

class AppState;

// The File menu's "New Virtual Machine…" and "Import from Parallels Desktop…". They never run
// the flows themselves: they bring up the main window and post a request in the application
// state, which the library picks up when it shows.
class ImportCommands final : public QObject
{
    Q_OBJECT

public:
    enum Command { newVirtualMachine, importFromParallels };

    // `appState` must outlive the commands. `openMainWindow` shows and raises the main window.
    ImportCommands(AppState &appState, std::function<void()> openMainWindow, QObject *parent = nullptr);

    QList<CommandMenuItem> items() const;
    // Ignored while the command is disabled.
    void trigger(int command);

Q_SIGNALS:
    void itemsChanged();

private:
    AppState *m_appState;
    std::function<void()> m_openMainWindow;
};

} // namespace halvane
