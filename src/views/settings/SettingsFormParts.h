#pragma once

#include "views/designsystem/HvTokens.h"

#include <QString>

#include <functional>

class QCheckBox;
class QGroupBox;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace halvane::settingsform {

// One section of a settings form: a titled group with a column for its rows.
QGroupBox *section(const QString &title, const QString &name, QWidget *parent, QVBoxLayout **layout);
// A plain-text label in a text style and colour, wrapping when asked.
QLabel *text(const QString &text, Hv::TextStyle style, Hv::SystemColor color, QWidget *parent, bool wraps = true);
// A switch that writes at once.
QCheckBox *toggle(const QString &label, const QString &name, bool on, QWidget *parent, std::function<void(bool)> write);

} // namespace halvane::settingsform
