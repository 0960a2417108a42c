/*
 * Builds the two File-menu entries afresh from live application state on every call. When one is
 * triggered it checks that the entry is still enabled, shows the main window, then posts the
 * matching request to AppState. Three AppState signals feed itemsChanged, so the menu rebuilds
 * when onboarding, backend availability or the busy flag changes.
 */
#include "viewmodels/ImportCommands.h"

#include "services/app/AppState.h"

#include <algorithm>

namespace halvane {

ImportCommands::ImportCommands(AppState &appState, std::function<void()> openMainWindow, QObject *parent)
    : QObject(parent), m_appState(&appState), m_openMainWindow(std::move(openMainWindow))
{
    connect(m_appState, &AppState::hasCompletedOnboardingChanged, this, &ImportCommands::itemsChanged);
    connect(m_appState, &AppState::backendAvailabilityChanged, this, &ImportCommands::itemsChanged);
    connect(m_appState, &AppState::isPrimaryFlowBusyChanged, this, &ImportCommands::itemsChanged);
}

QList<CommandMenuItem> ImportCommands::items() const
{
    // Both entries need onboarding finished and no primary flow running.
    const bool open = m_appState->hasCompletedOnboarding() && !m_appState->isPrimaryFlowBusy();
    CommandMenuItem newVM;
    newVM.command = newVirtualMachine;
    newVM.title = tr("New Virtual Machine…");
    newVM.isEnabled = open;
    newVM.shortcut = CommandMenuItem::Shortcut::newItem;
    CommandMenuItem parallels;
    parallels.command = importFromParallels;
    parallels.title = tr("Import from Parallels Desktop…");
    // Not yet checked counts as available.
    parallels.isEnabled = open && m_appState->isBackendAvailable() != false;
    return {newVM, parallels};
}

void ImportCommands::trigger(int command)
{
    // Items are rebuilt here, so the state at the moment of triggering counts, not the state the
    // menu was drawn with; an unknown command id finds nothing and is ignored.
    const QList<CommandMenuItem> current = items();
    const auto item = std::find_if(current.begin(), current.end(),
                                   [command](const CommandMenuItem &i) { return i.command == command; });
    if (item == current.end() || !item->isEnabled)
        return;
    // With no window function the request is still posted.
    if (m_openMainWindow)
        m_openMainWindow();
    // Every other enabled command here is the Parallels import.
    if (command == newVirtualMachine)
        m_appState->requestNewVM();
    else
        m_appState->requestParallelsImport();
}

} // namespace halvane
