#pragma once

#include "services/app/AppState.h"

#include <functional>

class QMenu;
class QMenuBar;

namespace halvane {

// Opens the Settings window on one of its tabs.
using OpenSettingsTab = std::function<void(AppState::SettingsTab)>;

// Adds the Help menu to the end of `menuBar`: "Diagnostics" and "About Halvane", each opening
// the Settings window on its tab through `openSettingsTab`, so neither is only a tab of a
// window found under File. The returned menu is owned by `menuBar`.
QMenu *installHelpMenu(QMenuBar *menuBar, OpenSettingsTab openSettingsTab);

} // namespace halvane
