#pragma once

#include "models/VMBackupProgress.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace halvane {

class SidebarActivityIndicator;

// One line that shows how far a backup or restore has got: a 96 px bar while the work can
// tell its fraction, else a small spinner; the phase's text with the whole percentage; and
// "Cancel". The owner replaces the progress as reports arrive and removes the indicator when
// the work ends; the indicator never disables its button.
class BackupProgressIndicator final : public QWidget
{
    Q_OBJECT

public:
    BackupProgressIndicator(std::optional<VMBackupProgress> progress, std::function<void()> onCancel,
                            QWidget *parent = nullptr);

    const std::optional<VMBackupProgress> &progress() const { return m_progress; }
    void setProgress(const std::optional<VMBackupProgress> &progress);

    QString statusText() const { return statusText(m_progress); }
    static QString statusText(const std::optional<VMBackupProgress> &progress);

    // Null while the spinner is shown, and the other way round.
    QProgressBar *bar() const;
    QWidget *spinner() const;
    QLabel *statusLabel() const { return m_status; }
    QPushButton *cancelButton() const { return m_cancel; }

    static constexpr int barWidth = 96;

private:
    void refresh();

    std::optional<VMBackupProgress> m_progress;
    std::function<void()> m_onCancel;
    QProgressBar *m_bar;
    SidebarActivityIndicator *m_spinner;
    QLabel *m_status;
    QPushButton *m_cancel;
};

} // namespace halvane
