#pragma once

class QWidget;

namespace halvane {

// The two button roles of the design system. A role set on a widget reaches every button
// inside it; the application style (HvStyle) draws glass buttons when the platform gate for
// glass is open at paint time and bordered buttons otherwise.
enum class HvButtonRole {
    none,       // the platform's own push button
    prominent,  // the screen's default or confirming action, banner actions
    secondary,  // cancel, secondary and auxiliary actions
};

// Marks `widget` and the buttons nested inside it. The widget must outlive nothing; the mark
// is a property on it.
void hvProminentButtonStyle(QWidget *widget);
void hvSecondaryButtonStyle(QWidget *widget);

// The role in force for a widget: its own mark, else its nearest marked ancestor's.
HvButtonRole hvButtonRole(const QWidget *widget);

// The small control size (smaller font and padding) for the buttons in `widget`.
void hvSetSmallControlSize(QWidget *widget);
bool hvIsSmallControlSize(const QWidget *widget);

} // namespace halvane
