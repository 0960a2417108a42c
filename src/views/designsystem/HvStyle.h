#pragma once

#include <QHash>
#include <QPalette>
#include <QProxyStyle>

class QStyleOptionSlider;

namespace halvane {

// The application style: Fusion, with the design system's button roles drawn on top of it
// (HvButtonStyles.h). Prominent buttons are filled with the accent colour; secondary ones are
// Fusion's bordered buttons before glass and a glass capsule with glass. Scroll bars keep
// Fusion's geometry but are drawn as a quiet track with a darker rounded thumb: Fusion's own
// thumb is lighter than its groove, so the groove read as the thumb, upside down. Message
// boxes are sized to their texts when shown (AlertSizing.h). Under a dark palette the edges of
// fields, boxes, buttons and sliders are drawn in the palette's Mid colour (see controlPalette()).
class HvStyle final : public QProxyStyle
{
    Q_OBJECT

public:
    HvStyle();

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget) const override;
    QIcon standardIcon(StandardPixmap standardIcon, const QStyleOption *option = nullptr,
                       const QWidget *widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
    void polish(QWidget *widget) override;
    using QProxyStyle::polish;

    // The palette Fusion is given to draw a control's edge with. Fusion derives that edge from
    // the window colour made darker, which on a dark window is darker still and vanishes against
    // the window and the cards; under a dark palette the copy's window colour is chosen so that
    // the derived edge is the palette's Mid colour. A light palette comes back as it is.
    QPalette controlPalette(const QPalette &palette) const;

private:
    void drawScrollBar(const QStyleOptionSlider *bar, QPainter *painter, const QWidget *widget) const;

    // Fusion keys its drawings' caches on the palette: the same palette must give the same copy.
    mutable QHash<qint64, QPalette> m_controlPalettes;
};

} // namespace halvane
