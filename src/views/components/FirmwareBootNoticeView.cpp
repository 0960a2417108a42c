/*
 * Builds a warning strip over a faint orange fill: an orange triangle icon on the left and a
 * column of three selectable plain-text labels, for the summary, the advice and the console
 * evidence. The constructor builds the labels and passes the problem to setProblem. setProblem can
 * also be called later, and replaces all three texts and the accessible name together.
 */
#include "views/components/FirmwareBootNoticeView.h"

#include "views/designsystem/HvColor.h"
#include "views/designsystem/HvFont.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTokens.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace halvane {

namespace {

QLabel *firmwareNoticeLabel(Hv::TextStyle style, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // Texts from the guest's console are never markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    // A minimum width of 1 lets the wrapping labels shrink with the strip instead of holding it
    // wide.
    label->setMinimumWidth(1);
    label->setFont(Hv::font(style));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

FirmwareBootNoticeView::FirmwareBootNoticeView(const FirmwareBootProblem &problem, VMOSType os,
                                               bool installerAttached, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("firmwareBootNotice"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);

    auto *icon = new QLabel(this);
    const int side = 18;
    hvShowSymbol(icon, QStringLiteral("exclamationmark.triangle.fill"), side, hvSymbolColor(Hv::SystemColor::orange));
    icon->setFixedSize(side, side);
    // Aligned to the top, the icon stays beside the first line when the texts wrap.
    layout->addWidget(icon, 0, Qt::AlignTop);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    m_summary = firmwareNoticeLabel(Hv::TextStyle::callout, this);
    m_summary->setObjectName(QStringLiteral("firmwareBootSummary"));
    texts->addWidget(m_summary);
    m_advice = firmwareNoticeLabel(Hv::TextStyle::caption, this);
    m_advice->setObjectName(QStringLiteral("firmwareBootAdvice"));
    Hv::setForegroundStyle(m_advice, Hv::SystemColor::secondaryLabel);
    texts->addWidget(m_advice);
    m_evidence = firmwareNoticeLabel(Hv::TextStyle::caption2, this);
    m_evidence->setObjectName(QStringLiteral("firmwareBootEvidence"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The system's fixed-width font, at the point size the label got from its caption2 style.
    mono.setPointSizeF(m_evidence->font().pointSizeF());
    m_evidence->setFont(mono);
    Hv::setForegroundStyle(m_evidence, Hv::SystemColor::secondaryLabel);
    texts->addWidget(m_evidence);
    // A stretch of 1 gives the texts all the spare width.
    layout->addLayout(texts, 1);
    setProblem(problem, os, installerAttached);
}

void FirmwareBootNoticeView::setProblem(const FirmwareBootProblem &problem, VMOSType os, bool installerAttached)
{
    const QString advice = problem.advice(os, installerAttached);
    m_summary->setText(problem.summary());
    m_advice->setText(advice);
    m_evidence->setText(problem.evidence);
    // The accessible name is the summary and the advice, joined by a space; the evidence is left
    // out.
    setAccessibleName(problem.summary() + u' ' + advice);
}

void FirmwareBootNoticeView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Fills the whole widget with orange from the current palette at 10% opacity, with no frame.
    painter.fillRect(rect(), Hv::withOpacity(Hv::systemColor(Hv::SystemColor::orange, palette()), 0.10));
}

} // namespace halvane
