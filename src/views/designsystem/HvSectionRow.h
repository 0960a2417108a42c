#pragma once

#include <QWidget>

class QLabel;

namespace halvane {

// One row of a section card: a label with an optional detail line under it on the left, any
// trailing view on the right, and, when asked, a divider above it that starts at the 16 px
// text margin and runs to the card's trailing edge. A row without a divider keeps no room
// for one. The label sits on the first text baseline of the trailing view.
class HvSectionRow final : public QWidget
{
    Q_OBJECT

public:
    // Takes ownership of `trailing` (may be null). An empty detail shows none.
    HvSectionRow(const QString &label, const QString &detail, bool showsDivider,
                 QWidget *trailing, QWidget *parent = nullptr);

    bool showsDivider() const { return m_showsDivider; }
    QLabel *labelWidget() const { return m_label; }
    QLabel *detailWidget() const { return m_detail; }
    QWidget *trailing() const { return m_trailing; }

    static constexpr int margin = 16;
    static constexpr int verticalPadding = 10;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void alignBaselines();

    bool m_showsDivider;
    QLabel *m_label;
    QLabel *m_detail = nullptr;
    QWidget *m_trailing;
    QWidget *m_leading;
    int m_trailingShift = 0;
};

// The first text baseline of a widget laid out at its size hint's height, from its top: a
// label's first line, a section value's text, or -1 for other widgets (they are top-aligned).
int hvFirstBaseline(const QWidget *widget);

} // namespace halvane
