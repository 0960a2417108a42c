/*
 * Paints card backgrounds and a scroll-edge fade, and asks usesGlass() on each paint to choose
 * between the glass look and the regular material; a GlassOverride flips that answer for its
 * lifetime. hvGlassCard attaches one GlassCardDecoration per widget, which paints the card from an
 * event filter before the widget's own paint. hvScrollEdgeEffect attaches one overlay per
 * viewport, which keeps the viewport's width and stays above its other children. HvGlassGroup only
 * lays out its content edge to edge. HvSelectableCard paints its own fill and border, and turns a
 * left press and release inside it, or Space, Return or Enter, into clicked().
 */
#include "views/designsystem/HvGlass.h"


#include <QAbstractScrollArea>
#include <QEvent>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QVBoxLayout>

namespace halvane {

namespace Hv {

namespace {

// A radius of zero or less gives a plain rectangle, so square cards never build a rounded path
// with zero radii.
QPainterPath roundedPath(const QRectF &rect, qreal radius)
{
    QPainterPath path;
    if (radius <= 0)
        path.addRect(rect);
    else
        path.addRoundedRect(rect, radius, radius);
    return path;
}

void paintGlassBase(QPainter &painter, const QRectF &rect, qreal cornerRadius,
                    const QPalette &palette, const std::optional<HvDynamicColor> &tint)
{
    const QPainterPath shape = roundedPath(rect, cornerRadius);
    // Order matters: the base goes first, the optional tint over it, and the border last so no
    // fill covers it.
    painter.fillPath(shape, withOpacity(palette.color(QPalette::Active, QPalette::Base), 0.85));
    if (tint)
        painter.fillPath(shape, withOpacity(tint->resolve(palette), 0.2));
    // The border sits on the pixel row inside the edge, so it stays crisp at scale 1.
    const QRectF inner = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    QPen pen(systemColor(SystemColor::separator, palette), 1.0);
    pen.setJoinStyle(Qt::MiterJoin);
    // The radius shrinks by the same half pixel as the rect, so radius 10 strokes at 9.5. qMax
    // stops a radius of 0 from becoming -0.5.
    painter.strokePath(roundedPath(inner, qMax<qreal>(0, cornerRadius - 0.5)), pen);
}

} // namespace

namespace {
// Empty means no override is active, and usesGlass() then answers true.
std::optional<bool> glassOverride;
} // namespace

bool usesGlass()
{
    return glassOverride.value_or(true);
}

// std::exchange keeps the earlier value, which may be empty, and installs the new one, so nested
// overrides unwind in reverse order.
GlassOverride::GlassOverride(bool glass) : m_previous(std::exchange(glassOverride, glass))
{
}

GlassOverride::~GlassOverride()
{
    // Restoring the saved optional rather than clearing it hands the outer override's value back
    // when an inner one ends.
    glassOverride = m_previous;
}

void paintGlassCard(QPainter &painter, const QRectF &rect, qreal cornerRadius,
                    const QPalette &palette)
{
    painter.save();
    // Antialiasing is used only for rounded corners; square edges stay on whole pixels.
    painter.setRenderHint(QPainter::Antialiasing, cornerRadius > 0);
    if (usesGlass())
        paintGlassBase(painter, rect, cornerRadius, palette, std::nullopt);
    else
        painter.fillPath(roundedPath(rect, cornerRadius), regularMaterial(palette));
    painter.restore();
}

void paintTintedGlassCard(QPainter &painter, const QRectF &rect, qreal cornerRadius,
                          const QPalette &palette, const HvDynamicColor &tint)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, cornerRadius > 0);
    if (usesGlass())
        paintGlassBase(painter, rect, cornerRadius, palette, tint);
    else
        painter.fillPath(roundedPath(rect, cornerRadius), withOpacity(tint.resolve(palette), 0.1));
    painter.restore();
}

} // namespace Hv

namespace {

// Paints the card under its widget: the widget's paint event reaches this filter first, and
// the widget then draws over it.
class GlassCardDecoration final : public QObject
{
public:
    // As a child of the widget the decoration is destroyed with it. decorationOf finds it again by
    // this object name.
    explicit GlassCardDecoration(QWidget *widget) : QObject(widget), m_widget(widget)
    {
        setObjectName(QStringLiteral("hvGlassCard"));
        widget->installEventFilter(this);
    }

    void configure(std::optional<HvDynamicColor> tint, qreal radius)
    {
        m_tint = std::move(tint);
        m_radius = radius;
        m_widget->update();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_widget && event->type() == QEvent::Paint) {
            // The painter ends with this block, before the event goes on to the widget, whose own
            // painting then lands over the card.
            QPainter painter(m_widget);
            const QRectF rect = m_widget->rect();
            if (m_tint)
                Hv::paintTintedGlassCard(painter, rect, m_radius, m_widget->palette(), *m_tint);
            else
                Hv::paintGlassCard(painter, rect, m_radius, m_widget->palette());
        }
        // The event is never consumed, so the widget still paints itself.
        return false;
    }

private:
    QWidget *m_widget;
    std::optional<HvDynamicColor> m_tint;
    qreal m_radius = 0;
};

GlassCardDecoration *decorationOf(QWidget *widget)
{
    auto *existing = widget->findChild<GlassCardDecoration *>(QStringLiteral("hvGlassCard"),
                                                              Qt::FindDirectChildrenOnly);
    // Reusing the existing direct child means repeated calls reconfigure one decoration instead of
    // stacking filters.
    return existing ? existing : new GlassCardDecoration(widget);
}

// The soft top edge: a fade from the window colour into the content, only while scrolled.
class ScrollEdgeOverlay final : public QWidget
{
public:
    static constexpr int fadeHeight = 24;

    // Parented to the viewport rather than to the content, so it stays pinned at the top while the
    // content moves beneath it.
    explicit ScrollEdgeOverlay(QAbstractScrollArea *area)
        : QWidget(area->viewport()), m_area(area)
    {
        setObjectName(QStringLiteral("hvScrollEdgeEffect"));
        // Clicks pass through to the content underneath.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        area->viewport()->installEventFilter(this);
        // Repaints on each scroll, so the fade appears once the value leaves 0 and disappears back
        // at the top.
        connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this,
                [this] { update(); });
        follow();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parentWidget()) {
            // A resize keeps the overlay at the viewport's width. ChildAdded and ChildPolished
            // raise it again, so children added later do not cover the fade.
            if (event->type() == QEvent::Resize)
                follow();
            else if (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildPolished)
                raise();
        }
        return false;
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // At the top (value 0), or without glass, nothing is painted and the overlay is fully
        // see-through.
        if (!Hv::usesGlass() || m_area->verticalScrollBar()->value() <= 0)
            return;
        const QColor edge = m_area->viewport()->palette().color(
            m_area->viewport()->backgroundRole());
        // Goes from the viewport's background colour at the top to the same colour fully
        // transparent at the overlay's bottom edge, 24 px down.
        QLinearGradient fade(0, 0, 0, height());
        fade.setColorAt(0, edge);
        fade.setColorAt(1, Hv::withOpacity(edge, 0));
        QPainter painter(this);
        painter.fillRect(rect(), fade);
    }

private:
    void follow()
    {
        setGeometry(0, 0, parentWidget()->width(), fadeHeight);
        raise();
    }

    QAbstractScrollArea *m_area;
};

} // namespace

void hvGlassCard(QWidget *widget, qreal cornerRadius)
{
    decorationOf(widget)->configure(std::nullopt, cornerRadius);
}

void hvGlassCard(QWidget *widget, const HvDynamicColor &tint, qreal cornerRadius)
{
    decorationOf(widget)->configure(tint, cornerRadius);
}

void hvScrollEdgeEffect(QAbstractScrollArea *area)
{
    // A null area, or a viewport that already holds a widget with this name, is left alone, so a
    // second call adds no second overlay.
    if (!area || area->viewport()->findChild<QWidget *>(QStringLiteral("hvScrollEdgeEffect"),
                                                        Qt::FindDirectChildrenOnly))
        return;
    auto *overlay = new ScrollEdgeOverlay(area);
    // A child created after its parent is visible stays hidden until shown.
    overlay->show();
}

HvGlassGroup::HvGlassGroup(QWidget *content, QWidget *parent)
    : QWidget(parent), m_content(content)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // A null content leaves the layout empty, and content() then returns null.
    if (content)
        layout->addWidget(content);
}

HvSelectableCard::HvSelectableCard(QWidget *parent) : QWidget(parent)
{
    // StrongFocus lets Tab and clicks give the card focus, which keyPressEvent and the focus ring
    // need.
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
}

void HvSelectableCard::setSelected(bool selected)
{
    // An unchanged value returns early, so selectedChanged fires only on a real change.
    if (m_selected == selected)
        return;
    m_selected = selected;
    update();
    Q_EMIT selectedChanged(selected);
}

void HvSelectableCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    QPainterPath shape;
    shape.addRoundedRect(bounds, cornerRadius, cornerRadius);
    const QColor accent = Hv::accentColor(palette());
    painter.fillPath(shape, m_selected ? Hv::withOpacity(accent, 0.12)
                                       : Hv::regularMaterial(palette()));
    // A stroke border: the outline inset by half the line width, so it stays inside the card.
    const qreal half = borderWidth / 2;
    QPainterPath border;
    border.addRoundedRect(bounds.adjusted(half, half, -half, -half), cornerRadius - half,
                          cornerRadius - half);
    // When not selected a transparent pen of the same width is used, so the geometry is identical
    // in both states.
    QPen pen(m_selected ? accent : QColor(Qt::transparent), borderWidth, Qt::SolidLine,
             Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.strokePath(border, pen);
    // The focus ring is a 1 px half-opacity accent line on the same path, drawn over the border.
    if (hasFocus()) {
        QPen focus(Hv::withOpacity(accent, 0.5), 1);
        painter.strokePath(border, focus);
    }
}

void HvSelectableCard::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Recording the press lets a release count only if the press began on this card.
    m_pressed = true;
    event->accept();
}

void HvSelectableCard::mouseReleaseEvent(QMouseEvent *event)
{
    const bool wasPressed = m_pressed;
    m_pressed = false;
    // A click needs a left release inside the card after a press on it; dragging off before
    // release cancels it.
    if (event->button() == Qt::LeftButton && wasPressed && rect().contains(event->position().toPoint())) {
        event->accept();
        Q_EMIT clicked();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void HvSelectableCard::keyPressEvent(QKeyEvent *event)
{
    // The card emits clicked() but does not change its own selection; that is left to whoever
    // handles the signal.
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return
        || event->key() == Qt::Key_Enter) {
        event->accept();
        Q_EMIT clicked();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace halvane
