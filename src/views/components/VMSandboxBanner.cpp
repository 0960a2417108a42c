/*
 * Lays the banner out as a row: an orange symbol, a text column holding the headline and a fixed
 * detail line, and two buttons. redrawHeadline rewrites the headline from the stored info and
 * source name against the clock's present time, and a RelativeTimeTicker calls it back whenever
 * the wording of the expiry would change. Each button only forwards to its callback, and an empty
 * callback does nothing. paintEvent tints the whole background orange at 8% opacity.
 */
#include "views/components/VMSandboxBanner.h"

#include "core/async/Clock.h"
#include "utilities/RelativeDateFormatter.h"
#include "views/components/RelativeTimeTicker.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTokens.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvane {

VMSandboxBanner::VMSandboxBanner(const EphemeralInfo &info, const std::optional<QString> &sourceName,
                                 std::function<void()> onKeep, std::function<void()> onExtend, QWidget *parent,
                                 Clock *clock)
    : QWidget(parent),
      m_info(info),
      m_sourceName(sourceName),
      m_clock(clock ? clock : &Clock::system()),
      m_expiry(std::make_unique<RelativeTimeTicker>(*m_clock, [this] { redrawHeadline(); }))
{
    setObjectName(QStringLiteral("sandboxBanner"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);

    auto *symbol = new QLabel(this);
    // The symbol is sized to the line height of the callout font, to match one line of the
    // headline.
    const int size = QFontMetrics(Hv::font(Hv::TextStyle::callout)).height();
    hvShowSymbol(symbol, QStringLiteral("shippingbox"), size, hvSymbolColor(Hv::SystemColor::orange));
    layout->addWidget(symbol, 0, Qt::AlignTop);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    m_headline = new QLabel(this);
    m_headline->setTextFormat(Qt::PlainText);
    m_headline->setWordWrap(true);
    m_headline->setFont(Hv::font(Hv::TextStyle::callout));
    texts->addWidget(m_headline);
    auto *detail = new QLabel(tr("When it expires, Halvane moves it to the Trash the next time it is stopped."), this);
    detail->setWordWrap(true);
    detail->setFont(Hv::font(Hv::TextStyle::caption));
    Hv::setForegroundStyle(detail, Hv::SystemColor::secondaryLabel);
    texts->addWidget(detail);
    layout->addLayout(texts, 1);

    m_extend = new QPushButton(tr("Extend by 24 Hours"), this);
    hvSecondaryButtonStyle(m_extend);
    // The callback is copied into the handler and checked at each click.
    connect(m_extend, &QPushButton::clicked, this, [onExtend] {
        if (onExtend)
            onExtend();
    });
    layout->addWidget(m_extend, 0, Qt::AlignTop);
    m_keep = new QPushButton(tr("Keep as Regular VM"), this);
    hvSecondaryButtonStyle(m_keep);
    connect(m_keep, &QPushButton::clicked, this, [onKeep] {
        if (onKeep)
            onKeep();
    });
    layout->addWidget(m_keep, 0, Qt::AlignTop);

    // The first wording is drawn here; follow() only schedules the next redraw, it does not draw
    // one.
    redrawHeadline();
    // The ticker keeps the headline current until the banner is destroyed.
    m_expiry->follow(m_info.expiresAt);
}

// Defined here, where RelativeTimeTicker is a complete type, so the unique_ptr can delete it.
VMSandboxBanner::~VMSandboxBanner() = default;

void VMSandboxBanner::redrawHeadline()
{
    m_headline->setText(headline(m_info, m_sourceName, m_clock->now()));
    // The accessible name is set again with each new wording, so it always reads as the headline
    // does.
    setAccessibleName(m_headline->text());
}

QString VMSandboxBanner::headline(const EphemeralInfo &info, const std::optional<QString> &sourceName,
                                  const QDateTime &now)
{
    const QString when = RelativeDateFormatter::string(info.expiresAt, now, RelativeDateFormatter::UnitsStyle::Wide);
    if (sourceName)
        return tr("Sandbox cloned from \u201C%1\u201D. It expires %2.").arg(*sourceName, when);
    return tr("This is a sandbox. It expires %1.").arg(when);
}

void VMSandboxBanner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Orange at 0.08 opacity over the whole rectangle.
    painter.fillRect(rect(), Hv::withOpacity(Hv::systemColor(Hv::SystemColor::orange, palette()), 0.08));
}

} // namespace halvane
