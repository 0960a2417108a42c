#pragma once

#include <QLabel>
#include <QWidget>

class QToolButton;

namespace halvane {

// One line of text cut in the middle when it does not fit; its size hint is the whole text,
// so layouts give it room when they have it. The text is plain and selectable.
class HvMiddleElidedLabel final : public QLabel
{
    Q_OBJECT

public:
    explicit HvMiddleElidedLabel(const QString &text, QWidget *parent = nullptr);

    QString fullText() const { return m_fullText; }
    void setFullText(const QString &text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refresh();

    QString m_fullText;
};

// The usual trailing view of a section row: the value in the secondary style on one line,
// selectable, cut in the middle when too long, optionally followed by a copy button that puts
// the whole value on the clipboard.
class HvSectionValue final : public QWidget
{
    Q_OBJECT

public:
    explicit HvSectionValue(const QString &value, bool isCopyable = false,
                            QWidget *parent = nullptr);

    QString value() const { return m_value; }
    bool isCopyable() const { return m_copyButton != nullptr; }
    HvMiddleElidedLabel *valueLabel() const { return m_label; }
    // Null when not copyable.
    QToolButton *copyButton() const { return m_copyButton; }

    // The text's baseline from the top of the content area, at the size hint's height.
    int firstBaseline() const;

    // Clears the clipboard, then puts the value on it as text.
    void copyValue();

protected:
    void changeEvent(QEvent *event) override;

private:
    void refreshCopyIcon();

    QString m_value;
    HvMiddleElidedLabel *m_label;
    QToolButton *m_copyButton = nullptr;
};

} // namespace halvane
