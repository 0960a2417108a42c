/*
 * Builds the banner as a horizontal row: the icon, the wrapping message and, when given, a small
 * prominent button. The icon is redrawn at the font's pixel size in the kind's system colour
 * whenever the palette or font changes. paintEvent layers three fills: the bar material, a 12%
 * tint of the kind's colour, and a one-pixel separator along the bottom edge.
 */
#include "views/designsystem/HvBanner.h"

#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTextLabel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

namespace halvane {

QString HvBanner::symbolName(Kind kind)
{
    switch (kind) {
    case Kind::error: return QStringLiteral("exclamationmark.octagon.fill");
    case Kind::warning: return QStringLiteral("exclamationmark.triangle.fill");
    case Kind::info: return QStringLiteral("info.circle.fill");
    }
    // Reached only if a Kind holds a value outside its three enumerators; it then yields an empty
    // symbol name.
    return {};
}

Hv::SystemColor HvBanner::kindColor(Kind kind)
{
    switch (kind) {
    case Kind::error: return Hv::SystemColor::red;
    case Kind::warning: return Hv::SystemColor::orange;
    case Kind::info: return Hv::SystemColor::blue;
    }
    return Hv::SystemColor::blue;
}

HvBanner::HvBanner(Kind kind, const QString &message, const std::optional<QString> &actionLabel,
                   std::function<void()> action, QWidget *parent)
    : QWidget(parent), m_kind(kind), m_icon(new QLabel(this)), m_message(new HvWrappingLabel(this)),
      m_action(std::move(action))
{
    auto *layout = new QHBoxLayout(this);
    // One extra pixel at the bottom for the divider, so it never covers the content.
    layout->setContentsMargins(horizontalPadding, verticalPadding, horizontalPadding,
                               verticalPadding + 1);
    layout->setSpacing(12);

    // The icon gets an empty accessible name, so only the message speaks for the banner.
    m_icon->setAccessibleName(QString());
    layout->addWidget(m_icon, 0, Qt::AlignVCenter);

    // The message comes from outside (a notice, an error): never read as markup or a key.
    m_message->setTextFormat(Qt::PlainText);
    m_message->setText(message);
    m_message->setWordWrap(true);
    m_message->setFont(Hv::font(Hv::TextStyle::subheadline, QFont::Medium));
    m_message->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    layout->addWidget(m_message, 1, Qt::AlignVCenter);

    layout->addSpacing(8);

    // A label without an action, or an action without a label, adds no button, and actionButton()
    // stays null.
    if (actionLabel && m_action) {
        m_button = new QPushButton(*actionLabel, this);
        hvProminentButtonStyle(m_button);
        hvSetSmallControlSize(m_button);
        connect(m_button, &QPushButton::clicked, this, [this] {
            if (m_action)
                m_action();
        });
        layout->addWidget(m_button, 0, Qt::AlignVCenter);
    }
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    refreshIcon();
}

QString HvBanner::message() const
{
    return m_message->text();
}

void HvBanner::refreshIcon()
{
    // The symbol takes the size of the surrounding text.
    const int size = QFontInfo(font()).pixelSize();
    m_icon->setPixmap(hvSymbolPixmap(symbolName(m_kind), size,
                                     Hv::systemColor(kindColor(m_kind), palette()),
                                     devicePixelRatioF()));
    m_icon->setFixedSize(size, size);
}

void HvBanner::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A palette change alters the symbol's colour and a font change its size, so both redraw the
    // pixmap.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange)
        refreshIcon();
}

void HvBanner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Hv::barMaterial(palette()));
    // The kind's colour at 0.12 opacity over the bar material gives a faint red, orange or blue
    // tint.
    painter.fillRect(rect(), Hv::withOpacity(Hv::systemColor(kindColor(m_kind), palette()), 0.12));
    // The separator fills the last row, which the extra bottom margin keeps clear of content.
    painter.fillRect(QRect(0, height() - 1, width(), 1),
                     Hv::systemColor(Hv::SystemColor::separator, palette()));
}

} // namespace halvane
