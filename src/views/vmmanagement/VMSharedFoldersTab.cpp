/*
 * Renders the Shared Folders tab of a VM from a VMSharedFoldersTabPresenter. The constructor gives
 * the presenter a folder picker that parents its dialog to the tab, builds the widget tree once
 * and, only when the presenter asks for it, inserts a Windows shares status card. After that the
 * presenter's changed signal schedules sync, which switches between the folder list and the empty
 * state, sets enablement and tooltips of the add and remove buttons, and rebuilds the list rows
 * only when the presenter's rows differ from those last listed. Row trash buttons and context
 * menus remove folders by id through the presenter.
 */
#include "views/vmmanagement/VMSharedFoldersTab.h"

#include "models/VMRecord.h"
#include "viewmodels/VMDetailViewModel.h"
#include "views/components/FilePanel.h"
#include "views/components/ScheduleOnce.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTextLabel.h"
#include "views/designsystem/HvTokens.h"
#include "views/vmmanagement/WindowsSharesStatusCard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvane {

namespace {

// Applied to the left, top and right of the body; the bottom margin is 0 so the list reaches the
// tab's lower edge.
constexpr int sharedFoldersTabMargin = 16;

} // namespace

VMSharedFoldersTab::VMSharedFoldersTab(std::shared_ptr<VMRecord> vm, VMDetailViewModel &viewModel,
                                       Dependencies dependencies, QWidget *parent)
    : QWidget(parent), m_vm(std::move(vm)), m_dependencies(std::move(dependencies))
{
    VMSharedFoldersTabPresenter::Dependencies d;
    // A null pickFolder dependency falls back to pickDirectory.
    std::function<std::optional<QString>(QWidget *)> pick = m_dependencies.pickFolder;
    if (!pick)
        pick = &VMSharedFoldersTab::pickDirectory;
    // Captures this so the dialog opens over the tab; the presenter that holds this closure is
    // owned by m_presenter and dies with the tab.
    d.pickFolder = [this, pick] { return pick(this); };
    d.makeBookmark = m_dependencies.makeBookmark;
    // Created before build() because build reads explanation() from it, and the add buttons'
    // handlers call into it.
    m_presenter = std::make_unique<VMSharedFoldersTabPresenter>(m_vm, &viewModel, std::move(d));
    build();
    if (m_presenter->showsStatusCard()) {
        m_statusCard = new WindowsSharesStatusCard(m_vm, &viewModel, m_dependencies.statusCard, m_body);
        auto *layout = static_cast<QVBoxLayout *>(m_body->layout());
        // Must follow build(), which fills the body layout; index 1 puts the card right below the
        // explanation (index 0) and above the add row.
        layout->insertWidget(1, m_statusCard);
    }
    // changed goes through scheduleSync rather than sync, so the widgets are updated in a deferred
    // pass instead of inside the presenter's signal.
    connect(m_presenter.get(), &VMSharedFoldersTabPresenter::changed, this, &VMSharedFoldersTab::scheduleSync);
    // The first sync runs directly, so the tab is filled before any changed signal arrives.
    sync();
}

std::optional<QString> VMSharedFoldersTab::pickDirectory(QWidget *parent)
{
    FilePanel::Options options;
    options.kind = FilePanelFolders::Kind::sharedFolders;
    options.mode = FilePanel::Mode::openFolder;
    options.title = tr("Add Shared Folder");
    options.message = tr("Select a local directory to share with the virtual machine");
    options.prompt = tr("Share");
    // The optional is passed through unchanged, so a cancelled panel reaches the presenter as no
    // value.
    return FilePanel::run(parent, options);
}

QPushButton *VMSharedFoldersTab::makeAddButton(QWidget *parent)
{
    auto *button = new QPushButton(hvSymbolIcon(QStringLiteral("plus")), tr("Add Folder\u2026"), parent);
    // Both add buttons made here call the same addFolder, which runs the picker given to the
    // presenter.
    connect(button, &QPushButton::clicked, this, [this] { m_presenter->addFolder(); });
    return button;
}

void VMSharedFoldersTab::build()
{
    setObjectName(QStringLiteral("sharedFoldersTab"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_body = new QWidget(this);
    outer->addWidget(m_body);
    auto *layout = new QVBoxLayout(m_body);
    layout->setContentsMargins(sharedFoldersTabMargin, sharedFoldersTabMargin, sharedFoldersTabMargin, 0);
    layout->setSpacing(12);

    m_explanation = hvTextLabel(m_presenter->explanation(), Hv::TextStyle::caption,
                                         Hv::SystemColor::secondaryLabel, m_body);
    m_explanation->setObjectName(QStringLiteral("sharedFoldersExplanation"));
    layout->addWidget(m_explanation);

    m_addRow = new QWidget(m_body);
    auto *addRow = new QHBoxLayout(m_addRow);
    addRow->setContentsMargins(0, 0, 0, 0);
    addRow->addStretch(1);
    m_listAdd = makeAddButton(m_addRow);
    m_listAdd->setObjectName(QStringLiteral("addFolderButton"));
    addRow->addWidget(m_listAdd);
    layout->addWidget(m_addRow);

    m_list = new QListWidget(m_body);
    m_list->setObjectName(QStringLiteral("sharedFolderList"));
    // Rows are display only: no selection or focus, and actions go through the trash button or the
    // context menu.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(m_list, 1);

    m_emptyState = new QWidget(m_body);
    m_emptyState->setObjectName(QStringLiteral("sharedFoldersEmptyState"));
    auto *empty = new QVBoxLayout(m_emptyState);
    empty->setSpacing(6);
    empty->addStretch(1);
    auto *glyph = new QLabel(m_emptyState);
    // The folder symbol stands in for "folder.badge.questionmark", which the bundled set lacks.
    hvShowSymbol(glyph, QStringLiteral("folder"), 40, hvSymbolColor(Hv::SystemColor::secondaryLabel));
    glyph->setAlignment(Qt::AlignCenter);
    empty->addWidget(glyph);
    auto *title = hvTextLabel(tr("No shared folders yet"), Hv::TextStyle::headline,
                                       Hv::SystemColor::primaryLabel, m_emptyState);
    title->setAlignment(Qt::AlignCenter);
    empty->addWidget(title);
    m_emptyDescription = hvTextLabel(QString(), Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel,
                                              m_emptyState);
    m_emptyDescription->setObjectName(QStringLiteral("sharedFoldersEmptyDescription"));
    m_emptyDescription->setAlignment(Qt::AlignCenter);
    empty->addWidget(m_emptyDescription);
    m_emptyAdd = makeAddButton(m_emptyState);
    m_emptyAdd->setObjectName(QStringLiteral("emptyAddFolderButton"));
    empty->addWidget(m_emptyAdd, 0, Qt::AlignHCenter);
    empty->addStretch(1);
    // The list and the empty state share the same stretch slot; sync keeps exactly one of them
    // visible.
    layout->addWidget(m_emptyState, 1);
}

void VMSharedFoldersTab::scheduleSync()
{
    // Defers sync through scheduleOnce, which is given m_syncScheduled to track whether a sync is
    // already pending for this tab.
    scheduleOnce(this, m_syncScheduled, [this] { sync(); });
}

void VMSharedFoldersTab::sync()
{
    const bool shown = m_presenter->isShown();
    m_body->setVisible(shown);
    // With the body hidden, the rest of the update is skipped; it runs again on the next changed
    // signal.
    if (!shown)
        return;
    const bool isEmpty = m_presenter->isEmpty();
    const bool canEdit = m_presenter->canEdit();
    // When the list is empty, the explanation, the add row and the list give way to the empty
    // state, which has its own add button.
    m_explanation->setVisible(!isEmpty);
    m_addRow->setVisible(!isEmpty);
    m_list->setVisible(!isEmpty);
    m_emptyState->setVisible(isEmpty);
    m_emptyDescription->setText(m_presenter->emptyDescription());
    for (QPushButton *button : {m_listAdd, m_emptyAdd}) {
        button->setEnabled(canEdit);
        button->setToolTip(m_presenter->addHelp());
    }
    const QList<VMSharedFoldersTabPresenter::Row> rows = m_presenter->rows();
    // Rebuilding destroys and recreates every row widget, so it only happens when the rows
    // actually change, not for changes such as canEdit alone.
    if (rows != m_listedRows) {
        m_listedRows = rows;
        rebuildList();
    }
    // Runs after any rebuild, because rebuildList creates fresh trash buttons that have not yet
    // been given the current enabled state and tooltip.
    for (QWidget *button : removeButtons()) {
        button->setEnabled(canEdit);
        button->setToolTip(m_presenter->removeHelp());
    }
}

QList<QWidget *> VMSharedFoldersTab::removeButtons() const
{
    QList<QWidget *> buttons;
    for (int index = 0; index < m_list->count(); ++index)
        if (QWidget *row = m_list->itemWidget(m_list->item(index)))
            buttons << row->findChild<QToolButton *>(QStringLiteral("removeFolderButton"));
    return buttons;
}

void VMSharedFoldersTab::rebuildList()
{
    // Clearing drops the old items together with the row widgets set on them before new ones are
    // made.
    m_list->clear();
    for (const VMSharedFoldersTabPresenter::Row &folder : std::as_const(m_listedRows)) {
        auto *row = new QWidget(m_list);
        row->setObjectName(QStringLiteral("sharedFolderRow"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(8, 4, 8, 4);
        auto *texts = new QVBoxLayout;
        auto *path = new QLabel(folder.localPath, row);
        // Local paths come from outside, so they are shown as plain text and never read as rich
        // text.
        path->setTextFormat(Qt::PlainText);
        path->setFont(Hv::font(Hv::TextStyle::body, QFont::Medium));
        texts->addWidget(path);
        texts->addWidget(hvTextLabel(folder.guestLocation, Hv::TextStyle::caption,
                                              Hv::SystemColor::secondaryLabel, row));
        if (folder.readOnly)
            texts->addWidget(hvTextLabel(tr("Read Only"), Hv::TextStyle::caption2,
                                                  Hv::SystemColor::secondaryLabel, row));
        line->addLayout(texts, 1);
        line->addSpacing(8);
        auto *remove = new QToolButton(row);
        remove->setObjectName(QStringLiteral("removeFolderButton"));
        remove->setIcon(hvSymbolIcon(QStringLiteral("trash"), hvSymbolColor(Hv::SystemColor::secondaryLabel)));
        remove->setAutoRaise(true);
        remove->setAccessibleName(tr("Remove from This VM"));
        // The handlers capture the folder's id, not its index, so each button and menu removes the
        // folder it was built for.
        const QUuid id = folder.id;
        connect(remove, &QToolButton::clicked, this, [this, id] { m_presenter->removeFolder(id); });
        line->addWidget(remove, 0, Qt::AlignVCenter);
        row->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(row, &QWidget::customContextMenuRequested, this,
                [this, row, id](const QPoint &position) { showRowMenu(id, row->mapToGlobal(position)); });

        auto *item = new QListWidgetItem(m_list);
        // Sized from the row widget so each item fits its two lines, or three with "Read Only".
        item->setSizeHint(row->sizeHint());
        m_list->setItemWidget(item, row);
    }
}

void VMSharedFoldersTab::showRowMenu(const QUuid &id, const QPoint &globalPosition)
{
    QMenu menu(this);
    QAction *remove = menu.addAction(tr("Remove from This VM"));
    // Disabled during a save too, like the buttons: two saves must not overlap.
    remove->setEnabled(m_presenter->canEdit());
    // exec blocks until the menu closes and returns null when it is dismissed, so only choosing
    // the action removes the folder.
    if (menu.exec(globalPosition) == remove)
        m_presenter->removeFolder(id);
}

} // namespace halvane
