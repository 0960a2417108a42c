#pragma once

#include "views/designsystem/HvTokens.h"

class QLabel;
class QString;
class QWidget;

namespace halvane {

// A wrapping label in a text style and colour of the design system. Its text is shown as
// plain text: names, paths and messages from outside never become markup or links.
QLabel *hvTextLabel(const QString &text, Hv::TextStyle style, Hv::SystemColor color, QWidget *parent = nullptr);

} // namespace halvane
