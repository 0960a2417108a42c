/*
 * Lays out a section row as a horizontal box. On the left, a label column with an optional
 * wrapping caption takes the spare width; after a 12 px gap comes an optional trailing widget,
 * pinned top-right. The divider is painted rather than added as a child widget. After each resize,
 * alignBaselines moves one side down through contents margins so the two first baselines meet.
 */
#include "views/designsystem/HvSectionRow.h"

#include "views/designsystem/HvSectionValue.h"
#include "views/designsystem/HvTextLabel.h"
#include "views/designsystem/HvTokens.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace halvane {

namespace {

constexpr int dividerHeight = 1;

} // namespace

int hvFirstBaseline(const QWidget *widget)
{
    // Worked out from fonts and size hints, never from the current geometry, which may be
    // stale while a layout is pending.
    if (!widget)
        return -1;
    if (auto *value = qobject_cast<const HvSectionValue *>(widget))
        return value->contentsMargins().top() + value->firstBaseline();
    if (auto *label = qobject_cast<const QLabel *>(widget))
        return label->contentsMargins().top() + label->margin()
            + QFontMetrics(label->font()).ascent();
    return -1;
}

HvSectionRow::HvSectionRow(const QString &label, const QString &detail, bool showsDivider,
                           QWidget *trailing, QWidget *parent)
    : QWidget(parent), m_showsDivider(showsDivider), m_label(new QLabel(label)),
      m_trailing(trailing), m_leading(new QWidget(this))
{
    auto *row = new QHBoxLayout(this);
    // With a divider the top margin is 10 + 1 = 11 px, so the line painted at y = 0 sits above the
    // content; without one the margin stays 10.
    row->setContentsMargins(margin, verticalPadding + (showsDivider ? dividerHeight : 0), margin,
                            verticalPadding);
    row->setSpacing(12);

    auto *leading = new QVBoxLayout(m_leading);
    leading->setContentsMargins(0, 0, 0, 0);
    leading->setSpacing(2);
    m_label->setTextFormat(Qt::PlainText);
    m_label->setFont(Hv::font(Hv::TextStyle::body));
    leading->addWidget(m_label);
    if (!detail.isEmpty()) {
        m_detail = new HvWrappingLabel(detail);
        m_detail->setTextFormat(Qt::PlainText);
        m_detail->setFont(Hv::font(Hv::TextStyle::caption));
        m_detail->setWordWrap(true);
        Hv::setForegroundStyle(m_detail, Hv::SystemColor::secondaryLabel);
        leading->addWidget(m_detail);
    }
    m_leading->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    row->addWidget(m_leading, 1, Qt::AlignTop);
    // The flexible spacer of at least 12 px between the two sides.
    row->addSpacing(12);
    if (trailing)
        row->addWidget(trailing, 0, Qt::AlignTop | Qt::AlignRight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void HvSectionRow::paintEvent(QPaintEvent *)
{
    if (!m_showsDivider)
        return;
    QPainter painter(this);
    // The line starts at x = 16, the text inset, and runs to the widget's right edge.
    painter.fillRect(QRect(margin, 0, width() - margin, dividerHeight),
                     Hv::systemColor(Hv::SystemColor::separator, palette()));
}

void HvSectionRow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    alignBaselines();
}

void HvSectionRow::alignBaselines()
{
    // Moves whichever side starts higher down, so the label's baseline meets the trailing
    // view's first baseline. Both baselines are taken without the shifts set here, so one
    // pass settles it.
    const int measured = hvFirstBaseline(m_trailing);
    if (measured < 0)
        return;
    // hvFirstBaseline counts contents margins, so the shift this row already added to the trailing
    // widget is taken back out.
    const int trailingBaseline = measured - m_trailingShift;
    const int labelBaseline = hvFirstBaseline(m_label);
    // For example, a trailing baseline of 20 and a label baseline of 14 give labelShift 6 and
    // trailingShift 0; at most one of the two is positive.
    const int labelShift = qMax(0, trailingBaseline - labelBaseline);
    const int trailingShift = qMax(0, labelBaseline - trailingBaseline);
    if (m_leading->contentsMargins().top() != labelShift)
        m_leading->setContentsMargins(0, labelShift, 0, 0);
    if (m_trailingShift != trailingShift) {
        const QMargins margins = m_trailing->contentsMargins();
        // Only the top margin changes, by the difference from the previous shift, so any top
        // margin the trailing widget had of its own is kept.
        m_trailing->setContentsMargins(margins.left(), margins.top() - m_trailingShift + trailingShift,
                                       margins.right(), margins.bottom());
        m_trailingShift = trailingShift;
    }
}

} // namespace halvane
