#pragma once

class QMenu;
class QMenuBar;

namespace halvane {

class VMMenuCommands;

// Adds the "Virtual Machine" menu to `menuBar` and keeps its entries in step with `commands`:
// titles, shortcuts and enabled states follow every published change, so a disabled entry's
// shortcut cannot fire. `commands` must outlive the menu bar or be destroyed with it; the
// returned menu is owned by `menuBar`.
QMenu *installVMMenu(VMMenuCommands &commands, QMenuBar *menuBar);

} // namespace halvane
