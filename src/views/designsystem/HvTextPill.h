#pragma once

#include "views/designsystem/HvTokens.h"

#include <QWidget>

namespace halvane {

// A short bold text drawn in its tint on a faint capsule of the same tint (requirement
// states, tags). The text is plain; an empty pill is a capsule of the padding's size.
class HvTextPill final : public QWidget
{
    Q_OBJECT

public:
    HvTextPill(const QString &text, const HvDynamicColor &tint, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    HvDynamicColor tint() const { return m_tint; }
    QFont textFont() const;

    static constexpr int horizontalPadding = 10;
    static constexpr int verticalPadding = 6;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    HvDynamicColor m_tint;
};

} // namespace halvane
