/*
 * Builds a row of HvTabButtons in an exclusive QButtonGroup keyed by item id, packed to the left
 * by a trailing stretch, with a 1 px divider along the bottom and an underline widget moved by a
 * geometry animation. A click goes through press(), then select(), then placeUnderline();
 * setSelection() takes the same path without the glide. Because a checked tab's title is semibold,
 * selection changes tab widths, so the underline is placed again after layout requests, after
 * resizes and when a glide finishes, except while a glide is running.
 */
#include "views/designsystem/HvTabBar.h"

#include "views/designsystem/HvColor.h"
#include "views/designsystem/HvTokens.h"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>

namespace halvane {

namespace {

class Underline final : public QWidget
{
public:
    explicit Underline(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("hv.tabbar.underline"));
        // Mouse events pass through the underline to the tab beneath it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath capsule;
        // A radius of half the height makes the 2 px bar a capsule.
        capsule.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        painter.fillPath(capsule, HvColor::brand().resolve(palette()));
    }
};

class TabDivider final : public QWidget
{
public:
    explicit TabDivider(QWidget *parent) : QWidget(parent)
    {
        // Like the underline, the divider lets clicks through to the tabs.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Hv::systemColor(Hv::SystemColor::separator, palette()));
    }
};

} // namespace

// The animation targets m_underline, which works because m_underline is declared, and therefore
// constructed, before m_glide.
HvTabBar::HvTabBar(const QList<Item> &items, int selection, QWidget *parent)
    : QWidget(parent), m_items(items), m_selection(selection), m_group(new QButtonGroup(this)),
      m_underline(new Underline(this)), m_divider(new TabDivider(this)),
      m_glide(new QPropertyAnimation(m_underline, "geometry", this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(margin, 0, margin, 0);
    layout->setSpacing(tabSpacing);
    for (const Item &item : items) {
        auto *tab = new HvTabButton(item, this);
        m_group->addButton(tab, item.id);
        m_tabs.append(tab);
        layout->addWidget(tab, 0, Qt::AlignVCenter);
        const int id = item.id;
        // The id is captured by value, so each connection reports its own tab's id.
        connect(tab, &QAbstractButton::clicked, this, [this, id] { press(id); });
    }
    layout->addStretch(1);
    // A spring of response 0.22 s and damping 0.85 settles without a visible overshoot.
    m_glide->setDuration(220);
    m_glide->setEasingCurve(QEasingCurve::OutCubic);
    // The new tab may have been laid out again while the underline moved (its title turned
    // semibold): settle on where it is now.
    connect(m_glide, &QPropertyAnimation::finished, this, [this] { placeUnderline(false); });
    // The divider is kept stacked above the underline where they overlap at the bottom.
    m_divider->raise();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // m_selection already holds the selection here, so this first call is not a change and emits
    // no selectionChanged.
    select(selection, false);
}

QAbstractButton *HvTabBar::tabButton(int id) const
{
    return m_group->button(id);
}

QWidget *HvTabBar::underline() const
{
    // The underline is hidden whenever placeUnderline() finds no target, so an id that matches no
    // tab yields null here.
    return m_underline->isVisibleTo(this) ? m_underline : nullptr;
}

QRect HvTabBar::underlineTarget() const
{
    const QAbstractButton *tab = tabButton(m_selection);
    if (!tab)
        return {};
    // This is the bottom strip of the tab: for a tab at y 0 that is 44 px tall, the strip is at y
    // 42 and 2 px high.
    return QRect(tab->x(), tab->y() + tab->height() - underlineHeight, tab->width(), underlineHeight);
}

void HvTabBar::setSelection(int id)
{
    select(id, false);
}

void HvTabBar::press(int id)
{
    select(id, Hv::animationsEnabled(this));
    // tabPressed fires on every press, and only after select() has emitted selectionChanged for a
    // real change.
    Q_EMIT tabPressed(id);
}

void HvTabBar::select(int id, bool glide)
{
    const bool changed = id != m_selection;
    m_selection = id;
    QAbstractButton *selected = m_group->button(id);
    // An exclusive group cannot uncheck its last button; lift exclusivity while clearing.
    m_group->setExclusive(false);
    for (QAbstractButton *tab : std::as_const(m_tabs)) {
        tab->setChecked(tab == selected);
        // The font weight changes with the check state, so each tab's size hint changes and the
        // layout must rerun.
        tab->updateGeometry();
        tab->update();
    }
    m_group->setExclusive(true);
    placeUnderline(glide);
    if (changed)
        Q_EMIT selectionChanged(id);
}

void HvTabBar::placeUnderline(bool glide)
{
    const QRect target = underlineTarget();
    // Stopping any glide first means a second press restarts from the underline's current
    // geometry, even if that is partway along.
    m_glide->stop();
    if (target.isEmpty()) {
        m_underline->hide();
        return;
    }
    // The underline glides only from a visible, non-empty position; on its first appearance it
    // jumps into place.
    if (glide && m_underline->isVisibleTo(this) && !m_underline->geometry().isEmpty()) {
        m_glide->setStartValue(m_underline->geometry());
        m_glide->setEndValue(target);
        m_glide->start();
    } else {
        m_underline->setGeometry(target);
    }
    m_underline->show();
    m_divider->raise();
}

QSize HvTabBar::sizeHint() const
{
    return QWidget::sizeHint();
}

void HvTabBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The divider spans the bar's bottom pixel row at every width.
    m_divider->setGeometry(0, height() - 1, width(), 1);
    if (m_glide->state() != QAbstractAnimation::Running)
        placeUnderline(false);
}

bool HvTabBar::event(QEvent *event)
{
    // The base handler runs first, so the layout has already moved the tabs before the underline
    // reads their geometry.
    const bool result = QWidget::event(event);
    // The tabs move when the layout runs (a title turning semibold widens its tab).
    if (event->type() == QEvent::LayoutRequest && m_glide->state() != QAbstractAnimation::Running)
        placeUnderline(false);
    return result;
}

HvTabButton::HvTabButton(const HvTabBar::Item &item, QWidget *parent)
    : QAbstractButton(parent), m_item(item)
{
    setCheckable(true);
    setText(item.title);
    setAccessibleName(item.title);
    // TabFocus only: a click does not take focus, but keyboard navigation can.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QString HvTabButton::badgeText() const
{
    // A missing badge, or a count below 1, gives an empty string.
    return hasBadge() ? QString::number(*m_item.badge) : QString();
}

QFont HvTabButton::titleFont(bool selected) const
{
    return Hv::font(Hv::TextStyle::body, selected ? QFont::DemiBold : QFont::Normal);
}

QFont HvTabButton::badgeFont() const
{
    return Hv::monospacedDigits(Hv::font(Hv::TextStyle::caption2, QFont::DemiBold));
}

QSize HvTabButton::badgeSize() const
{
    if (!hasBadge())
        return {};
    const QFontMetrics metrics(badgeFont());
    const int height = metrics.height() + 2;
    // The badge is never narrower than it is tall. With a 12 px font height it is 14 px tall; "3"
    // at 4 px advance gives a 14×14 circle, and "128" at 18 px gives a 28×14 capsule.
    return QSize(qMax(height, metrics.horizontalAdvance(badgeText()) + 10), height);
}

QSize HvTabButton::sizeHint() const
{
    const QFontMetrics metrics(titleFont(isChecked()));
    int width = metrics.horizontalAdvance(m_item.title);
    int content = metrics.height();
    if (hasBadge()) {
        const QSize badge = badgeSize();
        width += badgeSpacing + badge.width();
        content = qMax(content, badge.height());
    }
    // The width is the title, plus 6 px and the badge if there is one. The height is the taller of
    // text and badge plus 12 px above and below, so a 17 px font height gives 41.
    return QSize(width, content + 2 * verticalPadding);
}

void HvTabButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool selected = isChecked();
    const QPalette &palette = this->palette();
    const QColor secondary = Hv::systemColor(Hv::SystemColor::secondaryLabel, palette);

    const QFont title = titleFont(selected);
    const QFontMetrics metrics(title);
    const int titleWidth = metrics.horizontalAdvance(m_item.title);
    painter.setFont(title);
    painter.setPen(selected ? palette.color(QPalette::Active, QPalette::WindowText) : secondary);
    // The title fills exactly its measured width on the left, and the badge starts 6 px after it.
    painter.drawText(QRect(0, 0, titleWidth, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     m_item.title);

    if (hasBadge()) {
        const QSize size = badgeSize();
        // The badge is centred vertically in the tab.
        const QRectF badge(titleWidth + badgeSpacing, (height() - size.height()) / 2.0,
                           size.width(), size.height());
        QPainterPath capsule;
        capsule.addRoundedRect(badge, badge.height() / 2, badge.height() / 2);
        painter.fillPath(capsule, selected ? HvColor::brandSoft().resolve(palette)
                                           : Hv::withOpacity(secondary, 0.12));
        painter.setFont(badgeFont());
        painter.setPen(selected ? HvColor::brand().resolve(palette) : secondary);
        painter.drawText(badge, Qt::AlignCenter, badgeText());
    }
    if (hasFocus()) {
        painter.setPen(QPen(Hv::withOpacity(Hv::accentColor(palette), 0.6), 1));
        painter.setBrush(Qt::NoBrush);
        // The focus outline is inset 4.5 px top and bottom and 0.5 px at the sides, so the 1 px
        // stroke lands on pixel centres.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 4.5, -0.5, -4.5), 4, 4);
    }
}

} // namespace halvane
