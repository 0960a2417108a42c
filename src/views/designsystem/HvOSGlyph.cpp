/*
 * Draws a VM's identity glyph and keeps it in step with a record. metrics() fixes every size for
 * each Size. paintEvent fills a gradient rounded square, centres the white symbol pixmap on it and
 * strokes a thin inner border. The shadow is a graphics effect that refreshShadow() sets up in the
 * constructor and again on each palette change, and only for sizes with a positive shadow radius.
 * followRecord() connects to the record's changed signal and routes the relevant fields through
 * takeRecord(), which feeds the setters so that unchanged values cause no repaint.
 */
#include "views/designsystem/HvOSGlyph.h"

#include "models/VMRecord.h"
#include "views/designsystem/HvAccessibility.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTokens.h"

#include <QGraphicsDropShadowEffect>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace halvane {

// The fields are, in order, side, corner radius, symbol size, shadow radius and shadow offset. The
// small glyph's zero shadow radius means refreshShadow() never gives it an effect.
HvOSGlyph::Metrics HvOSGlyph::metrics(Size size)
{
    if (size == Size::large)
        return {56, 16, 26, 10, 4};
    return {26, 7, 13, 0, 0};
}

HvOSGlyph::HvOSGlyph(const QString &symbolName, const HvIdentityPalette &palette, Size size,
                     QWidget *parent)
    : QWidget(parent), m_symbolName(symbolName), m_palette(palette), m_size(size)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hvHideFromAccessibility(this);
    refreshShadow();
}

void HvOSGlyph::setSymbolName(const QString &symbolName)
{
    if (m_symbolName == symbolName)
        return;
    m_symbolName = symbolName;
    update();
}

void HvOSGlyph::setIdentityPalette(const HvIdentityPalette &palette)
{
    if (m_palette == palette)
        return;
    m_palette = palette;
    refreshShadow();
    update();
}

void HvOSGlyph::followRecord(const VMRecord *record)
{
    // The old connection is dropped first so that a previously followed record no longer updates
    // this glyph. A null record leaves the last taken symbol and palette on screen.
    disconnect(m_recordConnection);
    m_record = record;
    if (!record)
        return;
    // Only these three fields lead to takeRecord(); every other field change is ignored.
    m_recordConnection = connect(record, &VMRecord::changed, this, [this](VMRecord::Field field) {
        if (field == VMRecord::Field::osType || field == VMRecord::Field::osVersionLabel
            || field == VMRecord::Field::imageSource)
            takeRecord();
    });
    takeRecord();
}

void HvOSGlyph::takeRecord()
{
    // m_record is a QPointer, so it reads null once the record is destroyed, and nothing more is
    // taken.
    if (!m_record)
        return;
    setSymbolName(m_record->listIconName());
    setIdentityPalette(halvane::identityPalette(*m_record));
}

void HvOSGlyph::refreshShadow()
{
    const Metrics m = metrics(m_size);
    if (m.shadowRadius <= 0)
        return;
    // An existing drop-shadow effect is reused, so a palette change recolours that effect instead
    // of creating a new one each time.
    auto *shadow = qobject_cast<QGraphicsDropShadowEffect *>(graphicsEffect());
    if (!shadow) {
        shadow = new QGraphicsDropShadowEffect(this);
        setGraphicsEffect(shadow);
    }
    // A shadow's radius is about one standard deviation; the effect's blur radius spans two.
    shadow->setBlurRadius(2 * m.shadowRadius);
    shadow->setOffset(0, m.shadowOffset);
    // The shadow colour is the palette's start colour at 35 % opacity, so it is recomputed on
    // every palette change.
    shadow->setColor(Hv::withOpacity(m_palette.start, 0.35));
}

QSize HvOSGlyph::sizeHint() const
{
    const int side = metrics(m_size).side;
    return QSize(side, side);
}

void HvOSGlyph::paintEvent(QPaintEvent *)
{
    const Metrics m = metrics(m_size);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The square is centred, so a widget larger than its hint still draws the glyph at its metric
    // side.
    const QRectF square((width() - m.side) / 2.0, (height() - m.side) / 2.0, m.side, m.side);
    QPainterPath shape;
    shape.addRoundedRect(square, m.cornerRadius, m.cornerRadius);
    QLinearGradient gradient(square.topLeft(), square.bottomRight());
    gradient.setColorAt(0, m_palette.start);
    gradient.setColorAt(1, m_palette.end);
    painter.fillPath(shape, gradient);

    // An unknown symbol yields a null pixmap, and then only the square and its border are drawn.
    const QPixmap symbol = hvSymbolPixmap(m_symbolName, m.symbolPointSize, Qt::white,
                                          devicePixelRatioF());
    if (!symbol.isNull()) {
        const QSizeF symbolSize = symbol.deviceIndependentSize();
        painter.drawPixmap(QPointF(square.center().x() - symbolSize.width() / 2,
                                   square.center().y() - symbolSize.height() / 2),
                           symbol);
    }

    // The border is stroked along the inside of the edge.
    const qreal half = 0.25;
    QPainterPath border;
    // The rect is inset by half the 0.5 px pen width so the stroke lies inside the fill. The
    // corner radius shrinks by the same amount, which keeps the curves concentric with the fill's
    // corners.
    border.addRoundedRect(square.adjusted(half, half, -half, -half), m.cornerRadius - half,
                          m.cornerRadius - half);
    QPen pen(Hv::withOpacity(Qt::white, 0.18), 0.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.strokePath(border, pen);
}

} // namespace halvane
