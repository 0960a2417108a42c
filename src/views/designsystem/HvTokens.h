#pragma once

#include <QColor>
#include <QFont>

class QPalette;
class QWidget;

namespace halvane {

// A colour that has one value for the light appearance and one for the dark. Plain colours
// convert to a pair of equal values, so every component can take either.
struct HvDynamicColor
{
    HvDynamicColor() = default;
    HvDynamicColor(const QColor &both) : light(both), dark(both) {}
    HvDynamicColor(const QColor &lightColor, const QColor &darkColor)
        : light(lightColor), dark(darkColor)
    {}

    // The value for the appearance the palette belongs to.
    QColor resolve(const QPalette &palette) const;

    bool operator==(const HvDynamicColor &) const = default;

    QColor light;
    QColor dark;
};

// The design system's shared tokens below the named colours, fonts and palettes: the
// appearance, the standard system colours, the type scale and the spacings.
namespace Hv {

enum class Appearance { light, dark };

// Which appearance a palette stands for: dark when its window colour is dark. This is how
// every component decides, so a widget given a dark palette draws dark whatever the
// application's appearance.
Appearance appearanceOf(const QPalette &palette);

// The system's standard colours and hierarchical styles.
enum class SystemColor {
    red,
    orange,
    yellow,
    green,
    blue,
    primaryLabel,    // text in the primary style
    secondaryLabel,  // the secondary style ("Color.secondary")
    tertiaryLabel,
    quaternaryLabel, // the quaternary style (faint fills such as a metric track)
    separator,       // divider lines
};

// One table per appearance; the same names give the same hue in both.
QColor systemColor(SystemColor color, Appearance appearance);
QColor systemColor(SystemColor color, const QPalette &palette);
HvDynamicColor dynamicSystemColor(SystemColor color);

// Draws `widget`'s text (its WindowText and Text roles) in a system colour, and keeps doing
// so when the appearance changes. The follower is a child object of the widget.
void setForegroundStyle(QWidget *widget, SystemColor color);

// Fills `widget`'s background with the bar material of the palette it inherits, and keeps
// doing so when the appearance changes. The follower is a child object of the widget.
void fillWithBarMaterial(QWidget *widget);

// The application's accent colour (the palette's highlight).
QColor accentColor(const QPalette &palette);
// The painted stand-ins for the platform materials: the regular material behind cards and
// the bar material behind footers and banners.
QColor regularMaterial(const QPalette &palette);
QColor barMaterial(const QPalette &palette);

// `color` with its opacity multiplied by `opacity`.
QColor withOpacity(QColor color, qreal opacity);

// The text styles the screens name, scaled from the application font (body is that font).
enum class TextStyle {
    largeTitle,
    title,
    title2,
    title3,
    headline,
    body,
    callout,
    subheadline,
    footnote,
    caption,
    caption2,
};

// The font of a text style at a weight. Headline is semibold unless a weight is given.
QFont font(TextStyle style);
QFont font(TextStyle style, QFont::Weight weight);
// The same font with digits of one width: DejaVu Sans, whose figures are all equally wide,
// since Qt 6.4 cannot ask a font for tabular figures.
QFont monospacedDigits(QFont font);

// Spacings and radii used by more than one component, in pixels at scale 1.
namespace Spacing {
inline constexpr int cardPadding = 16;
inline constexpr qreal cardCornerRadius = 10;
inline constexpr int cardTitleGap = 12;
inline constexpr qreal sectionCardCornerRadius = 14;
inline constexpr int sectionMargin = 16;
} // namespace Spacing

// Whether changes should glide. Off when the desktop turns animations off, or when forced.
bool animationsEnabled(const QWidget *widget = nullptr);
// Forces the answer (tests, the gallery) until reset.
void setAnimationsEnabledOverride(bool enabled);
void resetAnimationsEnabledOverride();
// What the desktop's settings say, as the appearance controller reads them.
void setDesktopAnimationsEnabled(bool enabled);

} // namespace Hv
} // namespace halvane
