#pragma once

#include "viewmodels/VMOverviewTabPresenter.h"

#include <QMap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QWidget>

#include <functional>

class QCheckBox;
class QScrollArea;
class QVBoxLayout;

namespace halvane {

class HvSectionCard;
class PlainTextClipboard;

// The detail pane's Overview tab: the Machine, Storage and Timeline sections, the start-up
// switch, the reclaim row of a Windows guest and the recent automation calls, with the cards
// of the guest and the automation server stacked between them. It renders a
// VMOverviewTabPresenter; the record, the view model and every dependency must outlive it.
class VMOverviewTab final : public QWidget
{
    Q_OBJECT

public:
    struct Dependencies
    {
        ModelContext *modelContext = nullptr;
        MCPServerService *mcpServer = nullptr; // null: the automation server counts as off
        AgentActivityLog *activityLog = nullptr; // null: no activity section
        VMOperationGate *operationGate = nullptr;
        Clock *clock = nullptr;
        // Opens the configuration editor (the network card's "Add Port Forward").
        std::function<void()> onEditConfigurationRequested;
        // Opens an address in the browser; null: the desktop's handler.
        std::function<void(const QUrl &)> openURL;
        // Null: the desktop clipboard.
        PlainTextClipboard *clipboard = nullptr;
    };

    VMOverviewTab(std::shared_ptr<VMRecord> vm, VMDetailViewModel &viewModel, Dependencies dependencies,
                  QWidget *parent = nullptr);
    ~VMOverviewTab() override;

    VMOverviewTabPresenter &presenter() const { return *m_presenter; }
    // The part of a card kind, null when it is not shown.
    QWidget *cardWidget(VMOverviewTabPresenter::Card card) const;
    // The cards shown, in order.
    QList<VMOverviewTabPresenter::Card> shownCards() const;
    QCheckBox *startupSwitch() const { return m_startupSwitch; }
    // Null unless the reclaim row shows that control.
    QPushButton *reclaimButton() const { return m_reclaimButton; }
    QPushButton *cancelReclaimButton() const { return m_cancelReclaimButton; }
    QProgressBar *reclaimProgressBar() const { return m_reclaimBar; }
    // Redraws from the presenter now.
    void refresh() { sync(); }

private:
    void build();
    void scheduleSync();
    void sync();
    QWidget *makeCard(VMOverviewTabPresenter::Card card);
    HvSectionCard *makeRowsCard(const QString &title, const QList<VMOverviewTabPresenter::Row> &rows);
    HvSectionCard *makeStorageCard();
    HvSectionCard *makeStartupCard();
    HvSectionCard *makeActivityCard();
    QString signature(VMOverviewTabPresenter::Card card) const;

    std::shared_ptr<VMRecord> m_vm;
    VMDetailViewModel &m_viewModel;
    Dependencies m_dependencies;
    std::unique_ptr<PlainTextClipboard> m_ownClipboard;
    std::unique_ptr<VMOverviewTabPresenter> m_presenter;
    bool m_syncScheduled = false;

    QScrollArea *m_scroll = nullptr;
    QVBoxLayout *m_stack = nullptr;
    // One slot per card kind, in stacking order; a slot holds its card while it is shown.
    QMap<VMOverviewTabPresenter::Card, QWidget *> m_slots;
    QMap<VMOverviewTabPresenter::Card, QPointer<QWidget>> m_cards;
    QMap<VMOverviewTabPresenter::Card, QString> m_signatures;
    QCheckBox *m_startupSwitch = nullptr;
    QPointer<QPushButton> m_reclaimButton;
    QPointer<QPushButton> m_cancelReclaimButton;
    QPointer<QProgressBar> m_reclaimBar;
};

} // namespace halvane
