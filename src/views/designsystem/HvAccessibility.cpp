/*
 * Lets a widget be hidden from assistive technology by setting a dynamic property on it. The first
 * call also installs an accessibility factory for the whole process. That factory answers only for
 * widgets carrying the property, with an interface that has no role, no text, is invisible and
 * cannot take focus. For any other object it returns null, so Qt's own interfaces are used.
 */
#include "views/designsystem/HvAccessibility.h"

#include <QAccessibleWidget>
#include <QVariant>
#include <QWidget>

namespace halvane {

namespace {

const char *const hiddenProperty = "hvHiddenFromAccessibility";

class DecorativeInterface final : public QAccessibleWidget
{
public:
    explicit DecorativeInterface(QWidget *widget) : QAccessibleWidget(widget, QAccessible::NoRole) {}

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.invisible = true;
        state.focusable = false;
        return state;
    }

    QString text(QAccessible::Text) const override { return {}; }
};

QAccessibleInterface *decorativeFactory(const QString &, QObject *object)
{
    auto *widget = qobject_cast<QWidget *>(object);
    if (widget && widget->property(hiddenProperty).toBool())
        return new DecorativeInterface(widget);
    return nullptr;
}

} // namespace

void hvHideFromAccessibility(QWidget *widget)
{
    // The static's initializer runs once, on the first call, so the factory is installed a single
    // time however many widgets are hidden.
    static const bool installed = (QAccessible::installFactory(decorativeFactory), true);
    Q_UNUSED(installed);
    widget->setProperty(hiddenProperty, true);
}

bool hvIsHiddenFromAccessibility(const QWidget *widget)
{
    return widget->property(hiddenProperty).toBool();
}

} // namespace halvane
