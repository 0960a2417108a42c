#pragma once

#include "viewmodels/WindowsSharesStatusCardPresenter.h"

#include <QWidget>

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace halvane {

// The Shared Folders tab's card of a Windows VM, drawn from its presenter: one line for most
// states; for a running share the address with a copy button and its notices; for a VM that
// started before its folders were set up, the restart prompt.
class WindowsSharesStatusCard final : public QWidget
{
    Q_OBJECT

public:
    // Without a copyText dependency the address goes to the desktop clipboard.
    WindowsSharesStatusCard(std::shared_ptr<VMRecord> vm, VMDetailViewModel *viewModel,
                            WindowsSharesStatusCardPresenter::Dependencies dependencies, QWidget *parent = nullptr);

    WindowsSharesStatusCardPresenter *presenter() const { return m_presenter; }
    // Null when not shown.
    QPushButton *restartButton() const { return m_restart; }
    QToolButton *copyButton() const { return m_copy; }
    QLabel *addressLabel() const { return m_address; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void sync();
    void rebuild(const WindowsSharesStatusCardPresenter::Content &content);

    WindowsSharesStatusCardPresenter *m_presenter;
    QVBoxLayout *m_layout;
    QWidget *m_content = nullptr;
    QPushButton *m_restart = nullptr;
    QToolButton *m_copy = nullptr;
    QLabel *m_address = nullptr;
    std::optional<WindowsSharesStatusCardPresenter::Content> m_shown;
};

} // namespace halvane
