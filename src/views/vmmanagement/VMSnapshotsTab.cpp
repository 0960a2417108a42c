/*
 * The Snapshots tab of a VM's detail view, laid out once by build() and then filled from a
 * VMSnapshotsTabPresenter that holds all of its state and decisions. Signals from the presenter,
 * from the VM record and, with the first constructor, from the detail view model all lead to
 * scheduleSync(). The scheduled sync() then reads the presenter into the header, compaction row,
 * explanation lines, empty state and snapshot rows, and opens whichever dialog the presenter
 * currently asks for. Buttons, row menus and dialog buttons only call the presenter's press,
 * confirm, cancel and setter methods. The presenter's change then flows back through a sync, which
 * rebuilds rows or replaces the dialog.
 */
#include "views/vmmanagement/VMSnapshotsTab.h"

#include "models/VMRecord.h"
#include "viewmodels/VMDetailViewModel.h"
#include "views/components/ScheduleOnce.h"
#include "views/components/SteadyScrollArea.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTextLabel.h"
#include "views/designsystem/HvTokens.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvane {

namespace {

// The kinds of dialog syncDialog can want open. m_dialogKind keeps the kind of the open m_dialog,
// so a sync that wants the same kind leaves that dialog alone.
enum SnapshotsTabDialogKind {
    snapshotsTabNoDialog,
    snapshotsTabTake,
    snapshotsTabRestore,
    snapshotsTabDelete,
    snapshotsTabCompact,
    snapshotsTabRename,
    snapshotsTabNote,
    snapshotsTabSpaceNotFreed,
};

// A caption on a faint capsule of the secondary colour, both taken from the palette when
// drawn, so that they follow the appearance.
class SnapshotsTabBadge final : public QLabel
{
public:
    // Plain text format keeps badge captions from being read as markup. The side margins of 6 give
    // the capsule room around the text, and the 1-pixel vertical margins feed the radius below.
    SnapshotsTabBadge(const QString &text, QWidget *parent) : QLabel(text, parent)
    {
        setObjectName(QStringLiteral("snapshotBadge"));
        setTextFormat(Qt::PlainText);
        setFont(Hv::font(Hv::TextStyle::caption));
        setContentsMargins(6, 1, 6, 1);
        Hv::setForegroundStyle(this, Hv::SystemColor::secondaryLabel);
    }

protected:
    // Draws the capsule behind the text with no outline, using the secondary label colour from the
    // current palette at 15% opacity.
    void paintEvent(QPaintEvent *event) override
    {
        {
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(Hv::withOpacity(Hv::systemColor(Hv::SystemColor::secondaryLabel, palette()), 0.15));
            // This is integer arithmetic before the conversion to qreal. A font height of 13 gives
            // (13 + 2) / 2 = 7, about half the label's height with its 1-pixel top and bottom
            // margins, so the ends come out round.
            const qreal radius = (fontMetrics().height() + 2) / 2;
            painter.drawRoundedRect(QRectF(rect()), radius, radius);
        }
        QLabel::paintEvent(event);
    }
};

// Returns the badge as a plain QLabel, so row code never names the painting subclass.
QLabel *snapshotsTabBadge(const QString &text, QWidget *parent)
{
    return new SnapshotsTabBadge(text, parent);
}

// Folds every shown field of every row into one string, which rebuildList compares to decide
// whether to rebuild. An absent note, size or refusal becomes a separate marker, so a missing note
// and an empty note give different signatures. The delete blocker is not included, because
// rebuildList applies it to the existing buttons on every pass.
QString snapshotsTabRowSignature(const QList<VMSnapshotsTabPresenter::Row> &rows)
{
    QStringList parts;
    for (const VMSnapshotsTabPresenter::Row &row : rows)
        parts << row.snapshot->id().toString() << row.name << row.note.value_or(QStringLiteral("\x01")) << row.date
              << row.size.value_or(QStringLiteral("\x01")) << row.badges.join(QLatin1Char('\x02'))
              << row.restoreRefusal.value_or(QStringLiteral("\x01"));
    return parts.join(QLatin1Char('\x03'));
}

} // namespace

// Wraps the detail view model in a DetailSnapshotsTabModel that this tab owns, and hands that
// wrapper to the presenter.
VMSnapshotsTab::VMSnapshotsTab(std::shared_ptr<VMRecord> vm, VMDetailViewModel &viewModel, QWidget *parent)
    : QWidget(parent),
      m_vm(std::move(vm)),
      m_ownModel(std::make_unique<DetailSnapshotsTabModel>(viewModel)),
      m_presenter(std::make_unique<VMSnapshotsTabPresenter>(m_vm, *m_ownModel))
{
    // Each of these six view-model signals only schedules a sync, so a burst of snapshot, size,
    // busy or progress changes ends in one pass over the presenter.
    for (auto signal : {&VMDetailViewModel::snapshotsChanged, &VMDetailViewModel::snapshotSizesChanged,
                        &VMDetailViewModel::isSnapshotBusyChanged, &VMDetailViewModel::canCompactSnapshotsChanged,
                        &VMDetailViewModel::compactionProgressChanged,
                        &VMDetailViewModel::offersCompactionAfterDeleteChanged})
        connect(&viewModel, signal, this, &VMSnapshotsTab::scheduleSync);
    build();
}

// Uses a model the caller supplies. No view-model signals are connected, so updates arrive only
// through the presenter's changed signal and the VM record.
VMSnapshotsTab::VMSnapshotsTab(std::shared_ptr<VMRecord> vm, SnapshotsTabModel &model, QWidget *parent)
    : QWidget(parent), m_vm(std::move(vm)), m_presenter(std::make_unique<VMSnapshotsTabPresenter>(m_vm, model))
{
    build();
}

// Creates every widget once. Contents, visibility and enabled states are left to sync(), which
// runs at the end so the first paint already shows the presenter's state.
void VMSnapshotsTab::build()
{
    setObjectName(QStringLiteral("snapshotsTab"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_body = new QWidget(this);
    outer->addWidget(m_body);
    auto *layout = new QVBoxLayout(m_body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    // Header row: a stretching storage explanation, then the Compact and Take buttons, all aligned
    // to the top so a wrapped explanation does not push the buttons down.
    auto *header = new QHBoxLayout;
    header->setContentsMargins(16, 16, 16, 0);
    m_storageExplanation = hvTextLabel(QString(), Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, m_body);
    m_storageExplanation->setObjectName(QStringLiteral("storageExplanation"));
    header->addWidget(m_storageExplanation, 1, Qt::AlignTop);
    header->addSpacing(12);
    m_compactButton = new QPushButton(hvSymbolIcon(QStringLiteral("arrow.down.right.and.arrow.up.left")),
                                      tr("Compact Snapshots\u2026"), m_body);
    m_compactButton->setObjectName(QStringLiteral("compactSnapshotsButton"));
    connect(m_compactButton, &QPushButton::clicked, this, [this] { m_presenter->pressCompact(); });
    header->addWidget(m_compactButton, 0, Qt::AlignTop);
    m_takeButton = new QPushButton(hvSymbolIcon(QStringLiteral("camera.aperture")), tr("Take Snapshot"), m_body);
    m_takeButton->setObjectName(QStringLiteral("takeSnapshotButton"));
    connect(m_takeButton, &QPushButton::clicked, this, [this] { m_presenter->pressTake(); });
    header->addWidget(m_takeButton, 0, Qt::AlignTop);
    layout->addLayout(header);

    m_compactionRow = new QWidget(m_body);
    m_compactionRow->setObjectName(QStringLiteral("compactionRow"));
    auto *compaction = new QHBoxLayout(m_compactionRow);
    compaction->setContentsMargins(16, 0, 16, 0);
    compaction->setSpacing(8);
    m_compactionBar = new QProgressBar(m_compactionRow);
    // The range of 0 to 1000 gives per-mille steps for a progress fraction between 0 and 1. sync
    // multiplies by 1000 to fill it.
    m_compactionBar->setRange(0, 1000);
    m_compactionBar->setTextVisible(false);
    m_compactionBar->setMaximumWidth(220);
    compaction->addWidget(m_compactionBar);
    compaction->addWidget(hvTextLabel(tr("Compacting snapshots\u2026 Keep the VM shut down until this finishes."),
                                           Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, m_compactionRow),
                          1);
    auto *cancel = new QPushButton(tr("Cancel"), m_compactionRow);
    cancel->setObjectName(QStringLiteral("cancelCompactionButton"));
    cancel->setFlat(true);
    // Only asks the presenter to cancel. The row hides once the presenter stops reporting a
    // running compaction.
    connect(cancel, &QPushButton::clicked, this, [this] { m_presenter->cancelRunningCompaction(); });
    compaction->addWidget(cancel);
    layout->addWidget(m_compactionRow);

    // Two caption lines for the presenter's state explanation. The first line turns orange when
    // the explanation is a warning, and the second appears only when there is a second text.
    auto *state = new QVBoxLayout;
    state->setContentsMargins(16, 0, 16, 0);
    m_stateText = hvTextLabel(QString(), Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, m_body);
    m_stateText->setObjectName(QStringLiteral("stateExplanation"));
    m_stateDetail = hvTextLabel(QString(), Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, m_body);
    m_stateDetail->setObjectName(QStringLiteral("stateExplanationDetail"));
    state->addWidget(m_stateText);
    state->addWidget(m_stateDetail);
    layout->addLayout(state);

    // Shown in place of the scrolling list whenever the presenter has no rows.
    m_emptyState = new QWidget(m_body);
    m_emptyState->setObjectName(QStringLiteral("snapshotsEmptyState"));
    auto *empty = new QVBoxLayout(m_emptyState);
    empty->setSpacing(6);
    empty->addStretch(1);
    auto *glyph = new QLabel(m_emptyState);
    hvShowSymbol(glyph, QStringLiteral("camera.aperture"), 40, hvSymbolColor(Hv::SystemColor::secondaryLabel));
    glyph->setAlignment(Qt::AlignCenter);
    // The glyph gets no accessible name, and the title and hint below it carry the message.
    glyph->setAccessibleName(QString());
    empty->addWidget(glyph);
    auto *title = hvTextLabel(tr("No snapshots yet"), Hv::TextStyle::headline, Hv::SystemColor::primaryLabel,
                                   m_emptyState);
    title->setAlignment(Qt::AlignCenter);
    empty->addWidget(title);
    auto *hint = hvTextLabel(tr("Take a snapshot before risky changes so you can roll back to this exact state."),
                                  Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, m_emptyState);
    hint->setAlignment(Qt::AlignCenter);
    empty->addWidget(hint);
    empty->addStretch(1);
    layout->addWidget(m_emptyState, 1);

    // Rows whose buttons change with the VM's state: the list stays where it is.
    auto *scroll = new SteadyScrollArea(m_body);
    scroll->setObjectName(QStringLiteral("snapshotList"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    m_list = new QWidget(scroll);
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(16, 0, 16, 16);
    m_listLayout->setSpacing(0);
    // This stretch stays the layout's last item. rebuildList removes everything before it and
    // inserts rows ahead of it, so rows pack at the top.
    m_listLayout->addStretch(1);
    scroll->setWidget(m_list);
    m_scroll = scroll;
    layout->addWidget(scroll, 1);

    // Every presenter change, including ones caused by this tab's own buttons, comes back here as
    // a scheduled sync.
    connect(m_presenter.get(), &VMSnapshotsTabPresenter::changed, this, &VMSnapshotsTab::scheduleSync);
    if (m_vm) {
        // A status change refreshes the presenter's configuration before the sync, so that the
        // sync reads values based on the new status. Any other field change only schedules a sync.
        connect(m_vm.get(), &VMRecord::changed, this, [this](VMRecord::Field field) {
            if (field == VMRecord::Field::status)
                m_presenter->refreshConfiguration();
            scheduleSync();
        });
        connect(m_vm.get(), &QObject::destroyed, this, &VMSnapshotsTab::scheduleSync);
    }
    // Loads the configuration for the current VM before the first sync reads it.
    m_presenter->refreshConfiguration();
    sync();
}

// Deletes any open dialog while the presenter its handlers call still exists. When no dialog is
// open, the QPointer is null and the delete does nothing.
VMSnapshotsTab::~VMSnapshotsTab()
{
    delete m_dialog.data();
}

// Every trigger goes through scheduleOnce with m_syncScheduled as its flag, instead of syncing on
// each signal.
void VMSnapshotsTab::scheduleSync()
{
    scheduleOnce(this, m_syncScheduled, [this] { sync(); });
}

void VMSnapshotsTab::sync()
{
    VMSnapshotsTabPresenter &p = *m_presenter;
    // When the presenter shows nothing, the body is hidden and any dialog is deleted at once. The
    // list and dialog steps are skipped entirely.
    if (p.showsNothing()) {
        m_body->hide();
        delete m_dialog.data();
        return;
    }
    m_body->show();
    m_storageExplanation->setText(p.storageExplanation());
    m_compactButton->setVisible(p.showsCompactButton());
    m_compactButton->setEnabled(p.isCompactEnabled());
    m_compactButton->setToolTip(p.compactHelp());
    m_takeButton->setEnabled(p.isTakeEnabled());
    m_compactionRow->setVisible(p.showsCompactionRow());
    // The bar never moves back within one run.
    const int progress = qRound(p.compactionProgress() * 1000);
    m_compactionBar->setValue(p.showsCompactionRow() ? std::max(progress, m_compactionBar->value()) : 0);

    const std::optional<VMSnapshotsTabPresenter::Explanation> explanation = p.stateExplanation();
    // QStringList::value returns an empty string past the end, so a missing explanation or a
    // missing second line leaves the label blank and hidden.
    const QStringList texts = explanation ? explanation->texts : QStringList();
    const Hv::SystemColor tint =
        explanation && explanation->isWarning ? Hv::SystemColor::orange : Hv::SystemColor::secondaryLabel;
    m_stateText->setText(texts.value(0));
    m_stateText->setVisible(!texts.isEmpty());
    Hv::setForegroundStyle(m_stateText, tint);
    m_stateDetail->setText(texts.value(1));
    m_stateDetail->setVisible(texts.size() > 1);

    // The list is rebuilt before the dialog is synced, so a dialog opened in this pass sits over
    // the current rows.
    rebuildList();
    syncDialog();
}

// Rows are rebuilt only when the signature changes. Enabled states and delete tooltips are applied
// on every call, because they depend on presenter flags and blockers that the signature leaves
// out.
void VMSnapshotsTab::rebuildList()
{
    const QList<VMSnapshotsTabPresenter::Row> rows = m_presenter->rows();
    m_emptyState->setVisible(rows.isEmpty());
    m_scroll->setVisible(!rows.isEmpty());
    const QString signature = snapshotsTabRowSignature(rows);
    // The last signature is kept as a dynamic property on the list widget. An empty first
    // signature still matches no rows, so an empty list is never rebuilt.
    if (signature != m_list->property("rowSignature").toString()) {
        m_list->setProperty("rowSignature", signature);
        // Removes every item except the trailing stretch. Old rows are hidden at once so they
        // leave the view now, and deleted later rather than in the middle of this call.
        while (m_listLayout->count() > 1) {
            QLayoutItem *item = m_listLayout->takeAt(0);
            if (QWidget *row = item->widget()) {
                row->hide();
                row->deleteLater();
            }
            delete item;
        }
        // Inserting at index i keeps the presenter's order and keeps every row ahead of the
        // stretch.
        for (int i = 0; i < rows.size(); ++i)
            m_listLayout->insertWidget(i, buildRow(rows.at(i), m_list));
    }
    const bool rowMenu = m_presenter->isRowMenuEnabled();
    const bool restore = m_presenter->isRestoreEnabled();
    for (QWidget *button : m_list->findChildren<QWidget *>(QStringLiteral("snapshotMoreMenu")))
        button->setEnabled(rowMenu);
    // Blockers are keyed by snapshot id. Each delete button finds its own blocker through the
    // snapshotID property that buildRow put on the row widget, which is the button's parent.
    QHash<QUuid, std::optional<QString>> deleteBlockers;
    for (const VMSnapshotsTabPresenter::Row &row : rows)
        deleteBlockers.insert(row.snapshot->id(), row.deleteBlocker);
    for (QWidget *button : m_list->findChildren<QWidget *>(QStringLiteral("snapshotDeleteButton"))) {
        // A disabled button still shows its tooltip, which then gives the reason.
        const std::optional<QString> blocker =
            deleteBlockers.value(button->parentWidget()->property("snapshotID").toUuid());
        // An unblocked button is enabled only while row actions are allowed, and shows the
        // ordinary tooltip. A blocked one shows the blocker text as its tooltip.
        button->setEnabled(rowMenu && !blocker);
        button->setToolTip(blocker.value_or(tr("Delete this snapshot")));
    }
    // A snapshot whose disk is gone is never offered for a restore.
    for (QWidget *button : m_list->findChildren<QWidget *>(QStringLiteral("snapshotRestoreButton")))
        button->setEnabled(restore && !button->property("refused").toBool());
}

// Builds one row: a name, an optional note, then date, optional size and badges, followed by the
// More menu, Restore and Delete. Enabled states are left for rebuildList to set after all rows
// exist.
QWidget *VMSnapshotsTab::buildRow(const VMSnapshotsTabPresenter::Row &row, QWidget *parent)
{
    auto *widget = new QWidget(parent);
    widget->setObjectName(QStringLiteral("snapshotRow"));
    // rebuildList reads this id to match the row's delete button with its blocker.
    widget->setProperty("snapshotID", row.snapshot->id());
    auto *layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 4, 0, 4);

    auto *text = new QVBoxLayout;
    text->setSpacing(2);
    auto *name = hvTextLabel(row.name, Hv::TextStyle::body, Hv::SystemColor::primaryLabel, widget);
    name->setObjectName(QStringLiteral("snapshotName"));
    name->setFont(Hv::font(Hv::TextStyle::body, QFont::Medium));
    // Names, notes, dates and sizes stay on one line each, so every row keeps the same height.
    name->setWordWrap(false);
    text->addWidget(name);
    if (row.note) {
        auto *note = hvTextLabel(*row.note, Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, widget);
        note->setObjectName(QStringLiteral("snapshotNote"));
        note->setWordWrap(false);
        text->addWidget(note);
    }
    auto *details = new QHBoxLayout;
    details->setSpacing(6);
    auto *date = hvTextLabel(row.date, Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, widget);
    date->setObjectName(QStringLiteral("snapshotDate"));
    date->setWordWrap(false);
    details->addWidget(date);
    if (row.size) {
        auto *size = hvTextLabel(*row.size, Hv::TextStyle::caption, Hv::SystemColor::secondaryLabel, widget);
        size->setObjectName(QStringLiteral("snapshotSize"));
        size->setWordWrap(false);
        details->addWidget(size);
    }
    for (const QString &badge : row.badges)
        details->addWidget(snapshotsTabBadge(badge, widget));
    details->addStretch(1);
    text->addLayout(details);
    layout->addLayout(text, 1);

    // Each action captures the row's snapshot pointer, so it acts on the snapshot the row was
    // built for.
    const std::shared_ptr<VMSnapshot> snapshot = row.snapshot;
    auto *more = new QToolButton(widget);
    more->setObjectName(QStringLiteral("snapshotMoreMenu"));
    more->setIcon(hvSymbolIcon(QStringLiteral("ellipsis.circle")));
    more->setAutoRaise(true);
    more->setPopupMode(QToolButton::InstantPopup);
    more->setToolTip(tr("More"));
    more->setAccessibleName(tr("More"));
    // The menu is parented to its button, so it goes away with the row.
    auto *menu = new QMenu(more);
    menu->addAction(tr("Rename\u2026"), this, [this, snapshot] { m_presenter->pressRename(snapshot); });
    menu->addAction(tr("Edit Note\u2026"), this, [this, snapshot] { m_presenter->pressEditNote(snapshot); });
    more->setMenu(menu);
    layout->addWidget(more);

    auto *restore = new QPushButton(tr("Restore"), widget);
    restore->setObjectName(QStringLiteral("snapshotRestoreButton"));
    restore->setFlat(true);
    // The refusal becomes the tooltip, and the property keeps the button disabled in every later
    // rebuildList.
    if (row.restoreRefusal) {
        restore->setProperty("refused", true);
        restore->setToolTip(*row.restoreRefusal);
    }
    connect(restore, &QPushButton::clicked, this, [this, snapshot] { m_presenter->pressRestore(snapshot); });
    layout->addWidget(restore);

    auto *trash = new QToolButton(widget);
    trash->setObjectName(QStringLiteral("snapshotDeleteButton"));
    trash->setIcon(hvSymbolIcon(QStringLiteral("trash")));
    trash->setAutoRaise(true);
    trash->setToolTip(tr("Delete this snapshot"));
    trash->setAccessibleName(tr("Delete this snapshot"));
    connect(trash, &QToolButton::clicked, this, [this, snapshot] { m_presenter->pressDelete(snapshot); });
    layout->addWidget(trash);
    return widget;
}

// Picks the dialog kind by a fixed priority, where the first request the presenter reports wins.
// For example, with a take alert and a pending delete both set, the take prompt shows and the
// delete waits until the take is resolved.
void VMSnapshotsTab::syncDialog()
{
    const VMSnapshotsTabPresenter &p = *m_presenter;
    int wanted = snapshotsTabNoDialog;
    if (p.isShowingTakeAlert())
        wanted = snapshotsTabTake;
    else if (p.snapshotPendingRestore())
        wanted = snapshotsTabRestore;
    else if (p.snapshotPendingDelete())
        wanted = snapshotsTabDelete;
    else if (p.isShowingCompactConfirm())
        wanted = snapshotsTabCompact;
    else if (p.snapshotBeingRenamed())
        wanted = snapshotsTabRename;
    else if (p.snapshotBeingAnnotated())
        wanted = snapshotsTabNote;
    else if (p.showsSpaceNotFreed())
        wanted = snapshotsTabSpaceNotFreed;
    // If the same kind is still open, it is kept, so text typed into its field survives syncs
    // caused by other changes.
    if (m_dialog && m_dialogKind == wanted)
        return;
    // The old dialog is detached from m_dialog before it is hidden, and deleted only later. None
    // of the button boxes are connected to their dialog's accept or reject, so a dialog closes
    // only here, once the presenter drops its request.
    if (m_dialog) {
        QDialog *old = m_dialog.data();
        m_dialog.clear();
        old->hide();
        old->deleteLater();
    }
    // The kind is recorded even when no dialog is wanted. With m_dialog null, the next pass still
    // builds whatever is asked for.
    m_dialogKind = wanted;
    QDialog *dialog = nullptr;
    switch (wanted) {
    case snapshotsTabTake:
        dialog = makeTakePrompt();
        break;
    case snapshotsTabRestore:
        // Restore and delete are marked destructive, while compaction (below) is not.
        dialog = makeConfirmation(tr("Restore Snapshot?"), p.restoreMessage(), tr("Restore"), true,
                                  [this] { m_presenter->confirmRestore(); }, [this] { m_presenter->cancelRestore(); });
        break;
    case snapshotsTabDelete:
        dialog = makeConfirmation(tr("Delete Snapshot?"), p.deleteMessage(), tr("Delete"), true,
                                  [this] { m_presenter->confirmDelete(); }, [this] { m_presenter->cancelDelete(); });
        break;
    case snapshotsTabCompact:
        dialog = makeConfirmation(tr("Compact Snapshots?"), VMSnapshotsTabPresenter::compactMessage(), tr("Compact"),
                                  false, [this] { m_presenter->confirmCompact(); },
                                  [this] { m_presenter->cancelCompact(); });
        break;
    case snapshotsTabRename:
        dialog = makeTextPrompt(tr("Rename Snapshot"), tr("Snapshot name"), p.snapshotRenameText(), tr("Rename"), true);
        break;
    case snapshotsTabNote:
        dialog = makeTextPrompt(tr("Snapshot Note"), tr("Note"), p.snapshotNoteText(), tr("Save"), false);
        break;
    case snapshotsTabSpaceNotFreed:
        dialog = makeSpaceNotFreed();
        break;
    default:
        break;
    }
    // When no dialog is wanted, the function returns here and m_dialog stays null.
    if (!dialog)
        return;
    dialog->setObjectName(QStringLiteral("snapshotsTabDialog"));
    m_dialog = dialog;
    // open() shows the dialog window-modal and returns at once. Its buttons report back through
    // the connections made by the make functions.
    dialog->open();
}

namespace {

// A sheet-like dialog: title, optional message, optional text field and a button row.
QDialog *snapshotsTabDialogFrame(QWidget *parent, const QString &title, const QString &message,
                                 QLineEdit **field, const QString &fieldLabel, const QString &text,
                                 QDialogButtonBox **buttons)
{
    // Window modality blocks input only to the tab's own window while the dialog is up.
    auto *dialog = new QDialog(parent);
    dialog->setWindowTitle(title);
    dialog->setWindowModality(Qt::WindowModal);
    auto *layout = new QVBoxLayout(dialog);
    auto *heading = hvTextLabel(title, Hv::TextStyle::headline, Hv::SystemColor::primaryLabel, dialog);
    heading->setObjectName(QStringLiteral("dialogTitle"));
    layout->addWidget(heading);
    // Text prompts pass no message, so they show only the title and the field.
    if (!message.isEmpty()) {
        auto *body = hvTextLabel(message, Hv::TextStyle::body, Hv::SystemColor::primaryLabel, dialog);
        body->setObjectName(QStringLiteral("dialogMessage"));
        body->setMinimumWidth(360);
        layout->addWidget(body);
    }
    // The field is made only when the caller asks for one through the out-pointer. Confirmations
    // pass null, and the label and text are then unused.
    if (field) {
        *field = new QLineEdit(text, dialog);
        (*field)->setObjectName(QStringLiteral("dialogField"));
        (*field)->setPlaceholderText(fieldLabel);
        (*field)->setAccessibleName(fieldLabel);
        layout->addWidget(*field);
    }
    *buttons = new QDialogButtonBox(dialog);
    layout->addWidget(*buttons);
    return dialog;
}

// The object name is the visible title, so a button can be found by its title.
QPushButton *snapshotsTabAddButton(QDialogButtonBox *box, const QString &text, QDialogButtonBox::ButtonRole role)
{
    QPushButton *button = box->addButton(text, role);
    button->setObjectName(text);
    return button;
}

} // namespace

// The field starts with the presenter's current snapshot name, and each edit is written back. One
// accepting button is added for each kind the presenter lists in takeButtons.
QDialog *VMSnapshotsTab::makeTakePrompt()
{
    QLineEdit *field = nullptr;
    QDialogButtonBox *buttons = nullptr;
    QDialog *dialog = snapshotsTabDialogFrame(this, tr("Name this snapshot"), m_presenter->takeMessage(), &field,
                                              tr("Snapshot name"), m_presenter->snapshotName(), &buttons);
    // textEdited fires only for the user's edits, so seeding the field does not echo back into the
    // presenter.
    connect(field, &QLineEdit::textEdited, this, [this](const QString &text) { m_presenter->setSnapshotName(text); });
    QPushButton *cancel = snapshotsTabAddButton(buttons, tr("Cancel"), QDialogButtonBox::RejectRole);
    connect(cancel, &QPushButton::clicked, this, [this] { m_presenter->cancelTake(); });
    for (VMSnapshotsTabPresenter::TakeButton kind : m_presenter->takeButtons()) {
        QString title;
        switch (kind) {
        case VMSnapshotsTabPresenter::TakeButton::withMemory: title = tr("Take with Memory"); break;
        case VMSnapshotsTabPresenter::TakeButton::diskOnly: title = tr("Disk Only"); break;
        case VMSnapshotsTabPresenter::TakeButton::take: title = tr("Take"); break;
        }
        QPushButton *button = snapshotsTabAddButton(buttons, title, QDialogButtonBox::AcceptRole);
        connect(button, &QPushButton::clicked, this, [this, kind] { m_presenter->confirmTake(kind); });
    }
    // Escape or closing the window cancels only while the presenter still shows the take alert, so
    // a take that has already ended the request is not followed by a cancel.
    connect(dialog, &QDialog::rejected, this, [this] {
        if (m_presenter->isShowingTakeAlert())
            m_presenter->cancelTake();
    });
    return dialog;
}

// One prompt serves both rename and note. The rename flag chooses which presenter setter, confirm
// and cancel it calls.
QDialog *VMSnapshotsTab::makeTextPrompt(const QString &title, const QString &fieldLabel, const QString &text,
                                        const QString &acceptTitle, bool rename)
{
    QLineEdit *field = nullptr;
    QDialogButtonBox *buttons = nullptr;
    QDialog *dialog = snapshotsTabDialogFrame(this, title, QString(), &field, fieldLabel, text, &buttons);
    connect(field, &QLineEdit::textEdited, this, [this, rename](const QString &typed) {
        if (rename)
            m_presenter->setSnapshotRenameText(typed);
        else
            m_presenter->setSnapshotNoteText(typed);
    });
    // This action is shared by the Cancel button and by rejection. It is guarded by the presenter
    // still holding the rename or note, so a second trigger after the first does nothing.
    auto cancelAction = [this, rename] {
        if (rename && m_presenter->snapshotBeingRenamed())
            m_presenter->cancelRename();
        else if (!rename && m_presenter->snapshotBeingAnnotated())
            m_presenter->cancelNote();
    };
    QPushButton *cancel = snapshotsTabAddButton(buttons, tr("Cancel"), QDialogButtonBox::RejectRole);
    connect(cancel, &QPushButton::clicked, this, cancelAction);
    QPushButton *accept = snapshotsTabAddButton(buttons, acceptTitle, QDialogButtonBox::AcceptRole);
    connect(accept, &QPushButton::clicked, this, [this, rename] {
        if (rename)
            m_presenter->confirmRename();
        else
            m_presenter->confirmNote();
    });
    connect(dialog, &QDialog::rejected, this, cancelAction);
    return dialog;
}

// Cancel is made the default button, so Return does not confirm. A destructive action uses the
// destructive role and is tinted red.
QDialog *VMSnapshotsTab::makeConfirmation(const QString &title, const QString &message, const QString &acceptTitle,
                                          bool destructive, std::function<void()> accept, std::function<void()> cancel)
{
    QDialogButtonBox *buttons = nullptr;
    QDialog *dialog = snapshotsTabDialogFrame(this, title, message, nullptr, QString(), QString(), &buttons);
    QPushButton *cancelButton = snapshotsTabAddButton(buttons, tr("Cancel"), QDialogButtonBox::RejectRole);
    QPushButton *acceptButton = snapshotsTabAddButton(
        buttons, acceptTitle, destructive ? QDialogButtonBox::DestructiveRole : QDialogButtonBox::AcceptRole);
    cancelButton->setDefault(true);
    if (destructive)
        Hv::setForegroundStyle(acceptButton, Hv::SystemColor::red);
    // Whichever way it closes, the presenter hears once.
    auto done = std::make_shared<bool>(false);
    // std::exchange returns the old flag. The first of accept, cancel or rejection sees false,
    // sets the flag and reports; any later one sees true and returns.
    connect(acceptButton, &QPushButton::clicked, this, [done, accept] {
        if (!std::exchange(*done, true))
            accept();
    });
    connect(cancelButton, &QPushButton::clicked, this, [done, cancel] {
        if (!std::exchange(*done, true))
            cancel();
    });
    connect(dialog, &QDialog::rejected, this, [done, cancel] {
        if (!std::exchange(*done, true))
            cancel();
    });
    return dialog;
}

// The button titles come from the presenter. A single title only dismisses, while with several
// titles the last one asks for compaction.
QDialog *VMSnapshotsTab::makeSpaceNotFreed()
{
    QDialogButtonBox *buttons = nullptr;
    QDialog *dialog = snapshotsTabDialogFrame(this, tr("Space Not Freed Yet"), m_presenter->spaceNotFreedMessage(),
                                              nullptr, QString(), QString(), &buttons);
    const QStringList titles = m_presenter->spaceNotFreedButtons();
    auto done = std::make_shared<bool>(false);
    for (int i = 0; i < titles.size(); ++i) {
        // The last button of a stopped VM's pair compacts; every other one only closes.
        const bool compact = titles.size() > 1 && i == titles.size() - 1;
        // For example, with two titles, index 1 gets the accept role and passes true, and index 0
        // passes false. With a single title, compact is false.
        QPushButton *button = snapshotsTabAddButton(buttons, titles.at(i),
                                                    compact ? QDialogButtonBox::AcceptRole : QDialogButtonBox::RejectRole);
        connect(button, &QPushButton::clicked, this, [this, done, compact] {
            if (!std::exchange(*done, true))
                m_presenter->dismissSpaceNotFreed(compact);
        });
    }
    // Closing the dialog any other way dismisses it without compacting, unless a button has
    // already answered.
    connect(dialog, &QDialog::rejected, this, [this, done] {
        if (!std::exchange(*done, true))
            m_presenter->dismissSpaceNotFreed(false);
    });
    return dialog;
}

} // namespace halvane
