/*
 * Builds a dialog of three stacked rows: a bar with Close and the centred title, a plain
 * horizontal line, and a scroll area that takes all the spare height and holds the body widget.
 * Callers and subclasses fill body() with their own layout.
 */
#include "views/components/NavigationSheet.h"

#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvGlass.h"
#include "views/designsystem/HvTokens.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

namespace halvane {

NavigationSheet::NavigationSheet(const QString &title, const QSize &minimumSize, QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(title);
    // Window-modal when there is a parent window to block; without one it blocks the whole
    // application.
    setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    setMinimumSize(minimumSize);
    // Opens at its minimum size.
    resize(minimumSize);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *bar = new QWidget(this);
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(12, 8, 12, 8);
    m_close = new QPushButton(tr("Close"), bar);
    m_close->setObjectName(QStringLiteral("closeButton"));
    // Off, so Return in the sheet does not press Close.
    m_close->setAutoDefault(false);
    hvSecondaryButtonStyle(m_close);
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    m_title = new QLabel(title, bar);
    m_title->setObjectName(QStringLiteral("navigationTitle"));
    m_title->setFont(Hv::font(Hv::TextStyle::headline));
    m_title->setTextFormat(Qt::PlainText);
    m_title->setAlignment(Qt::AlignCenter);
    barLayout->addWidget(m_close);
    barLayout->addWidget(m_title, 1);
    // Balances the Close button so the title stays centred.
    barLayout->addSpacing(m_close->sizeHint().width());
    outer->addWidget(bar);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    outer->addWidget(divider);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // The body is resized to the viewport, so it follows the sheet's width and its labels wrap to
    // it.
    m_scroll->setWidgetResizable(true);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_body = new QWidget(m_scroll);
    m_scroll->setWidget(m_body);
    hvScrollEdgeEffect(m_scroll);
    outer->addWidget(m_scroll, 1);
}

} // namespace halvane
