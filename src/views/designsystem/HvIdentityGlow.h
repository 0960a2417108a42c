#pragma once

#include "views/designsystem/HvIdentityPalette.h"

#include <QImage>
#include <QWidget>

namespace halvane {

// The soft light behind the detail header: a 420 px disc in the palette's start colour,
// blurred with a radius of 120, its centre 100 px right of the header's leading edge and on
// its top edge; opacity 0.14 in the dark appearance and 0.08 in the light. It takes no
// clicks and is hidden from assistive technology. Created as a child of the header, it lies
// under the header's other children and follows the header's size.
class HvIdentityGlow final : public QWidget
{
    Q_OBJECT

public:
    explicit HvIdentityGlow(const HvIdentityPalette &palette, QWidget *parent = nullptr);

    const HvIdentityPalette &identityPalette() const { return m_palette; }
    void setIdentityPalette(const HvIdentityPalette &palette);
    // The opacity for the appearance of the glow's palette.
    qreal opacity() const;

    static constexpr int diameter = 420;
    static constexpr qreal blurRadius = 120;
    static constexpr QPoint offset{-110, -210};

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    const QImage &blurredDisc();

    HvIdentityPalette m_palette;
    QImage m_cache;
    QColor m_cacheColor;
};

} // namespace halvane
