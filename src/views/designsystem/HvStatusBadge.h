#pragma once

#include "models/RecordValueTypes.h"
#include "views/designsystem/HvTokens.h"

#include <QWidget>

namespace halvane {

// The colour that stands for a VM status wherever it is shown (the header's badge, the
// library rows' dot): stopped is the secondary style, not grey.
Hv::SystemColor badgeTint(VMStatus status);

// A coloured dot and a short text on a faint capsule of the same colour. The text is plain
// and drawn in the surrounding foreground colour; the compact form is smaller in dot, font
// and both paddings at once.
class HvStatusBadge final : public QWidget
{
    Q_OBJECT

public:
    HvStatusBadge(const QString &text, const HvDynamicColor &tint, bool isCompact = false,
                  QWidget *parent = nullptr);
    // The badge of a VM status: its display name in its tint.
    static HvStatusBadge *forStatus(VMStatus status, bool isCompact = false,
                                    QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    HvDynamicColor tint() const { return m_tint; }
    void setTint(const HvDynamicColor &tint);
    bool isCompact() const { return m_compact; }
    // Whether the badge stands on a selection highlight. There it lays the ground of the list
    // (the palette's base) under its capsule: the faint capsule, the dot and the text would
    // otherwise fade into the highlight's colour. Off the highlight it has no ground.
    bool isOnHighlight() const { return m_onHighlight; }
    void setOnHighlight(bool onHighlight);

    int dotDiameter() const { return m_compact ? 5 : 6; }
    int horizontalPadding() const { return m_compact ? 6 : 8; }
    int verticalPadding() const { return m_compact ? 2 : 4; }
    QFont textFont() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    HvDynamicColor m_tint;
    bool m_compact;
    bool m_onHighlight = false;
};

} // namespace halvane
