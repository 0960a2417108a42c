#pragma once

#include "views/designsystem/HvTokens.h"

#include <QWidget>

namespace halvane {

// The bar of a metric tile: a faint capsule track with a tinted fill from the leading end.
// 3 px high under 2 px of top padding.
class HvMetricTrack final : public QWidget
{
    Q_OBJECT

public:
    HvMetricTrack(double fraction, const HvDynamicColor &tint, QWidget *parent = nullptr);

    double fraction() const { return m_fraction; }
    void setFraction(double fraction);
    HvDynamicColor tint() const { return m_tint; }

    // The fill's width in a track `trackWidth` wide: the fraction clamped to 0…1 (negative or
    // not a number counts as 0), never narrower than a 2 px stub.
    static qreal fillWidth(double fraction, qreal trackWidth);

    static constexpr int topPadding = 2;
    static constexpr int trackHeight = 3;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_fraction;
    HvDynamicColor m_tint;
};

} // namespace halvane
