/*
 * Shows a value on one line, cut in the middle to fit its width and optionally followed by a copy
 * button. HvMiddleElidedLabel keeps the full text apart from the shown text. It recomputes the
 * shown text whenever its text, size or font changes, and exposes the full text as a tooltip when
 * cut. HvSectionValue places that label in a horizontal box and reports the text's first baseline
 * for row alignment. It rebuilds its copy icon when the palette changes.
 */
#include "views/designsystem/HvSectionValue.h"

#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTokens.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QHBoxLayout>
#include <QToolButton>

namespace halvane {

HvMiddleElidedLabel::HvMiddleElidedLabel(const QString &text, QWidget *parent)
    : QLabel(parent), m_fullText(text)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    refresh();
}

void HvMiddleElidedLabel::setFullText(const QString &text)
{
    m_fullText = text;
    refresh();
    updateGeometry();
}

QSize HvMiddleElidedLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    // The width is the uncut text plus QLabel::margin on both sides plus the contents margins, so
    // a layout that has room shows the whole text.
    return QSize(metrics.horizontalAdvance(m_fullText) + 2 * margin() + margins.left()
                     + margins.right() + 1,
                 metrics.height() + 2 * margin() + margins.top() + margins.bottom());
}

QSize HvMiddleElidedLabel::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    // Three ellipsis widths lets layouts squeeze the label far below its full text width.
    return QSize(metrics.horizontalAdvance(QStringLiteral("…")) * 3, sizeHint().height());
}

void HvMiddleElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    refresh();
}

void HvMiddleElidedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        refresh();
}

void HvMiddleElidedLabel::refresh()
{
    const QFontMetrics metrics(font());
    // The available room is the contents width minus the margin on both sides; a negative room is
    // clamped to 0 before eliding.
    const int room = contentsRect().width() - 2 * margin();
    const QString shown = metrics.horizontalAdvance(m_fullText) <= room
        ? m_fullText
        : metrics.elidedText(m_fullText, Qt::ElideMiddle, qMax(0, room));
    if (shown != text())
        QLabel::setText(shown);
    // An empty tooltip removes it when the whole text fits.
    setToolTip(shown == m_fullText ? QString() : m_fullText);
}

HvSectionValue::HvSectionValue(const QString &value, bool isCopyable, QWidget *parent)
    : QWidget(parent), m_value(value), m_label(new HvMiddleElidedLabel(value, this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    // One line high, so its text's baseline is the same wherever a row places it.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_label->setFont(Hv::font(Hv::TextStyle::body));
    Hv::setForegroundStyle(m_label, Hv::SystemColor::secondaryLabel);
    m_label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(m_label, 1, Qt::AlignVCenter);
    if (isCopyable) {
        m_copyButton = new QToolButton(this);
        m_copyButton->setAutoRaise(true);
        m_copyButton->setIconSize(QSize(12, 12));
        refreshCopyIcon();
        m_copyButton->setToolTip(tr("Copy"));
        m_copyButton->setAccessibleName(tr("Copy"));
        m_copyButton->setCursor(Qt::ArrowCursor);
        connect(m_copyButton, &QToolButton::clicked, this, &HvSectionValue::copyValue);
        layout->addWidget(m_copyButton, 0, Qt::AlignVCenter);
    }
}

int HvSectionValue::firstBaseline() const
{
    const int labelHeight = m_label->sizeHint().height();
    const int rowHeight = m_copyButton ? qMax(labelHeight, m_copyButton->sizeHint().height())
                                       : labelHeight;
    // Both children are centred vertically, so a taller button pushes the label down by half the
    // difference. For example, a 17 px label beside a 23 px button gives 3 plus the font's ascent.
    return (rowHeight - labelHeight) / 2 + QFontMetrics(m_label->font()).ascent();
}

void HvSectionValue::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        refreshCopyIcon();
}

void HvSectionValue::refreshCopyIcon()
{
    if (!m_copyButton)
        return;
    // Theme symbols come in the theme's grey, which disappears on a dark background.
    const QColor color = Hv::systemColor(Hv::SystemColor::secondaryLabel, palette());
    // The colour is rebuilt from its RGB components alone, dropping any alpha the palette colour
    // carries.
    m_copyButton->setIcon(QIcon(hvSymbolPixmap(QStringLiteral("doc.on.doc"), 12,
                                               QColor(color.red(), color.green(), color.blue()),
                                               devicePixelRatioF())));
}

void HvSectionValue::copyValue()
{
    QClipboard *clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(m_value);
}

} // namespace halvane
