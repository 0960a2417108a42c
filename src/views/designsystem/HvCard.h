#pragma once

#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace halvane {

// A padded glass card with an optional headline, for free-form content. It stretches to the
// width of its column and keeps its content leading-aligned; the 12 px gap exists only
// between the title and the content.
class HvCard : public QWidget
{
    Q_OBJECT

public:
    // Takes ownership of `content` (may be null and set later). An empty title shows none.
    explicit HvCard(QWidget *content, const QString &title = {}, int padding = 16,
                    qreal cornerRadius = 10, QWidget *parent = nullptr);

    QString title() const;
    int padding() const { return m_padding; }
    qreal cornerRadius() const { return m_cornerRadius; }
    QWidget *content() const { return m_content; }
    // The title's label, or null for an untitled card.
    QLabel *titleLabel() const { return m_title; }

private:
    QVBoxLayout *m_layout;
    QLabel *m_title = nullptr;
    QWidget *m_content;
    int m_padding;
    qreal m_cornerRadius;
};

} // namespace halvane
