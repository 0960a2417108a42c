/*
 * Tests the diagnostics tab as widgets. A fixture builds DiagnosticsView from a real
 * SettingsService over a temporary folder, a revealer that records paths, a save panel that
 * returns a preset answer, and a ManualClock. It also replaces the service's volume-capacity probe
 * and log lister, so runs are quick and can be held mid-run with a semaphore. Most tests drive the
 * view through its buttons, then read its pages, header labels, export sheet and error alert.
 * Smaller tests build the status card, check rows and report view straight from hand-made reports.
 * One test runs the real checks on the host and saves a screenshot.
 */
#include "core/async/Clock.h"
#include "core/settings/UserDefaults.h"
#include "services/app/DiagnosticsService.h"
#include "services/storage/SettingsService.h"
#include "support/PinnedWidgets.h"
#include "support/TestSupport.h"
#include "viewmodels/DiagnosticsViewModel.h"
#include "viewmodels/SidebarDesktopServices.h"
#include "views/DiagnosticsView.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

namespace {

// Appends each path it is asked to reveal and opens nothing, so the export sheet's reveal button
// can be checked by comparing the list.
class DiagnosticsViewRevealer final : public halvane::FileRevealing
{
public:
    void reveal(const QString &path) override { revealed.append(path); }
    QStringList revealed;
};

struct DiagnosticsViewFixture
{
    // Members are built in declaration order: root, clock, defaults, then settings. That order is
    // what lets defaults use root's folder and settings use defaults in this initialiser list.
    DiagnosticsViewFixture() : defaults(root.filePath(QStringLiteral("defaults.json"))), settings(defaults)
    {
        QDir().mkpath(root.filePath(QStringLiteral("VMs")));
        settings.setStoragePath(root.filePath(QStringLiteral("VMs")));
        halvane::DiagnosticsView::Dependencies deps;
        deps.settingsService = &settings;
        deps.revealer = &revealer;
        // The save panel ignores its parent and suggested name and returns `chosen`, which
        // exportTo sets before each click. std::nullopt plays the part of Cancel.
        deps.savePanel = [this](QWidget *, const QString &) { return chosen; };
        deps.clock = &clock;
        view = std::make_unique<halvane::DiagnosticsView>(std::move(deps));
        // Every volume reports 200 GiB, which is 200 × 1024³ = 214,748,364,800 bytes. That is far
        // above the int range, hence the qint64 factor. While holdChecks is set, each call takes
        // one permit from checksGate and blocks until the test releases one.
        view->viewModel().diagnosticsService()->setVolumeCapacityProbe([this](const QString &) -> std::optional<qint64> {
            // Held while a test looks at a run in progress.
            if (holdChecks)
                checksGate.acquire();
            return qint64(200) * 1024 * 1024 * 1024;
        });
        // An empty list means no log files from the host machine take part in runs or exports.
        view->viewModel().diagnosticsService()->setLogFileLister([] { return QList<QUrl>(); });
        view->show();
    }

    // Sets the save panel's answer, clicks Export and reports whether the export settled. Cancel
    // returns true at once because no exportFinished is awaited.
    bool exportTo(const std::optional<QString> &path)
    {
        chosen = path;
        QSignalSpy finished(&view->viewModel(), &halvane::DiagnosticsViewModel::exportFinished);
        view->exportButton()->click();
        // For a real path, the result is true if exportFinished was already emitted during the
        // click, or if it arrives within twenty seconds.
        return !path || !finished.isEmpty() || finished.wait(20000);
    }

    QTemporaryDir root;
    // What "Last run" is told relative to; the report's own time comes from the real clock.
    halvane::ManualClock clock{QDateTime::currentDateTimeUtc()};
    halvane::UserDefaults defaults;
    halvane::SettingsService settings;
    DiagnosticsViewRevealer revealer;
    std::optional<QString> chosen;
    // Atomic, because the probe reads the flag from code the test does not call directly. It stays
    // set once a test turns it on, so every later run needs its own release().
    std::atomic<bool> holdChecks = false;
    QSemaphore checksGate;
    // Declared last, so the view is destroyed before the revealer, settings and clock it was
    // given.
    std::unique_ptr<halvane::DiagnosticsView> view;
};

// Builds a check with a fixed name, description and timestamp. Only the status and the optional
// message vary between callers.
halvane::DiagnosticCheck diagnosticsViewCheck(halvane::DiagnosticStatus status, std::optional<QString> message)
{
    halvane::DiagnosticCheck check;
    check.name = QStringLiteral("Disk Space");
    check.description = QStringLiteral("Check available disk space");
    check.status = status;
    check.message = std::move(message);
    check.timestamp = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
    return check;
}

} // namespace

// Lets QTest::addColumn and QFETCH carry DiagnosticStatus values in the data table.
Q_DECLARE_METATYPE(halvane::DiagnosticStatus)

class TestDiagnosticsView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { halvane::test::pinWidgetEnvironment(); }

    // Empty before the first run, the progress page while running, then the report; during a
    // second run the header keeps "Last run" and export stays possible.
    void runPages()
    {
        DiagnosticsViewFixture f;
        QVERIFY(QTest::qWaitForWindowExposed(f.view.get()));
        QVERIFY(qobject_cast<halvane::EmptyDiagnosticsView *>(f.view->currentBody()));
        QVERIFY(!f.view->exportButton()->isEnabled());
        QCOMPARE(f.view->exportButton()->text(), QStringLiteral("Export Report\u2026"));
        QVERIFY(!f.view->lastRunLabel()->isVisible());
        QVERIFY(f.view->runButton()->isEnabled());

        // Holding the probe keeps the run in progress, so the running page and the disabled Run
        // button can be checked. The release() below lets the blocked probe return.
        f.holdChecks = true;
        f.view->runButton()->click();
        QCOMPARE(f.view->currentBody(), f.view->runningPage());
        QVERIFY(!f.view->runButton()->isEnabled());
        f.checksGate.release();
        QTRY_VERIFY(!f.view->viewModel().isRunning());
        QVERIFY(f.view->reportView());
        QCOMPARE(f.view->currentBody(), f.view->reportView());
        QVERIFY(f.view->exportButton()->isEnabled());
        QVERIFY(f.view->lastRunLabel()->isVisible());
        QVERIFY(f.view->lastRunLabel()->text().startsWith(QStringLiteral("Last run: ")));
        // One line: the header may not squeeze it narrower than its text (it kept the width of
        // "now" and wrapped "35 seconds ago" when the tab was shown again).
        QLabel *lastRun = f.view->lastRunLabel();
        // The label's minimum width must cover its full text, so a longer phrase after a refresh
        // stays on one line.
        QVERIFY2(lastRun->minimumSizeHint().width() >= lastRun->fontMetrics().horizontalAdvance(lastRun->text()),
                 qPrintable(QString::number(lastRun->minimumSizeHint().width())));
        // Less than two line spacings tall means the text did not wrap.
        QVERIFY(lastRun->height() < 2 * lastRun->fontMetrics().lineSpacing());
        QCOMPARE(f.view->reportView()->checkRows().size(), f.view->viewModel().currentReport()->checks.size());

        // The line reads true as the tab stays open.
        const QDateTime ran = f.view->viewModel().currentReport()->timestamp;
        // Advancing the ManualClock refreshes the label without waiting in real time. Five seconds
        // reads "5 seconds ago", and 3 × 60 + 20 = 200 seconds reads "3 minutes ago", so 3.33
        // minutes is shown as 3.
        f.clock.advanceTo(ran.addSecs(5));
        QCOMPARE(lastRun->text(), QStringLiteral("Last run: 5 seconds ago"));
        f.clock.advanceTo(ran.addSecs(3 * 60 + 20));
        QCOMPARE(lastRun->text(), QStringLiteral("Last run: 3 minutes ago"));

        // holdChecks is still set, so the second run blocks in the probe until the release below.
        // Meanwhile the running page shows while the header keeps "Last run" and Export stays
        // enabled.
        f.view->runButton()->click();
        QCOMPARE(f.view->currentBody(), f.view->runningPage());
        QVERIFY(f.view->lastRunLabel()->isVisible());
        QVERIFY(f.view->exportButton()->isEnabled());
        f.checksGate.release();
        QTRY_VERIFY(!f.view->viewModel().isRunning());
        QCOMPARE(f.view->currentBody(), f.view->reportView());
    }

    // The tab as this computer fills it in (CI machines: x86-64 PCs with Debian's QEMU and no
    // /dev/kvm): QEMU passes, emulation is a warning, and nothing speaks of a Mac.
    void tabOnThisHost()
    {
        DiagnosticsViewFixture f;
        f.view->resize(620, 1100);
        QVERIFY(QTest::qWaitForWindowExposed(f.view.get()));
        f.view->runButton()->click();
        // Runs every real check on this machine, which can take up to a minute.
        QTRY_VERIFY_WITH_TIMEOUT(!f.view->viewModel().isRunning(), 60000);
        const halvane::DiagnosticReport report = *f.view->viewModel().currentReport();
        QMap<QString, halvane::DiagnosticStatus> statuses;
        for (const halvane::DiagnosticCheck &check : report.checks) {
            statuses.insert(check.name, check.status);
            QVERIFY2(!check.message.value_or(QString()).contains(QStringLiteral("Mac")), qPrintable(*check.message));
        }
        QCOMPARE(statuses.value(QStringLiteral("Engine Availability")), halvane::DiagnosticStatus::passed);
        // Acceleration is expected only on arm64 with a writable /dev/kvm. On any other host the
        // virtualization check must come back as a warning.
        const bool accelerated = QSysInfo::currentCpuArchitecture() == QLatin1String("arm64")
            && QFileInfo(QStringLiteral("/dev/kvm")).isWritable();
        QCOMPARE(statuses.value(QStringLiteral("Virtualization Support")),
                 accelerated ? halvane::DiagnosticStatus::passed : halvane::DiagnosticStatus::warning);
        QVERIFY(statuses.contains(QStringLiteral("Operating System")));
        QVERIFY(!statuses.contains(QStringLiteral("macOS Version")));
        QVERIFY(report.overallStatus() != halvane::DiagnosticStatus::failed);
        QVERIFY(f.view->reportView()->systemInformationLabels().contains(QStringLiteral("Operating System")));
        // The screenshot goes to an "artifacts" folder next to the test binary, which is created
        // if missing.
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/artifacts");
        QDir().mkpath(folder);
        const QImage shot = f.view->grab().toImage();
        QVERIFY(!shot.isNull());
        QVERIFY(shot.save(folder + QStringLiteral("/diagnostics-this-host.png")));
    }

    // Each row gives a status's card symbol, row symbol, spoken name, card text and colour. Only
    // "failed" has different symbols for card and row, and only "running" has an ellipsis in its
    // card text.
    void statusSymbols_data()
    {
        QTest::addColumn<halvane::DiagnosticStatus>("status");
        QTest::addColumn<QString>("cardSymbol");
        QTest::addColumn<QString>("rowSymbol");
        QTest::addColumn<QString>("spoken");
        QTest::addColumn<QString>("cardText");
        // The colour travels as an int and is cast back to Hv::SystemColor in the test, so only
        // DiagnosticStatus needs a metatype declaration.
        QTest::addColumn<int>("color");
        QTest::newRow("passed") << halvane::DiagnosticStatus::passed << "checkmark.circle.fill"
                                << "checkmark.circle.fill" << "Passed" << "Passed" << int(halvane::Hv::SystemColor::green);
        QTest::newRow("warning") << halvane::DiagnosticStatus::warning << "exclamationmark.triangle.fill"
                                 << "exclamationmark.triangle.fill" << "Warning" << "Warning"
                                 << int(halvane::Hv::SystemColor::orange);
        QTest::newRow("failed") << halvane::DiagnosticStatus::failed << "xmark.octagon.fill" << "xmark.circle.fill"
                                << "Failed" << "Failed" << int(halvane::Hv::SystemColor::red);
        QTest::newRow("running") << halvane::DiagnosticStatus::running << "arrow.triangle.2.circlepath"
                                 << "arrow.triangle.2.circlepath" << "Running" << "Running\u2026"
                                 << int(halvane::Hv::SystemColor::blue);
    }

    // The card and the row differ only in the symbol for a failure; both use the status colour.
    void statusSymbols()
    {
        QFETCH(halvane::DiagnosticStatus, status);
        QFETCH(QString, cardSymbol);
        QFETCH(QString, rowSymbol);
        QFETCH(QString, spoken);
        QFETCH(QString, cardText);
        QFETCH(int, color);
        // The expected colour is resolved against the application palette, the same way the
        // widgets are compared below.
        const QColor expected = halvane::Hv::systemColor(halvane::Hv::SystemColor(color), QApplication::palette());

        halvane::OverallStatusCard card(status);
        QCOMPARE(card.symbolName(), cardSymbol);
        QCOMPARE(card.statusLabel()->text(), cardText);
        QCOMPARE(card.statusLabel()->palette().color(QPalette::WindowText), expected);

        halvane::DiagnosticCheckRow row(diagnosticsViewCheck(status, QStringLiteral("Only 12 GB free")));
        QCOMPARE(row.symbolName(), rowSymbol);
        QCOMPARE(row.symbolLabel()->accessibleName(), spoken);
        QVERIFY(!row.symbolLabel()->pixmap().isNull());
        QVERIFY(row.messageLabel());
        QCOMPARE(row.messageLabel()->text(), QStringLiteral("Only 12 GB free"));
        QCOMPARE(row.messageLabel()->palette().color(QPalette::WindowText), expected);
        // Plain text means a message is shown literally. reportContent relies on this when it
        // expects "<b>no</b>" to appear as typed.
        QCOMPARE(row.messageLabel()->textFormat(), Qt::PlainText);
    }

    // Rows of the system information follow the report; a report without checks passes.
    void reportContent()
    {
        halvane::DiagnosticReport report;
        report.timestamp = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
        report.appVersion = QStringLiteral("1.0 (1)");
        report.macOSVersion = QStringLiteral("Debian GNU/Linux 12");
        report.hardwareModel = QStringLiteral("x86_64");
        {
            // Without backendVersion the info list has three rows, and a report with no checks
            // counts as passed overall.
            halvane::DiagnosticsReportView view(report);
            QCOMPARE(view.systemInformationLabels(),
                     QStringList({"App Version", "Operating System", "Hardware"}));
            QCOMPARE(view.overallCard()->status(), halvane::DiagnosticStatus::passed);
            QVERIFY(view.checkRows().isEmpty());
        }
        // Setting backendVersion adds "Backend Version" between App Version and Operating System.
        // The Operating System row is filled from the macOSVersion field.
        report.backendVersion = QStringLiteral("Halvane Native Engine 1.0");
        report.checks = {diagnosticsViewCheck(halvane::DiagnosticStatus::passed, std::nullopt),
                         diagnosticsViewCheck(halvane::DiagnosticStatus::failed, QStringLiteral("<b>no</b>"))};
        halvane::DiagnosticsReportView view(report);
        QCOMPARE(view.systemInformationLabels(),
                 QStringList({"App Version", "Backend Version", "Operating System", "Hardware"}));
        // One failed check makes the overall card show the octagon, while that check's own row
        // shows the circle.
        QCOMPARE(view.overallCard()->symbolName(), QStringLiteral("xmark.octagon.fill"));
        QCOMPARE(view.checkRows().size(), 2);
        // A check whose message is std::nullopt gets no message label at all.
        QVERIFY(!view.checkRows().at(0)->messageLabel());
        QCOMPARE(view.checkRows().at(0)->nameLabel()->text(), QStringLiteral("Disk Space"));
        QCOMPARE(view.checkRows().at(0)->descriptionLabel()->text(), QStringLiteral("Check available disk space"));
        QCOMPARE(view.checkRows().at(1)->symbolName(), QStringLiteral("xmark.circle.fill"));
        QCOMPARE(view.checkRows().at(1)->messageLabel()->text(), QStringLiteral("<b>no</b>"));
    }

    // The system information of a PC is long; a report is read for it, so every value shows
    // whole, over as many lines as it needs, at the settings window's width.
    void longValuesShowWhole()
    {
        halvane::DiagnosticReport report;
        report.timestamp = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
        report.appVersion = QStringLiteral("1.0 (1)");
        report.backendVersion = QStringLiteral("Halvane Native Engine 1.0 (QEMU 7.2.22, Debian 1:7.2+dfsg-7+deb12u18)");
        report.macOSVersion = QStringLiteral("Debian GNU/Linux 12 (bookworm), Linux 6.18.44-cloud-amd64 on x86_64");
        report.hardwareModel = QStringLiteral("Standard PC (Q35 + ICH9, 2009) (Intel(R) Xeon(R) Processor @ 2.90GHz, "
                                              "8 logical processors, 15987 MiB memory)");
        halvane::DiagnosticsReportView view(report);
        // A width of 620 forces the long values to wrap.
        view.resize(620, 700);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const QStringList values{report.appVersion, *report.backendVersion, report.macOSVersion, report.hardwareModel};
        QStringList shown;
        // The value labels come back in report order, and that order is compared with `values`
        // after the loop.
        for (QLabel *label : view.findChildren<QLabel *>(QStringLiteral("infoRowValue"))) {
            shown.append(label->text());
            // A label at least as tall as heightForWidth at its current width shows all of its
            // wrapped lines.
            QVERIFY2(label->height() >= label->heightForWidth(label->width()), qPrintable(label->text()));
        }
        QCOMPARE(shown, values);
    }

    // Cancel shows nothing; a saved bundle opens the sheet (Done and reveal close it); a
    // failure opens the "Export Failed" alert.
    void exportFlow()
    {
        DiagnosticsViewFixture f;
        QVERIFY(QTest::qWaitForWindowExposed(f.view.get()));
        f.view->runButton()->click();
        QTRY_VERIFY(!f.view->viewModel().isRunning());

        // Cancel leaves no sheet, no alert and an enabled Export button.
        QVERIFY(f.exportTo(std::nullopt));
        QVERIFY(!f.view->exportSheet());
        QVERIFY(!f.view->exportErrorAlert());
        QVERIFY(f.view->exportButton()->isEnabled());

        const QString saved = f.root.filePath(QStringLiteral("saved.diagnosticsbundle"));
        // The bundle is written as a folder at the chosen path, with report.json inside it.
        QVERIFY(f.exportTo(saved));
        QVERIFY(f.view->exportSheet());
        QCOMPARE(f.view->exportSheet()->pathLabel()->text(), saved);
        QVERIFY(QFileInfo(saved + QStringLiteral("/report.json")).isFile());
        // Done closes the sheet and clears the view model's flag without revealing anything.
        f.view->exportSheet()->doneButton()->click();
        QVERIFY(!f.view->exportSheet());
        QVERIFY(!f.view->viewModel().showExportSheet());
        QVERIFY(f.revealer.revealed.isEmpty());

        QVERIFY(f.exportTo(saved));
        QVERIFY(f.view->exportSheet());
        // Reveal passes the bundle path to the revealer and closes the sheet as well.
        f.view->exportSheet()->revealButton()->click();
        QCOMPARE(f.revealer.revealed, QStringList{saved});
        QVERIFY(!f.view->exportSheet());

        // An empty regular file sits at the chosen path, so the bundle folder cannot be written
        // there. The alert must name “plain” in curly quotes and leave Export enabled.
        QFile plain(f.root.filePath(QStringLiteral("plain")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        QVERIFY(f.exportTo(f.root.filePath(QStringLiteral("plain"))));
        QMessageBox *alert = f.view->exportErrorAlert();
        QVERIFY(alert);
        QCOMPARE(alert->text(), QStringLiteral("Export Failed"));
        QVERIFY(alert->informativeText().contains(QStringLiteral("\u201Cplain\u201D")));
        QVERIFY(!f.view->exportSheet());
        QVERIFY(f.view->exportButton()->isEnabled());
        // The alert may close after click() returns, so QTRY polls until it is gone and the view
        // model's error flag is clear.
        alert->buttons().constFirst()->click();
        QTRY_VERIFY(!f.view->exportErrorAlert());
        QVERIFY(!f.view->viewModel().showExportError());
    }
};

HALVANE_TEST_MAIN(TestDiagnosticsView)
#include "tst_diagnosticsview.moc"
