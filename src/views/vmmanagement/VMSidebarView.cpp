/*
 * Builds and runs the VM sidebar: a search field, a list with a Favorites section and a Virtual
 * Machines section, and a footer with the VM count and a loading indicator. The constructor builds
 * a view model and a view state from the injected dependencies, supplying a desktop clipboard, a
 * file revealer and the shared operation gate when none are given. Signals from the model, the
 * state, the gate and each watched record all funnel into scheduleRebuild; rebuild then reuses row
 * widgets keyed by VM id and reorders them by a stored position. Alerts, confirmations, sheets and
 * the address-lookup progress dialog are each held in one pointer and follow the state. They are
 * created when the state asks, updated in place while it still asks, and closed once it stops.
 * User answers go back into the state, whose next signal drives the next sync.
 */
#include "views/vmmanagement/VMSidebarView.h"

#include "models/VMRecord.h"
#include "services/lifecycle/VMOperationGate.h"
#include "utilities/PluralText.h"
#include "viewmodels/SidebarDesktopServices.h"
#include "viewmodels/SidebarSortOrder.h"
#include "viewmodels/VMActivityRegistry.h"
#include "viewmodels/VMSidebarViewModel.h"
#include "viewmodels/VMSidebarViewState.h"
#include "views/components/ScheduleOnce.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTokens.h"
#include "views/vmdisplay/VMDisplayWindow.h"
#include "views/vmmanagement/DesktopFileRevealer.h"
#include "views/vmmanagement/VMListRow.h"
#include "views/vmmanagement/VMPowerConfirmationDialog.h"
#include "views/vmmanagement/VMSidebarSheets.h"

#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvane {

namespace {

// Holds the VM id on row items and is read when mapping list selection to the state and back;
// header items never get it.
constexpr int sidebarIDRole = Qt::UserRole + 1;
// An entry's place in the list, headers included; the list is sorted by it.
constexpr int sidebarOrderRole = Qt::UserRole + 2;

// Lets sortItems order entries by the position rebuild stored in sidebarOrderRole instead of by
// text.
class SidebarListItem final : public QListWidgetItem
{
public:
    using QListWidgetItem::QListWidgetItem;

    // Lower position sorts first, so ascending sortItems reproduces exactly the order rebuild
    // assigned.
    bool operator<(const QListWidgetItem &other) const override
    {
        return data(sidebarOrderRole).toInt() < other.data(sidebarOrderRole).toInt();
    }
};

// Builds an auto-raised icon button that opens its menu on press; the stylesheet hides the
// drop-down arrow so only the symbol shows, and the hint serves as both tooltip and accessible
// name.
QToolButton *sidebarMenuButton(QWidget *parent, const QString &objectName, const QString &hint,
                               const QString &symbol)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setAutoRaise(true);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setToolTip(hint);
    button->setAccessibleName(hint);
    button->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    const int side = 14;
    button->setIcon(hvSymbolIcon(symbol, hvSymbolColor(Hv::SystemColor::secondaryLabel)));
    button->setIconSize(QSize(side, side));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

// Builds a window-modal box on the given host; callers add the icon and buttons. Besides the main
// text, the loop forces plain text on every label the box has created so far, so the informative
// text is not read as markup either.
QMessageBox *sidebarMessageBox(QWidget *host, const QString &objectName, const QString &title,
                               const QString &message)
{
    auto *box = new QMessageBox(host);
    box->setObjectName(objectName);
    box->setWindowModality(Qt::WindowModal);
    // Messages carry VM names and error texts from outside.
    box->setTextFormat(Qt::PlainText);
    box->setText(title);
    box->setInformativeText(message);
    for (QLabel *label : box->findChildren<QLabel *>())
        label->setTextFormat(Qt::PlainText);
    return box;
}

} // namespace

VMSidebarView::VMSidebarView(Dependencies dependencies, QWidget *parent)
    : QWidget(parent), m_deps(std::move(dependencies))
{
    setObjectName(QStringLiteral("vmSidebar"));
    // Only these two are required; every other dependency is either optional or replaced by a
    // fallback below.
    Q_ASSERT(m_deps.settingsService && m_deps.userDefaults);
    // The owned fallback lives in m_ownClipboard for the view's lifetime, and m_deps points at it
    // so later code reads m_deps the same way whether the clipboard was injected or not.
    if (!m_deps.clipboard) {
        m_ownClipboard = std::make_unique<DesktopClipboard>(QApplication::clipboard());
        m_deps.clipboard = m_ownClipboard.get();
    }
    if (!m_deps.revealer) {
        m_ownRevealer = std::make_unique<DesktopFileRevealer>();
        m_deps.revealer = m_ownRevealer.get();
    }
    // The shared gate is not owned here; the view only connects to its busy-ids signal.
    if (!m_deps.operationGate)
        m_deps.operationGate = &VMOperationGate::shared();
    // The model must exist before the state, which is built over a reference to it.
    m_viewModel = std::make_unique<VMSidebarViewModel>(*m_deps.settingsService, m_deps.reviewPromptRecorder,
                                                       m_deps.activityRegistry);
    m_viewModel->setOperationGate(m_deps.operationGate);
    // The environment carries the resolved dependencies, fallbacks included, so the state never
    // sees a missing clipboard or revealer.
    VMSidebarViewState::Environment environment;
    environment.modelContext = m_deps.modelContext;
    environment.userDefaults = m_deps.userDefaults;
    environment.openDisplay = m_deps.openDisplay;
    environment.sandboxService = m_deps.sandboxService;
    environment.clipboard = m_deps.clipboard;
    environment.revealer = m_deps.revealer;
    m_state = std::make_unique<VMSidebarViewState>(*m_viewModel, std::move(environment));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("searchField"));
    m_search->setPlaceholderText(tr("Search VMs"));
    m_search->setClearButtonEnabled(true);
    auto *searchBox = new QWidget(this);
    auto *searchLayout = new QVBoxLayout(searchBox);
    searchLayout->setContentsMargins(10, 8, 10, 6);
    searchLayout->addWidget(m_search);
    layout->addWidget(searchBox);
    // Search text goes straight to the state, whose listingChanged then schedules the rebuild that
    // filters the rows.
    connect(m_search, &QLineEdit::textChanged, m_state.get(), &VMSidebarViewState::setSearchText);

    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("vmList"));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    m_list->setAccessibleName(tr("Virtual Machines"));
    // The list filter handles Return, Enter, Delete and Backspace; the viewport filter catches
    // resizes, since row widths follow the viewport width.
    m_list->installEventFilter(this);
    m_list->viewport()->installEventFilter(this);
    layout->addWidget(m_list, 1);
    // Connected before markSelectedRows, so the state learns the new selection before the rows
    // repaint their highlight.
    connect(m_list, &QListWidget::itemSelectionChanged, this, &VMSidebarView::listSelectionChanged);
    connect(m_list, &QListWidget::itemSelectionChanged, this, &VMSidebarView::markSelectedRows);
    // Double-clicks on headers find no record and are ignored.
    connect(m_list, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem *item) {
        if (std::shared_ptr<VMRecord> vm = recordAt(item))
            m_state->doubleClicked(vm);
    });
    connect(m_list, &QListWidget::customContextMenuRequested, this, &VMSidebarView::showContextMenu);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setFixedHeight(1);
    layout->addWidget(divider);

    auto *footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("footer"));
    Hv::fillWithBarMaterial(footer);
    auto *footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(16, 8, 16, 8);
    m_count = new QLabel(footer);
    m_count->setObjectName(QStringLiteral("vmCount"));
    m_count->setFont(Hv::font(Hv::TextStyle::caption));
    Hv::setForegroundStyle(m_count, Hv::SystemColor::secondaryLabel);
    footerLayout->addWidget(m_count);
    footerLayout->addStretch(1);
    m_loading = new SidebarActivityIndicator(12, footer);
    m_loading->setObjectName(QStringLiteral("loadingIndicator"));
    footerLayout->addWidget(m_loading);
    layout->addWidget(footer);

    // The dialog reads and clears the model's pending power request through this getter and setter
    // pair, and a confirmation is handed to the state's performConfirmed.
    m_powerConfirmation = new VMPowerConfirmationDialog(
        this,
        {[this] { return m_viewModel->pendingPowerRequest(); },
         [this](const std::optional<VMPowerActionRequest> &request) { m_viewModel->setPendingPowerRequest(request); }},
        [this](const VMPowerActionRequest &request) {
            Task<void> performing = m_state->performConfirmed(request);
            Q_UNUSED(performing);
        },
        this);

    VMSidebarViewModel *model = m_viewModel.get();
    // Every source that can change what a row shows goes through scheduleRebuild, so a burst of
    // signals is meant to lead to a single rebuild.
    connect(model, &VMSidebarViewModel::vmsChanged, this, &VMSidebarView::scheduleRebuild);
    // Sent before the registry or a published value changes: the rebuild reads them later.
    connect(model, &VMSidebarViewModel::aboutToChange, this, &VMSidebarView::scheduleRebuild);
    // The footer counts all VMs in the model, so it follows vmsChanged, not the filtered listing.
    connect(model, &VMSidebarViewModel::vmsChanged, this, &VMSidebarView::syncFooter);
    connect(model, &VMSidebarViewModel::isLoadingChanged, this, &VMSidebarView::syncFooter);
    connect(model, &VMSidebarViewModel::errorMessageChanged, this, &VMSidebarView::syncAlerts);
    connect(model, &VMSidebarViewModel::forcedStopNoticeChanged, this, &VMSidebarView::syncAlerts);
    // Queued: the start that set it opens its display window first, and the alert shows in front.
    connect(model, &VMSidebarViewModel::freshStartNoticeChanged, this, &VMSidebarView::syncAlerts,
            Qt::QueuedConnection);
    // The confirmation dialog syncs itself against the pending request; the view only wires the
    // signal.
    connect(model, &VMSidebarViewModel::pendingPowerRequestChanged, m_powerConfirmation,
            &VMPowerConfirmationDialog::sync);
    connect(model, &VMSidebarViewModel::sheetErrorMessageChanged, this, &VMSidebarView::syncSheet);
    connect(model, &VMSidebarViewModel::isSheetActionInProgressChanged, this, &VMSidebarView::syncSheet);
    // Busy ids decide whether a row shows an action in progress.
    connect(m_deps.operationGate, &VMOperationGate::busyVMIDsChanged, this, &VMSidebarView::scheduleRebuild);

    VMSidebarViewState *state = m_state.get();
    connect(state, &VMSidebarViewState::listingChanged, this, &VMSidebarView::scheduleRebuild);
    // A selection set from outside or by the state is mirrored into the list first, then announced
    // to the view's own listeners.
    connect(state, &VMSidebarViewState::selectedVMChanged, this, [this] {
        syncListSelection();
        Q_EMIT selectedVMChanged();
    });
    connect(state, &VMSidebarViewState::activeSheetChanged, this, &VMSidebarView::syncSheet);
    connect(state, &VMSidebarViewState::sheetFieldsChanged, this, &VMSidebarView::syncSheet);
    connect(state, &VMSidebarViewState::completeInstallConfirmationChanged, this,
            &VMSidebarView::syncCompleteInstall);
    connect(state, &VMSidebarViewState::addressLookupChanged, this, &VMSidebarView::syncAddressLookup);

    // Filled once synchronously so the list and count are correct before the first show.
    rebuild();
    syncFooter();
}

// Dialogs are deleted here, in the destructor body, while m_state still exists; member destructors
// run before QWidget deletes its children, so the state would be gone by then.
VMSidebarView::~VMSidebarView()
{
    // The dialogs call back into the state while they close.
    delete m_powerConfirmation;
    m_powerConfirmation = nullptr;
    // The QPointer copies skip dialogs that have already been deleted. Disconnecting from this
    // first stops their rejected or finished handlers from running while they are torn down.
    for (QPointer<QDialog> dialog : {QPointer<QDialog>(m_sheet.data()), QPointer<QDialog>(m_alert.data()),
                                     QPointer<QDialog>(m_completeInstall.data()),
                                     QPointer<QDialog>(m_addressLookup.data())}) {
        if (dialog) {
            dialog->disconnect(this);
            delete dialog.data();
        }
    }
    // Destroying the watch object drops every record connection made with it as context, so record
    // changes no longer reach scheduleRebuild.
    m_recordWatch.reset();
}

const std::shared_ptr<VMRecord> &VMSidebarView::selectedVM() const
{
    return m_state->selectedVM();
}

void VMSidebarView::setSelectedVM(std::shared_ptr<VMRecord> vm)
{
    m_state->setSelectedVM(std::move(vm));
}

void VMSidebarView::setRefreshTrigger(const QUuid &token)
{
    m_state->setRefreshTrigger(token);
}

void VMSidebarView::deleteCommand()
{
    m_state->deleteCommand();
}

// Runs on every show, not only the first; the service factory is optional and may return null, in
// which case only the model context is set.
void VMSidebarView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (VMServiceProtocol *service = m_deps.vmService ? m_deps.vmService() : nullptr)
        m_viewModel->configure(service);
    m_viewModel->setModelContext(m_deps.modelContext);
}

// Consumed keys return true so the list does not also act on them; all other events pass through
// unchanged.
bool VMSidebarView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_list->viewport() && event->type() == QEvent::Resize)
        scheduleRebuild();
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        // The state decides whether Return or Enter was used; if it was not, the list still gets
        // the key.
        if (key == Qt::Key_Return || key == Qt::Key_Enter)
            return m_state->returnPressed();
        // Delete and Backspace are always consumed, even when the state has nothing to delete.
        if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
            m_state->deleteCommand();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// --- The list -------------------------------------------------------------------------------

void VMSidebarView::scheduleRebuild()
{
    // Requests coalesce through the m_rebuildScheduled flag, so many signals in one pass lead to
    // one rebuild.
    scheduleOnce(this, m_rebuildScheduled, [this] { rebuild(); });
}

// Rows are kept across updates: a VM's row widget lives as long as the VM is listed with the
// same record, follows that record by itself, and only moves when the order changes. An
// update therefore costs the listing and a comparison, not a new widget per VM; the
// automation server refreshes the library on every call.
void VMSidebarView::rebuild()
{
    // While set, listSelectionChanged ignores the selection churn that deleting and sorting items
    // cause. The scroll position is saved because those same steps can move the scrollbar.
    m_rebuilding = true;
    const int scroll = m_list->verticalScrollBar()->value();

    const SidebarListing listing = m_state->listing();
    QList<std::shared_ptr<VMRecord>> favorites;
    QList<std::shared_ptr<VMRecord>> others;
    for (const std::shared_ptr<VMRecord> &vm : listing.filteredVMs())
        (vm->isFavorite().value_or(false) ? favorites : others).append(vm);

    // Rows of VMs no longer listed, or listed through another record object, go.
    QHash<QUuid, std::shared_ptr<VMRecord>> listed;
    for (const QList<std::shared_ptr<VMRecord>> *section : {&favorites, &others}) {
        for (const std::shared_ptr<VMRecord> &vm : *section)
            listed.insert(vm->id(), vm);
    }
    // A kept row must show the very record object now listed under its id. An id that is no longer
    // listed yields a null pointer, which never matches, so its row is deleted too.
    for (auto it = m_rowItems.begin(); it != m_rowItems.end();) {
        auto *row = qobject_cast<VMListRow *>(m_list->itemWidget(it.value()));
        if (!row || listed.value(it.key()) != row->vm()) {
            delete it.value();
            it = m_rowItems.erase(it);
        } else {
            ++it;
        }
    }

    // The Favorites header exists only while some favorite is listed; a new one gets its position
    // below.
    if (favorites.isEmpty()) {
        delete m_favoritesHeader;
        m_favoritesHeader = nullptr;
    } else if (!m_favoritesHeader) {
        m_favoritesHeader = new SidebarListItem(m_list);
        m_favoritesHeader->setFlags(Qt::NoItemFlags);
        m_list->setItemWidget(m_favoritesHeader, makeHeader(tr("Favorites"), false, {}));
    }
    // The VMs header's menus bake in the tags, the checked tag and the sort order. Its widget is
    // replaced only when one of these differs, and setItemWidget deletes the previous widget.
    const HeaderState header{listing.allTags(), m_state->selectedTag(), m_state->sortOrderRaw()};
    if (!m_vmsHeader) {
        m_vmsHeader = new SidebarListItem(m_list);
        m_vmsHeader->setFlags(Qt::NoItemFlags);
    }
    if (m_vmsHeaderState != header) {
        m_list->setItemWidget(m_vmsHeader, makeHeader(tr("Virtual Machines"), true, header.tags));
        m_vmsHeaderState = header;
    }

    // Positions run through headers and rows alike. With two favorites and one other VM, the
    // Favorites header gets 0, the favorites 1 and 2, the VMs header 3 and the other VM 4.
    int position = 0;
    const auto place = [&position](QListWidgetItem *item) { item->setData(sidebarOrderRole, position++); };
    if (m_favoritesHeader)
        place(m_favoritesHeader);
    // One row per VM, even should a list name a VM twice.
    QSet<QUuid> placed;
    const auto placeRows = [&](const QList<std::shared_ptr<VMRecord>> &vms) {
        for (const std::shared_ptr<VMRecord> &vm : vms) {
            if (placed.contains(vm->id()))
                continue;
            placed.insert(vm->id());
            place(rowItem(vm));
        }
    };
    placeRows(favorites);
    place(m_vmsHeader);
    placeRows(others);
    // Each item has just been given a position, so the list is in order exactly when every item's
    // position equals its index; sorting happens only when one does not.
    bool inOrder = true;
    for (int i = 0; i < m_list->count() && inOrder; ++i)
        inOrder = m_list->item(i)->data(sidebarOrderRole).toInt() == i;
    // Sorting moves the items with their row widgets; removing and inserting would not.
    if (!inOrder)
        m_list->sortItems(Qt::AscendingOrder);

    // Rows take the column's width, so the trailing button stays in view.
    const int width = m_list->viewport()->width();
    // Headers and rows alike get the viewport width and their widget's own preferred height.
    for (int i = 0; i < m_list->count(); ++i) {
        QListWidgetItem *item = m_list->item(i);
        if (QWidget *widget = m_list->itemWidget(item))
            item->setSizeHint(QSize(width, widget->sizeHint().height()));
    }
    // Runs after the rows are placed; it watches every VM in the model, including those the filter
    // hides.
    watchRecords();

    syncListSelection();
    // New rows may stand on the selection already.
    markSelectedRows();
    // Restores the scroll saved at the start; m_rebuilding is cleared only after it, so selection
    // signals from the steps above are ignored.
    m_list->verticalScrollBar()->setValue(scroll);
    m_rebuilding = false;
}

// Each record object is connected once, with m_recordWatch as context, and is tracked by address.
// A QPointer that has gone null means that object was destroyed, so a new record at the same
// address is connected again.
void VMSidebarView::watchRecords()
{
    // A record's change may move it, hide it or show it.
    QHash<const VMRecord *, QPointer<VMRecord>> watched;
    // All model records are watched, not just the listed ones: a change can bring a filtered-out
    // VM back into the list.
    for (const std::shared_ptr<VMRecord> &vm : m_viewModel->vms()) {
        const QPointer<VMRecord> known = m_watchedRecords.value(vm.get());
        if (!known)
            connect(vm.get(), &VMRecord::changed, m_recordWatch.get(), [this] { scheduleRebuild(); });
        watched.insert(vm.get(), vm.get());
    }
    // Records that have left the model lose their connection; destroyed ones are skipped because
    // their QPointer is null.
    for (auto it = m_watchedRecords.cbegin(); it != m_watchedRecords.cend(); ++it) {
        if (it.value() && !watched.contains(it.key()))
            it.value()->disconnect(m_recordWatch.get());
    }
    m_watchedRecords = std::move(watched);
}

// The widget is created without a parent; setItemWidget hands it to the list.
QWidget *VMSidebarView::makeHeader(const QString &title, bool withMenus, const QStringList &tags)
{
    auto *header = new QWidget();
    header->setObjectName(withMenus ? QStringLiteral("vmsHeader") : QStringLiteral("favoritesHeader"));
    auto *layout = new QHBoxLayout(header);
    layout->setContentsMargins(8, 8, 4, 2);
    auto *label = new QLabel(title, header);
    label->setObjectName(QStringLiteral("sectionTitle"));
    label->setFont(Hv::font(Hv::TextStyle::subheadline, QFont::DemiBold));
    Hv::setForegroundStyle(label, Hv::SystemColor::secondaryLabel);
    layout->addWidget(label);
    layout->addStretch(1);
    if (withMenus) {
        // The filter menu appears only when some VM has a tag, and its symbol switches to the
        // filled variant while a tag is selected.
        if (!tags.isEmpty()) {
            const std::optional<QString> selected = m_state->selectedTag();
            QToolButton *filter = sidebarMenuButton(
                header, QStringLiteral("filterMenuButton"), tr("Filter by Tag"),
                selected ? QStringLiteral("line.3.horizontal.decrease.circle.fill")
                         : QStringLiteral("line.3.horizontal.decrease.circle"));
            auto *menu = new QMenu(filter);
            menu->setObjectName(QStringLiteral("filterMenu"));
            menu->setTitle(tr("Filter by Tag"));
            // The action group is exclusive, so exactly one entry shows as checked. Choosing one
            // only updates the state; the header is rebuilt later, when HeaderState differs.
            auto *group = new QActionGroup(menu);
            const auto addChoice = [&](const QString &text, const std::optional<QString> &tag) {
                QAction *action = menu->addAction(text);
                action->setCheckable(true);
                // "All Tags" carries nullopt, so it is checked exactly when no tag is selected.
                action->setChecked(selected == tag);
                group->addAction(action);
                connect(action, &QAction::triggered, m_state.get(), [this, tag] { m_state->setSelectedTag(tag); });
            };
            addChoice(tr("All Tags"), std::nullopt);
            // Tags are the user's text: an "&" is shown, not taken for a mnemonic.
            for (const QString &tag : tags)
                addChoice(QString(tag).replace(u'&', QStringLiteral("&&")), tag);
            filter->setMenu(menu);
            layout->addWidget(filter);
        }
        QToolButton *sort = sidebarMenuButton(header, QStringLiteral("sortMenuButton"), tr("Sort By"),
                                              QStringLiteral("arrow.up.arrow.down"));
        auto *menu = new QMenu(sort);
        menu->setObjectName(QStringLiteral("sortMenu"));
        menu->setTitle(tr("Sort By"));
        auto *group = new QActionGroup(menu);
        // The checked entry comes from the stored key, and each action writes back its order's raw
        // value rather than the order itself.
        const SidebarSortOrder current = SidebarSortOrders::fromStoredKey(m_state->sortOrderRaw());
        for (SidebarSortOrder order : SidebarSortOrders::allCases()) {
            QAction *action = menu->addAction(SidebarSortOrders::title(order));
            action->setCheckable(true);
            action->setChecked(order == current);
            group->addAction(action);
            const QString raw = SidebarSortOrders::rawValue(order);
            connect(action, &QAction::triggered, m_state.get(), [this, raw] { m_state->setSortOrderRaw(raw); });
        }
        sort->setMenu(menu);
        layout->addWidget(sort);
    }
    return header;
}

// Returns the existing item for this VM id with its row brought up to date, or creates both item
// and row. The position is set by the caller.
QListWidgetItem *VMSidebarView::rowItem(const std::shared_ptr<VMRecord> &vm)
{
    // A guest finishing a shutdown by itself is on its way too: the row shows it in progress,
    // without the stop button it no longer needs.
    const bool busy = m_state->isBusy(*vm) || m_viewModel->isShuttingDownByItself(*vm);
    const bool suspending = m_viewModel->isSuspending(*vm);
    const std::optional<VMStateWording::ShutdownWait> shuttingDown = m_viewModel->shutdownWait(*vm);
    const bool waiting = m_viewModel->isWaitingInQuit(*vm);
    const std::optional<QString> icon = m_state->primaryActionIcon(*vm);
    if (QListWidgetItem *item = m_rowItems.value(vm->id())) {
        // The cast relies on rebuild having already dropped every map entry whose widget is not a
        // VMListRow.
        auto *row = static_cast<VMListRow *>(m_list->itemWidget(item));
        // Only properties that changed are set, so an unchanged VM costs a few comparisons and no
        // widget work.
        if (row->isActionInProgress() != busy)
            row->setActionInProgress(busy);
        if (row->isSuspending() != suspending)
            row->setSuspending(suspending);
        if (row->shutdownWait() != shuttingDown)
            row->setShutdownWait(shuttingDown);
        if (row->isWaitingInQuit() != waiting)
            row->setWaitingInQuit(waiting);
        // The action follows the status, as the symbol does.
        if (row->primaryActionIcon() != icon)
            row->setPrimaryAction(m_state->primaryAction(vm), icon);
        return item;
    }
    auto *row = new VMListRow(vm, busy, m_state->primaryAction(vm), icon);
    row->setSuspending(suspending);
    row->setShutdownWait(shuttingDown);
    row->setWaitingInQuit(waiting);
    row->setContentsMargins(8, 0, 8, 0);
    auto *item = new SidebarListItem(m_list);
    // The id role lets selection be mapped between the list and the state without going through
    // the row widget.
    item->setData(sidebarIDRole, vm->id());
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    m_list->setItemWidget(item, row);
    m_rowItems.insert(vm->id(), item);
    return item;
}

// Headers and empty space carry no VMListRow, so they yield null.
std::shared_ptr<VMRecord> VMSidebarView::recordAt(QListWidgetItem *item) const
{
    if (!item)
        return nullptr;
    if (auto *row = qobject_cast<VMListRow *>(m_list->itemWidget(item)))
        return row->vm();
    return nullptr;
}

// Makes the list select the item holding the state's selected id, or nothing when there is no such
// id or no such item.
void VMSidebarView::syncListSelection()
{
    const std::optional<QUuid> id = m_state->selectedVMID();
    const bool wasRebuilding = m_rebuilding;
    // Programmatic selection emits itemSelectionChanged as well; the flag keeps it from looping
    // back into the state. The previous value is restored, so a call from rebuild leaves the flag
    // set.
    m_rebuilding = true;
    QListWidgetItem *target = nullptr;
    for (int i = 0; i < m_list->count() && id; ++i) {
        QListWidgetItem *item = m_list->item(i);
        if (item->data(sidebarIDRole).toUuid() == *id) {
            target = item;
            break;
        }
    }
    if (target) {
        m_list->setCurrentItem(target);
        target->setSelected(true);
    } else {
        m_list->clearSelection();
    }
    m_rebuilding = wasRebuilding;
}

// Maps the user's selection to the state. Single-selection mode means the first selected item is
// the only one.
void VMSidebarView::listSelectionChanged()
{
    if (m_rebuilding)
        return;
    const QList<QListWidgetItem *> selected = m_list->selectedItems();
    if (selected.isEmpty())
        m_state->selectVMID(std::nullopt);
    else
        m_state->selectVMID(selected.first()->data(sidebarIDRole).toUuid());
    // An id the list no longer holds keeps the selection; show what is really selected.
    syncListSelection();
}

// Row widgets draw the selection themselves, so the highlight is pushed to each kept row.
void VMSidebarView::markSelectedRows()
{
    for (QListWidgetItem *item : std::as_const(m_rowItems)) {
        if (auto *row = qobject_cast<VMListRow *>(m_list->itemWidget(item)))
            row->setSelected(item->isSelected());
    }
}

// --- Context menu ---------------------------------------------------------------------------

void VMSidebarView::showContextMenu(const QPoint &position)
{
    // No menu is shown for headers, empty space or a record detached from the store. The menu
    // deletes itself once it closes.
    const std::shared_ptr<VMRecord> vm = recordAt(m_list->itemAt(position));
    if (!vm || vm->isDetachedFromStore())
        return;
    QMenu *menu = buildContextMenu(vm, this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(m_list->viewport()->mapToGlobal(position));
}

QMenu *VMSidebarView::buildContextMenu(const std::shared_ptr<VMRecord> &vm, QWidget *parent)
{
    auto *menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("vmContextMenu"));
    fillMenu(menu, m_state->contextMenu(vm));
    return menu;
}

// Turns the state's menu description into QMenu entries, recursing into submenus. Entries without
// a callback stay as plain, inert items.
void VMSidebarView::fillMenu(QMenu *menu, const QList<SidebarMenuItem> &items)
{
    for (const SidebarMenuItem &item : items) {
        switch (item.kind) {
        case SidebarMenuItem::Kind::divider:
            menu->addSeparator();
            break;
        case SidebarMenuItem::Kind::submenu: {
            QMenu *sub = menu->addMenu(item.title);
            sub->menuAction()->setEnabled(item.enabled);
            fillMenu(sub, item.items);
            break;
        }
        case SidebarMenuItem::Kind::action: {
            QAction *action = menu->addAction(item.title);
            action->setEnabled(item.enabled);
            if (item.action) {
                // Runs once the menu has closed, so the action may rebuild the list freely.
                const std::function<void()> run = item.action;
                // A zero-delay single shot runs the callback from the event loop after the menu
                // has finished handling the trigger.
                connect(action, &QAction::triggered, this, [this, run] { QTimer::singleShot(0, this, run); });
            }
            break;
        }
        }
    }
}

// --- Alerts and confirmations ---------------------------------------------------------------

void VMSidebarView::syncAddressLookup()
{
    // While the state has lookup text, a busy progress dialog shows it; once the text is cleared,
    // the dialog is closed.
    const std::optional<QString> &text = m_state->addressLookup();
    if (!text) {
        if (m_addressLookup) {
            // Disconnecting before close keeps the dialog's own canceled or rejected signal from
            // cancelling a lookup the state has already ended. WA_DeleteOnClose then frees it.
            m_addressLookup->disconnect(this);
            m_addressLookup->close();
            m_addressLookup = nullptr;
        }
        return;
    }
    if (!m_addressLookup) {
        auto *dialog = new QProgressDialog(this);
        dialog->setObjectName(QStringLiteral("addressLookup"));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowModality(Qt::WindowModal);
        dialog->setWindowTitle(QStringLiteral("Halvane"));
        dialog->setRange(0, 0); // busy: how long the guest takes is not known
        // Shown at once and never closed or reset by the dialog itself; only the state clearing
        // the text removes it.
        dialog->setMinimumDuration(0);
        dialog->setAutoClose(false);
        dialog->setAutoReset(false);
        dialog->setMinimumWidth(360);
        // Cancel, Escape and closing the window all stop the wait.
        connect(dialog, &QProgressDialog::canceled, this, [this] { m_state->cancelAddressLookup(); });
        connect(dialog, &QDialog::rejected, this, [this] { m_state->cancelAddressLookup(); });
        m_addressLookup = dialog;
    }
    m_addressLookup->setLabelText(*text);
    m_addressLookup->show();
}

// At most one alert is open at a time, picked in priority order: action failure, then forced stop,
// then fresh start.
void VMSidebarView::syncAlerts()
{
    const auto valueOf = [this](AlertKind kind) -> const std::optional<QString> & {
        if (kind == AlertKind::forcedStop)
            return m_viewModel->forcedStopNotice();
        if (kind == AlertKind::freshStart)
            return m_viewModel->freshStartNotice();
        return m_viewModel->errorMessage();
    };
    const auto shownText = [](AlertKind kind, const QString &value) {
        return value.isEmpty() && kind == AlertKind::actionFailed ? tr("Unknown error") : value;
    };
    // While the open alert's message is still set, only its text is refreshed. Once that message
    // is cleared elsewhere, the alert is closed and the next due one, if any, opens below.
    if (m_alert) {
        if (const std::optional<QString> &shown = valueOf(m_alertKind)) {
            m_alert->setInformativeText(shownText(m_alertKind, *shown));
            return;
        }
        // Disconnected before closing so its finished handler does not clear the message again or
        // re-enter syncAlerts.
        m_alert->disconnect(this);
        m_alert->close();
        m_alert->deleteLater();
        m_alert = nullptr;
    }
    std::optional<AlertKind> due;
    // The first kind in the list whose message is set wins. With an error and a forced-stop notice
    // both set, the error shows first.
    for (const AlertKind kind : {AlertKind::actionFailed, AlertKind::forcedStop, AlertKind::freshStart}) {
        if (!due && valueOf(kind))
            due = kind;
    }
    if (!due)
        return;
    m_alertKind = *due;
    const QString text = shownText(*due, *valueOf(*due));
    QMessageBox *box = nullptr;
    switch (*due) {
    case AlertKind::actionFailed:
        box = sidebarMessageBox(this, QStringLiteral("actionFailedAlert"), tr("Action Failed"), text);
        box->setIcon(QMessageBox::Warning);
        break;
    case AlertKind::forcedStop:
        box = sidebarMessageBox(this, QStringLiteral("forcedStopAlert"), tr("The VM Was Powered Off"), text);
        box->setIcon(QMessageBox::Information);
        break;
    case AlertKind::freshStart: {
        // In front of the display window the start opened, where the user now looks.
        QWidget *display = VMDisplayWindow::shownFor(m_viewModel->freshStartVMID());
        box = sidebarMessageBox(display ? display : static_cast<QWidget *>(this), QStringLiteral("freshStartAlert"),
                                tr("The VM Started Afresh"), text);
        box->setIcon(QMessageBox::Information);
        break;
    }
    }
    // The single OK button is both default and escape button, so Enter and Escape both close the
    // alert.
    QPushButton *ok = box->addButton(tr("OK"), QMessageBox::AcceptRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    const AlertKind kind = *due;
    // However the alert goes away, its message goes with it.
    connect(box, &QMessageBox::finished, this, [this, box, kind] {
        // Clearing the message and calling syncAlerts again opens the next alert in line. In the
        // example above, the forced-stop notice follows once the error is dismissed.
        box->deleteLater();
        m_alert = nullptr;
        switch (kind) {
        case AlertKind::actionFailed:
            m_viewModel->setErrorMessage(std::nullopt);
            break;
        case AlertKind::forcedStop:
            m_viewModel->setForcedStopNotice(std::nullopt);
            break;
        case AlertKind::freshStart:
            m_viewModel->setFreshStartNotice(std::nullopt);
            break;
        }
        syncAlerts();
    });
    m_alert = box;
    box->open();
}

// Shows the confirmation while the state asks for it and keeps at most one open; it is closed
// without running the answer handler once the state stops asking.
void VMSidebarView::syncCompleteInstall()
{
    if (!m_state->showingCompleteInstallConfirmation()) {
        if (m_completeInstall) {
            m_completeInstall->disconnect(this);
            m_completeInstall->close();
            m_completeInstall->deleteLater();
            m_completeInstall = nullptr;
        }
        return;
    }
    if (m_completeInstall)
        return;
    QMessageBox *box = sidebarMessageBox(
        this, QStringLiteral("completeInstallConfirmation"), tr("Complete Installation?"),
        tr("Halvane will no longer automatically mount the installer image on subsequent boots. Please confirm "
           "that the system installation is complete."));
    box->setIcon(QMessageBox::Question);
    // Cancel is both default and escape button, so Enter, Escape or closing the box all count as
    // cancel. Only a click on the confirm button completes the install.
    QPushButton *cancel = box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    QPushButton *confirm = box->addButton(tr("Complete Install"), QMessageBox::DestructiveRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    confirm->setObjectName(QStringLiteral("confirmButton"));
    box->setEscapeButton(cancel);
    box->setDefaultButton(cancel);
    connect(box, &QMessageBox::finished, this, [this, box, confirm] {
        const bool confirmed = box->clickedButton() == confirm;
        box->deleteLater();
        m_completeInstall = nullptr;
        if (confirmed) {
            Task<void> completing = m_state->confirmCompleteInstall();
            Q_UNUSED(completing);
        } else {
            m_state->cancelCompleteInstall();
        }
    });
    m_completeInstall = box;
    box->open();
}

// --- Sheets ---------------------------------------------------------------------------------

void VMSidebarView::syncSheet()
{
    // One sheet is open at a time, identified by the state's sheet id. A different id or no sheet
    // replaces the open one, and the same id only refreshes its fields.
    const std::optional<SidebarSheet> &sheet = m_state->activeSheet();
    if (m_sheet && (!sheet || sheet->id != m_sheetID)) {
        // Disconnected before hiding so the rejected handler does not dismiss the state's new
        // sheet.
        m_sheet->disconnect(this);
        m_sheet->hide();
        m_sheet->deleteLater();
        m_sheet = nullptr;
        m_sheetID.clear();
    }
    if (!sheet)
        return;
    const std::optional<QString> &error = m_viewModel->sheetErrorMessage();
    const bool busy = m_viewModel->isSheetActionInProgress();
    if (m_sheet) {
        if (auto *rename = qobject_cast<RenameVMSheet *>(m_sheet.data())) {
            rename->setName(m_state->renameText());
            rename->setErrorMessage(error);
            rename->setBusy(busy);
        } else if (auto *clone = qobject_cast<CloneVMSheet *>(m_sheet.data())) {
            clone->setCloneName(m_state->cloneName());
            clone->setErrorMessage(error);
            clone->setBusy(busy);
        } else if (auto *remove = qobject_cast<DeleteVMSheet *>(m_sheet.data())) {
            // The delete sheet carries no name field or busy state, so only its permanence flag is
            // refreshed.
            remove->setPermanently(m_state->deletesPermanently());
        }
        return;
    }

    QDialog *dialog = nullptr;
    VMSidebarViewState *state = m_state.get();
    switch (sheet->kind) {
    case SidebarSheet::Kind::delete_: {
        auto *remove = new DeleteVMSheet(sheet->vmName, m_state->deletesPermanently(), this);
        // Toggling permanence and confirming the delete both go straight to the state.
        connect(remove, &DeleteVMSheet::permanentlyChanged, state, &VMSidebarViewState::setDeletesPermanently);
        connect(remove, &DeleteVMSheet::deleteRequested, this, [this] {
            Task<void> deleting = m_state->confirmDelete();
            Q_UNUSED(deleting);
        });
        dialog = remove;
        break;
    }
    case SidebarSheet::Kind::rename: {
        auto *rename = new RenameVMSheet(m_state->renameText(), this);
        rename->setErrorMessage(error);
        rename->setBusy(busy);
        connect(rename, &RenameVMSheet::nameEdited, state, &VMSidebarViewState::setRenameText);
        connect(rename, &RenameVMSheet::renameRequested, this, [this] {
            Task<void> renaming = m_state->confirmRename();
            Q_UNUSED(renaming);
        });
        dialog = rename;
        break;
    }
    case SidebarSheet::Kind::clone: {
        auto *clone = new CloneVMSheet(m_state->cloneName(), this);
        clone->setErrorMessage(error);
        clone->setBusy(busy);
        connect(clone, &CloneVMSheet::cloneNameEdited, state, &VMSidebarViewState::setCloneName);
        connect(clone, &CloneVMSheet::cloneRequested, this, [this] {
            Task<void> cloning = m_state->confirmClone();
            Q_UNUSED(cloning);
        });
        dialog = clone;
        break;
    }
    }
    // Cancel, Escape and closing the window all dismiss the sheet.
    connect(dialog, &QDialog::rejected, this, [this] { m_state->dismissSheet(); });
    m_sheet = dialog;
    m_sheetID = sheet->id;
    dialog->open();
}

// The count covers every VM in the model, whatever the search or tag filter hides, and %n takes
// the plural form for that number.
void VMSidebarView::syncFooter()
{
    m_count->setText(pluralText("VMSidebarView", "%n VM", "%n VMs", m_viewModel->vms().size()));
    m_loading->setVisible(m_viewModel->isLoading());
}

} // namespace halvane
