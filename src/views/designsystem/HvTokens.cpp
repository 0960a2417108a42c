/*
 * Turns the design tokens into Qt values. It picks light or dark from a palette's window colour,
 * looks colours up in a fixed table and scales fonts from the application font. It decides whether
 * to animate from an override, then the desktop setting, then the style. Foreground and
 * bar-material colours are kept current by follower objects: each is a child of its widget,
 * filters that widget's events and re-applies its colour on palette or parent changes. The public
 * setters find an existing follower by its object name, so repeated calls reuse one.
 */
#include "views/designsystem/HvTokens.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QStyle>
#include <QWidget>

#include <atomic>
#include <cmath>

namespace halvane {

QColor HvDynamicColor::resolve(const QPalette &palette) const
{
    return Hv::appearanceOf(palette) == Hv::Appearance::dark ? dark : light;
}

namespace Hv {

namespace {

struct SystemColorRow
{
    SystemColor color;
    QColor light;
    QColor dark;
};

// Builds an opaque colour, then sets its alpha from a fraction, so 0.5 gives a half-transparent
// colour.
QColor rgb(int r, int g, int b, qreal alpha = 1.0)
{
    QColor c(r, g, b);
    c.setAlphaF(float(alpha));
    return c;
}

const SystemColorRow *systemColorTable()
{
    // Rows are indexed by the enum's integer value, so their order must match SystemColor's
    // declaration; systemColor asserts this in debug builds.
    static const SystemColorRow rows[] = {
        {SystemColor::red, rgb(255, 59, 48), rgb(255, 69, 58)},
        {SystemColor::orange, rgb(255, 149, 0), rgb(255, 159, 10)},
        {SystemColor::yellow, rgb(255, 204, 0), rgb(255, 214, 10)},
        {SystemColor::green, rgb(40, 205, 65), rgb(50, 215, 75)},
        {SystemColor::blue, rgb(0, 122, 255), rgb(10, 132, 255)},
        {SystemColor::primaryLabel, rgb(0, 0, 0, 0.85), rgb(255, 255, 255, 0.85)},
        {SystemColor::secondaryLabel, rgb(0, 0, 0, 0.5), rgb(255, 255, 255, 0.55)},
        {SystemColor::tertiaryLabel, rgb(0, 0, 0, 0.26), rgb(255, 255, 255, 0.25)},
        {SystemColor::quaternaryLabel, rgb(0, 0, 0, 0.1), rgb(255, 255, 255, 0.1)},
        {SystemColor::separator, rgb(0, 0, 0, 0.1), rgb(255, 255, 255, 0.15)},
    };
    return rows;
}

// Sizes of the text styles relative to body, which is the application font.
qreal textStyleSize(TextStyle style)
{
    switch (style) {
    case TextStyle::largeTitle: return 26;
    case TextStyle::title: return 22;
    case TextStyle::title2: return 17;
    case TextStyle::title3: return 15;
    case TextStyle::headline: return 13;
    case TextStyle::body: return 13;
    case TextStyle::callout: return 12;
    case TextStyle::subheadline: return 11;
    case TextStyle::footnote: return 10;
    case TextStyle::caption: return 10;
    case TextStyle::caption2: return 9;
    }
    // Reached only for a value outside the enum, which falls back to body's size.
    return 13;
}

// -1: follow the desktop; 0 or 1: forced.
std::atomic<int> g_animationsOverride{-1};
// -1: the desktop has not said; 0 or 1: its "enable-animations" setting.
std::atomic<int> g_desktopAnimations{-1};

// Re-applies a foreground colour after every palette change the widget sees. Its own palette
// sets only the text roles, so the window colour it judges the appearance by is inherited.
class ForegroundFollower final : public QObject
{
public:
    ForegroundFollower(QWidget *widget, SystemColor color) : QObject(widget), m_color(color)
    {
        setObjectName(QStringLiteral("hvForeground"));
        widget->installEventFilter(this);
    }

    void setColor(SystemColor color) { m_color = color; }

    void apply(QWidget *widget)
    {
        const QColor wanted = systemColor(m_color, widget->palette());
        // Returns early when the text colour is already set to the wanted one. setPalette sends
        // the widget another PaletteChange, which comes back through this filter; without the
        // check the palette would be set again on each round.
        if (widget->palette().color(QPalette::Active, QPalette::WindowText) == wanted
            && widget->palette().isBrushSet(QPalette::Active, QPalette::WindowText))
            return;
        QPalette palette = widget->palette();
        // Button text is set too, so buttons given this style draw in the same colour.
        for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            palette.setColor(role, wanted);
        widget->setPalette(palette);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A parent change can bring a different inherited palette, so it is treated like a palette
        // change. Returning false lets the widget still handle the event itself.
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange)
            apply(static_cast<QWidget *>(watched));
        return false;
    }

private:
    SystemColor m_color;
};

// Re-applies the bar material after every palette change the widget sees, judged by the
// palette it inherits: its own window colour is the one being set.
class BarMaterialFollower final : public QObject
{
public:
    explicit BarMaterialFollower(QWidget *widget) : QObject(widget)
    {
        setObjectName(QStringLiteral("hvBarMaterial"));
        widget->installEventFilter(this);
    }

    void apply(QWidget *widget)
    {
        // A widget without a parent is judged by the application's palette for its class.
        const QPalette inherited = widget->parentWidget() ? widget->parentWidget()->palette()
                                                          : QApplication::palette(widget);
        const QColor wanted = barMaterial(inherited);
        // Same early return as the foreground follower, ending the round of PaletteChange events
        // that its own setPalette causes.
        if (widget->palette().isBrushSet(QPalette::Active, QPalette::Window)
            && widget->palette().color(QPalette::Window) == wanted)
            return;
        QPalette palette = widget->palette();
        palette.setColor(QPalette::Window, wanted);
        widget->setPalette(palette);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange)
            apply(static_cast<QWidget *>(watched));
        return false;
    }
};

} // namespace

void fillWithBarMaterial(QWidget *widget)
{
    // Without auto fill, the Window role set by the follower would not be painted behind the
    // widget.
    widget->setAutoFillBackground(true);
    auto *follower = widget->findChild<BarMaterialFollower *>(QStringLiteral("hvBarMaterial"),
                                                              Qt::FindDirectChildrenOnly);
    if (!follower)
        follower = new BarMaterialFollower(widget);
    follower->apply(widget);
}

void setForegroundStyle(QWidget *widget, SystemColor color)
{
    auto *follower = widget->findChild<ForegroundFollower *>(QStringLiteral("hvForeground"),
                                                             Qt::FindDirectChildrenOnly);
    if (follower)
        follower->setColor(color);
    else
        follower = new ForegroundFollower(widget, color);
    follower->apply(widget);
}

Appearance appearanceOf(const QPalette &palette)
{
    // Lightness runs from 0 to 255: a window colour of lightness 40 counts as dark, one of 240 as
    // light, and exactly 128 as light.
    return palette.color(QPalette::Active, QPalette::Window).lightness() < 128 ? Appearance::dark
                                                                               : Appearance::light;
}

QColor systemColor(SystemColor color, Appearance appearance)
{
    const SystemColorRow &row = systemColorTable()[int(color)];
    Q_ASSERT(row.color == color);
    return appearance == Appearance::dark ? row.dark : row.light;
}

QColor systemColor(SystemColor color, const QPalette &palette)
{
    return systemColor(color, appearanceOf(palette));
}

HvDynamicColor dynamicSystemColor(SystemColor color)
{
    return {systemColor(color, Appearance::light), systemColor(color, Appearance::dark)};
}

QColor accentColor(const QPalette &palette)
{
    return palette.color(QPalette::Active, QPalette::Highlight);
}

QColor regularMaterial(const QPalette &palette)
{
    return palette.color(QPalette::Active, QPalette::Window);
}

QColor barMaterial(const QPalette &palette)
{
    return palette.color(QPalette::Active, QPalette::Window);
}

// Multiplies the alpha rather than replacing it: a colour at 0.85 alpha with opacity 0.15 ends at
// about 0.13.
QColor withOpacity(QColor color, qreal opacity)
{
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

QFont font(TextStyle style)
{
    // Headline has the same size as body and differs only by being semibold.
    return font(style, style == TextStyle::headline ? QFont::DemiBold : QFont::Normal);
}

QFont font(TextStyle style, QFont::Weight weight)
{
    QFont result = QApplication::font();
    // Sizes are ratios to body: title2 gives 17/13, so a 10-point application font becomes about
    // 13.1 points.
    const qreal factor = textStyleSize(style) / textStyleSize(TextStyle::body);
    // A font sized in pixels has no point size. It is scaled in whole pixels and kept at least 1,
    // so caption2 from a 13-pixel font gives 9 pixels.
    if (result.pointSizeF() > 0)
        result.setPointSizeF(result.pointSizeF() * factor);
    else
        result.setPixelSize(std::max(1, int(std::lround(result.pixelSize() * factor))));
    result.setWeight(weight);
    return result;
}

QFont monospacedDigits(QFont font)
{
    font.setFamilies({QStringLiteral("DejaVu Sans")});
    return font;
}

bool animationsEnabled(const QWidget *widget)
{
    // The order decides the answer: a forced value wins, then the desktop's setting, then the
    // style's animation-duration hint.
    const int forced = g_animationsOverride.load();
    if (forced >= 0)
        return forced == 1;
    const int desktop = g_desktopAnimations.load();
    if (desktop >= 0)
        return desktop == 1;
    const QStyle *style = widget ? widget->style() : QApplication::style();
    // With no style at all, animations count as on; otherwise a duration of zero turns them off.
    return !style || style->styleHint(QStyle::SH_Widget_Animation_Duration, nullptr, widget) > 0;
}

void setDesktopAnimationsEnabled(bool enabled)
{
    g_desktopAnimations.store(enabled ? 1 : 0);
}

void setAnimationsEnabledOverride(bool enabled)
{
    g_animationsOverride.store(enabled ? 1 : 0);
}

void resetAnimationsEnabledOverride()
{
    g_animationsOverride.store(-1);
}

} // namespace Hv
} // namespace halvane
