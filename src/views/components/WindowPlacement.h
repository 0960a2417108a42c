#pragma once

#include <QRect>
#include <QSize>

class QWidget;

namespace halvane::WindowPlacement {

// Room the window manager's title bar and borders take around a window's own frame; what the
// frame is measured by before the first show, when the real decorations are not known yet.
inline constexpr int decorationAllowance = 40;

// Where a new window of `wanted` size opens: centred on `available`, shrunk to fit it (never
// below `minimum`, which wins over the screen when both cannot hold).
QRect firstPlacement(const QSize &wanted, const QSize &minimum, const QRect &available);

// A frame shown before (or remembered) moved, and shrunk where it is larger, so that it lies
// inside `available`; a frame already inside is returned as it is.
QRect clamped(const QRect &frame, const QSize &minimum, const QRect &available);

// Places `window` inside the available geometry of the screen `anchor` is on (the primary
// screen without one). A new window is centred there; a window shown before, or one given a
// remembered place, keeps its place and is only brought back inside where it left the screen.
void place(QWidget *window, const QWidget *anchor = nullptr);

// The window a dialog about the user's last action belongs over: the application's active
// window (the display window whose Power menu was used, a sheet open over the library), unless
// that is a menu or a tooltip; else `fallback`'s window while it is shown; else none (the
// dialog is centred on the screen). Dialogs of the application that do not open over a widget
// of their own find their parent here.
QWidget *dialogParent(QWidget *fallback = nullptr);

// The application window the user is in: the active window, or, while none is active (the
// tray's menu or another program has the keyboard), the one that was active last, as long as
// it is still shown and not minimized. Menus, tooltips and splash screens never count. Null
// when there is none. Knows the last active window only once trackFrontWindow() has run.
QWidget *frontWindow();

// Starts noting which window was active last, for frontWindow(); the application calls it once
// at start. Needs the QApplication.
void trackFrontWindow();

} // namespace halvane::WindowPlacement
