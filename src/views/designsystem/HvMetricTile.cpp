/*
 * Lays out and paints a metric tile as a vertical stack: an upper-case label line, then a figure
 * row holding the value and an optional suffix, then a child track when a fraction was given. The
 * row's fit is not stored. paintEvent gets it through currentFit(), so fitRow() works out the
 * scale, the shown value and the kept suffix again on each paint. labelHeight(), rowHeight() and
 * stackSpacing give the same stack to minimumSizeHint(), resizeEvent() and paintEvent(). That way
 * the track and the baseline land inside the height the tile asks for.
 */
#include "views/designsystem/HvMetricTile.h"

#include "views/designsystem/HvFont.h"
#include "views/designsystem/HvMetricTrack.h"

#include <QLocale>
#include <QPainter>

#include <cmath>

namespace halvane {

namespace {

// A point-sized font keeps its fractional size. A pixel-sized font is floored to whole pixels,
// never below 1: at 0.7, a 20 px font becomes 14 px.
QFont scaled(QFont font, qreal scale)
{
    if (scale == 1)
        return font;
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * scale);
    else
        font.setPixelSize(std::max(1, int(std::floor(font.pixelSize() * scale))));
    return font;
}

} // namespace

HvMetricTile::HvMetricTile(const QString &label, const QString &value,
                           const std::optional<QString> &suffix, std::optional<double> fraction,
                           const HvDynamicColor &tint, QWidget *parent)
    : QWidget(parent), m_label(label), m_value(value), m_suffix(suffix), m_fraction(fraction),
      m_tint(tint)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The track is only created here, so track() stays null for a tile built without a fraction.
    if (m_fraction)
        m_track = new HvMetricTrack(*m_fraction, tint, this);
    // The label goes into this phrase as given, not upper-cased. For example, label "CPU", value
    // "12" and suffix "%" read as "CPU 12 %".
    QString phrase = label + u' ' + value;
    if (suffix)
        phrase += u' ' + *suffix;
    setAccessibleName(phrase);
}

QFont HvMetricTile::labelFont() const
{
    QFont font = HvFont::sectionLabel();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    return font;
}

QFont HvMetricTile::valueFont(qreal scale) const
{
    return scaled(HvFont::metricValue(), scale);
}

QFont HvMetricTile::suffixFont(qreal scale) const
{
    return scaled(Hv::monospacedDigits(Hv::font(Hv::TextStyle::caption)), scale);
}

QString HvMetricTile::displayedLabel() const
{
    return QLocale().toUpper(m_label);
}

int HvMetricTile::labelHeight() const
{
    return QFontMetrics(labelFont()).height();
}

// The row is measured at full scale, so the height a tile reserves stays the same when its figure
// shrinks. The suffix counts only when there is one.
int HvMetricTile::rowHeight() const
{
    const QFontMetrics value(valueFont(1));
    const QFontMetrics suffix(suffixFont(1));
    const int ascent = m_suffix ? qMax(value.ascent(), suffix.ascent()) : value.ascent();
    const int descent = m_suffix ? qMax(value.descent(), suffix.descent()) : value.descent();
    return ascent + descent;
}

qreal HvMetricTile::naturalRowWidth(qreal scale) const
{
    qreal width = QFontMetricsF(valueFont(scale)).horizontalAdvance(m_value);
    if (m_suffix)
        width += rowSpacing * scale + QFontMetricsF(suffixFont(scale)).horizontalAdvance(*m_suffix);
    return width;
}

// Works in three stages: keep full size when the row fits, else shrink the fonts, else cut the
// value at the scale reached.
HvMetricTile::RowFit HvMetricTile::fitRow(int width) const
{
    RowFit fit;
    fit.value = m_value;
    fit.suffix = m_suffix.value_or(QString());
    const qreal natural = naturalRowWidth(1);
    if (natural <= width)
        return fit;
    // Starts from the linear ratio, clamped to the floor. A 200 px row in 150 px gives 0.75; in
    // 100 px it gives 0.5, which is raised to 0.7.
    fit.scale = natural > 0 ? std::max(minimumScale, width / natural) : 1;
    // The fonts step in whole sizes, so check the width at the chosen scale and step down
    // until the row fits or the floor is reached.
    while (fit.scale > minimumScale && naturalRowWidth(fit.scale) > width)
        fit.scale = std::max(minimumScale, fit.scale - 0.02);
    // The row is still too wide at the floor, so the value is cut. The suffix keeps its place only
    // if the value then still has room for one digit and an ellipsis. Otherwise the suffix is
    // dropped and the value gets the whole width.
    if (naturalRowWidth(fit.scale) <= width)
        return fit;
    const QFontMetricsF valueMetrics(valueFont(fit.scale));
    qreal room = width;
    if (m_suffix) {
        const qreal suffixPart = rowSpacing * fit.scale
            + QFontMetricsF(suffixFont(fit.scale)).horizontalAdvance(*m_suffix);
        if (width - suffixPart >= valueMetrics.horizontalAdvance(QStringLiteral("0…")))
            room = width - suffixPart;
        else
            fit.suffix.clear();
    }
    fit.value = valueMetrics.elidedText(m_value, Qt::ElideRight, room);
    return fit;
}

QSize HvMetricTile::sizeHint() const
{
    const int labelWidth = QFontMetrics(labelFont()).horizontalAdvance(displayedLabel());
    const int width = qMax(labelWidth, int(std::ceil(naturalRowWidth(1))));
    return QSize(width, minimumSizeHint().height());
}

QSize HvMetricTile::minimumSizeHint() const
{
    int height = labelHeight() + stackSpacing + rowHeight();
    if (m_track)
        height += stackSpacing + m_track->sizeHint().height();
    // The narrowest tile can still show one digit and an ellipsis at the floor scale. This is the
    // same room fitRow() requires before it drops the suffix.
    return QSize(QFontMetrics(valueFont(minimumScale)).horizontalAdvance(QStringLiteral("0…")),
                 height);
}

void HvMetricTile::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_track) {
        // Follows the same stack as minimumSizeHint(): the label, the spacing, the full-scale row
        // and the spacing again. The track then spans the tile's full width.
        const int top = labelHeight() + stackSpacing + rowHeight() + stackSpacing;
        m_track->setGeometry(0, top, width(), m_track->sizeHint().height());
    }
}

void HvMetricTile::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QColor secondary = Hv::systemColor(Hv::SystemColor::secondaryLabel, palette());

    const QFont label = labelFont();
    painter.setFont(label);
    painter.setPen(secondary);
    const QFontMetrics labelMetrics(label);
    // The label is cut to the tile's width rather than wrapped.
    painter.drawText(QRect(0, 0, width(), labelHeight()), Qt::AlignLeft | Qt::AlignVCenter,
                     labelMetrics.elidedText(displayedLabel(), Qt::ElideRight, width()));

    const RowFit fit = currentFit();
    const QFont value = valueFont(fit.scale);
    const QFont suffix = suffixFont(fit.scale);
    const QFontMetricsF valueMetrics(value);
    // Both texts sit on one baseline: the row's tallest ascent at full size, so a shrunken
    // figure stays on the line the others use.
    const QFontMetricsF fullValue(valueFont(1));
    const QFontMetricsF fullSuffix(suffixFont(1));
    const qreal ascent = m_suffix ? qMax(fullValue.ascent(), fullSuffix.ascent()) : fullValue.ascent();
    const qreal baseline = labelHeight() + stackSpacing + ascent;
    painter.setFont(value);
    painter.setPen(palette().color(QPalette::WindowText));
    // The value is drawn in the window-text colour. The suffix is drawn in the secondary colour,
    // placed after the value's advance plus the scaled spacing. An empty suffix, whether absent or
    // dropped by fitRow(), is skipped.
    painter.drawText(QPointF(0, baseline), fit.value);
    if (!fit.suffix.isEmpty()) {
        painter.setFont(suffix);
        painter.setPen(secondary);
        painter.drawText(QPointF(valueMetrics.horizontalAdvance(fit.value) + rowSpacing * fit.scale,
                                 baseline),
                         fit.suffix);
    }
}

} // namespace halvane
