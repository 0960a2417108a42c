/*
 * Builds the empty detail column as one centered vertical stack: a large symbol, a bold title, a
 * wrapped description in the secondary color and, only when a creation action is passed, a
 * prominent button that runs it. The equal stretches added first and last keep the stack
 * vertically centered whatever height the column has.
 */
#include "views/EmptyStateView.h"

#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTokens.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvane {

EmptyStateView::EmptyStateView(std::function<void()> onCreateDemoVM, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("emptyState"));
    auto *column = new QVBoxLayout(this);
    column->setSpacing(8);
    column->addStretch(1);

    auto *symbol = new QLabel(this);
    symbol->setObjectName(QStringLiteral("symbol"));
    hvShowSymbol(symbol, QStringLiteral("desktopcomputer"), 44, hvSymbolColor(Hv::SystemColor::secondaryLabel));
    symbol->setAlignment(Qt::AlignCenter);
    column->addWidget(symbol);

    m_title = new QLabel(tr("No VM Selected"), this);
    m_title->setObjectName(QStringLiteral("title"));
    m_title->setFont(Hv::font(Hv::TextStyle::title2, QFont::Bold));
    m_title->setAlignment(Qt::AlignCenter);
    column->addWidget(m_title);

    m_description = new QLabel(tr("Select a VM from the sidebar or create a new one"), this);
    m_description->setObjectName(QStringLiteral("description"));
    m_description->setAlignment(Qt::AlignCenter);
    m_description->setWordWrap(true);
    Hv::setForegroundStyle(m_description, Hv::SystemColor::secondaryLabel);
    column->addWidget(m_description);

    // An empty std::function skips this whole block, so demoButton() stays null and no extra
    // spacing is added below the description.
    if (onCreateDemoVM) {
        column->addSpacing(8);
        m_demo = new QPushButton(tr("Try a Demo VM"), this);
        m_demo->setObjectName(QStringLiteral("tryDemoVM"));
        hvProminentButtonStyle(m_demo);
        // The action is moved into the lambda, so onCreateDemoVM is empty after this line; each
        // click calls the moved copy.
        connect(m_demo, &QPushButton::clicked, this, [action = std::move(onCreateDemoVM)] { action(); });
        column->addWidget(m_demo, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
}

} // namespace halvane
