#pragma once

#include "viewmodels/VMSharedFoldersTabPresenter.h"
#include "viewmodels/WindowsSharesStatusCardPresenter.h"

#include <QWidget>

class QLabel;
class QListWidget;
class QPushButton;
class QVBoxLayout;

namespace halvane {

class WindowsSharesStatusCard;

// The detail pane's Shared Folders tab: the explanation for the guest system, the Windows
// shares card of a Windows VM, the "Add Folder…" row and the folder list, or the empty state.
// It renders a VMSharedFoldersTabPresenter; the record and view model must outlive it.
class VMSharedFoldersTab final : public QWidget
{
    Q_OBJECT

public:
    struct Dependencies
    {
        // Null: a directory picker over the tab (QFileDialog).
        std::function<std::optional<QString>(QWidget *parent)> pickFolder;
        std::function<std::optional<QByteArray>(const QString &path)> makeBookmark;
        WindowsSharesStatusCardPresenter::Dependencies statusCard;
    };

    VMSharedFoldersTab(std::shared_ptr<VMRecord> vm, VMDetailViewModel &viewModel, Dependencies dependencies = {},
                       QWidget *parent = nullptr);

    VMSharedFoldersTabPresenter &presenter() const { return *m_presenter; }
    // Null for a guest other than Windows.
    WindowsSharesStatusCard *statusCard() const { return m_statusCard; }
    QListWidget *folderList() const { return m_list; }
    QLabel *explanationLabel() const { return m_explanation; }
    QWidget *emptyState() const { return m_emptyState; }
    QLabel *emptyDescriptionLabel() const { return m_emptyDescription; }
    // The add button above the list and the one of the empty state.
    QPushButton *listAddButton() const { return m_listAdd; }
    QPushButton *emptyAddButton() const { return m_emptyAdd; }
    // The trash buttons of the rows, in list order.
    QList<QWidget *> removeButtons() const;

    static std::optional<QString> pickDirectory(QWidget *parent);

private:
    void build();
    void scheduleSync();
    void sync();
    void rebuildList();
    QPushButton *makeAddButton(QWidget *parent);
    void showRowMenu(const QUuid &id, const QPoint &globalPosition);

    std::shared_ptr<VMRecord> m_vm;
    Dependencies m_dependencies;
    std::unique_ptr<VMSharedFoldersTabPresenter> m_presenter;
    bool m_syncScheduled = false;

    QWidget *m_body = nullptr;
    QLabel *m_explanation = nullptr;
    WindowsSharesStatusCard *m_statusCard = nullptr;
    QWidget *m_addRow = nullptr;
    QPushButton *m_listAdd = nullptr;
    QListWidget *m_list = nullptr;
    QWidget *m_emptyState = nullptr;
    QLabel *m_emptyDescription = nullptr;
    QPushButton *m_emptyAdd = nullptr;
    QList<VMSharedFoldersTabPresenter::Row> m_listedRows;
};

} // namespace halvane
