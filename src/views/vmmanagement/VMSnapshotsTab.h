#pragma once

#include "viewmodels/VMSnapshotsTabPresenter.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QDialog;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace halvane {

class VMDetailViewModel;
class VMRecord;

// The detail pane's Snapshots tab: how this VM's snapshots are stored, the take button, the
// compaction row, the list with its row actions, and the prompts and confirmations those raise.
// It renders a VMSnapshotsTabPresenter and redraws whenever the record, the view model or the
// presenter change. The record and view model must outlive the tab.
class VMSnapshotsTab final : public QWidget
{
    Q_OBJECT

public:
    VMSnapshotsTab(std::shared_ptr<VMRecord> vm, VMDetailViewModel &viewModel, QWidget *parent = nullptr);
    // Over another model, which tells of its changes through refresh(). The model must outlive
    // the tab.
    VMSnapshotsTab(std::shared_ptr<VMRecord> vm, SnapshotsTabModel &model, QWidget *parent = nullptr);
    ~VMSnapshotsTab() override;

    VMSnapshotsTabPresenter &presenter() const { return *m_presenter; }
    // The prompt or confirmation on screen, null when none.
    QDialog *openDialog() const { return m_dialog.data(); }
    // Redraws from the model now.
    void refresh() { sync(); }

private:
    void build();
    void scheduleSync();
    void sync();
    void rebuildList();
    QWidget *buildRow(const VMSnapshotsTabPresenter::Row &row, QWidget *parent);
    void syncDialog();
    QDialog *makeTakePrompt();
    QDialog *makeTextPrompt(const QString &title, const QString &fieldLabel, const QString &text,
                            const QString &acceptTitle, bool rename);
    QDialog *makeConfirmation(const QString &title, const QString &message, const QString &acceptTitle,
                              bool destructive, std::function<void()> accept, std::function<void()> cancel);
    QDialog *makeSpaceNotFreed();

    std::shared_ptr<VMRecord> m_vm;
    std::unique_ptr<DetailSnapshotsTabModel> m_ownModel;
    std::unique_ptr<VMSnapshotsTabPresenter> m_presenter;
    bool m_syncScheduled = false;

    QWidget *m_body = nullptr;
    QLabel *m_storageExplanation = nullptr;
    QPushButton *m_compactButton = nullptr;
    QPushButton *m_takeButton = nullptr;
    QWidget *m_compactionRow = nullptr;
    QProgressBar *m_compactionBar = nullptr;
    QLabel *m_stateText = nullptr;
    QLabel *m_stateDetail = nullptr;
    QWidget *m_emptyState = nullptr;
    QWidget *m_scroll = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
    QList<QUuid> m_listedIDs;
    QPointer<QDialog> m_dialog;
    // Which prompt m_dialog shows, so that a sync leaves an open one alone.
    int m_dialogKind = 0;
};

} // namespace halvane
