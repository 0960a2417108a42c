#pragma once

#include "viewmodels/VMLogsTabPresenter.h"

#include <QWidget>

#include <memory>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;

namespace halvane {

class VMDetailViewModel;

// The detail pane's Logs tab: a header with Refresh and Copy over either a progress indicator
// or the failure line, the guest crash banner and the read-only log text. Renders a
// VMLogsTabPresenter and redraws when the view model's log state changes. The view model must
// outlive the tab.
class VMLogsTab final : public QWidget
{
    Q_OBJECT

public:
    explicit VMLogsTab(VMDetailViewModel &viewModel, QWidget *parent = nullptr);
    ~VMLogsTab() override;

    const VMLogsTabPresenter &presenter() const { return *m_presenter; }

private:
    void sync();

    std::unique_ptr<DetailLogsTabModel> m_model;
    std::unique_ptr<VMLogsTabPresenter> m_presenter;
    QStackedWidget *m_content = nullptr;
    QWidget *m_progress = nullptr;
    QWidget *m_loaded = nullptr;
    QLabel *m_failure = nullptr;
    QWidget *m_banner = nullptr;
    QLabel *m_bannerSummary = nullptr;
    QLabel *m_bannerAdvice = nullptr;
    QLabel *m_bannerEvidence = nullptr;
    QPlainTextEdit *m_text = nullptr;
};

} // namespace halvane
