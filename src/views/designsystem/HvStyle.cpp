#include "views/designsystem/HvStyle.h"

#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvGlass.h"
#include "views/designsystem/HvTokens.h"

#include <QAbstractButton>
#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOptionButton>

namespace halvane {

namespace {

bool isFlat(const QStyleOption *option)
{
    const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option);
    return button && (button->features & QStyleOptionButton::Flat);
}

QPainterPath buttonShape(const QRectF &rect, bool capsule)
{
    QPainterPath path;
    const qreal radius = capsule ? rect.height() / 2 : 5;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

} // namespace

HvStyle::HvStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
{
    setObjectName(QStringLiteral("hv"));
}

void HvStyle::polish(QWidget *widget)
{
    QProxyStyle::polish(widget);
    if (qobject_cast<QAbstractButton *>(widget))
        widget->setAttribute(Qt::WA_Hover);
}

void HvStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                          const QWidget *widget) const
{
    const HvButtonRole role = hvButtonRole(widget);
    if (role == HvButtonRole::none || isFlat(option)
        || (element != CE_PushButtonBevel && element != CE_PushButtonLabel)) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    const bool glass = Hv::usesGlass();
    const bool enabled = option->state & State_Enabled;
    const bool pressed = option->state & (State_Sunken | State_On);
    const bool hovered = option->state & State_MouseOver;
    const QPalette &palette = option->palette;

    if (element == CE_PushButtonLabel) {
        if (role != HvButtonRole::prominent) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        QStyleOptionButton label = *qstyleoption_cast<const QStyleOptionButton *>(option);
        label.palette.setColor(QPalette::ButtonText, enabled ? QColor(Qt::white)
                                                             : Hv::withOpacity(Qt::white, 0.6));
        QProxyStyle::drawControl(element, &label, painter, widget);
        return;
    }

    if (role == HvButtonRole::secondary && !glass) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRectF rect = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath shape = buttonShape(rect, glass);
    if (role == HvButtonRole::prominent) {
        QColor fill = Hv::accentColor(palette);
        if (!enabled)
            fill = Hv::withOpacity(fill, 0.45);
        else if (pressed)
            fill = fill.darker(115);
        else if (hovered)
            fill = fill.lighter(108);
        painter->fillPath(shape, fill);
        if (glass)
            painter->strokePath(shape, QPen(Hv::withOpacity(Qt::white, 0.25), 1));
    } else {
        QColor fill = Hv::withOpacity(palette.color(QPalette::Base), 0.85);
        painter->fillPath(shape, fill);
        if (pressed)
            painter->fillPath(shape, Hv::withOpacity(palette.color(QPalette::Text), 0.08));
        else if (hovered)
            painter->fillPath(shape, Hv::withOpacity(palette.color(QPalette::Text), 0.04));
        painter->strokePath(shape, QPen(Hv::systemColor(Hv::SystemColor::separator, palette), 1));
    }
    if (option->state & State_HasFocus)
        painter->strokePath(buttonShape(rect.adjusted(-0.0, -0.0, 0, 0), glass),
                            QPen(Hv::withOpacity(Hv::accentColor(palette), 0.6), 1.5));
    painter->restore();
}

QSize HvStyle::sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                                const QWidget *widget) const
{
    QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
    if (type == CT_PushButton && hvIsSmallControlSize(widget)) {
        // Fusion's minimum push button is sized for the regular control; the small one is
        // only as tall as its text needs.
        const int height = size.height() + 8;
        result = QSize(size.width() + 20, height);
    }
    return result;
}

} // namespace halvane
