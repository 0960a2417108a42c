#pragma once

#include "views/designsystem/HvTokens.h"

#include <QWidget>

#include <optional>

namespace halvane {

class HvMetricTrack;

// One figure under a small upper-case label, with an optional suffix after it and, when the
// figure is a share of a whole, a track under it. Tiles side by side share the row's width.
// A figure too wide for the tile shrinks down to 70 % and is then cut with an ellipsis; it
// never wraps. The tile reads as one phrase to assistive technology.
class HvMetricTile final : public QWidget
{
    Q_OBJECT

public:
    HvMetricTile(const QString &label, const QString &value,
                 const std::optional<QString> &suffix, std::optional<double> fraction,
                 const HvDynamicColor &tint, QWidget *parent = nullptr);

    QString label() const { return m_label; }
    QString value() const { return m_value; }
    std::optional<QString> suffix() const { return m_suffix; }
    std::optional<double> fraction() const { return m_fraction; }
    // The label as drawn: upper-case whatever the case of the text given.
    QString displayedLabel() const;
    // Null when the tile has no fraction.
    HvMetricTrack *track() const { return m_track; }

    // How the figure row is drawn at a width.
    struct RowFit
    {
        qreal scale = 1;    // 1 down to 0.7
        QString value;      // the figure as shown (cut when it did not fit at 0.7)
        QString suffix;     // the suffix as shown (empty when dropped for room)
    };
    RowFit fitRow(int width) const;
    RowFit currentFit() const { return fitRow(width()); }

    static constexpr qreal minimumScale = 0.7;
    static constexpr int stackSpacing = 5;
    static constexpr int rowSpacing = 3;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QFont labelFont() const;
    QFont valueFont(qreal scale) const;
    QFont suffixFont(qreal scale) const;
    int labelHeight() const;
    int rowHeight() const;
    qreal naturalRowWidth(qreal scale) const;

    QString m_label;
    QString m_value;
    std::optional<QString> m_suffix;
    std::optional<double> m_fraction;
    HvDynamicColor m_tint;
    HvMetricTrack *m_track = nullptr;
};

} // namespace halvane
