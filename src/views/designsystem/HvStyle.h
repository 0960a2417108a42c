#pragma once

#include <QProxyStyle>

class QStyleOptionSlider;

namespace halvane {

// The application style: Fusion, with the design system's button roles drawn on top of it
// (HvButtonStyles.h). Prominent buttons are filled with the accent colour; secondary ones are
// Fusion's bordered buttons before glass and a glass capsule with glass. Scroll bars keep
// Fusion's geometry but are drawn as a quiet track with a darker rounded thumb: Fusion's own
// thumb is lighter than its groove, so the groove read as the thumb, upside down. Message
// boxes are sized to their texts when shown (AlertSizing.h).
class HvStyle final : public QProxyStyle
{
    Q_OBJECT

public:
    HvStyle();

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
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

private:
    void drawScrollBar(const QStyleOptionSlider *bar, QPainter *painter, const QWidget *widget) const;
};

} // namespace halvane
