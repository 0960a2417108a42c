#pragma once

#include <QSize>
#include <QSizeF>

class QWidget;

namespace halvane {

// The main window's two shapes: the fixed onboarding panel and the resizable library. Sizes
// are the window's client area, menu bar included.
enum class AppWindowLayout { onboarding, main };

namespace AppWindowLayouts {

QSize minimumSize(AppWindowLayout layout);
QSize maximumSize(AppWindowLayout layout);
QSize targetSize(AppWindowLayout layout);
// Whether a window of `current` size keeps it: the target itself, or for the library anything
// at least its minimum (no rounding: 959.5 wide is too narrow).
bool keepsSize(AppWindowLayout layout, const QSizeF &current);

// Sets the window's size limits and, unless its size is kept, resizes it to the target about
// its current centre (animated when animations are on). The window system may place it
// elsewhere.
void apply(AppWindowLayout layout, QWidget *window);
// apply() on a later turn of the event loop, once the window's current size is settled; does
// nothing if the window is gone by then.
void schedule(AppWindowLayout layout, QWidget *window);

} // namespace AppWindowLayouts

} // namespace halvane
