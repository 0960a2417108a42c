#pragma once

class QWidget;

namespace halvane {

// Keeps a purely decorative widget (a glyph the row already names, a glow) out of what
// assistive technology reads: it is reported as invisible and without a role.
void hvHideFromAccessibility(QWidget *widget);
bool hvIsHiddenFromAccessibility(const QWidget *widget);

} // namespace halvane
