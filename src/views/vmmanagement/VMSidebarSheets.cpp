/*
 * Provides the sidebar's VM dialogs (delete, rename and clone) and the error line they share,
 * built from common helpers for the frame, the button row and the name field. The sheets only
 * collect input and emit signals; the host pushes the name, error message and busy state back
 * through setters, and each setter ends in refresh, which recomputes what can be pressed. Rename
 * and clone allow submission only when VMSidebarViewState::canSubmitName accepts the field text
 * and busy flag. Clone also blocks closing while busy.
 */
#include "views/vmmanagement/VMSidebarSheets.h"

#include "viewmodels/VMSidebarViewState.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTokens.h"
#include "views/vmmanagement/VMListRow.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvane {

namespace {

// The frame every sidebar sheet shares: 24 px around, 16 between rows, a fixed width.
QVBoxLayout *sidebarSheetLayout(QDialog *sheet, int width, const QString &title)
{
    // Window modal: the sheet blocks only the window it belongs to, not the whole application.
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedWidth(width);
    auto *layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    // With the width fixed, this lets the height follow the content, so the sheet grows and
    // shrinks as the error line or warning appears and disappears.
    layout->setSizeConstraint(QLayout::SetMinAndMaxSize);
    auto *heading = new QLabel(title, sheet);
    heading->setObjectName(QStringLiteral("sheetTitle"));
    heading->setFont(Hv::font(Hv::TextStyle::headline));
    layout->addWidget(heading);
    return layout;
}

// Cancel and the confirm button at the trailing end; Escape cancels, Return confirms.
QHBoxLayout *sidebarSheetButtons(QDialog *sheet, QPushButton *cancel, QPushButton *confirm)
{
    auto *buttons = new QHBoxLayout();
    buttons->setSpacing(12);
    buttons->addStretch(1);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    confirm->setObjectName(QStringLiteral("confirmButton"));
    // Without auto-default, focusing Cancel does not take over the Return key; the confirm button
    // stays the default.
    cancel->setAutoDefault(false);
    confirm->setDefault(true);
    hvProminentButtonStyle(confirm);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    // Only Cancel is wired here; each sheet connects its own confirm button.
    QObject::connect(cancel, &QPushButton::clicked, sheet, &QDialog::reject);
    return buttons;
}

QLineEdit *sidebarSheetField(QWidget *parent, const QString &placeholder)
{
    auto *field = new QLineEdit(parent);
    // Every sheet's field has the same object name "nameField".
    field->setObjectName(QStringLiteral("nameField"));
    field->setPlaceholderText(placeholder);
    field->setClearButtonEnabled(false);
    return field;
}

} // namespace

// --- SheetErrorLabel ------------------------------------------------------------------------

SheetErrorLabel::SheetErrorLabel(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("sheetError"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    const QFont caption = Hv::font(Hv::TextStyle::caption);
    auto *symbol = new QLabel(this);
    // The symbol is as tall as one caption line, so it matches the text beside it.
    const int side = QFontMetrics(caption).height();
    hvShowSymbol(symbol, QStringLiteral("exclamationmark.triangle.fill"), side, hvSymbolColor(Hv::SystemColor::red));
    // Top aligned so the symbol stays beside the first line when the message wraps.
    layout->addWidget(symbol, 0, Qt::AlignTop);
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("sheetErrorText"));
    // Error texts carry names and paths from outside.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setFont(caption);
    Hv::setForegroundStyle(m_text, Hv::SystemColor::red);
    layout->addWidget(m_text, 1);
    // Starts hidden; only setMessage with a value shows it.
    hide();
}

void SheetErrorLabel::setMessage(const std::optional<QString> &message)
{
    m_text->setText(message.value_or(QString()));
    // Visibility follows has_value, not the text: nullopt hides the line, while an empty string
    // still shows the symbol.
    setVisible(message.has_value());
}

// --- DeleteVMSheet --------------------------------------------------------------------------

DeleteVMSheet::DeleteVMSheet(const QString &vmName, bool permanently, QWidget *parent)
    : QDialog(parent), m_vmName(vmName), m_permanently(permanently)
{
    setObjectName(QStringLiteral("deleteVMSheet"));
    QVBoxLayout *layout = sidebarSheetLayout(this, 420, tr("Delete VM?"));
    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("deleteMessage"));
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setFont(Hv::font(Hv::TextStyle::callout));
    Hv::setForegroundStyle(m_message, Hv::SystemColor::secondaryLabel);
    layout->addWidget(m_message);

    m_toggle = new QCheckBox(tr("Delete permanently"), this);
    m_toggle->setObjectName(QStringLiteral("permanentToggle"));
    layout->addWidget(m_toggle);
    // refresh calls setChecked with m_permanently, and the host's setPermanently goes through this
    // same handler; the guard makes a toggle to the current value a no-op, so permanentlyChanged
    // is emitted once per real change and the handler never recurses.
    connect(m_toggle, &QCheckBox::toggled, this, [this](bool on) {
        if (on == m_permanently)
            return;
        m_permanently = on;
        refresh();
        Q_EMIT permanentlyChanged(on);
    });

    m_warning = new QWidget(this);
    m_warning->setObjectName(QStringLiteral("permanentWarning"));
    auto *warningLayout = new QHBoxLayout(m_warning);
    warningLayout->setContentsMargins(0, 0, 0, 0);
    warningLayout->setSpacing(6);
    const QFont caption = Hv::font(Hv::TextStyle::caption);
    auto *symbol = new QLabel(m_warning);
    hvShowSymbol(symbol, QStringLiteral("exclamationmark.triangle"), QFontMetrics(caption).height(),
                 hvSymbolColor(Hv::SystemColor::secondaryLabel));
    warningLayout->addWidget(symbol);
    auto *warningText = new QLabel(tr("Skips the Trash and frees the disk space right away."), m_warning);
    warningText->setFont(caption);
    Hv::setForegroundStyle(warningText, Hv::SystemColor::secondaryLabel);
    warningLayout->addWidget(warningText, 1);
    layout->addWidget(m_warning);

    m_confirm = new QPushButton(this);
    layout->addLayout(sidebarSheetButtons(this, new QPushButton(tr("Cancel"), this), m_confirm));
    // Only emits deleteRequested; the sheet does not close itself or delete anything.
    connect(m_confirm, &QPushButton::clicked, this, &DeleteVMSheet::deleteRequested);
    refresh();
}

void DeleteVMSheet::setPermanently(bool permanently)
{
    // Goes through the toggled handler, so m_permanently, the texts and the warning update there;
    // calling it with the current value changes nothing.
    m_toggle->setChecked(permanently);
}

void DeleteVMSheet::refresh()
{
    m_toggle->setChecked(m_permanently);
    const QString outcome =
        m_permanently ? tr("will be erased immediately. This cannot be undone.")
                      : tr("will be moved to the Trash. You can restore it from there until you empty the Trash.");
    // The name is quoted and followed by the outcome, e.g. "\"Dev\" will be moved to the Trash. …"
    // with the toggle off.
    m_message->setText(u'"' + m_vmName + QStringLiteral("\" ") + outcome);
    m_warning->setVisible(m_permanently);
    m_confirm->setText(m_permanently ? tr("Delete Permanently") : tr("Move to Trash"));
}

// --- RenameVMSheet --------------------------------------------------------------------------

RenameVMSheet::RenameVMSheet(const QString &name, QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("renameVMSheet"));
    QVBoxLayout *layout = sidebarSheetLayout(this, 400, tr("Rename Virtual Machine"));
    m_field = sidebarSheetField(this, tr("Name"));
    m_field->setText(name);
    layout->addWidget(m_field);
    m_error = new SheetErrorLabel(this);
    layout->addWidget(m_error);
    m_confirm = new QPushButton(tr("Rename"), this);
    layout->addLayout(sidebarSheetButtons(this, new QPushButton(tr("Cancel"), this), m_confirm));
    // Return reaches the default button, which is disabled while the name cannot be used.
    connect(m_confirm, &QPushButton::clicked, this, [this] {
        // The check is repeated here, so a click that arrives while the name is unusable or a
        // rename is busy emits nothing.
        if (canSubmit())
            Q_EMIT renameRequested();
    });
    // Only user typing emits nameEdited; setName from the host uses setText, which does not fire
    // textEdited, so host updates are not echoed back.
    connect(m_field, &QLineEdit::textEdited, this, [this](const QString &text) {
        refresh();
        Q_EMIT nameEdited(text);
    });
    refresh();
}

void RenameVMSheet::setName(const QString &name)
{
    // setText is skipped when the text already matches, so a name echoed back from the host does
    // not move the cursor.
    if (m_field->text() != name)
        m_field->setText(name);
    refresh();
}

void RenameVMSheet::setErrorMessage(const std::optional<QString> &message)
{
    m_error->setMessage(message);
}

void RenameVMSheet::setBusy(bool busy)
{
    m_busy = busy;
    refresh();
}

bool RenameVMSheet::canSubmit() const
{
    // Same rule as CloneVMSheet::canSubmit: the typed name and the busy flag decide together.
    return VMSidebarViewState::canSubmitName(m_field->text(), m_busy);
}

void RenameVMSheet::refresh()
{
    m_confirm->setEnabled(canSubmit());
}

// --- CloneVMSheet ---------------------------------------------------------------------------

CloneVMSheet::CloneVMSheet(const QString &cloneName, QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("cloneVMSheet"));
    QVBoxLayout *layout = sidebarSheetLayout(this, 400, tr("Clone Virtual Machine"));
    m_field = sidebarSheetField(this, tr("New VM name"));
    m_field->setText(cloneName);
    layout->addWidget(m_field);
    m_error = new SheetErrorLabel(this);
    layout->addWidget(m_error);
    m_progress = new SidebarActivityIndicator(14, this);
    m_progress->setObjectName(QStringLiteral("cloneProgress"));
    m_cancel = new QPushButton(tr("Cancel"), this);
    m_confirm = new QPushButton(tr("Clone"), this);
    QHBoxLayout *buttons = sidebarSheetButtons(this, m_cancel, m_confirm);
    // The activity indicator goes to the leading end of the button row, before the stretch.
    buttons->insertWidget(0, m_progress);
    layout->addLayout(buttons);
    connect(m_confirm, &QPushButton::clicked, this, [this] {
        if (canSubmit())
            Q_EMIT cloneRequested();
    });
    // As in the rename sheet, only user typing emits cloneNameEdited.
    connect(m_field, &QLineEdit::textEdited, this, [this](const QString &text) {
        refresh();
        Q_EMIT cloneNameEdited(text);
    });
    refresh();
}

void CloneVMSheet::setCloneName(const QString &name)
{
    if (m_field->text() != name)
        m_field->setText(name);
    refresh();
}

void CloneVMSheet::setErrorMessage(const std::optional<QString> &message)
{
    m_error->setMessage(message);
}

void CloneVMSheet::setBusy(bool busy)
{
    m_busy = busy;
    refresh();
}

bool CloneVMSheet::canSubmit() const
{
    return VMSidebarViewState::canSubmitName(m_field->text(), m_busy);
}

void CloneVMSheet::reject()
{
    // The clone is being written: the sheet stays until it has an answer.
    if (m_busy)
        return;
    // When not busy, this is the normal reject, reached from Cancel or Escape.
    QDialog::reject();
}

void CloneVMSheet::refresh()
{
    // While busy the field and Cancel are disabled and confirm is blocked by canSubmit; reject
    // ignores Escape too, so the sheet stays until setBusy(false).
    m_field->setEnabled(!m_busy);
    m_cancel->setEnabled(!m_busy);
    m_confirm->setEnabled(canSubmit());
    m_progress->setVisible(m_busy);
}

} // namespace halvane
