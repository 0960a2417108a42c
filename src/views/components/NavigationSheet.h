#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace halvane {

// A window-modal sheet with a navigation title, a "Close" button in the cancellation place and
// one scrolling column of content (the soft scroll edge applied). Closing rejects the dialog.
class NavigationSheet : public QDialog
{
    Q_OBJECT

public:
    NavigationSheet(const QString &title, const QSize &minimumSize, QWidget *parent = nullptr);

    QLabel *titleLabel() const { return m_title; }
    QPushButton *closeButton() const { return m_close; }
    QScrollArea *scrollArea() const { return m_scroll; }
    // The column inside the scroll area, for the sheet's content.
    QWidget *body() const { return m_body; }

private:
    QLabel *m_title;
    QPushButton *m_close;
    QScrollArea *m_scroll;
    QWidget *m_body;
};

} // namespace halvane
