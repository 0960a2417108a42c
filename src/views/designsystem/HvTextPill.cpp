/*
 * Paints a fixed-size capsule with a short text centred in it. sizeHint and paintEvent share
 * textFont and the paddings, so the capsule drawn matches the size the layout gave.
 */
#include "views/designsystem/HvTextPill.h"

#include <QPainter>
#include <QPainterPath>

namespace halvane {

HvTextPill::HvTextPill(const QString &text, const HvDynamicColor &tint, QWidget *parent)
    : QWidget(parent), m_text(text), m_tint(tint)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text);
}

QFont HvTextPill::textFont() const
{
    return Hv::font(Hv::TextStyle::caption, QFont::DemiBold);
}

QSize HvTextPill::sizeHint() const
{
    const QFontMetrics metrics(textFont());
    // Empty text adds no line height, so an empty pill is 20 by 12 pixels.
    const int textHeight = m_text.isEmpty() ? 0 : metrics.height();
    return QSize(2 * horizontalPadding + metrics.horizontalAdvance(m_text),
                 2 * verticalPadding + textHeight);
}

void HvTextPill::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor tint = m_tint.resolve(palette());
    const QRectF bounds = rect();
    // A radius of half the height turns the short ends into semicircles.
    const qreal radius = bounds.height() / 2;
    QPainterPath capsule;
    capsule.addRoundedRect(bounds, radius, radius);
    // The capsule is the tint at 15% of its own opacity; the text uses the full tint.
    painter.fillPath(capsule, Hv::withOpacity(tint, 0.15));
    if (m_text.isEmpty())
        return;
    painter.setFont(textFont());
    painter.setPen(tint);
    painter.drawText(bounds.adjusted(horizontalPadding, 0, -horizontalPadding, 0),
                     Qt::AlignCenter | Qt::TextSingleLine, m_text);
}

} // namespace halvane
