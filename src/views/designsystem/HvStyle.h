#pragma once

#include <QProxyStyle>

namespace halvane {

// The application style: Fusion, with the design system's button roles drawn on top of it
// (HvButtonStyles.h). Prominent buttons are filled with the accent colour; secondary ones are
// Fusion's bordered buttons before glass and a glass capsule with glass.
class HvStyle final : public QProxyStyle
{
    Q_OBJECT

public:
    HvStyle();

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
};

} // namespace halvane
