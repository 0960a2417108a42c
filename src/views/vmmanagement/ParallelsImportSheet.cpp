/*
 * Shows the sheet that imports a Parallels Desktop VM: a name field, facts about the source
 * package, notes, a progress bar and an error line above Cancel and Import. The sheet owns its
 * model. It writes name edits into the model and starts the import from Import. Each name, phase
 * or error change from the model runs refresh, which sets what is enabled and visible from the
 * model alone. Outside the review phase the window cannot be closed, and Cancel stops the import
 * instead of closing. MiddleElidedLabel shortens a text in the middle to its current width.
 */
#include "views/vmmanagement/ParallelsImportSheet.h"

#include "utilities/ByteCountFormatter.h"
#include "views/components/MacSheetLayout.h"
#include "views/components/SymbolTextLabel.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvTokens.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <limits>

namespace halvane {

namespace {

// The bar runs from 0 to 1000, so progress moves in tenths of a percent while the text shows whole
// percents.
constexpr int parallelsImportProgressSteps = 1000;

QString parallelsImportByteCount(quint64 bytes)
{
    // Counts above the largest qint64 are clamped to it before the signed conversion the formatter
    // takes, so a very large unsigned count cannot turn negative.
    const quint64 cap = quint64(std::numeric_limits<qint64>::max());
    return ByteCountFormatter::string(qint64(std::min(bytes, cap)), ByteCountFormatter::CountStyle::Memory);
}

} // namespace

// --- MiddleElidedLabel ----------------------------------------------------------------------

MiddleElidedLabel::MiddleElidedLabel(const QString &text, QWidget *parent) : QLabel(parent), m_fullText(text)
{
    // Plain text keeps a file name from being read as markup; the tooltip keeps the full text once
    // the label is cut.
    setTextFormat(Qt::PlainText);
    setToolTip(text);
    setText(text);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize MiddleElidedLabel::minimumSizeHint() const
{
    // A zero minimum width lets layouts shrink the label below its text; the height still follows
    // the font.
    return {0, QLabel::minimumSizeHint().height()};
}

void MiddleElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    elide();
}

void MiddleElidedLabel::elide()
{
    // Elision starts from m_fullText each time, so a wider label shows more again; setText is
    // skipped when the result is unchanged.
    const QString shown = fontMetrics().elidedText(m_fullText, Qt::ElideMiddle, contentsRect().width());
    if (shown != text())
        setText(shown);
}

// --- ParallelsImportSheet -------------------------------------------------------------------

ParallelsImportSheet::ParallelsImportSheet(ParallelsImportViewModel *model, std::function<void()> onCancel,
                                           ParallelsImportViewModel::ImportedHandler onImported, QWidget *parent)
    : QDialog(parent), m_model(model), m_onCancel(std::move(onCancel)), m_onImported(std::move(onImported))
{
    // Window-modal, so the sheet blocks only the window it belongs to.
    setObjectName(QStringLiteral("parallelsImportSheet"));
    setWindowModality(Qt::WindowModal);
    // Reparenting makes the sheet own the model, so the model is deleted with the sheet.
    m_model->setParent(this);
    const ParallelsVMPackage &package = m_model->package();
    const QFont subheadline = Hv::font(Hv::TextStyle::subheadline);

    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);

    auto *nameTitle = new QLabel(tr("Name"), content);
    nameTitle->setObjectName(QStringLiteral("nameTitle"));
    column->addWidget(nameTitle);
    m_nameField = new QLineEdit(m_model->name(), content);
    m_nameField->setObjectName(QStringLiteral("nameField"));
    m_nameField->setAccessibleName(tr("Name"));
    nameTitle->setBuddy(m_nameField);
    column->addWidget(m_nameField);
    // textEdited reports only typing, so refresh writing the model's name back into the field does
    // not call setName again.
    connect(m_nameField, &QLineEdit::textEdited, m_model, &ParallelsImportViewModel::setName);

    auto *facts = new QWidget(content);
    facts->setObjectName(QStringLiteral("sourceFacts"));
    auto *grid = new QGridLayout(facts);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(4);
    grid->setColumnStretch(1, 1);
    const QList<std::pair<QString, QString>> rows{
        {tr("Source"), QFileInfo(package.packagePath).fileName()},
        {tr("Processors"), QString::number(package.cpuCount)},
        {tr("Memory"), parallelsImportByteCount(quint64(std::max(0, package.memoryMB)) * 1048576ULL)},
        {tr("Disk"), parallelsImportByteCount(package.diskSizeBytes)},
    };
    // rowNames must line up with rows by index: each value label is named from its row's entry,
    // e.g. row 2 gives "memoryValue".
    static const QStringList rowNames{QStringLiteral("source"), QStringLiteral("processors"),
                                      QStringLiteral("memory"), QStringLiteral("disk")};
    for (int row = 0; row < rows.size(); ++row) {
        auto *label = new QLabel(rows[row].first, facts);
        label->setFont(subheadline);
        Hv::setForegroundStyle(label, Hv::SystemColor::secondaryLabel);
        auto *value = new MiddleElidedLabel(rows[row].second, facts);
        value->setObjectName(rowNames[row] + QStringLiteral("Value"));
        value->setFont(subheadline);
        grid->addWidget(label, row, 0, Qt::AlignLeading | Qt::AlignVCenter);
        grid->addWidget(value, row, 1);
    }
    column->addWidget(facts);

    auto *notes = new QWidget(content);
    notes->setObjectName(QStringLiteral("notes"));
    auto *notesLayout = new QVBoxLayout(notes);
    notesLayout->setContentsMargins(0, 0, 0, 0);
    notesLayout->setSpacing(8);
    QStringList noteTexts{
        tr("Shut down Windows in Parallels Desktop before importing."),
        tr("Windows gets a new virtual TPM. If BitLocker or device encryption is on, Windows asks for the "
           "recovery key on first start, so have it ready."),
        tr("After the first start, uninstall Parallels Tools in Windows, then install the drivers from the "
           "drivers disc in Device Manager."),
    };
    // The extra note is added only when at least one disk was skipped, and it gives their count.
    if (package.skippedDiskCount >= 1)
        noteTexts.append(tr("Only the system disk is imported. %1 other disk(s) stay in Parallels Desktop.")
                             .arg(package.skippedDiskCount));
    for (const QString &text : std::as_const(noteTexts)) {
        auto *note = new SymbolTextLabel(QStringLiteral("info.circle"), text, Hv::TextStyle::subheadline,
                                         Hv::SystemColor::secondaryLabel, notes);
        notesLayout->addWidget(note);
    }
    column->addWidget(notes);

    m_progressGroup = new QWidget(content);
    m_progressGroup->setObjectName(QStringLiteral("importProgress"));
    auto *progressLayout = new QVBoxLayout(m_progressGroup);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    progressLayout->setSpacing(4);
    m_progressBar = new QProgressBar(m_progressGroup);
    m_progressBar->setObjectName(QStringLiteral("progressBar"));
    m_progressBar->setRange(0, parallelsImportProgressSteps);
    m_progressBar->setTextVisible(false);
    progressLayout->addWidget(m_progressBar);
    m_progressText = new QLabel(m_progressGroup);
    m_progressText->setObjectName(QStringLiteral("progressText"));
    m_progressText->setFont(Hv::monospacedDigits(subheadline));
    Hv::setForegroundStyle(m_progressText, Hv::SystemColor::secondaryLabel);
    progressLayout->addWidget(m_progressText);
    column->addWidget(m_progressGroup);

    m_error = new QLabel(content);
    m_error->setObjectName(QStringLiteral("errorText"));
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    m_error->setFont(subheadline);
    Hv::setForegroundStyle(m_error, Hv::SystemColor::red);
    column->addWidget(m_error);

    auto *footer = new QWidget;
    auto *buttons = new QHBoxLayout(footer);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch(1);
    m_cancel = new QPushButton(tr("Cancel"), footer);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_cancel->setAutoDefault(false);
    hvSecondaryButtonStyle(m_cancel);
    buttons->addWidget(m_cancel);
    m_import = new QPushButton(tr("Import"), footer);
    m_import->setObjectName(QStringLiteral("importButton"));
    m_import->setDefault(true);
    hvProminentButtonStyle(m_import);
    buttons->addWidget(m_import);

    auto *frame = new MacSheetLayout(tr("Import from Parallels Desktop"),
                                     tr("Halvane copies the virtual machine's disk into your library. The Parallels "
                                        "Desktop virtual machine is not changed."),
                                     QStringLiteral("square.and.arrow.down.on.square"), content, footer, this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame);
    // SetFixedSize sizes the dialog exactly to the frame, whose width is pinned to sheetWidth, so
    // the sheet cannot be resized.
    outer->setSizeConstraint(QLayout::SetFixedSize);
    frame->setFixedWidth(sheetWidth);

    connect(m_cancel, &QPushButton::clicked, this, &ParallelsImportSheet::reject);
    connect(m_import, &QPushButton::clicked, this, [this] {
        // The completion may run after the sheet is gone, so the handler is copied into the
        // callback and the sheet is held through a QPointer. The record still reaches the handler,
        // and accept runs only while the sheet exists.
        QPointer<ParallelsImportSheet> sheet(this);
        m_model->startImport([sheet, handler = m_onImported](std::shared_ptr<VMRecord> record) {
            if (handler)
                handler(std::move(record));
            if (sheet)
                sheet->accept();
        });
    });
    connect(m_model, &ParallelsImportViewModel::nameChanged, this, &ParallelsImportSheet::refresh);
    connect(m_model, &ParallelsImportViewModel::phaseChanged, this, &ParallelsImportSheet::refresh);
    connect(m_model, &ParallelsImportViewModel::errorMessageChanged, this, &ParallelsImportSheet::refresh);
    // One refresh now makes the controls match the model's starting name, phase and error.
    refresh();
}

void ParallelsImportSheet::reject()
{
    // Outside review, Cancel or Escape asks the model to cancel and keeps the sheet open. onCancel
    // runs and the sheet closes only from review.
    if (!m_model->phase().isReview()) {
        m_model->cancelImport();
        return;
    }
    if (m_onCancel)
        m_onCancel();
    QDialog::reject();
}

void ParallelsImportSheet::closeEvent(QCloseEvent *event)
{
    // A running import is stopped with Cancel, never by closing the window.
    if (!m_model->phase().isReview()) {
        // Ignoring the event keeps the window open while the import runs.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void ParallelsImportSheet::refresh()
{
    const ParallelsImportViewModel::Phase &phase = m_model->phase();
    // The field is written only when it differs, so typing keeps its cursor and selection.
    if (m_nameField->text() != m_model->name())
        m_nameField->setText(m_model->name());
    m_nameField->setEnabled(phase.isReview());
    m_progressGroup->setVisible(!phase.isReview());
    if (!phase.isReview()) {
        // The fraction is clamped to 0..1 and both displays round down; 0.4567 gives bar value 456
        // and the text "45%".
        const double fraction = std::clamp(phase.fraction, 0.0, 1.0);
        m_progressBar->setValue(int(fraction * parallelsImportProgressSteps));
        m_progressText->setText(tr("Converting the disk… %1%").arg(qint64(fraction * 100)));
    }
    const std::optional<QString> &error = m_model->errorMessage();
    // Whether the error line shows depends on whether the model has a message at all, not on its
    // text.
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
    // Import stays disabled whenever the model's canImport is false.
    m_import->setEnabled(m_model->canImport());
}

} // namespace halvane
