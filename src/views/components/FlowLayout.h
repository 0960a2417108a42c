#pragma once

#include <QLayout>
#include <QList>

namespace halvane {

// Lays its items out in a row, left to right, and starts a new row where the next item would
// pass the right edge: a row of links that wraps instead of widening its window. Items keep
// their size hints; the height follows the width.
class FlowLayout final : public QLayout
{
public:
    explicit FlowLayout(QWidget *parent, int horizontalSpacing, int verticalSpacing);
    ~FlowLayout() override;

    void addItem(QLayoutItem *item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;

    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // The minimum size: the height follows the width it is given.
    QSize sizeHint() const override;
    // As wide as the widest item.
    QSize minimumSize() const override;
    void setGeometry(const QRect &rect) override;

private:
    // Places the items inside `rect` when `apply`; the height they take either way.
    int arrange(const QRect &rect, bool apply) const;

    QList<QLayoutItem *> m_items;
    int m_horizontalSpacing;
    int m_verticalSpacing;
};

} // namespace halvane
