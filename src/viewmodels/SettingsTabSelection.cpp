/*
 * Connects to AppState's pending-tab signal when it is built. appear marks the window open and
 * takes any pending request, and pendingChanged applies and clears new requests only while the
 * window is open. select emits only when the tab really changes.
 */
#include "viewmodels/SettingsTabSelection.h"

namespace halvane {

SettingsTabSelection::SettingsTabSelection(AppState &state, QObject *parent) : QObject(parent), m_state(state)
{
    connect(&m_state, &AppState::pendingSettingsTabChanged, this, &SettingsTabSelection::pendingChanged);
}

void SettingsTabSelection::select(AppState::SettingsTab tab)
{
    if (tab == m_selected)
        return;
    m_selected = tab;
    Q_EMIT selectedTabChanged(tab);
}

void SettingsTabSelection::appear()
{
    m_isOpen = true;
    // Cleared even when nothing was pending.
    if (const std::optional<AppState::SettingsTab> pending = m_state.consumePendingSettingsTab())
        select(*pending);
}

void SettingsTabSelection::disappear()
{
    m_isOpen = false;
}

void SettingsTabSelection::pendingChanged()
{
    // While the window is closed the request stays in AppState for appear to take.
    if (!m_isOpen)
        return;
    const std::optional<AppState::SettingsTab> pending = m_state.pendingSettingsTab();
    if (!pending)
        return;
    select(*pending);
    m_state.setPendingSettingsTab(std::nullopt);
}

} // namespace halvane
