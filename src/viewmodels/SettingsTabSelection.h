#pragma once

#include "services/app/AppState.h"

#include <QMetaObject>
#include <QObject>

namespace halvane {

// The selected tab of the settings window and the requests other parts of the application
// make through AppState's pending tab: the request found when the window appears is taken
// then, and while the window is open every new request switches the tab and is cleared.
// Closed, the window leaves requests pending for its next appearance. GUI thread only.
class SettingsTabSelection final : public QObject
{
    Q_OBJECT

public:
    // `state` must outlive the selection.
    explicit SettingsTabSelection(AppState &state, QObject *parent = nullptr);

    AppState::SettingsTab selectedTab() const { return m_selected; }
    void select(AppState::SettingsTab tab);

    void appear();
    void disappear();
    bool isOpen() const { return m_isOpen; }

Q_SIGNALS:
    void selectedTabChanged(AppState::SettingsTab tab);

private:
    void pendingChanged();

    AppState &m_state;
    AppState::SettingsTab m_selected = AppState::SettingsTab::general;
    bool m_isOpen = false;
};

} // namespace halvane
