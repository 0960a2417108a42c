#include "views/designsystem/HvSectionRow.h"

#include "views/designsystem/HvSectionValue.h"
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
    if (!widget)
        return -1;
    if (auto *value = qobject_cast<const HvSectionValue *>(widget))
        return value->valueLabel()->y() + hvFirstBaseline(value->valueLabel());
    if (auto *label = qobject_cast<const QLabel *>(widget)) {
        const QFontMetrics metrics(label->font());
        const QRect contents = label->contentsRect();
        const int textHeight = label->wordWrap()
            ? metrics.boundingRect(contents, Qt::TextWordWrap, label->text()).height()
            : metrics.height();
        int top = contents.top() + label->margin();
        if (label->alignment() & Qt::AlignVCenter)
            top += qMax(0, (contents.height() - 2 * label->margin() - textHeight) / 2);
        else if (label->alignment() & Qt::AlignBottom)
            top += qMax(0, contents.height() - 2 * label->margin() - textHeight);
        return top + metrics.ascent();
    }
    if (auto *first = widget->findChild<QLabel *>())
        return first->mapTo(widget, QPoint(0, 0)).y() + hvFirstBaseline(first);
    return -1;
}

HvSectionRow::HvSectionRow(const QString &label, const QString &detail, bool showsDivider,
                           QWidget *trailing, QWidget *parent)
    : QWidget(parent), m_showsDivider(showsDivider), m_label(new QLabel(label)),
      m_trailing(trailing), m_leading(new QWidget(this))
{
    auto *row = new QHBoxLayout(this);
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
        m_detail = new QLabel(detail);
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
    // view's first baseline. The offsets do not depend on each other's margins, so one pass
    // settles it.
    const int trailingBaseline = hvFirstBaseline(m_trailing);
    if (trailingBaseline < 0)
        return;
    const int labelBaseline = hvFirstBaseline(m_label);
    const int labelShift = qMax(0, trailingBaseline - labelBaseline);
    const int trailingShift = qMax(0, labelBaseline - trailingBaseline);
    if (m_leading->contentsMargins().top() != labelShift)
        m_leading->setContentsMargins(0, labelShift, 0, 0);
    if (m_trailing->contentsMargins().top() != trailingShift) {
        const QMargins margins = m_trailing->contentsMargins();
        m_trailing->setContentsMargins(margins.left(), trailingShift, margins.right(),
                                       margins.bottom());
    }
}

} // namespace halvane
