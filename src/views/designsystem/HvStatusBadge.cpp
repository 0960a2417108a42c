/*
 * Maps each VM status to a system colour and draws a badge as a rounded capsule holding a dot and
 * optional text. sizeHint and paintEvent use the same paddings, dot size and 4 px gap, so the
 * painted parts fill the fixed-size widget. setText updates the size hint and repaints; setTint
 * and setOnHighlight only repaint.
 */
#include "views/designsystem/HvStatusBadge.h"

#include <QPainter>
#include <QPainterPath>

namespace halvane {

namespace {

constexpr int spacing = 4;

} // namespace

Hv::SystemColor badgeTint(VMStatus status)
{
    switch (status) {
    case VMStatus::stopped: return Hv::SystemColor::secondaryLabel;
    case VMStatus::starting: return Hv::SystemColor::yellow;
    case VMStatus::running: return Hv::SystemColor::green;
    case VMStatus::paused: return Hv::SystemColor::orange;
    case VMStatus::error: return Hv::SystemColor::red;
    }
    // Reached only for a value outside the listed enumerators.
    return Hv::SystemColor::secondaryLabel;
}

HvStatusBadge::HvStatusBadge(const QString &text, const HvDynamicColor &tint, bool isCompact,
                             QWidget *parent)
    : QWidget(parent), m_text(text), m_tint(tint), m_compact(isCompact)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text);
}

HvStatusBadge *HvStatusBadge::forStatus(VMStatus status, bool isCompact, QWidget *parent)
{
    return new HvStatusBadge(displayName(status), Hv::dynamicSystemColor(badgeTint(status)),
                             isCompact, parent);
}

void HvStatusBadge::setText(const QString &text)
{
    if (m_text == text)
        return;
    m_text = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

void HvStatusBadge::setTint(const HvDynamicColor &tint)
{
    m_tint = tint;
    update();
}

void HvStatusBadge::setOnHighlight(bool onHighlight)
{
    if (m_onHighlight == onHighlight)
        return;
    m_onHighlight = onHighlight;
    update();
}

QFont HvStatusBadge::textFont() const
{
    return Hv::font(m_compact ? Hv::TextStyle::caption2 : Hv::TextStyle::caption, QFont::Medium);
}

QSize HvStatusBadge::sizeHint() const
{
    const QFontMetrics metrics(textFont());
    // Non-compact, with text 40 px wide and 16 px tall: width 2*8 + 6 + 4 + 40 = 66 and height 2*4
    // + 16 = 24. With no text, the 4 px gap is dropped as well.
    const int textWidth = m_text.isEmpty() ? 0 : spacing + metrics.horizontalAdvance(m_text);
    const int contentHeight = m_text.isEmpty() ? dotDiameter() : qMax(dotDiameter(), metrics.height());
    return QSize(2 * horizontalPadding() + dotDiameter() + textWidth,
                 2 * verticalPadding() + contentHeight);
}

void HvStatusBadge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor tint = m_tint.resolve(palette());
    const QRectF bounds = rect();
    // A radius of half the height makes the rounded rectangle a capsule with fully round ends.
    const qreal radius = bounds.height() / 2;
    QPainterPath capsule;
    capsule.addRoundedRect(bounds, radius, radius);
    if (m_onHighlight)
        painter.fillPath(capsule, palette().color(QPalette::Base));
    painter.fillPath(capsule, Hv::withOpacity(tint, 0.15));

    const int dot = dotDiameter();
    const QRectF dotRect(horizontalPadding(), (bounds.height() - dot) / 2.0, dot, dot);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawEllipse(dotRect);

    if (!m_text.isEmpty()) {
        painter.setFont(textFont());
        painter.setPen(palette().color(QPalette::WindowText));
        // The text box runs from 4 px past the dot to the right padding. It spans the full height,
        // so AlignVCenter centres the text.
        const QRectF textRect(dotRect.right() + spacing, 0, bounds.width() - dotRect.right()
                                  - spacing - horizontalPadding(), bounds.height());
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m_text);
    }
}

} // namespace halvane
