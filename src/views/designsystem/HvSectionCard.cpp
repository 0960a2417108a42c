/*
 * Builds a glass card as a vertical column with no margins or spacing. A plain-text headline comes
 * first, and each added row stacks directly beneath it.
 */
#include "views/designsystem/HvSectionCard.h"

#include "views/designsystem/HvGlass.h"
#include "views/designsystem/HvTokens.h"

#include <QLabel>
#include <QVBoxLayout>

namespace halvane {

HvSectionCard::HvSectionCard(const QString &title, QWidget *parent)
    : QWidget(parent), m_layout(new QVBoxLayout(this)), m_title(new QLabel(title, this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setFont(Hv::font(Hv::TextStyle::headline));
    m_title->setContentsMargins(Hv::Spacing::sectionMargin, 14, Hv::Spacing::sectionMargin, 10);
    m_layout->addWidget(m_title);
    // The card fills the width but never stretches taller than its stacked content's size hint.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    hvGlassCard(this, Hv::Spacing::sectionCardCornerRadius);
}

void HvSectionCard::addRow(QWidget *row)
{
    m_layout->addWidget(row);
}

QString HvSectionCard::title() const
{
    return m_title->text();
}

} // namespace halvane
