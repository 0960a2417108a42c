/*
 * Builds the settings window's Diagnostics tab and the widgets it shows. DiagnosticsView wires its
 * two buttons to a DiagnosticsViewModel and redraws on every stateChanged: it sets the buttons'
 * enabled states, swaps in a new report view only when the report's id changes, picks the running,
 * report or empty page, and opens the export sheet or the error alert once while the view model
 * asks for them. The DiagnosticStatusPresentation functions and the two small label helpers give
 * the overall card and the check rows their symbols, colours and spoken words. A
 * RelativeTimeTicker calls back into refreshLastRun so the "Last run" line keeps its age current.
 */
#include "views/DiagnosticsView.h"

#include "core/async/Clock.h"
#include "services/app/DiagnosticsService.h"
#include "utilities/RelativeDateFormatter.h"
#include "viewmodels/DiagnosticsViewModel.h"
#include "viewmodels/SidebarDesktopServices.h"
#include "views/components/FilePanel.h"
#include "views/components/RelativeTimeTicker.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvCard.h"
#include "views/designsystem/HvGlass.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTextLabel.h"
#include "views/vmmanagement/DesktopFileRevealer.h"
#include "views/vmmanagement/InfoRows.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace halvane {

namespace {

// A coloured system symbol centred in a label at least 20 px wide, so a small symbol still takes a
// column of fixed width; a 16 px symbol gets 20 px, a 28 px one gets 28.
QLabel *diagnosticsSymbol(const QString &name, int size, Hv::SystemColor color, QWidget *parent)
{
    auto *label = new QLabel(parent);
    hvShowSymbol(label, name, size, hvSymbolColor(color));
    label->setFixedWidth(qMax(size, 20));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// A design-system text label; a given weight replaces its font with the same style at that weight.
QLabel *diagnosticsText(const QString &text, Hv::TextStyle style, QWidget *parent,
                        std::optional<Hv::SystemColor> color = std::nullopt,
                        std::optional<QFont::Weight> weight = std::nullopt)
{
    QLabel *label = hvTextLabel(text, style, color, parent);
    if (weight)
        label->setFont(Hv::font(style, *weight));
    return label;
}

} // namespace

namespace DiagnosticStatusPresentation {

QString cardSymbol(DiagnosticStatus status)
{
    switch (status) {
    case DiagnosticStatus::passed:
        return QStringLiteral("checkmark.circle.fill");
    case DiagnosticStatus::warning:
        return QStringLiteral("exclamationmark.triangle.fill");
    case DiagnosticStatus::failed:
        return QStringLiteral("xmark.octagon.fill");
    case DiagnosticStatus::running:
        return QStringLiteral("arrow.triangle.2.circlepath");
    }
    // Reached only by a value outside the enum's four cases.
    return {};
}

QString rowSymbol(DiagnosticStatus status)
{
    // Only failure differs: a row shows a circle where the card shows an octagon; every other
    // status shares the card's symbol.
    return status == DiagnosticStatus::failed ? QStringLiteral("xmark.circle.fill") : cardSymbol(status);
}

Hv::SystemColor color(DiagnosticStatus status)
{
    switch (status) {
    case DiagnosticStatus::passed:
        return Hv::SystemColor::green;
    case DiagnosticStatus::warning:
        return Hv::SystemColor::orange;
    case DiagnosticStatus::failed:
        return Hv::SystemColor::red;
    case DiagnosticStatus::running:
        return Hv::SystemColor::blue;
    }
    // Only for a value outside the four cases.
    return Hv::SystemColor::secondaryLabel;
}

QString accessibilityLabel(DiagnosticStatus status)
{
    switch (status) {
    case DiagnosticStatus::passed:
        return QObject::tr("Passed");
    case DiagnosticStatus::warning:
        return QObject::tr("Warning");
    case DiagnosticStatus::failed:
        return QObject::tr("Failed");
    case DiagnosticStatus::running:
        return QObject::tr("Running");
    }
    return {};
}

} // namespace DiagnosticStatusPresentation

// --- OverallStatusCard ---

OverallStatusCard::OverallStatusCard(DiagnosticStatus status, QWidget *parent) : QWidget(parent), m_status(status)
{
    const Hv::SystemColor color = DiagnosticStatusPresentation::color(status);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);
    // Sized to the large title's line height, so the symbol stands as tall as a line of that
    // style.
    m_symbol = diagnosticsSymbol(symbolName(), QFontMetrics(Hv::font(Hv::TextStyle::largeTitle)).height(), color, this);
    // Given no name: the status word beside it already carries what the symbol shows.
    m_symbol->setAccessibleName(QString());
    layout->addWidget(m_symbol);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(diagnosticsText(tr("Overall Status"), Hv::TextStyle::caption, this,
                                     Hv::SystemColor::secondaryLabel));
    m_text = diagnosticsText(displayName(status), Hv::TextStyle::title3, this, color, QFont::DemiBold);
    texts->addWidget(m_text);
    layout->addLayout(texts);
    layout->addStretch(1);
    // The whole card is tinted in the status's colour.
    hvGlassCard(this, Hv::dynamicSystemColor(color), Hv::Spacing::cardCornerRadius);
}

QString OverallStatusCard::symbolName() const
{
    return DiagnosticStatusPresentation::cardSymbol(m_status);
}

// --- DiagnosticCheckRow ---

DiagnosticCheckRow::DiagnosticCheckRow(const DiagnosticCheck &check, QWidget *parent)
    : QWidget(parent), m_status(check.status)
{
    const Hv::SystemColor color = DiagnosticStatusPresentation::color(check.status);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(12);
    m_symbol = diagnosticsSymbol(symbolName(), QFontMetrics(Hv::font(Hv::TextStyle::body)).height(), color, this);
    // Unlike the overall card, the row's symbol is named, since the row has no word for its
    // status.
    m_symbol->setAccessibleName(DiagnosticStatusPresentation::accessibilityLabel(check.status));
    layout->addWidget(m_symbol, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    m_name = diagnosticsText(check.name, Hv::TextStyle::body, this, std::nullopt, QFont::Medium);
    texts->addWidget(m_name);
    m_description = diagnosticsText(check.description, Hv::TextStyle::caption, this, Hv::SystemColor::secondaryLabel);
    texts->addWidget(m_description);
    // Without a message m_message stays null, which is what messageLabel() reports.
    if (check.message) {
        m_message = diagnosticsText(*check.message, Hv::TextStyle::caption, this, color);
        m_message->setContentsMargins(0, 2, 0, 0);
        // Selectable so that a check's message can be copied out.
        m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
        texts->addWidget(m_message);
    }
    layout->addLayout(texts, 1);
}

QString DiagnosticCheckRow::symbolName() const
{
    return DiagnosticStatusPresentation::rowSymbol(m_status);
}

// --- DiagnosticsReportView ---

DiagnosticsReportView::DiagnosticsReportView(const DiagnosticReport &report, QWidget *parent) : QWidget(parent)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    hvScrollEdgeEffect(scroll);
    outer->addWidget(scroll);

    // Made without a parent; it is handed on at the end, once every card is in it.
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);

    m_overall = new OverallStatusCard(report.overallStatus(), column);
    layout->addWidget(m_overall);

    auto *system = new QWidget;
    auto *systemLayout = new QVBoxLayout(system);
    systemLayout->setContentsMargins(0, 0, 0, 0);
    systemLayout->setSpacing(8);
    const auto addInfo = [&](const QString &label, const QString &value) {
        // Whole: a report is read for these values, and the system's name is long on a PC.
        systemLayout->addWidget(new InfoRow(label, value, system, InfoRow::Overflow::wrap));
        // Recorded in the order shown, so systemInformationLabels() matches the rows: three labels
        // without a backend version, four with one.
        m_systemLabels.append(label);
    };
    addInfo(tr("App Version"), report.appVersion);
    if (report.backendVersion)
        addInfo(tr("Backend Version"), *report.backendVersion);
    // The operating system row reads the report's macOSVersion field.
    addInfo(tr("Operating System"), report.macOSVersion);
    addInfo(tr("Hardware"), report.hardwareModel);
    layout->addWidget(new HvCard(system, tr("System Information"), 16, 10, column));

    auto *checks = new QWidget;
    auto *checksLayout = new QVBoxLayout(checks);
    checksLayout->setContentsMargins(0, 0, 0, 0);
    checksLayout->setSpacing(12);
    // One row per check, in the report's order; with no checks the card is still shown, empty.
    for (const DiagnosticCheck &check : report.checks) {
        auto *row = new DiagnosticCheckRow(check, checks);
        checksLayout->addWidget(row);
        m_rows.append(row);
    }
    layout->addWidget(new HvCard(checks, tr("Diagnostic Checks"), 16, 10, column));
    layout->addStretch(1);

    scroll->setWidget(new HvGlassGroup(column));
}

// --- EmptyDiagnosticsView ---

EmptyDiagnosticsView::EmptyDiagnosticsView(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    layout->addStretch(1);
    auto *symbol = diagnosticsSymbol(QStringLiteral("stethoscope"), 48, Hv::SystemColor::secondaryLabel, this);
    // Overrides the helper's width: the 48 px symbol sits in a 64 px column.
    symbol->setFixedWidth(64);
    layout->addWidget(symbol, 0, Qt::AlignHCenter);
    auto *title = diagnosticsText(tr("No Diagnostics Run"), Hv::TextStyle::title2, this, std::nullopt, QFont::Bold);
    title->setObjectName(QStringLiteral("emptyTitle"));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto *description = diagnosticsText(
        tr("Click 'Run Diagnostics' to check your system compatibility and configuration."), Hv::TextStyle::body,
        this, Hv::SystemColor::secondaryLabel);
    description->setAlignment(Qt::AlignCenter);
    layout->addWidget(description);
    layout->addStretch(1);
}

// --- ExportDiagnosticsSheet ---

ExportDiagnosticsSheet::ExportDiagnosticsSheet(const QString &path, FileRevealing *revealer, QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(tr("Diagnostics Bundle Saved"));
    setFixedWidth(400);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(20);
    auto *symbol = new QLabel(this);
    // One and a half times the large title's line height: a 20 px line gives a 30 px symbol.
    const int size = QFontMetrics(Hv::font(Hv::TextStyle::largeTitle)).height() * 3 / 2;
    hvShowSymbol(symbol, QStringLiteral("doc.text.fill"), size, hvSymbolColor(QPalette::Highlight));
    layout->addWidget(symbol, 0, Qt::AlignHCenter);
    auto *headline = diagnosticsText(tr("Diagnostics Bundle Saved"), Hv::TextStyle::headline, this);
    headline->setAlignment(Qt::AlignCenter);
    layout->addWidget(headline);
    m_path = diagnosticsText(path, Hv::TextStyle::callout, this, Hv::SystemColor::secondaryLabel);
    m_path->setAlignment(Qt::AlignCenter);
    m_path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_path);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch(1);
    m_reveal = new QPushButton(tr("Show in File Manager"), this);
    hvSecondaryButtonStyle(m_reveal);
    buttons->addWidget(m_reveal);
    m_done = new QPushButton(tr("Done"), this);
    hvProminentButtonStyle(m_done);
    m_done->setDefault(true);
    buttons->addWidget(m_done);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    // The path is captured by value, as the constructor's reference does not outlive it; with no
    // revealer the button only closes the sheet.
    connect(m_reveal, &QPushButton::clicked, this, [this, path, revealer] {
        if (revealer)
            revealer->reveal(path);
        accept();
    });
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
}

// --- DiagnosticsView ---

DiagnosticsView::DiagnosticsView(Dependencies dependencies, QWidget *parent)
    : QWidget(parent),
      m_deps(std::move(dependencies)),
      m_clock(m_deps.clock ? m_deps.clock : &Clock::system()),
      m_lastRunAge(std::make_unique<RelativeTimeTicker>(*m_clock, [this] { refreshLastRun(); }))
{
    // Checked only in debug builds; the view model below dereferences it in any build.
    Q_ASSERT(m_deps.settingsService);
    // Without an injected revealer the view makes a desktop one: m_ownRevealer deletes it with the
    // view, while m_deps.revealer holds the plain pointer that each sheet is given.
    if (!m_deps.revealer) {
        auto *revealer = new DesktopFileRevealer();
        m_ownRevealer.reset(revealer);
        m_deps.revealer = revealer;
    }
    m_viewModel = new DiagnosticsViewModel(*m_deps.settingsService, this);
    // The injected panel or, when absent, the static save dialog; the view model's callback drops
    // the report and always passes this view as the dialog's parent.
    std::function<std::optional<QString>(QWidget *, const QString &)> panel = m_deps.savePanel;
    if (!panel)
        panel = &DiagnosticsView::runSaveDialog;
    m_viewModel->setSavePanel([this, panel](const DiagnosticReport &, const QString &suggestedName) {
        return panel(this, suggestedName);
    });
    setMinimumSize(600, 400);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("diagnosticsHeader"));
    Hv::fillWithBarMaterial(header);
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(16, 16, 16, 16);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(diagnosticsText(tr("Diagnostics"), Hv::TextStyle::title2, header, std::nullopt, QFont::DemiBold));
    m_lastRun = diagnosticsText(QString(), Hv::TextStyle::caption, header, Hv::SystemColor::secondaryLabel);
    // One short line: wrapping let the header squeeze it to a word per line.
    m_lastRun->setWordWrap(false);
    titles->addWidget(m_lastRun);
    headerLayout->addLayout(titles);
    headerLayout->addStretch(1);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    m_export = new QPushButton(tr("Export Report\u2026"), header);
    hvSecondaryButtonStyle(m_export);
    buttons->addWidget(m_export);
    m_run = new QPushButton(tr("Run Diagnostics"), header);
    hvProminentButtonStyle(m_run);
    buttons->addWidget(m_run);
    headerLayout->addLayout(buttons);
    layout->addWidget(header);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    Hv::setForegroundStyle(divider, Hv::SystemColor::separator);
    layout->addWidget(divider);

    m_body = new QStackedWidget(this);
    m_runningPage = new QWidget(m_body);
    auto *running = new QVBoxLayout(m_runningPage);
    running->setSpacing(16);
    running->addStretch(1);
    auto *spinner = new QProgressBar(m_runningPage);
    // A 0..0 range makes the bar an indeterminate busy indicator rather than a measured one.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(160);
    running->addWidget(spinner, 0, Qt::AlignHCenter);
    auto *runningText = diagnosticsText(tr("Running diagnostics\u2026"), Hv::TextStyle::body, m_runningPage,
                                        Hv::SystemColor::secondaryLabel);
    runningText->setAlignment(Qt::AlignCenter);
    running->addWidget(runningText);
    running->addStretch(1);
    m_body->addWidget(m_runningPage);
    // The stack starts with the running and empty pages; refresh() adds each report view later.
    m_emptyPage = new EmptyDiagnosticsView(m_body);
    m_body->addWidget(m_emptyPage);
    layout->addWidget(m_body, 1);

    connect(m_run, &QPushButton::clicked, this, [this] { m_viewModel->runDiagnostics(); });
    connect(m_export, &QPushButton::clicked, this, [this] { m_viewModel->exportReport(); });
    connect(m_viewModel, &DiagnosticsViewModel::stateChanged, this, &DiagnosticsView::refresh);
    // Picks the first page and the buttons' states before any stateChanged arrives.
    refresh();
}

DiagnosticsView::~DiagnosticsView() = default;

std::optional<QString> DiagnosticsView::runSaveDialog(QWidget *parent, const QString &suggestedName)
{
    FilePanel::Options options;
    options.kind = FilePanelFolders::Kind::diagnostics;
    options.mode = FilePanel::Mode::saveFile;
    options.title = tr("Export Report");
    options.message = tr("Choose where to save the diagnostics bundle.");
    options.prompt = tr("Export");
    options.proposedName = suggestedName;
    // A bundle is a folder; whatever the dialog thinks of an existing one, the export decides.
    options.confirmsReplacing = false;
    return FilePanel::run(parent, options);
}

QWidget *DiagnosticsView::currentBody() const
{
    return m_body->currentWidget();
}

void DiagnosticsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Brings the relative age up to date when the tab is shown again after time has passed.
    refreshLastRun();
}

void DiagnosticsView::refreshLastRun()
{
    const auto &report = m_viewModel->currentReport();
    // Hidden until the view model holds a report; the text is kept only while one exists.
    m_lastRun->setVisible(report.has_value());
    if (report) {
        m_lastRun->setText(tr("Last run: ")
                           + RelativeDateFormatter::string(report->timestamp, m_clock->now(),
                                                           RelativeDateFormatter::UnitsStyle::Wide));
    }
    // "Last run: 5 seconds ago" reads true for as long as the tab stays open.
    m_lastRunAge->follow(report ? std::optional<QDateTime>(report->timestamp) : std::nullopt);
}

void DiagnosticsView::refresh()
{
    const auto &report = m_viewModel->currentReport();
    refreshLastRun();
    // Export needs a report and no export under way; running is barred only while a run is in
    // progress.
    m_export->setEnabled(report.has_value() && !m_viewModel->isExporting());
    m_run->setEnabled(!m_viewModel->isRunning());

    // A new view only for a report with a new id, so a state change that keeps the same report
    // keeps its widgets; the old view is taken out of the stack and deleted later.
    if (report && (!m_shownReport || *m_shownReport != report->id)) {
        auto *fresh = new DiagnosticsReportView(*report, m_body);
        m_body->addWidget(fresh);
        if (m_reportView) {
            m_body->removeWidget(m_reportView);
            m_reportView->deleteLater();
        }
        m_reportView = fresh;
        m_shownReport = report->id;
    }
    // The running page wins over a report, so a second run shows the spinner even though an
    // earlier report exists.
    if (m_viewModel->isRunning())
        m_body->setCurrentWidget(m_runningPage);
    else if (m_reportView)
        m_body->setCurrentWidget(m_reportView);
    else
        m_body->setCurrentWidget(m_emptyPage);

    // The sheet opens only when asked for, with a path, and not already open; repeated refreshes
    // while it is up open no second one.
    if (m_viewModel->showExportSheet() && !m_sheet && m_viewModel->exportPath()) {
        m_sheet = new ExportDiagnosticsSheet(*m_viewModel->exportPath(), m_deps.revealer, this);
        m_sheet->setAttribute(Qt::WA_DeleteOnClose);
        // Closing clears both the pointer and the view model's flag, so the next request opens a
        // fresh sheet; WA_DeleteOnClose frees the dialog itself.
        connect(m_sheet, &QDialog::finished, this, [this] {
            m_sheet = nullptr;
            m_viewModel->setShowExportSheet(false);
        });
        m_sheet->open();
    }
    // Same pattern as the sheet: one alert at a time, and closing resets the view model's flag.
    if (m_viewModel->showExportError() && !m_alert) {
        m_alert = new QMessageBox(QMessageBox::Warning, tr("Export Failed"), tr("Export Failed"), QMessageBox::NoButton,
                                  this);
        // Plain text so the title and message are never read as rich text.
        m_alert->setTextFormat(Qt::PlainText);
        m_alert->setInformativeText(m_viewModel->exportErrorMessage());
        // The message names paths; the informative text is a label of its own.
        for (QLabel *label : m_alert->findChildren<QLabel *>())
            label->setTextFormat(Qt::PlainText);
        // A single OK button; with NoButton above, this is the only way besides closing to dismiss
        // it.
        m_alert->addButton(tr("OK"), QMessageBox::AcceptRole);
        m_alert->setAttribute(Qt::WA_DeleteOnClose);
        connect(m_alert, &QDialog::finished, this, [this] {
            m_alert = nullptr;
            m_viewModel->setShowExportError(false);
        });
        m_alert->open();
    }
}

} // namespace halvane
