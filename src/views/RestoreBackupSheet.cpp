/*
 * Builds the window-modal restore sheet. The name field and its note go into the sheet layout's
 * content, and Cancel and Restore go into its footer. The dialog's width is fixed to sheetWidth.
 * Edits, Cancel or Escape, and Restore are each passed to their callback, and the sheet never
 * hides itself. refresh enables Restore only while the trimmed name is non-empty.
 */
#include "views/RestoreBackupSheet.h"

#include "views/components/MacSheetLayout.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvTokens.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvane {

RestoreBackupSheet::RestoreBackupSheet(const QString &restoreName, std::function<void(const QString &)> onNameEdited,
                                       std::function<void()> onCancel, std::function<void()> onRestore,
                                       QWidget *parent)
    : QDialog(parent),
      m_onNameEdited(std::move(onNameEdited)),
      m_onCancel(std::move(onCancel)),
      m_onRestore(std::move(onRestore))
{
    setObjectName(QStringLiteral("restoreBackupSheet"));
    setWindowModality(Qt::WindowModal);

    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    m_name = new QLineEdit(restoreName, content);
    m_name->setObjectName(QStringLiteral("restoreNameField"));
    m_name->setPlaceholderText(tr("Restored VM name"));
    m_name->setAccessibleName(tr("Restored VM name"));
    column->addWidget(m_name);
    auto *note = new QLabel(
        tr("Halvane will create a new VM entry with this name and keep the backup contents unchanged."), content);
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    note->setFont(Hv::font(Hv::TextStyle::subheadline));
    note->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(note);

    auto *footer = new QWidget;
    auto *buttons = new QHBoxLayout(footer);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch(1);
    m_cancel = new QPushButton(tr("Cancel"), footer);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    // Without auto-default, Cancel does not become the default button when it has focus, so Return
    // stays on Restore.
    m_cancel->setAutoDefault(false);
    buttons->addWidget(m_cancel);
    m_restore = new QPushButton(tr("Restore"), footer);
    m_restore->setObjectName(QStringLiteral("restoreButton"));
    m_restore->setDefault(true);
    hvProminentButtonStyle(m_restore);
    buttons->addWidget(m_restore);

    m_layout = new MacSheetLayout(
        tr("Restore Backup"),
        tr("Choose the name for the restored VM before Halvane imports the backup archive into your library."),
        QStringLiteral("arrow.counterclockwise.circle"), content, footer, this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_layout);
    // As wide as the design says, as high as the wrapped texts need.
    setFixedWidth(sheetWidth);
    // The plain size hint is the fallback for a layout that reports no height-for-width.
    setFixedHeight(outer->hasHeightForWidth() ? outer->heightForWidth(sheetWidth) : outer->sizeHint().height());

    // textEdited fires only on user edits, not on programmatic setText. refresh runs first, so the
    // button state already matches the text the callback receives.
    connect(m_name, &QLineEdit::textEdited, this, [this](const QString &text) {
        refresh();
        if (m_onNameEdited)
            m_onNameEdited(text);
    });
    connect(m_cancel, &QPushButton::clicked, this, &RestoreBackupSheet::reject);
    // The isEnabled guard keeps onRestore from running while the name is blank, whichever path
    // clicks the button.
    connect(m_restore, &QPushButton::clicked, this, [this] {
        if (m_restore->isEnabled() && m_onRestore)
            m_onRestore();
    });
    // Sets the initial state from restoreName, so an empty or blank starting name leaves Restore
    // disabled.
    refresh();
}

// The QDialog base is never called, so neither Escape nor Cancel hides the dialog by itself.
void RestoreBackupSheet::reject()
{
    // The presenter closes the sheet once the model has dropped the rename.
    if (m_onCancel)
        m_onCancel();
}

void RestoreBackupSheet::refresh()
{
    // A whitespace-only name counts as empty: "   " trims to "" and disables Restore.
    m_restore->setEnabled(!m_name->text().trimmed().isEmpty());
}

} // namespace halvane
