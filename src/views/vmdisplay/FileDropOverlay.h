#pragma once

#include "engine/qemu/vnc/VNCSession.h"

#include <QFrame>

#include <functional>

class QLabel;
class QProgressBar;
class QToolButton;

namespace halvane {

// The small panel in a guest display's corner that reports files being copied into the
// guest: what is copied, how far, how it ended, and a button to cancel a running copy.
// A pure function of the presentation it is given.
class FileDropOverlay final : public QFrame
{
    Q_OBJECT

public:
    static constexpr int panelMaximumWidth = 340;
    static constexpr int barWidth = 180;

    explicit FileDropOverlay(std::function<void()> onCancel, QWidget *parent = nullptr);

    void setState(const FileDropPresentation &state);

    // The title shown for a presentation, and the bar's fill in 0 … 1.
    static QString title(const FileDropPresentation &state);
    static double fraction(const VDAgentFileTransfer::Progress &progress);

    // What the panel shows, for tests and accessibility.
    QString titleText() const;
    bool showsBar() const;
    int barValue() const; // 0 … 1000
    QString countText() const; // empty when hidden
    bool showsCancel() const;
    QString iconName() const { return m_iconName; }

private:
    std::function<void()> m_onCancel;
    QLabel *m_icon = nullptr;
    QLabel *m_title = nullptr;
    QProgressBar *m_bar = nullptr;
    QLabel *m_count = nullptr;
    QToolButton *m_cancel = nullptr;
    QString m_iconName;
};

} // namespace halvane
