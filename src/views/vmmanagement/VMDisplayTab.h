#pragma once

#include "viewmodels/VMDisplayTabPresenter.h"

#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace halvane {

class VMDetailViewModel;
class VMRecord;

// The detail pane's Display tab: start a stopped VM into its display window, open a running
// one's, and read its resolution, network and address. Renders a VMDisplayTabPresenter and
// redraws when the record or the view model's display state changes. The record and view model
// must outlive the tab.
class VMDisplayTab final : public QWidget
{
    Q_OBJECT

public:
    VMDisplayTab(std::shared_ptr<VMRecord> vm, VMDetailViewModel &viewModel,
                 std::function<void(const QUuid &)> openDisplay, QWidget *parent = nullptr);
    ~VMDisplayTab() override;

    VMDisplayTabPresenter &presenter() const { return *m_presenter; }

private:
    void scheduleSync();
    void sync();
    void syncStopWait();

    std::shared_ptr<VMRecord> m_vm;
    VMDetailViewModel &m_viewModel;
    std::unique_ptr<DetailDisplayTabModel> m_model;
    std::unique_ptr<VMDisplayTabPresenter> m_presenter;
    bool m_syncScheduled = false;
    QStackedWidget *m_pages = nullptr;
    QWidget *m_nothing = nullptr;
    QWidget *m_notRunning = nullptr;
    QLabel *m_notRunningTitle = nullptr;
    QLabel *m_notRunningText = nullptr;
    QPushButton *m_start = nullptr;
    QWidget *m_loading = nullptr;
    QWidget *m_ready = nullptr;
    QWidget *m_rows = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    QWidget *m_noDisplay = nullptr;
    QLabel *m_noDisplayText = nullptr;
    QLabel *m_stopWait = nullptr;
    QTimer *m_stopWaitTimer = nullptr;
};

} // namespace halvane
