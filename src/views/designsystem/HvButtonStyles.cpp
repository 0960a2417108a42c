/*
 * Stores the button role and the small-size flag as dynamic properties on a widget. Readers walk
 * up the parent chain, so a mark on a container applies to every button inside it. Setting a mark
 * makes the widget and its descendant buttons recompute their size hints, and repaints the widget.
 */
#include "views/designsystem/HvButtonStyles.h"

#include "views/designsystem/HvTokens.h"

#include <QAbstractButton>
#include <QVariant>
#include <QWidget>

namespace halvane {

namespace {

const char *const roleProperty = "hvButtonRole";
const char *const smallProperty = "hvSmallControlSize";

void markAndRefresh(QWidget *widget, const char *name, const QVariant &value)
{
    if (!widget)
        return;
    widget->setProperty(name, value);
    // Sizes depend on the role and the control size: make the layouts ask again.
    const auto buttons = widget->findChildren<QAbstractButton *>();
    for (QAbstractButton *button : buttons)
        button->updateGeometry();
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        button->updateGeometry();
    widget->update();
}

QVariant inherited(const QWidget *widget, const char *name)
{
    // The nearest mark wins: a button marked secondary inside a container marked prominent reads
    // secondary.
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        const QVariant value = w->property(name);
        if (value.isValid())
            return value;
    }
    return {};
}

} // namespace

void hvProminentButtonStyle(QWidget *widget)
{
    markAndRefresh(widget, roleProperty, int(HvButtonRole::prominent));
}

void hvSecondaryButtonStyle(QWidget *widget)
{
    markAndRefresh(widget, roleProperty, int(HvButtonRole::secondary));
}

HvButtonRole hvButtonRole(const QWidget *widget)
{
    const QVariant value = inherited(widget, roleProperty);
    // With no mark on the widget or any ancestor, the role is none.
    return value.isValid() ? HvButtonRole(value.toInt()) : HvButtonRole::none;
}

void hvSetSmallControlSize(QWidget *widget)
{
    markAndRefresh(widget, smallProperty, true);
    // Only buttons that exist now get the smaller font. Buttons added later still read the small
    // size from the property but keep their own font.
    const auto buttons = widget->findChildren<QAbstractButton *>();
    for (QAbstractButton *button : buttons)
        button->setFont(Hv::font(Hv::TextStyle::subheadline));
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        button->setFont(Hv::font(Hv::TextStyle::subheadline));
}

bool hvIsSmallControlSize(const QWidget *widget)
{
    // An unmarked chain gives an invalid variant, which converts to false.
    return inherited(widget, smallProperty).toBool();
}

} // namespace halvane
