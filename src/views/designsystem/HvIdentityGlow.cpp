#include "views/designsystem/HvIdentityGlow.h"

#include "views/designsystem/HvAccessibility.h"
#include "views/designsystem/HvTokens.h"

#include <QEvent>
#include <QPainter>

#include <cmath>

namespace halvane {

namespace {

// The blur is worked out at a reduced size: a radius of 120 leaves nothing sharp to lose,
// and three box passes on a small image come close to a Gaussian at little cost.
constexpr int reduction = 6;

void boxBlurPass(QImage &image, int radius, bool horizontal)
{
    const int w = image.width();
    const int h = image.height();
    const int lines = horizontal ? h : w;
    const int length = horizontal ? w : h;
    std::vector<int> sums(length + 1);
    for (int line = 0; line < lines; ++line) {
        auto pixel = [&](int i) -> QRgb & {
            return horizontal ? reinterpret_cast<QRgb *>(image.scanLine(line))[i]
                              : reinterpret_cast<QRgb *>(image.scanLine(i))[line];
        };
        // Only the alpha channel carries the shape; the colour is applied afterwards.
        sums[0] = 0;
        for (int i = 0; i < length; ++i)
            sums[i + 1] = sums[i] + qAlpha(pixel(i));
        for (int i = 0; i < length; ++i) {
            const int from = std::max(0, i - radius);
            const int to = std::min(length, i + radius + 1);
            const int alpha = (sums[to] - sums[from]) / (2 * radius + 1);
            pixel(i) = qRgba(0, 0, 0, alpha);
        }
    }
}

} // namespace

HvIdentityGlow::HvIdentityGlow(const HvIdentityPalette &palette, QWidget *parent)
    : QWidget(parent), m_palette(palette)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hvHideFromAccessibility(this);
    if (parent) {
        parent->installEventFilter(this);
        setGeometry(parent->rect());
        lower();
    }
}

bool HvIdentityGlow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    else if (watched == parentWidget() && event->type() == QEvent::ChildAdded)
        lower();
    return QWidget::eventFilter(watched, event);
}

void HvIdentityGlow::setIdentityPalette(const HvIdentityPalette &palette)
{
    if (m_palette == palette)
        return;
    m_palette = palette;
    update();
}

qreal HvIdentityGlow::opacity() const
{
    return Hv::appearanceOf(palette()) == Hv::Appearance::dark ? 0.14 : 0.08;
}

void HvIdentityGlow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        update();
}

const QImage &HvIdentityGlow::blurredDisc()
{
    if (!m_cache.isNull() && m_cacheColor == m_palette.start)
        return m_cache;
    // Three standard deviations of blur on every side of the disc.
    const int margin = int(std::ceil(3 * blurRadius / reduction));
    const int disc = diameter / reduction;
    QImage shape(disc + 2 * margin, disc + 2 * margin, QImage::Format_ARGB32);
    shape.fill(Qt::transparent);
    {
        QPainter painter(&shape);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        painter.drawEllipse(QRectF(margin, margin, disc, disc));
    }
    // Three box passes of width w approximate a Gaussian of sigma² = 3·(w² − 1)/12.
    const qreal sigma = blurRadius / reduction;
    const int boxRadius = std::max(1, int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
    for (int pass = 0; pass < 3; ++pass) {
        boxBlurPass(shape, boxRadius, true);
        boxBlurPass(shape, boxRadius, false);
    }
    QImage colored = shape.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        QPainter painter(&colored);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(colored.rect(), m_palette.start);
    }
    m_cache = colored.scaled(colored.size() * reduction, Qt::IgnoreAspectRatio,
                             Qt::SmoothTransformation);
    m_cacheColor = m_palette.start;
    return m_cache;
}

void HvIdentityGlow::paintEvent(QPaintEvent *)
{
    const QImage &image = blurredDisc();
    QPainter painter(this);
    painter.setOpacity(opacity());
    // The 420 frame's centre, moved by the offset from its place at the top-leading corner.
    const QPointF centre(diameter / 2.0 + offset.x(), diameter / 2.0 + offset.y());
    painter.drawImage(QPointF(centre.x() - image.width() / 2.0, centre.y() - image.height() / 2.0),
                      image);
}

} // namespace halvane
