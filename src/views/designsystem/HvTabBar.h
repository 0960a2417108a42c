#pragma once

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <optional>

class QButtonGroup;
class QPropertyAnimation;

namespace halvane {

// A row of text tabs with a brand-coloured underline under the selected one that glides to
// a newly pressed tab (and jumps when animations are off). The selection is the caller's:
// the bar shows the tab whose id equals selection() and, when one is pressed, writes that id.
// When no tab has the selected id, no tab is selected and no underline is drawn.
class HvTabBar final : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int selection READ selection WRITE setSelection NOTIFY selectionChanged)

public:
    struct Item
    {
        int id = 0;
        QString title;
        std::optional<int> badge; // shown only for 1 or more

        bool operator==(const Item &) const = default;
    };

    explicit HvTabBar(const QList<Item> &items, int selection, QWidget *parent = nullptr);

    const QList<Item> &items() const { return m_items; }
    int selection() const { return m_selection; }
    // The caller's selection changed: show it at once (no glide).
    void setSelection(int id);

    QAbstractButton *tabButton(int id) const;
    // Null while no tab is selected.
    QWidget *underline() const;
    // Where the underline is heading (its final geometry), or an empty rectangle.
    QRect underlineTarget() const;

    static constexpr int margin = 24;
    static constexpr int tabSpacing = 24;
    static constexpr int underlineHeight = 2;

    QSize sizeHint() const override;

Q_SIGNALS:
    // Every press of a tab, the already selected one included.
    void tabPressed(int id);
    // The selection took a different id, from a press or from setSelection().
    void selectionChanged(int id);

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;

private:
    void press(int id);
    void select(int id, bool glide);
    void placeUnderline(bool glide);

    QList<Item> m_items;
    int m_selection;
    QButtonGroup *m_group;
    QList<QAbstractButton *> m_tabs;
    QWidget *m_underline;
    QWidget *m_divider;
    QPropertyAnimation *m_glide;
};

// One tab: its title, semibold and primary when selected, and its count badge.
class HvTabButton final : public QAbstractButton
{
    Q_OBJECT

public:
    HvTabButton(const HvTabBar::Item &item, QWidget *parent = nullptr);

    const HvTabBar::Item &item() const { return m_item; }
    bool hasBadge() const { return m_item.badge && *m_item.badge >= 1; }
    QString badgeText() const;

    static constexpr int verticalPadding = 12;
    static constexpr int badgeSpacing = 6;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QFont titleFont(bool selected) const;
    QFont badgeFont() const;
    QSize badgeSize() const;

    HvTabBar::Item m_item;
};

} // namespace halvane
