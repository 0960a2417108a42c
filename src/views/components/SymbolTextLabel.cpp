/*
 * Lays out a symbol label, top-aligned, and a wrapping plain-text label that takes the spare
 * width, six pixels apart. The symbol is drawn at the line height of the text's font, so it
 * matches one line of text. setColor redraws the symbol at that same height and restyles the text,
 * so the two keep one colour.
 */
#include "views/components/SymbolTextLabel.h"

#include "views/designsystem/HvIcons.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>

namespace halvane {

// Takes the weight from the style's own font, so both constructors build the same widget.
SymbolTextLabel::SymbolTextLabel(const QString &symbolName, const QString &text, Hv::TextStyle style,
                                 Hv::SystemColor color, QWidget *parent)
    : SymbolTextLabel(symbolName, text, style, Hv::font(style).weight(), color, parent)
{
}

SymbolTextLabel::SymbolTextLabel(const QString &symbolName, const QString &text, Hv::TextStyle style,
                                 QFont::Weight weight, Hv::SystemColor color, QWidget *parent)
    : QWidget(parent), m_symbolName(symbolName), m_color(color)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    const QFont font = Hv::font(style, weight);
    m_symbol = new QLabel(this);
    m_symbol->setObjectName(QStringLiteral("symbol"));
    hvShowSymbol(m_symbol, symbolName, QFontMetrics(font).height(), hvSymbolColor(color));
    // Aligned to the top, so the symbol stays beside the first line when the text wraps.
    layout->addWidget(m_symbol, 0, Qt::AlignTop);
    m_text = new QLabel(text, this);
    m_text->setObjectName(QStringLiteral("text"));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setFont(font);
    Hv::setForegroundStyle(m_text, color);
    layout->addWidget(m_text, 1);
}

void SymbolTextLabel::setText(const QString &text)
{
    m_text->setText(text);
}

void SymbolTextLabel::setColor(Hv::SystemColor color)
{
    // The same colour redraws nothing.
    if (color == m_color)
        return;
    m_color = color;
    hvShowSymbol(m_symbol, m_symbolName, QFontMetrics(m_text->font()).height(), hvSymbolColor(color));
    Hv::setForegroundStyle(m_text, color);
}

} // namespace halvane
