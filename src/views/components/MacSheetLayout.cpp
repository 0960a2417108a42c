/*
 * Builds the sheet frame as one vertical stack with no margins or spacing: header, divider, the
 * content or a stretch, divider, footer bar. The header row holds the optional tile and a title
 * block that takes the row's spare width; the message label joins that block only when it has
 * text. The three local widget classes only paint: the tile draws its symbol centred on its card,
 * the divider a separator line, the footer bar its bar material. The content starts top-aligned
 * with a stretch factor of 1, and setContentFillsHeight later drops that alignment.
 */
#include "views/components/MacSheetLayout.h"

#include "views/designsystem/HvGlass.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTokens.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace halvane {

namespace {

// The accent-coloured symbol on its small glass card.
class SymbolTile final : public QWidget
{
public:
    // A fixed tileSide square (36 × 36), so the header row always gives the tile the same room
    // whatever the symbol's size.
    SymbolTile(const QString &symbolName, QWidget *parent)
        : QWidget(parent), m_symbolName(symbolName)
    {
        setFixedSize(MacSheetLayout::tileSide, MacSheetLayout::tileSide);
        setAccessibleName(QString());
        hvGlassCard(this, 10);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // The symbol is sized to the pixel size of the title2 font, so it matches the title's
        // text. It is asked for on every paint with the current palette's accent colour and pixel
        // ratio, so a change of either shows on the next paint.
        const int size = QFontInfo(Hv::font(Hv::TextStyle::title2)).pixelSize();
        const QPixmap symbol = hvSymbolPixmap(m_symbolName, size, Hv::accentColor(palette()),
                                              devicePixelRatioF());
        // With no pixmap for the name, the tile shows only its card.
        if (symbol.isNull())
            return;
        QPainter painter(this);
        // The size in logical pixels, matching width() and height(); for example a 22-pixel symbol
        // on the 36-pixel tile is drawn at (36 − 22) / 2 = 7 from the left and the top.
        const QSizeF s = symbol.deviceIndependentSize();
        painter.drawPixmap(QPointF((width() - s.width()) / 2, (height() - s.height()) / 2), symbol);
    }

private:
    QString m_symbolName;
};

class Divider final : public QWidget
{
public:
    explicit Divider(QWidget *parent) : QWidget(parent)
    {
        // One pixel tall and expanding sideways, so the line spans the full width of the stack.
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Hv::systemColor(Hv::SystemColor::separator, palette()));
    }
};

class FooterBar final : public QWidget
{
public:
    explicit FooterBar(QWidget *parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Hv::barMaterial(palette()));
    }
};

} // namespace

// m_tile and m_message stay null unless an icon or a non-empty message is given; the accessors
// rely on that.
MacSheetLayout::MacSheetLayout(const QString &title, const std::optional<QString> &message,
                               const std::optional<QString> &icon, QWidget *content,
                               QWidget *footer, QWidget *parent)
    : QWidget(parent), m_header(new QWidget(this)), m_title(new QLabel(m_header)),
      m_content(content), m_footerBar(new FooterBar(this))
{
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    auto *header = new QHBoxLayout(m_header);
    header->setContentsMargins(24, 24, 24, 18);
    header->setSpacing(12);
    // Aligned to the top, so the tile stays beside the first line when the title wraps over
    // several lines.
    if (icon) {
        m_tile = new SymbolTile(*icon, m_header);
        header->addWidget(m_tile, 0, Qt::AlignTop);
    }
    auto *titleBlock = new QVBoxLayout();
    titleBlock->setSpacing(6);
    titleBlock->setContentsMargins(0, 0, 0, 0);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setText(title);
    m_title->setFont(Hv::font(Hv::TextStyle::title2, QFont::DemiBold));
    m_title->setWordWrap(true);
    titleBlock->addWidget(m_title);
    // A message that is present but empty counts as absent, so messageLabel() stays null.
    if (message && !message->isEmpty()) {
        m_message = new QLabel(m_header);
        m_message->setTextFormat(Qt::PlainText);
        m_message->setText(*message);
        m_message->setWordWrap(true);
        Hv::setForegroundStyle(m_message, Hv::SystemColor::secondaryLabel);
        titleBlock->addWidget(m_message);
    }
    // Stretch 1 gives the title block all the width beside the tile, which the wrapping labels
    // need to lay out their lines.
    header->addLayout(titleBlock, 1);
    // Maximum height: the header never grows past its hint, so any spare height goes to the
    // content or the stretch.
    m_header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    stack->addWidget(m_header);

    stack->addWidget(new Divider(this));
    // The content gets the stretch but keeps its own height at the top; without content, a stretch
    // still pushes the second divider and the footer bar to the bottom.
    if (content) {
        content->setParent(this);
        stack->addWidget(content, 1, Qt::AlignTop);
    } else {
        stack->addStretch(1);
    }
    stack->addWidget(new Divider(this));

    auto *footerLayout = new QHBoxLayout(m_footerBar);
    footerLayout->setContentsMargins(20, 14, 20, 14);
    footerLayout->setSpacing(12);
    // The footer bar is drawn with its margins even when no footer is given.
    if (footer)
        footerLayout->addWidget(footer);
    stack->addWidget(m_footerBar);
}

void MacSheetLayout::setContentFillsHeight()
{
    // With no alignment, the layout gives the content its whole stretched cell. Without content,
    // this does nothing.
    if (m_content)
        layout()->setAlignment(m_content, Qt::Alignment());
}

} // namespace halvane
