/*
 * Builds the repeated parts of settings forms: a titled, named group box whose vertical layout is
 * handed back through an out parameter, a styled plain-text label, and a check box that passes
 * each toggle to a callback.
 */
#include "views/settings/SettingsFormParts.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

namespace halvane::settingsform {

// layout must point at a valid pointer; it receives the box's own layout, into which the caller
// adds rows.
QGroupBox *section(const QString &title, const QString &name, QWidget *parent, QVBoxLayout **layout)
{
    auto *box = new QGroupBox(title, parent);
    box->setObjectName(name);
    *layout = new QVBoxLayout(box);
    (*layout)->setSpacing(8);
    return box;
}

QLabel *text(const QString &text, Hv::TextStyle style, Hv::SystemColor color, QWidget *parent, bool wraps)
{
    auto *label = new QLabel(text, parent);
    // Plain text keeps paths and error messages from models from being read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wraps);
    label->setFont(Hv::font(style));
    Hv::setForegroundStyle(label, color);
    return label;
}

QCheckBox *toggle(const QString &label, const QString &name, bool on, QWidget *parent, std::function<void(bool)> write)
{
    auto *box = new QCheckBox(label, parent);
    box->setObjectName(name);
    // Checked before the connection below exists, so the initial value does not call write.
    box->setChecked(on);
    QObject::connect(box, &QCheckBox::toggled, box, [write = std::move(write)](bool checked) { write(checked); });
    return box;
}

} // namespace halvane::settingsform
