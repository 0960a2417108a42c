/*
 * Paints the metric track in two layers. First comes a full-width capsule in the quaternary label
 * colour. Over it goes a capsule of the same height from the left edge, in the tint resolved
 * against the widget's palette, whose width fillWidth() derives from the fraction.
 */
#include "views/designsystem/HvMetricTrack.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace halvane {

HvMetricTrack::HvMetricTrack(double fraction, const HvDynamicColor &tint, QWidget *parent)
    : QWidget(parent), m_fraction(fraction), m_tint(tint)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void HvMetricTrack::setFraction(double fraction)
{
    // Equal values are not skipped; each call schedules a repaint.
    m_fraction = fraction;
    update();
}

qreal HvMetricTrack::fillWidth(double fraction, qreal trackWidth)
{
    double share = 0;
    if (std::isnan(fraction) || fraction < 0)
        share = 0;
    else if (fraction >= 1)
        share = 1;
    else
        share = fraction;
    return std::max<qreal>(share * trackWidth, 2);
}

QSize HvMetricTrack::sizeHint() const
{
    return QSize(40, topPadding + trackHeight);
}

QSize HvMetricTrack::minimumSizeHint() const
{
    return QSize(2, topPadding + trackHeight);
}

void HvMetricTrack::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track(0, topPadding, width(), trackHeight);
    const qreal radius = trackHeight / 2.0;
    QPainterPath trackShape;
    trackShape.addRoundedRect(track, radius, radius);
    painter.fillPath(trackShape, Hv::systemColor(Hv::SystemColor::quaternaryLabel, palette()));
    QPainterPath fill;
    fill.addRoundedRect(QRectF(track.left(), track.top(), fillWidth(m_fraction, track.width()),
                               trackHeight),
                        radius, radius);
    painter.fillPath(fill, m_tint.resolve(palette()));
}

} // namespace halvane
