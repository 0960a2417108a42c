/*
 * Stacks an optional wrapping headline above the given content in a vertical layout, with the same
 * padding on all four sides. It then applies the glass card look at the given corner radius.
 */
#include "views/designsystem/HvCard.h"

#include "views/designsystem/HvGlass.h"
#include "views/designsystem/HvTextLabel.h"
#include "views/designsystem/HvTokens.h"

#include <QLabel>
#include <QVBoxLayout>

namespace halvane {

HvCard::HvCard(QWidget *content, const QString &title, int padding, qreal cornerRadius,
               QWidget *parent)
    : QWidget(parent), m_layout(new QVBoxLayout(this)), m_content(content), m_padding(padding),
      m_cornerRadius(cornerRadius)
{
    m_layout->setContentsMargins(padding, padding, padding, padding);
    // Layout spacing falls only between items, so with a single item (no title or no content)
    // there is no gap.
    m_layout->setSpacing(Hv::Spacing::cardTitleGap);
    if (!title.isEmpty()) {
        m_title = new HvWrappingLabel(title, this);
        m_title->setTextFormat(Qt::PlainText);
        m_title->setFont(Hv::font(Hv::TextStyle::headline));
        m_title->setWordWrap(true);
        m_layout->addWidget(m_title);
    }
    // addWidget reparents the content into the card. With null content the card holds only its
    // title, or nothing.
    if (content)
        m_layout->addWidget(content);
    // As tall as the content needs, however much room the column has.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    hvGlassCard(this, cornerRadius);
}

QString HvCard::title() const
{
    // An untitled card has no label and reports an empty title.
    return m_title ? m_title->text() : QString();
}

} // namespace halvane
