/*
 * Draws a step indicator in one of two styles. In the numbered style, HvStepNode buttons are
 * joined by HvStepConnector lines; in the dots style, the indicator paints the dots itself. Every
 * colour comes from blended, which mixes the colour for the previous index with the colour for the
 * current one by m_progress. setCurrentIndex records the previous index and restarts a 0-to-1
 * animation; each tick updates m_progress and repaints the indicator, connectors and nodes. With
 * animations off, progress jumps straight to 1.
 */
#include "views/designsystem/HvStepIndicator.h"

#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTokens.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

namespace halvane {

namespace {

// Each channel is blended linearly, alpha included, and t outside 0..1 returns an endpoint. For
// example, t = 0.5 between opaque black and white gives mid grey.
QColor mix(const QColor &from, const QColor &to, qreal t)
{
    if (t >= 1)
        return to;
    if (t <= 0)
        return from;
    auto lerp = [t](float a, float b) { return a + (b - a) * float(t); };
    return QColor::fromRgbF(lerp(from.redF(), to.redF()), lerp(from.greenF(), to.greenF()),
                            lerp(from.blueF(), to.blueF()), lerp(from.alphaF(), to.alphaF()));
}

// Steps before the current index count as completed. So a current index past the last step makes
// every step completed, and a negative one makes every step upcoming.
HvStepIndicator::StepState stateAt(int step, int current)
{
    if (step < current)
        return HvStepIndicator::StepState::completed;
    if (step == current)
        return HvStepIndicator::StepState::current;
    return HvStepIndicator::StepState::upcoming;
}

} // namespace

// The short line between two numbered steps.
class HvStepConnector final : public QWidget
{
public:
    HvStepConnector(HvStepIndicator *indicator, int stepIndex)
        : QWidget(indicator), m_indicator(indicator), m_stepIndex(stepIndex)
    {
        // Clicks pass through to whatever lies beneath; the line is only drawn.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        // The width stays between 20 + 16 = 36 and 48 + 16 = 64 px; paintEvent leaves the 8 px at
        // each end unpainted.
        setMinimumWidth(HvStepIndicator::connectorMinimumLength + 2 * HvStepIndicator::connectorMargin);
        setMaximumWidth(HvStepIndicator::connectorMaximumLength + 2 * HvStepIndicator::connectorMargin);
        setFixedHeight(2);
    }

    QSize sizeHint() const override
    {
        return QSize(HvStepIndicator::connectorMaximumLength + 2 * HvStepIndicator::connectorMargin, 2);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const QPalette &palette = this->palette();
        const int step = m_stepIndex;
        const QColor color = m_indicator->blended([&](int current) {
            // The connector into step i is accent once the index reaches i, matching
            // isConnectorCompleted; otherwise it is a faint secondary colour.
            return current >= step
                ? Hv::accentColor(palette)
                : Hv::withOpacity(Hv::systemColor(Hv::SystemColor::secondaryLabel, palette), 0.25);
        });
        QPainter painter(this);
        painter.fillRect(QRect(HvStepIndicator::connectorMargin, 0,
                               width() - 2 * HvStepIndicator::connectorMargin, height()),
                         color);
    }

private:
    HvStepIndicator *m_indicator;
    int m_stepIndex;
};

HvStepIndicator::HvStepIndicator(int stepCount, int currentIndex, const QStringList &labels,
                                 Style style, std::function<void(int)> onSelect, QWidget *parent)
    : QWidget(parent), m_stepCount(qMax(0, stepCount)), m_currentIndex(currentIndex),
      m_previousIndex(currentIndex), m_labels(labels), m_style(style),
      m_onSelect(std::move(onSelect)), m_animation(new QVariantAnimation(this))
{
    m_animation->setDuration(180);
    m_animation->setEasingCurve(QEasingCurve::InOutQuad);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    // Each tick stores the eased progress and repaints this widget and every child, since the
    // children read m_progress through blended.
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_progress = value.toReal();
        update();
        for (QWidget *child : std::as_const(m_connectors))
            child->update();
        for (QWidget *child : std::as_const(m_nodes))
            child->update();
    });
    if (m_style == Style::numbered)
        buildNumbered();
    else
        setAccessibleName(tr("Step %1 of %2").arg(m_currentIndex + 1).arg(m_stepCount));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

HvStepIndicator::~HvStepIndicator() = default;

void HvStepIndicator::buildNumbered()
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (int i = 0; i < m_stepCount; ++i) {
        if (i > 0) {
            auto *connector = new HvStepConnector(this, i);
            m_connectors.append(connector);
            layout->addWidget(connector, 0, Qt::AlignVCenter);
        }
        // A missing label gives an empty string and a circle-only node; extra labels are ignored.
        auto *node = new HvStepNode(this, i, i < m_labels.size() ? m_labels.at(i) : QString());
        // Without onSelect every node is disabled and cannot be clicked.
        node->setEnabled(bool(m_onSelect));
        connect(node, &QAbstractButton::clicked, this, [this, i] {
            if (m_onSelect)
                m_onSelect(i);
        });
        m_nodes.append(node);
        layout->addWidget(node, 0, Qt::AlignVCenter);
    }
}

void HvStepIndicator::setCurrentIndex(int index)
{
    if (index == m_currentIndex)
        return;
    // Because the animation is stopped and progress reset, a change during a glide restarts from
    // 0. It uses the just-replaced index as the start, not the partly blended colours.
    m_previousIndex = m_currentIndex;
    m_currentIndex = index;
    if (m_style == Style::dots)
        setAccessibleName(tr("Step %1 of %2").arg(m_currentIndex + 1).arg(m_stepCount));
    m_animation->stop();
    if (Hv::animationsEnabled(this)) {
        m_progress = 0;
        m_animation->start();
    } else {
        m_progress = 1;
    }
    update();
    for (QWidget *child : std::as_const(m_connectors))
        child->update();
    for (QAbstractButton *node : std::as_const(m_nodes)) {
        node->updateGeometry();
        node->update();
    }
}

HvStepIndicator::StepState HvStepIndicator::stepState(int index) const
{
    return stateAt(index, m_currentIndex);
}

int HvStepIndicator::connectorCount() const
{
    return int(m_connectors.size());
}

bool HvStepIndicator::isConnectorCompleted(int stepIndex) const
{
    // Only steps 1 to count-1 have a connector, so step 0 and out-of-range indices are never
    // completed.
    return stepIndex > 0 && stepIndex < m_stepCount && m_currentIndex >= stepIndex;
}

QAbstractButton *HvStepIndicator::stepButton(int index) const
{
    return index >= 0 && index < m_nodes.size() ? m_nodes.at(index) : nullptr;
}

QColor HvStepIndicator::blended(const std::function<QColor(int index)> &colorAt) const
{
    return mix(colorAt(m_previousIndex), colorAt(m_currentIndex), m_progress);
}

QSize HvStepIndicator::sizeHint() const
{
    if (m_style == Style::numbered)
        return QWidget::sizeHint();
    // With 4 steps and a valid current index this gives 3*(6+8) + 6 + (18-6) = 60 px. With the
    // current index out of range every dot stays 6 px, giving 48.
    const int width = m_stepCount == 0 ? 0
        : (m_stepCount - 1) * (dotWidth + dotSpacing) + dotWidth
            + (m_currentIndex >= 0 && m_currentIndex < m_stepCount ? currentDotWidth - dotWidth : 0);
    return QSize(width, dotHeight);
}

void HvStepIndicator::paintEvent(QPaintEvent *)
{
    if (m_style != Style::dots || m_stepCount == 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = Hv::accentColor(palette());
    const QColor other = Hv::withOpacity(Hv::systemColor(Hv::SystemColor::secondaryLabel, palette()), 0.3);
    const qreal rowWidth = sizeHint().width();
    // The row of dots is centred both ways within the widget's actual size.
    qreal x = (width() - rowWidth) / 2.0;
    const qreal y = (height() - dotHeight) / 2.0;
    for (int i = 0; i < m_stepCount; ++i) {
        // Each dot's width and colour move from their value for the previous index to their value
        // for the current one, so the wide capsule slides. x advances by each interpolated width.
        const qreal before = i == m_previousIndex ? currentDotWidth : dotWidth;
        const qreal after = i == m_currentIndex ? currentDotWidth : dotWidth;
        const qreal w = before + (after - before) * m_progress;
        const QColor color = mix(i == m_previousIndex ? accent : other,
                                 i == m_currentIndex ? accent : other, m_progress);
        QPainterPath capsule;
        capsule.addRoundedRect(QRectF(x, y, w, dotHeight), dotHeight / 2.0, dotHeight / 2.0);
        painter.fillPath(capsule, color);
        x += w + dotSpacing;
    }
}

HvStepNode::HvStepNode(HvStepIndicator *indicator, int index, const QString &label)
    : QAbstractButton(indicator), m_indicator(indicator), m_index(index), m_label(label)
{
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(label.isEmpty() ? QString::number(index + 1) : label);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QFont HvStepNode::labelFont(bool current) const
{
    return Hv::font(Hv::TextStyle::callout, current ? QFont::DemiBold : QFont::Normal);
}

QSize HvStepNode::sizeHint() const
{
    int width = HvStepIndicator::circleDiameter;
    int height = HvStepIndicator::circleDiameter;
    if (!m_label.isEmpty()) {
        // Room for the semibold form, so the row does not shift when the step becomes current.
        const QFontMetrics metrics(labelFont(true));
        // The label starts 8 px right of the circle, the same offset paintEvent uses.
        width += 8 + metrics.horizontalAdvance(m_label);
        height = qMax(height, metrics.height());
    }
    return QSize(width, height);
}

void HvStepNode::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette &palette = this->palette();
    const QColor accent = Hv::accentColor(palette);
    const QColor secondary = Hv::systemColor(Hv::SystemColor::secondaryLabel, palette);
    const int index = m_index;
    // The fill is accent for completed and current steps and faint secondary for upcoming ones,
    // blended across a transition.
    const QColor fill = m_indicator->blended([&](int current) {
        return stateAt(index, current) == HvStepIndicator::StepState::upcoming
            ? Hv::withOpacity(secondary, 0.25)
            : accent;
    });
    const int d = HvStepIndicator::circleDiameter;
    const QRectF circle(0, (height() - d) / 2.0, d, d);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(circle);
    // The focus ring is drawn 1 px outside the circle.
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Hv::withOpacity(accent, 0.6), 1.5));
        painter.drawEllipse(circle.adjusted(-1, -1, 1, 1));
    }

    // The glyph follows the current state at once, without blending. A completed step gets a white
    // checkmark; otherwise the number is shown, white on the current step and secondary on
    // upcoming steps.
    const HvStepIndicator::StepState state = m_indicator->stepState(m_index);
    if (state == HvStepIndicator::StepState::completed) {
        const int size = QFontInfo(Hv::font(Hv::TextStyle::caption2, QFont::Bold)).pixelSize();
        const QPixmap check = hvSymbolPixmap(QStringLiteral("checkmark"), size, Qt::white,
                                             devicePixelRatioF());
        // If no checkmark pixmap is available, nothing is drawn over the completed circle.
        if (!check.isNull()) {
            const QSizeF s = check.deviceIndependentSize();
            painter.drawPixmap(QPointF(circle.center().x() - s.width() / 2,
                                       circle.center().y() - s.height() / 2),
                               check);
        }
    } else {
        painter.setFont(Hv::font(Hv::TextStyle::caption, QFont::DemiBold));
        painter.setPen(state == HvStepIndicator::StepState::current ? QColor(Qt::white) : secondary);
        painter.drawText(circle, Qt::AlignCenter, QString::number(m_index + 1));
    }

    if (!m_label.isEmpty()) {
        const bool current = state == HvStepIndicator::StepState::current;
        painter.setFont(labelFont(current));
        // The current step's label uses the active-group text colour; the other labels use the
        // secondary colour.
        painter.setPen(current ? palette.color(QPalette::Active, QPalette::WindowText) : secondary);
        painter.drawText(QRectF(d + 8, 0, width() - d - 8, height()),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m_label);
    }
}

} // namespace halvane
