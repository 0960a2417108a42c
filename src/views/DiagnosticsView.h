#pragma once

#include "models/DiagnosticReport.h"
#include "views/designsystem/HvTokens.h"

#include <QDialog>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QMessageBox;
class QPushButton;
class QStackedWidget;

namespace halvane {

class Clock;
class DiagnosticsViewModel;
class FileRevealing;
class RelativeTimeTicker;
class SettingsService;

// How a status is drawn: its symbol in the overall card and in a check row, its colour and the
// word a screen reader says for a row's symbol.
namespace DiagnosticStatusPresentation {
QString cardSymbol(DiagnosticStatus status);
QString rowSymbol(DiagnosticStatus status);
Hv::SystemColor color(DiagnosticStatus status);
QString accessibilityLabel(DiagnosticStatus status);
} // namespace DiagnosticStatusPresentation

// The report's overall status in a tinted card.
class OverallStatusCard final : public QWidget
{
    Q_OBJECT

public:
    explicit OverallStatusCard(DiagnosticStatus status, QWidget *parent = nullptr);
    DiagnosticStatus status() const { return m_status; }
    QString symbolName() const;
    QLabel *statusLabel() const { return m_text; }

private:
    DiagnosticStatus m_status;
    QLabel *m_symbol;
    QLabel *m_text;
};

// One check: its symbol, name, description and, when it has one, its message.
class DiagnosticCheckRow final : public QWidget
{
    Q_OBJECT

public:
    explicit DiagnosticCheckRow(const DiagnosticCheck &check, QWidget *parent = nullptr);
    QString symbolName() const;
    QLabel *symbolLabel() const { return m_symbol; }
    QLabel *nameLabel() const { return m_name; }
    QLabel *descriptionLabel() const { return m_description; }
    // Null without a message.
    QLabel *messageLabel() const { return m_message; }

private:
    DiagnosticStatus m_status;
    QLabel *m_symbol;
    QLabel *m_name;
    QLabel *m_description;
    QLabel *m_message = nullptr;
};

// The latest report: the overall card, the system information and one row per check.
class DiagnosticsReportView final : public QWidget
{
    Q_OBJECT

public:
    explicit DiagnosticsReportView(const DiagnosticReport &report, QWidget *parent = nullptr);
    OverallStatusCard *overallCard() const { return m_overall; }
    // The labels of the system information rows, in order.
    QStringList systemInformationLabels() const { return m_systemLabels; }
    QList<DiagnosticCheckRow *> checkRows() const { return m_rows; }

private:
    OverallStatusCard *m_overall;
    QStringList m_systemLabels;
    QList<DiagnosticCheckRow *> m_rows;
};

// The tab before its first run.
class EmptyDiagnosticsView final : public QWidget
{
    Q_OBJECT

public:
    explicit EmptyDiagnosticsView(QWidget *parent = nullptr);
};

// Tells where the bundle was written; can reveal it in the file manager.
class ExportDiagnosticsSheet final : public QDialog
{
    Q_OBJECT

public:
    ExportDiagnosticsSheet(const QString &path, FileRevealing *revealer, QWidget *parent = nullptr);
    QLabel *pathLabel() const { return m_path; }
    QPushButton *revealButton() const { return m_reveal; }
    QPushButton *doneButton() const { return m_done; }

private:
    QLabel *m_path;
    QPushButton *m_reveal;
    QPushButton *m_done;
};

// The settings window's Diagnostics tab: runs the checks on request, shows the latest report
// and exports it as a bundle.
class DiagnosticsView final : public QWidget
{
    Q_OBJECT

public:
    struct Dependencies
    {
        SettingsService *settingsService = nullptr; // required; must outlive the view
        // Reveals the saved bundle; null: the desktop's file manager.
        FileRevealing *revealer = nullptr;
        // Chooses the bundle's place; absent: a save dialog.
        std::function<std::optional<QString>(QWidget *parent, const QString &suggestedName)> savePanel;
        // What "Last run" is told relative to; null: the system clock. Must outlive the view.
        Clock *clock = nullptr;
    };

    explicit DiagnosticsView(Dependencies dependencies, QWidget *parent = nullptr);
    ~DiagnosticsView() override;

    DiagnosticsViewModel &viewModel() const { return *m_viewModel; }
    QLabel *lastRunLabel() const { return m_lastRun; }
    QPushButton *exportButton() const { return m_export; }
    QPushButton *runButton() const { return m_run; }
    // The page shown: the running page, a DiagnosticsReportView or the EmptyDiagnosticsView.
    QWidget *currentBody() const;
    QWidget *runningPage() const { return m_runningPage; }
    DiagnosticsReportView *reportView() const { return m_reportView; }
    // Open while the view model asks for them; null otherwise.
    ExportDiagnosticsSheet *exportSheet() const { return m_sheet; }
    QMessageBox *exportErrorAlert() const { return m_alert; }

    // The save dialog: a new folder may be made, the name is free, the button reads "Export".
    static std::optional<QString> runSaveDialog(QWidget *parent, const QString &suggestedName);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void refreshLastRun();

    Dependencies m_deps;
    Clock *m_clock;
    std::unique_ptr<RelativeTimeTicker> m_lastRunAge;
    std::unique_ptr<FileRevealing> m_ownRevealer;
    DiagnosticsViewModel *m_viewModel;
    QLabel *m_lastRun;
    QPushButton *m_export;
    QPushButton *m_run;
    QStackedWidget *m_body;
    QWidget *m_runningPage;
    EmptyDiagnosticsView *m_emptyPage;
    DiagnosticsReportView *m_reportView = nullptr;
    std::optional<QUuid> m_shownReport;
    ExportDiagnosticsSheet *m_sheet = nullptr;
    QMessageBox *m_alert = nullptr;
};

} // namespace halvane
