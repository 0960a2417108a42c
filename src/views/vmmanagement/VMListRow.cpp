/*
 * Draws one VM of the library sidebar, plus two small widgets it uses: a turning arc for a busy VM
 * and a name label that shortens in the middle. The row builds all its children once in the
 * constructor. After that, refresh() only shows, hides and re-texts them, and it runs from every
 * setter, from the record's changed signal and from a palette change. refresh() reads the list's
 * flags (in progress, suspending, shutdown wait, waiting in quit, selected) together with the
 * record on each pass, so the flags can be set in any order. A missing record, or one detached
 * from the store, hides the content, and sizeHint then reports zero.
 */
#include "views/vmmanagement/VMListRow.h"

#include "models/VMRecord.h"
#include "viewmodels/SidebarRowText.h"
#include "viewmodels/VMStateWording.h"
#include "views/designsystem/HvColor.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvIdentityPalette.h"
#include "views/designsystem/HvOSGlyph.h"
#include "views/designsystem/HvStatusBadge.h"
#include "views/designsystem/HvTokens.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvane {

namespace {

// The system's indigo, which the design system's table does not carry.
const HvDynamicColor &listRowIndigo()
{
    // Built once on first use and shared by every row. refresh() resolves it against the row's
    // palette, both for the dot and for the badge tint.
    static const HvDynamicColor indigo(QColor(88, 86, 214), QColor(94, 92, 230));
    return indigo;
}

// The status dot; on a highlight it stands in a ring of the list's ground, since the status
// colours and the highlight's blue are too close in lightness to tell apart.
QPixmap listRowDot(const QColor &color, const std::optional<QColor> &ring, qreal ratio)
{
    // Seven logical pixels, matching the label's fixed size. At a device ratio of 2 the pixmap
    // holds 14 by 14 physical pixels, so the dot stays sharp.
    const int side = 7;
    QPixmap pixmap(QSize(side, side) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QRectF dot(0, 0, side, side);
    // With a ring, a full disc is drawn in the ring colour first. The dot is then shrunk by 1.25
    // on each side, so a 4.5-wide disc sits inside a 1.25-wide ring.
    if (ring) {
        painter.setBrush(*ring);
        painter.drawEllipse(dot);
        dot.adjust(1.25, 1.25, -1.25, -1.25);
    }
    painter.setBrush(color);
    painter.drawEllipse(dot);
    return pixmap;
}

} // namespace

// --- SidebarActivityIndicator ---------------------------------------------------------------

SidebarActivityIndicator::SidebarActivityIndicator(int side, QWidget *parent)
    : QWidget(parent), m_side(side), m_timer(new QTimer(this))
{
    setFixedSize(side, side);
    // Each 80 ms tick adds 30 degrees, so one turn takes 12 ticks, about a second.
    m_timer->setInterval(80);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // The modulo keeps the angle between 0 and 330.
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

void SidebarActivityIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = Hv::systemColor(Hv::SystemColor::secondaryLabel, palette());
    // The stroke scales with the side but never drops below 1.5. For the row's side of 14 it is 14
    // / 8 = 1.75.
    const qreal pen = qMax(1.5, m_side / 8.0);
    // The box is inset by the stroke width so the round pen is not cut off at the widget's edge.
    const QRectF box = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    // A faint full ring at 25% opacity is the track the arc runs on.
    painter.setPen(QPen(Hv::withOpacity(color, 0.25), pen));
    painter.drawEllipse(box);
    painter.setPen(QPen(color, pen, Qt::SolidLine, Qt::RoundCap));
    // Qt takes angles in sixteenths of a degree, counterclockwise. Negating the angle makes the
    // 100-degree arc move clockwise as m_angle grows.
    painter.drawArc(box, -m_angle * 16, 100 * 16);
}

void SidebarActivityIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // With animations off the timer never starts, so the arc stays still at its last angle, 0 at
    // first.
    if (Hv::animationsEnabled(this))
        m_timer->start();
}

void SidebarActivityIndicator::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Stopping on hide keeps hidden rows from repainting every 80 ms.
    m_timer->stop();
}

// --- SidebarMiddleElidedLabel ---------------------------------------------------------------

SidebarMiddleElidedLabel::SidebarMiddleElidedLabel(QWidget *parent) : QLabel(parent)
{
    // VM names come from the user: never markup.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // An ignored horizontal policy lets the layout choose the width whatever the text's length.
    // paintEvent then elides to fit that width.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize SidebarMiddleElidedLabel::minimumSizeHint() const
{
    // The narrowest the label asks for is a letter, an ellipsis and a letter, so some of the name
    // always shows.
    return {fontMetrics().horizontalAdvance(QStringLiteral("W\u2026W")), QLabel::minimumSizeHint().height()};
}

void SidebarMiddleElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(foregroundRole()));
    // Elision happens only at paint time. text() keeps the full name for the tooltip and
    // accessibility.
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
    painter.drawText(contentsRect(), int(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine), shown);
}

// --- VMListRow ------------------------------------------------------------------------------

VMListRow::VMListRow(std::shared_ptr<VMRecord> vm, bool isActionInProgress, std::function<void()> onPrimaryAction,
                     std::optional<QString> primaryActionIcon, QWidget *parent)
    : QWidget(parent),
      m_vm(std::move(vm)),
      m_isActionInProgress(isActionInProgress),
      m_onPrimaryAction(std::move(onPrimaryAction)),
      m_primaryActionIcon(std::move(primaryActionIcon))
{
    setObjectName(QStringLiteral("vmListRow"));
    // The children sit in m_content rather than directly in the row, so refresh can blank the row
    // by hiding one widget while the row stays in the list.
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("rowContent"));
    outer->addWidget(m_content);

    auto *row = new QHBoxLayout(m_content);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(10);

    // The glyph starts as generic Linux. followRecord below keeps it in step with the record.
    m_glyph = new HvOSGlyph(QString(), HvIdentityPalette::genericLinux(), HvOSGlyph::Size::small, m_content);
    m_glyph->setObjectName(QStringLiteral("osGlyph"));
    row->addWidget(m_glyph, 0, Qt::AlignVCenter);

    auto *lines = new QVBoxLayout();
    lines->setSpacing(1);
    auto *nameLine = new QHBoxLayout();
    nameLine->setSpacing(4);
    m_star = new QLabel(m_content);
    m_star->setObjectName(QStringLiteral("favoriteStar"));
    m_star->setAccessibleName(tr("Favorite"));
    // The star is two pixels shorter than a caption2 line so it sits inside the name line.
    const int starSide = QFontMetrics(Hv::font(Hv::TextStyle::caption2)).height() - 2;
    hvShowSymbol(m_star, QStringLiteral("star.fill"), starSide, hvSymbolColor(Hv::SystemColor::yellow));
    nameLine->addWidget(m_star, 0, Qt::AlignVCenter);
    m_name = new SidebarMiddleElidedLabel(m_content);
    m_name->setObjectName(QStringLiteral("nameLabel"));
    m_name->setFont(Hv::font(Hv::TextStyle::body, QFont::Medium));
    nameLine->addWidget(m_name, 1);
    lines->addLayout(nameLine);

    auto *detailLine = new QHBoxLayout();
    detailLine->setSpacing(5);
    m_summary = new QLabel(m_content);
    m_summary->setObjectName(QStringLiteral("specSummary"));
    m_summary->setTextFormat(Qt::PlainText);
    m_summary->setFont(Hv::font(Hv::TextStyle::caption));
    Hv::setForegroundStyle(m_summary, Hv::SystemColor::secondaryLabel);
    detailLine->addWidget(m_summary);
    m_installerBadge = new HvStatusBadge(tr("Installer"), HvColor::brand(), true, m_content);
    m_installerBadge->setObjectName(QStringLiteral("installerBadge"));
    m_suspendedBadge = new HvStatusBadge(tr("Suspended"), listRowIndigo(), true, m_content);
    m_suspendedBadge->setObjectName(QStringLiteral("suspendedBadge"));
    m_sandboxBadge =
        new HvStatusBadge(tr("Sandbox"), Hv::dynamicSystemColor(Hv::SystemColor::orange), true, m_content);
    m_sandboxBadge->setObjectName(QStringLiteral("sandboxBadge"));
    for (HvStatusBadge *badge : {m_installerBadge, m_suspendedBadge, m_sandboxBadge}) {
        Hv::setForegroundStyle(badge, Hv::SystemColor::secondaryLabel);
        detailLine->addWidget(badge);
    }
    detailLine->addStretch(1);
    lines->addLayout(detailLine);
    row->addLayout(lines, 1);

    row->addSpacing(8);
    m_statusDot = new QLabel(m_content);
    m_statusDot->setObjectName(QStringLiteral("statusDot"));
    // Fixed at the pixmap's 7 by 7 logical size, so a new pixmap never changes the row's layout.
    m_statusDot->setFixedSize(7, 7);
    row->addWidget(m_statusDot, 0, Qt::AlignVCenter);

    m_busy = new SidebarActivityIndicator(14, m_content);
    m_busy->setObjectName(QStringLiteral("busyIndicator"));
    m_busy->setToolTip(tr("Updating VM state\u2026"));
    m_busy->setAccessibleName(tr("Updating VM state\u2026"));
    row->addWidget(m_busy, 0, Qt::AlignVCenter);
    m_button = new QToolButton(m_content);
    m_button->setObjectName(QStringLiteral("primaryButton"));
    m_button->setAutoRaise(true);
    // With no focus policy, a click on the button does not take keyboard focus.
    m_button->setFocusPolicy(Qt::NoFocus);
    row->addWidget(m_button, 0, Qt::AlignVCenter);
    connect(m_button, &QToolButton::clicked, this, [this] {
        // The action may rebuild the list and with it this row: run a copy.
        const std::function<void()> action = m_onPrimaryAction;
        if (action)
            action();
    });

    if (m_vm) {
        // The connection is kept so the destructor can cut it before the row's members are torn
        // down, rather than waiting for QObject's own teardown.
        m_recordConnection = connect(m_vm.get(), &VMRecord::changed, this, [this] { refresh(); });
        m_glyph->followRecord(m_vm.get());
    }
    // The first refresh fills every child. With no record it only hides the content.
    refresh();
}

VMListRow::~VMListRow()
{
    disconnect(m_recordConnection);
}

void VMListRow::setActionInProgress(bool inProgress)
{
    m_isActionInProgress = inProgress;
    refresh();
}

void VMListRow::setSuspending(bool suspending)
{
    m_isSuspending = suspending;
    refresh();
}

void VMListRow::setShutdownWait(std::optional<VMStateWording::ShutdownWait> wait)
{
    m_shutdownWait = wait;
    refresh();
}

void VMListRow::setWaitingInQuit(bool waiting)
{
    m_isWaitingInQuit = waiting;
    refresh();
}

void VMListRow::setSelected(bool selected)
{
    // Returning early skips restyling the labels and badges when the selection did not change.
    if (m_isSelected == selected)
        return;
    m_isSelected = selected;
    // The secondary style fades into the highlight; the name's primary style does not.
    const Hv::SystemColor detail = selected ? Hv::SystemColor::primaryLabel : Hv::SystemColor::secondaryLabel;
    Hv::setForegroundStyle(m_summary, detail);
    for (HvStatusBadge *badge : {m_installerBadge, m_suspendedBadge, m_sandboxBadge}) {
        Hv::setForegroundStyle(badge, detail);
        badge->setOnHighlight(selected);
    }
    refresh();
}

void VMListRow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The dot is drawn in the appearance's colours.
    if (event->type() == QEvent::PaletteChange)
        refresh();
}

void VMListRow::setPrimaryAction(std::function<void()> action, std::optional<QString> icon)
{
    m_onPrimaryAction = std::move(action);
    m_primaryActionIcon = std::move(icon);
    refresh();
}

QSize VMListRow::sizeHint() const
{
    // A row whose content is hidden asks for no space, so a detached record leaves no gap in the
    // list.
    if (m_content->isHidden())
        return {0, 0};
    return QWidget::sizeHint();
}

void VMListRow::refresh()
{
    // Nothing of a deleted record is read, not even its name.
    if (!m_vm || m_vm->isDetachedFromStore()) {
        m_content->hide();
        // updateGeometry makes the layout ask sizeHint again and pick up the zero size.
        updateGeometry();
        return;
    }
    m_content->show();
    const VMRecord &vm = *m_vm;
    // isFavorite is optional: only an explicit true shows the star, while false and no value both
    // hide it.
    m_star->setVisible(vm.isFavorite() == std::optional(true));
    m_name->setText(vm.name());
    // The tooltip carries the full name, since the label may show it shortened.
    m_name->setToolTip(vm.name());
    m_summary->setText(SidebarRowText::specSummary(vm));
    m_installerBadge->setVisible(vm.hasPendingInstallerImage());
    const bool shuttingDown = m_shutdownWait.has_value();
    // The state is worked out once from the record and the list's flags. It then drives the
    // badge's visibility, text, tint and tooltip, and the dot.
    const VMStateWording::State state = VMStateWording::state(vm, m_isSuspending, shuttingDown, m_isWaitingInQuit);
    m_suspendedBadge->setVisible(state != VMStateWording::State::status);
    m_suspendedBadge->setText(VMStateWording::text(vm, m_isSuspending, shuttingDown, m_isWaitingInQuit));
    // A stop on its way is tinted as the status it leaves, as the detail header's badge is.
    m_suspendedBadge->setTint(state == VMStateWording::State::shuttingDown
                                  ? Hv::dynamicSystemColor(badgeTint(vm.status()))
                                  : listRowIndigo());
    // Only the shutting-down and waiting-to-suspend states get a tooltip. With no wait held, the
    // timed wording is used.
    m_suspendedBadge->setToolTip(state == VMStateWording::State::shuttingDown
                                     ? VMStateWording::shuttingDownDetail(m_shutdownWait.value_or(VMStateWording::ShutdownWait::timed))
                                 : state == VMStateWording::State::waitingToSuspend ? VMStateWording::waitingToSuspendDetail()
                                                                                    : QString());
    m_sandboxBadge->setVisible(vm.isEphemeral());

    // The dot names the status, or the suspend that holds the VM paused on its way to disk.
    const bool suspending = state == VMStateWording::State::suspending;
    // While suspending, the dot uses the suspend wording and indigo. Otherwise it uses the
    // status's name and badge tint.
    const QString statusName = suspending ? VMStateWording::text(vm, true) : displayName(vm.status());
    const QColor dot = suspending ? listRowIndigo().resolve(palette()) : Hv::systemColor(badgeTint(vm.status()), palette());
    // Only a selected row gets the ring, drawn in the palette's Base colour.
    m_statusDot->setPixmap(listRowDot(dot, m_isSelected ? std::optional(palette().color(QPalette::Base)) : std::nullopt,
                                      devicePixelRatioF()));
    m_statusDot->setToolTip(statusName);
    m_statusDot->setAccessibleName(statusName);

    // The button needs no action in progress plus both an action and an icon. The busy indicator
    // and the button therefore never show together, and with no action neither shows.
    const bool hasButton = !m_isActionInProgress && m_onPrimaryAction && m_primaryActionIcon;
    m_busy->setVisible(m_isActionInProgress);
    m_button->setVisible(hasButton);
    if (hasButton) {
        // The icon is as tall as a caption line.
        const int side = QFontMetrics(Hv::font(Hv::TextStyle::caption)).height();
        // On the highlight the symbol takes the highlighted-text colour so it stays readable.
        m_button->setIcon(hvSymbolIcon(*m_primaryActionIcon, m_isSelected ? hvSymbolColor(QPalette::HighlightedText)
                                                                          : hvSymbolColor(Hv::SystemColor::primaryLabel)));
        m_button->setIconSize(QSize(side, side));
        const QString hint = SidebarRowText::primaryActionHint(vm);
        m_button->setToolTip(hint);
        m_button->setAccessibleName(hint);
    }
    // Badges and the button may have appeared or gone, so the layout is asked to measure again.
    updateGeometry();
}

} // namespace halvane
