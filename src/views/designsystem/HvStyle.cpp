/*
 * Wraps Fusion through QProxyStyle and intercepts a handful of drawing, sizing, hint, icon and
 * polish calls, passing everything else straight through. Under a dark palette, check boxes, line
 * edits, frames, command buttons, combo boxes, spin boxes, sliders and progress grooves go back to
 * Fusion with the palette from controlPalette(), which is cached by palette key. Scroll bars are
 * painted here in full, but on Fusion's sub-control rectangles obtained through proxy(). Push
 * buttons given a role by hvButtonRole() get their own bevel, and prominent ones also get a white
 * label; toolbar overflow icons come from a painted icon engine.
 */
#include "views/designsystem/HvStyle.h"

#include "views/components/AlertSizing.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvGlass.h"
#include "views/designsystem/HvTokens.h"

#include <QAbstractButton>
#include <QFrame>
#include <QGuiApplication>
#include <QIconEngine>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>
#include <QStyleOptionComboBox>
#include <QStyleOptionSpinBox>
#include <QStyleOptionProgressBar>

#include <algorithm>

namespace halvane {

namespace {

// Any option that is not a button option counts as not flat, so drawControl() still styles it.
bool isFlat(const QStyleOption *option)
{
    const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option);
    return button && (button->features & QStyleOptionButton::Flat);
}

QPainterPath buttonShape(const QRectF &rect, bool capsule)
{
    QPainterPath path;
    // A capsule's radius is half the height, so a 30 px tall button gets 15 px corners and fully
    // round ends; otherwise the corners are a fixed 5 px.
    const qreal radius = capsule ? rect.height() / 2 : 5;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// The overflow chevrons of tool and menu bars, drawn when shown. The base style loads them
// from image files, and naming a file makes Qt load every image-format plugin to read it:
// that cost every window with a menu bar time before its first frame.
class HvStyleChevronIconEngine final : public QIconEngine
{
public:
    explicit HvStyleChevronIconEngine(bool vertical) : m_vertical(vertical) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        // The painter may belong to the caller, so its pen and hints are restored at the end.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // The colour comes from the application palette, not the widget's, because the engine is
        // given no widget.
        QColor color = QGuiApplication::palette().color(QPalette::WindowText);
        if (mode == QIcon::Disabled)
            color.setAlphaF(0.35);
        // The stroke grows with the icon but never drops below 1 px: a 16 px icon gets 1.6, an 8
        // px one gets 1.
        QPen pen(color, std::max(1.0, rect.width() / 10.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter->setPen(pen);
        // Each side is inset by a quarter: a 16×16 rect leaves an 8×8 area from 4 to 12.
        const QRectF area = QRectF(rect).adjusted(rect.width() * 0.25, rect.height() * 0.25, -rect.width() * 0.25,
                                                  -rect.height() * 0.25);
        for (int chevron = 0; chevron < 2; ++chevron) {
            // The second chevron sits 0.45 of the area's width behind the first; in the 8 px
            // example that is 3.6 px. Each chevron is 0.4 of the area deep, so the two do not
            // touch.
            const qreal offset = chevron * area.width() * 0.45;
            QPainterPath path;
            if (m_vertical) {
                path.moveTo(area.left(), area.top() + offset);
                path.lineTo(area.center().x(), area.top() + offset + area.height() * 0.4);
                path.lineTo(area.right(), area.top() + offset);
            } else {
                path.moveTo(area.left() + offset, area.top());
                path.lineTo(area.left() + offset + area.width() * 0.4, area.center().y());
                path.lineTo(area.left() + offset, area.bottom());
            }
            painter->drawPath(path);
        }
        painter->restore();
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        // The base engine leaves the pixmap's background undefined.
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(), size), mode, state);
        return pixmap;
    }

    // The orientation is the engine's only state, so a fresh engine with the same flag is a full
    // copy.
    QIconEngine *clone() const override { return new HvStyleChevronIconEngine(m_vertical); }

private:
    bool m_vertical;
};

} // namespace

// QProxyStyle takes ownership of the Fusion instance it is given.
HvStyle::HvStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
{
    setObjectName(QStringLiteral("hv"));
}

QIcon HvStyle::standardIcon(StandardPixmap standardIcon, const QStyleOption *option, const QWidget *widget) const
{
    // Each call builds a new icon; QIcon takes ownership of the engine it is handed.
    if (standardIcon == SP_ToolBarHorizontalExtensionButton)
        return QIcon(new HvStyleChevronIconEngine(false));
    if (standardIcon == SP_ToolBarVerticalExtensionButton)
        return QIcon(new HvStyleChevronIconEngine(true));
    return QProxyStyle::standardIcon(standardIcon, option, widget);
}

int HvStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                       QStyleHintReturn *returnData) const
{
    // The forms are long and scroll: a wheel turned over a pop-up menu on the way down must move
    // the page, not quietly change the network mode or the memory size under the pointer.
    if (hint == SH_ComboBox_AllowWheelScrolling)
        return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

void HvStyle::polish(QWidget *widget)
{
    // The base polish runs first, so the settings below are applied on top of Fusion's.
    QProxyStyle::polish(widget);
    // Without hover tracking, buttons would never receive State_MouseOver, and the hovered fills
    // in drawControl() would not show.
    if (qobject_cast<QAbstractButton *>(widget))
        widget->setAttribute(Qt::WA_Hover);
    // Every message box of the application, wherever it is made, is sized to its texts.
    if (auto *box = qobject_cast<QMessageBox *>(widget))
        fitAlertWhenShown(box);
}

QPalette HvStyle::controlPalette(const QPalette &palette) const
{
    // A light palette is returned unchanged and never enters the cache.
    if (Hv::appearanceOf(palette) != Hv::Appearance::dark)
        return palette;
    // Keys come from QPalette::cacheKey(), so an equal, unchanged palette finds its earlier copy
    // and Fusion's palette-keyed caches stay valid.
    const auto cached = m_controlPalettes.constFind(palette.cacheKey());
    if (cached != m_controlPalettes.constEnd())
        return *cached;
    QPalette control = palette;
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        // Fusion's edge is the window colour made darker by 1.4 (a tenth lighter again for a
        // check box); lighter by 1.4 undoes it.
        control.setColor(group, QPalette::Window, palette.color(group, QPalette::Mid).lighter(140));
    }
    // Palettes come and go with widgets; a handful are in use at any time.
    if (m_controlPalettes.size() >= 64)
        m_controlPalettes.clear();
    // Only the Window role in the three groups is changed. For example, a Mid whose HSV value is
    // 80 becomes 112; Fusion's darker(140) then brings it back to 80.
    m_controlPalettes.insert(palette.cacheKey(), control);
    return control;
}

void HvStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                            const QWidget *widget) const
{
    // Fusion's ring falls between pixels and, drawn from a darkened window colour, comes out at
    // half strength; under a dark palette the ring is drawn whole, in the edge colour.
    if (element == PE_IndicatorRadioButton && Hv::appearanceOf(option->palette) == Hv::Appearance::dark) {
        const QPalette &palette = option->palette;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // The ring is the largest square centred in the rect inset by 1 px: a 15×13 rect gives a
        // 13×11 area and an 11 px square.
        const QRectF area = QRectF(option->rect).adjusted(1, 1, -1, -1);
        const qreal side = std::min(area.width(), area.height());
        const QRectF ring(area.center() - QPointF(side / 2, side / 2), QSizeF(side, side));
        // The accent ring appears only when focus arrived by keyboard; mouse focus keeps the Mid
        // edge.
        const bool focused = (option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange);
        QColor fill = palette.color(QPalette::Base);
        if (option->state & State_Sunken)
            fill = fill.lighter(140);
        painter->setBrush(fill);
        painter->setPen(QPen(focused ? Hv::accentColor(palette) : palette.color(QPalette::Mid), 1.5));
        // Insetting by half the 1.5 px pen keeps the stroke inside the square.
        painter->drawEllipse(ring.adjusted(0.75, 0.75, -0.75, -0.75));
        if (option->state & State_On) {
            // The dot's radius is side/4.6, so an 11 px ring holds a dot of radius about 2.4.
            const qreal dot = side / 4.6;
            painter->setPen(Qt::NoPen);
            painter->setBrush(palette.color(QPalette::Text));
            painter->drawEllipse(ring.center(), dot, dot);
        }
        painter->restore();
        return;
    }
    switch (element) {
    case PE_IndicatorCheckBox:
    case PE_PanelLineEdit:
    case PE_FrameLineEdit:
    case PE_Frame:
    case PE_PanelButtonCommand:
        if (Hv::appearanceOf(option->palette) == Hv::Appearance::dark) {
            // Copied whole: Fusion reads the subclass's fields (a checkbox's state, a frame's
            // line width), which a plain QStyleOption copy would lose.
            if (const auto *button = qstyleoption_cast<const QStyleOptionButton *>(option)) {
                // The copy is taken at its own subclass type, so fields such as check state and
                // line width reach Fusion; the checks go from most to least specific.
                QStyleOptionButton copy = *button;
                copy.palette = controlPalette(option->palette);
                QProxyStyle::drawPrimitive(element, &copy, painter, widget);
            } else if (const auto *frame = qstyleoption_cast<const QStyleOptionFrame *>(option)) {
                QStyleOptionFrame copy = *frame;
                copy.palette = controlPalette(option->palette);
                QProxyStyle::drawPrimitive(element, &copy, painter, widget);
            } else {
                // Other option types keep only the base fields, which is all Fusion reads for
                // them.
                QStyleOption copy = *option;
                copy.palette = controlPalette(option->palette);
                QProxyStyle::drawPrimitive(element, &copy, painter, widget);
            }
            return;
        }
        break;
    default:
        break;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void HvStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                                 const QWidget *widget) const
{
    // Scroll bars are taken over under every palette, before the dark-only cases below.
    if (control == CC_ScrollBar) {
        if (const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option)) {
            drawScrollBar(bar, painter, widget);
            return;
        }
    }
    if (Hv::appearanceOf(option->palette) == Hv::Appearance::dark) {
        // Both the option type and the control enum must match; a mismatched pair falls through to
        // Fusion unchanged.
        if (const auto *combo = qstyleoption_cast<const QStyleOptionComboBox *>(option); combo && control == CC_ComboBox) {
            QStyleOptionComboBox copy = *combo;
            copy.palette = controlPalette(option->palette);
            QProxyStyle::drawComplexControl(control, &copy, painter, widget);
            return;
        }
        if (const auto *spin = qstyleoption_cast<const QStyleOptionSpinBox *>(option); spin && control == CC_SpinBox) {
            QStyleOptionSpinBox copy = *spin;
            copy.palette = controlPalette(option->palette);
            QProxyStyle::drawComplexControl(control, &copy, painter, widget);
            return;
        }
        if (const auto *slider = qstyleoption_cast<const QStyleOptionSlider *>(option); slider && control == CC_Slider) {
            QStyleOptionSlider copy = *slider;
            copy.palette = controlPalette(option->palette);
            QProxyStyle::drawComplexControl(control, &copy, painter, widget);
            return;
        }
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}

void HvStyle::drawScrollBar(const QStyleOptionSlider *bar, QPainter *painter, const QWidget *widget) const
{
    const bool horizontal = bar->orientation == Qt::Horizontal;
    const bool enabled = bar->state & State_Enabled;
    const QPalette &palette = bar->palette;
    const QColor ink = palette.color(QPalette::WindowText);
    painter->save();
    // The track is the plain window colour, with no groove.
    painter->fillRect(bar->rect, palette.color(QPalette::Window));
    // A hairline on the side of the content it scrolls.
    painter->setPen(QPen(Hv::withOpacity(ink, 0.12), 1));
    // The hairline runs along the top edge of a horizontal bar and the left edge of a vertical
    // one.
    if (horizontal)
        painter->drawLine(bar->rect.topLeft(), bar->rect.topRight());
    else
        painter->drawLine(bar->rect.topLeft(), bar->rect.bottomLeft());
    painter->setRenderHint(QPainter::Antialiasing);

    // The step buttons, where the base style puts them: a small triangle pointing the way it
    // scrolls, faint at the end it cannot go past.
    for (const SubControl button : {SC_ScrollBarSubLine, SC_ScrollBarAddLine}) {
        // Using proxy() keeps the geometry of whatever style sits outermost. An empty rect means
        // the base style draws no step button there.
        const QRectF rect = proxy()->subControlRect(CC_ScrollBar, bar, button, widget);
        if (rect.isEmpty())
            continue;
        // The sub-line button is at its end at the minimum, and the add-line button at the
        // maximum; either one is drawn faint there.
        const bool atEnd = button == SC_ScrollBarSubLine ? bar->sliderValue <= bar->minimum
                                                         : bar->sliderValue >= bar->maximum;
        // The press tint shows only when this button is the active sub-control and the bar is
        // sunken.
        if (bar->activeSubControls & button && bar->state & State_Sunken)
            painter->fillRect(rect, Hv::withOpacity(ink, 0.10));
        // The triangle takes 0.32 of the button's shorter side: a 16 px button gives a 5.12 px
        // triangle.
        const qreal side = std::min(rect.width(), rect.height()) * 0.32;
        const QPointF centre = rect.center();
        // Points along the bar's axis: towards the start for the sub-line button.
        const qreal towards = button == SC_ScrollBarSubLine ? -1 : 1;
        QPainterPath arrow;
        if (horizontal) {
            // The apex lies half a side ahead in the scrolling direction, and the base half a side
            // behind it. For a vertical sub-line button, towards is −1, so the apex points up.
            arrow.moveTo(centre.x() + towards * side / 2, centre.y());
            arrow.lineTo(centre.x() - towards * side / 2, centre.y() - side / 2);
            arrow.lineTo(centre.x() - towards * side / 2, centre.y() + side / 2);
        } else {
            arrow.moveTo(centre.x(), centre.y() + towards * side / 2);
            arrow.lineTo(centre.x() - side / 2, centre.y() - towards * side / 2);
            arrow.lineTo(centre.x() + side / 2, centre.y() - towards * side / 2);
        }
        arrow.closeSubpath();
        painter->fillPath(arrow, Hv::withOpacity(ink, enabled && !atEnd ? 0.55 : 0.22));
    }

    // The thumb, darker than the track and rounded, so it reads as the part that moves.
    if (bar->maximum > bar->minimum) {
        const QRectF slider = proxy()->subControlRect(CC_ScrollBar, bar, SC_ScrollBarSlider, widget);
        const qreal thickness = horizontal ? slider.height() : slider.width();
        // The thumb is inset across the bar by a quarter of its thickness, but at least 3 px. On a
        // 14 px bar that is 3.5 px each side, leaving a 7 px thumb with ends inset 2 px.
        const qreal across = std::max<qreal>(3, thickness / 4);
        const QRectF thumb = horizontal ? slider.adjusted(2, across, -2, -across) : slider.adjusted(across, 2, -across, -2);
        if (!thumb.isEmpty()) {
            // The checks run in order: disabled wins over pressed, and pressed wins over hover.
            qreal opacity = 0.38;
            if (!enabled)
                opacity = 0.18;
            else if (bar->activeSubControls & SC_ScrollBarSlider && bar->state & State_Sunken)
                opacity = 0.62;
            else if (bar->activeSubControls & SC_ScrollBarSlider && bar->state & State_MouseOver)
                opacity = 0.50;
            // A radius of half the shorter side turns the thumb into a capsule.
            const qreal radius = std::min(thumb.width(), thumb.height()) / 2;
            QPainterPath path;
            path.addRoundedRect(thumb, radius, radius);
            painter->fillPath(path, Hv::withOpacity(ink, opacity));
        }
    }
    painter->restore();
}

void HvStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                          const QWidget *widget) const
{
    // Dividers are hairlines in the separator colour, as cards' edges are: a rule in the text
    // colour stands out as a black line in light and a white one in dark.
    if (element == CE_ShapedFrame) {
        const auto *frame = qstyleoption_cast<const QStyleOptionFrame *>(option);
        // Only HLine and VLine shapes are redrawn; other shaped frames go on to Fusion. The 1 px
        // rule sits on the centre row or column of the frame's rect.
        if (frame && (frame->frameShape == QFrame::HLine || frame->frameShape == QFrame::VLine)) {
            const QRect area = frame->rect;
            const QColor line = Hv::systemColor(Hv::SystemColor::separator, frame->palette);
            if (frame->frameShape == QFrame::HLine)
                painter->fillRect(QRect(area.left(), area.center().y(), area.width(), 1), line);
            else
                painter->fillRect(QRect(area.center().x(), area.top(), 1, area.height()), line);
            return;
        }
    }
    // A progress bar's track has the edge of the other controls.
    if (element == CE_ProgressBarGroove && Hv::appearanceOf(option->palette) == Hv::Appearance::dark) {
        if (const auto *bar = qstyleoption_cast<const QStyleOptionProgressBar *>(option)) {
            QStyleOptionProgressBar copy = *bar;
            copy.palette = controlPalette(option->palette);
            QProxyStyle::drawControl(element, &copy, painter, widget);
            return;
        }
    }
    // Only the bevel and label of a non-flat push button that has a role are drawn here;
    // everything else goes to Fusion.
    const HvButtonRole role = hvButtonRole(widget);
    if (role == HvButtonRole::none || isFlat(option)
        || (element != CE_PushButtonBevel && element != CE_PushButtonLabel)) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    const bool glass = Hv::usesGlass();
    const bool enabled = option->state & State_Enabled;
    // State_On is counted as pressed, so a checked checkable button keeps its pressed fill.
    const bool pressed = option->state & (State_Sunken | State_On);
    const bool hovered = option->state & State_MouseOver;
    const QPalette &palette = option->palette;

    if (element == CE_PushButtonLabel) {
        if (role != HvButtonRole::prominent) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        // Only the label's ButtonText changes: white, or white at 0.6 opacity when disabled, so
        // that it reads on the accent fill.
        QStyleOptionButton label = *qstyleoption_cast<const QStyleOptionButton *>(option);
        label.palette.setColor(QPalette::ButtonText, enabled ? QColor(Qt::white)
                                                             : Hv::withOpacity(Qt::white, 0.6));
        QProxyStyle::drawControl(element, &label, painter, widget);
        return;
    }

    // Without glass, a secondary button keeps Fusion's bordered bevel.
    if (role == HvButtonRole::secondary && !glass) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1 px stroke on pixel centres, so it stays sharp.
    const QRectF rect = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath shape = buttonShape(rect, glass);
    // The accent fill is checked in order: disabled goes to 0.45 opacity, then pressed is darkened
    // by 15%, then hover is lightened by 8%.
    if (role == HvButtonRole::prominent) {
        QColor fill = Hv::accentColor(palette);
        if (!enabled)
            fill = Hv::withOpacity(fill, 0.45);
        else if (pressed)
            fill = fill.darker(115);
        else if (hovered)
            fill = fill.lighter(108);
        painter->fillPath(shape, fill);
        if (glass)
            painter->strokePath(shape, QPen(Hv::withOpacity(Qt::white, 0.25), 1));
    } else {
        // This branch is a secondary button under glass. A translucent base is drawn first, then a
        // faint text-colour tint for press or hover, then a separator edge.
        QColor fill = Hv::withOpacity(palette.color(QPalette::Base), 0.85);
        painter->fillPath(shape, fill);
        if (pressed)
            painter->fillPath(shape, Hv::withOpacity(palette.color(QPalette::Text), 0.08));
        else if (hovered)
            painter->fillPath(shape, Hv::withOpacity(palette.color(QPalette::Text), 0.04));
        painter->strokePath(shape, QPen(Hv::systemColor(Hv::SystemColor::separator, palette), 1));
    }
    // The focus stroke follows the same shape for any focus, whether it came from keyboard or
    // mouse.
    if (option->state & State_HasFocus)
        painter->strokePath(buttonShape(rect.adjusted(-0.0, -0.0, 0, 0), glass),
                            QPen(Hv::withOpacity(Hv::accentColor(palette), 0.6), 1.5));
    painter->restore();
}

QSize HvStyle::sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                                const QWidget *widget) const
{
    QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
    // For a small control, Fusion's result is replaced outright: a 60×16 content size becomes
    // 80×24.
    if (type == CT_PushButton && hvIsSmallControlSize(widget)) {
        // Fusion's minimum push button is sized for the regular control; the small one is
        // only as tall as its text needs.
        const int height = size.height() + 8;
        result = QSize(size.width() + 20, height);
    }
    return result;
}

} // namespace halvane
