/*
 * Builds a VM's "Notes & Tags" card and keeps its favorite switch, tag editor and notes editor in
 * step with a VMNotesCardPresenter. User edits reach the presenter through signals. The
 * presenter's changed signal runs refresh, which copies its state back into the widgets and
 * rebuilds the tag chips only when the tag list or the column count differs from what is shown.
 * Notes flow both ways through notesDraft, and text comparisons on each side stop it from echoing
 * the other. The presenter is asked to save notes on hide and on destruction, and to load its
 * draft on non-spontaneous shows.
 */
#include "views/vmmanagement/VMNotesCard.h"

#include "models/VMRecord.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvSectionCard.h"
#include "views/designsystem/HvSectionRow.h"
#include "views/designsystem/HvTokens.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace halvane {

namespace {

// Also the column width that chipColumns divides by; together with the spacing, each column takes
// 100 pixels.
constexpr int notesCardChipMinimumWidth = 96;
// Used both for the grid's gaps and in chipColumns, so the computed column count matches the room
// the grid really takes.
constexpr int notesCardChipSpacing = 4;

// A one-pixel separator drawn from the row margin to the right edge, so it is indented on the left
// like the rows it separates.
class NotesCardDivider final : public QWidget
{
public:
    explicit NotesCardDivider(QWidget *parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(QRect(HvSectionRow::margin, 0, width() - HvSectionRow::margin, 1),
                         Hv::systemColor(Hv::SystemColor::separator, palette()));
    }
};

// A tag on a capsule with its remove button.
class NotesCardChip final : public QWidget
{
public:
    NotesCardChip(const QString &tag, QWidget *parent) : QWidget(parent)
    {
        auto *line = new QHBoxLayout(this);
        line->setContentsMargins(8, 4, 8, 4);
        line->setSpacing(4);
        auto *text = new QLabel(tag, this);
        text->setTextFormat(Qt::PlainText);
        text->setFont(Hv::font(Hv::TextStyle::caption));
        remove = new QToolButton(this);
        remove->setIcon(hvSymbolIcon(QStringLiteral("xmark.circle.fill")));
        remove->setIconSize(QSize(10, 10));
        remove->setAutoRaise(true);
        remove->setToolTip(VMNotesCard::tr("Remove Tag"));
        remove->setAccessibleName(VMNotesCard::tr("Remove tag %1").arg(tag));
        line->addWidget(text, 1);
        line->addWidget(remove);
    }

    // Public so that rebuildChips can connect its click to the presenter's removeTag for this
    // chip's tag.
    QToolButton *remove;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath capsule;
        // The half-pixel inset keeps the antialiased edge inside the widget. A radius of half the
        // height rounds the short ends fully, which gives the capsule shape.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
        painter.fillPath(capsule, Hv::systemColor(Hv::SystemColor::quaternaryLabel, palette()));
    }
};

QLabel *notesCardBodyLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFont(Hv::font(Hv::TextStyle::body));
    label->setContentsMargins(16, 0, 16, 0);
    return label;
}

} // namespace

VMNotesCard::VMNotesCard(VMNotesCardPresenter::Dependencies dependencies, QWidget *parent)
    : QWidget(parent), m_presenter(new VMNotesCardPresenter(dependencies, this))
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *card = new HvSectionCard(tr("Notes & Tags"), this);
    m_card = card;
    outer->addWidget(card);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);

    m_favorite = new QCheckBox(card);
    m_favorite->setAccessibleName(tr("Favorite"));
    card->addRow(new HvSectionRow(tr("Favorite"), tr("Favorites appear in their own group at the top of the sidebar."),
                                  false, m_favorite, card));
    // clicked, unlike toggled, fires only for user clicks. The setChecked in refresh therefore
    // does not send the value back to the presenter.
    connect(m_favorite, &QCheckBox::clicked, m_presenter, &VMNotesCardPresenter::setFavorite);

    // Tags.
    auto *tags = new QWidget(card);
    auto *tagColumn = new QVBoxLayout(tags);
    tagColumn->setContentsMargins(0, 0, 0, 0);
    tagColumn->setSpacing(8);
    tagColumn->addWidget(new NotesCardDivider(tags));
    auto *header = new QHBoxLayout;
    header->setContentsMargins(16, 0, 16, 0);
    header->addWidget(new QLabel(tr("Tags"), tags));
    header->addStretch(1);
    m_counter = new QLabel(tags);
    m_counter->setFont(Hv::monospacedDigits(Hv::font(Hv::TextStyle::caption)));
    Hv::setForegroundStyle(m_counter, Hv::SystemColor::secondaryLabel);
    header->addWidget(m_counter);
    tagColumn->addLayout(header);
    m_chipArea = new QWidget(tags);
    m_chips = new QGridLayout(m_chipArea);
    m_chips->setContentsMargins(16, 0, 16, 0);
    m_chips->setHorizontalSpacing(notesCardChipSpacing);
    m_chips->setVerticalSpacing(notesCardChipSpacing);
    m_chips->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    tagColumn->addWidget(m_chipArea);
    m_noTags = new QLabel(tr("No tags yet"), tags);
    m_noTags->setFont(Hv::font(Hv::TextStyle::caption));
    m_noTags->setContentsMargins(16, 0, 16, 0);
    Hv::setForegroundStyle(m_noTags, Hv::SystemColor::secondaryLabel);
    tagColumn->addWidget(m_noTags);
    auto *addLine = new QHBoxLayout;
    addLine->setContentsMargins(16, 0, 16, 12);
    addLine->setSpacing(8);
    m_tagField = new QLineEdit(tags);
    m_tagField->setPlaceholderText(tr("Add Tag"));
    m_addButton = new QPushButton(tr("Add"), tags);
    addLine->addWidget(m_tagField, 1);
    addLine->addWidget(m_addButton);
    tagColumn->addLayout(addLine);
    card->addRow(tags);
    // textEdited is not emitted by setText, so refresh writing the presenter's value back does not
    // loop into setNewTag.
    connect(m_tagField, &QLineEdit::textEdited, m_presenter, &VMNotesCardPresenter::setNewTag);
    connect(m_tagField, &QLineEdit::returnPressed, m_presenter, &VMNotesCardPresenter::addTag);
    connect(m_addButton, &QPushButton::clicked, m_presenter, &VMNotesCardPresenter::addTag);

    // Notes.
    auto *notes = new QWidget(card);
    auto *noteColumn = new QVBoxLayout(notes);
    noteColumn->setContentsMargins(0, 0, 0, 0);
    noteColumn->setSpacing(8);
    noteColumn->addWidget(new NotesCardDivider(notes));
    noteColumn->addWidget(notesCardBodyLabel(tr("Notes"), notes));
    m_notes = new QPlainTextEdit(notes);
    m_notes->setPlaceholderText(tr("Notes"));
    m_notes->setTabChangesFocus(true);
    // The editor grows from two to six text lines, plus the frame and 8 pixels of padding. With a
    // line spacing of 16 and a frame width of 1, that is 42 to 106 pixels.
    const int lineHeight = m_notes->fontMetrics().lineSpacing();
    const int frame = 2 * m_notes->frameWidth() + 8;
    m_notes->setMinimumHeight(2 * lineHeight + frame);
    m_notes->setMaximumHeight(6 * lineHeight + frame);
    auto *editorBox = new QHBoxLayout;
    editorBox->setContentsMargins(16, 0, 16, 0);
    editorBox->addWidget(m_notes);
    noteColumn->addLayout(editorBox);
    auto *caption = new QLabel(tr("Notes are stored unencrypted in this computer's VM library. Do not put passwords here."),
                               notes);
    caption->setWordWrap(true);
    caption->setFont(Hv::font(Hv::TextStyle::caption));
    caption->setContentsMargins(16, 0, 16, 12);
    Hv::setForegroundStyle(caption, Hv::SystemColor::secondaryLabel);
    noteColumn->addWidget(caption);
    card->addRow(notes);
    // The comparison breaks the echo. setPlainText from the presenter also emits textChanged, but
    // by then the text already equals the draft, so nothing is sent back.
    connect(m_notes, &QPlainTextEdit::textChanged, this, [this] {
        if (m_notes->toPlainText() != m_presenter->notesDraft())
            m_presenter->setNotesDraft(m_notes->toPlainText());
    });
    // The text is replaced only when it differs, since setPlainText resets the editor's cursor and
    // undo history.
    connect(m_presenter, &VMNotesCardPresenter::notesDraftChanged, this, [this] {
        if (m_notes->toPlainText() != m_presenter->notesDraft())
            m_notes->setPlainText(m_presenter->notesDraft());
    });
    connect(m_presenter, &VMNotesCardPresenter::changed, this, &VMNotesCard::refresh);
    // The first fill shows the presenter's state before any changed signal arrives.
    refresh();
}

VMNotesCard::~VMNotesCard()
{
    // Saves on destruction as well, which covers a card destroyed without first being hidden.
    m_presenter->saveNotesIfNeeded();
}

void VMNotesCard::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only shows that the application causes reload the draft. A window-system show, such as
    // restoring a minimized window, keeps the text being edited.
    if (!event->spontaneous())
        m_presenter->loadDraft();
}

void VMNotesCard::hideEvent(QHideEvent *event)
{
    m_presenter->saveNotesIfNeeded();
    QWidget::hideEvent(event);
}

void VMNotesCard::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Only a change in the column count moves chips to new cells; other resizes are left to the
    // grid.
    if (chipColumns() != m_shownColumns)
        rebuildChips();
}

void VMNotesCard::refresh()
{
    const auto &vm = m_presenter->vm();
    // The card hides when there is no VM or when its record is detached from the store.
    m_card->setVisible(vm && !vm->isDetachedFromStore());
    m_favorite->setChecked(m_presenter->isFavorite());
    m_counter->setText(m_presenter->tagCounter());
    // Set only when different, since setText moves the field's cursor to the end.
    if (m_tagField->text() != m_presenter->newTag())
        m_tagField->setText(m_presenter->newTag());
    m_addButton->setEnabled(m_presenter->canAddTag());
    if (m_presenter->tags() != m_shownTags || chipColumns() != m_shownColumns)
        rebuildChips();
}

int VMNotesCard::chipColumns() const
{
    // One spacing is added back because the last column has no gap after it. If the width minus
    // both margins is 396, available is 400, and 400 / 100 gives 4 columns. The result is never
    // below 1, however narrow the card.
    const int available = width() - 2 * HvSectionRow::margin + notesCardChipSpacing;
    return std::max(1, available / (notesCardChipMinimumWidth + notesCardChipSpacing));
}

void VMNotesCard::rebuildChips()
{
    // Chips are hidden and deleted later rather than at once. This can run from a chip's own
    // remove click, through removeTag, changed and refresh, and deleting the button while its
    // clicked signal is still being delivered would destroy the sender mid-call.
    while (QLayoutItem *item = m_chips->takeAt(0)) {
        if (QWidget *chip = item->widget()) {
            chip->hide();
            chip->deleteLater();
        }
        delete item;
    }
    m_shownTags = m_presenter->tags();
    m_shownColumns = chipColumns();
    for (int i = 0; i < m_shownTags.size(); ++i) {
        const QString tag = m_shownTags.at(i);
        auto *chip = new NotesCardChip(tag, m_chipArea);
        chip->setMinimumWidth(notesCardChipMinimumWidth);
        // The tag is captured by value, so the button removes its own tag whatever the list
        // becomes later.
        connect(chip->remove, &QToolButton::clicked, m_presenter, [this, tag] { m_presenter->removeTag(tag); });
        // Chips fill row by row: with 4 columns, tag index 5 lands in row 1, column 1.
        m_chips->addWidget(chip, i / m_shownColumns, i % m_shownColumns);
    }
    // Exactly one of the chip grid and the "No tags yet" label is visible.
    m_chipArea->setVisible(!m_shownTags.isEmpty());
    m_noTags->setVisible(m_shownTags.isEmpty());
}

} // namespace halvane
