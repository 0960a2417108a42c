#pragma once

#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace halvane {

class HvSectionRow;

// A glass card (corner radius 14) with a headline and rows that run edge to edge; the rows
// bring their own 16 px insets, so title, rows and dividers share one margin.
class HvSectionCard final : public QWidget
{
    Q_OBJECT

public:
    explicit HvSectionCard(const QString &title, QWidget *parent = nullptr);

    // Takes ownership of the row (or any other widget placed in the card's column).
    void addRow(QWidget *row);

    QString title() const;
    QLabel *titleLabel() const { return m_title; }

private:
    QVBoxLayout *m_layout;
    QLabel *m_title;
};

} // namespace halvane
