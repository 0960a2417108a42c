#include "core/settings/UserDefaults.h"
#include "services/app/DiagnosticsService.h"
#include "services/storage/SettingsService.h"
#include "support/TestSupport.h"
#include "viewmodels/DiagnosticsViewModel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

namespace {

// A view model over a storage folder of its own, with a free-space answer that passes and no
// log files, so runs give the same report on every machine.
struct DiagnosticsViewModelFixture
{
    DiagnosticsViewModelFixture()
        : defaults(root.filePath(QStringLiteral("defaults.json"))), settings(defaults)
    {
        QDir().mkpath(root.filePath(QStringLiteral("VMs")));
        settings.setStoragePath(root.filePath(QStringLiteral("VMs")));
        viewModel = std::make_unique<halvane::DiagnosticsViewModel>(settings);
        viewModel->diagnosticsService()->setVolumeCapacityProbe([this](const QString &) -> std::optional<qint64> {
            // Held while a test looks at a run in progress.
            if (holdChecks)
                checksGate.acquire();
            return qint64(200) * 1024 * 1024 * 1024;
        });
        viewModel->diagnosticsService()->setLogFileLister([] { return QList<QUrl>(); });
        viewModel->setSavePanel([this](const halvane::DiagnosticReport &, const QString &suggested) {
            suggestedNames.append(suggested);
            return chosen;
        });
    }

    void run()
    {
        halvane::test::runTask(viewModel->runDiagnostics());
    }

    // Exports to `path` and waits for the outcome.
    bool exportTo(const std::optional<QString> &path)
    {
        chosen = path;
        QSignalSpy finished(viewModel.get(), &halvane::DiagnosticsViewModel::exportFinished);
        viewModel->exportReport();
        if (!path)
            return !viewModel->isExporting() && finished.isEmpty();
        // A place that must not be replaced is refused before any work starts.
        if (finished.isEmpty() && !finished.wait(20000))
            return false;
        return !viewModel->isExporting();
    }

    QTemporaryDir root;
    halvane::UserDefaults defaults;
    halvane::SettingsService settings;
    std::unique_ptr<halvane::DiagnosticsViewModel> viewModel;
    std::optional<QString> chosen;
    std::atomic<bool> holdChecks = false;
    QSemaphore checksGate;
    QStringList suggestedNames;
};

bool diagnosticsViewModelWrite(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TestDiagnosticsViewModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Empty until the first run; running; then the report. A second run keeps the earlier
    // report (and export) until its own report replaces it.
    void runStates()
    {
        DiagnosticsViewModelFixture f;
        QVERIFY(!f.viewModel->isRunning());
        QVERIFY(!f.viewModel->currentReport());
        // Nothing to export yet: the panel is not even shown.
        f.viewModel->exportReport();
        QVERIFY(f.suggestedNames.isEmpty());
        QVERIFY(!f.viewModel->isExporting());

        f.holdChecks = true;
        auto first = f.viewModel->runDiagnostics();
        QVERIFY(f.viewModel->isRunning());
        QVERIFY(!f.viewModel->currentReport());
        f.checksGate.release();
        halvane::test::runTask(first);
        QVERIFY(!f.viewModel->isRunning());
        QVERIFY(f.viewModel->currentReport());
        const QUuid firstID = f.viewModel->currentReport()->id;
        QVERIFY(!f.viewModel->currentReport()->checks.isEmpty());

        auto second = f.viewModel->runDiagnostics();
        QVERIFY(f.viewModel->isRunning());
        QCOMPARE(f.viewModel->currentReport()->id, firstID);
        // Export is not held back by a run: it writes the report shown when it was asked for.
        const QString destination = f.root.filePath(QStringLiteral("during-run.diagnosticsbundle"));
        QVERIFY(f.exportTo(destination));
        QVERIFY(f.viewModel->showExportSheet());
        QFile written(destination + QStringLiteral("/report.json"));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(QUuid(QJsonDocument::fromJson(written.readAll()).object().value(QStringLiteral("id")).toString()),
                 firstID);

        f.checksGate.release();
        halvane::test::runTask(second);
        QVERIFY(!f.viewModel->isRunning());
        QVERIFY(f.viewModel->currentReport()->id != firstID);
    }

    // Cancel changes nothing; a written bundle opens the sheet with its path; a failure shows
    // the alert and keeps the last bundle's path.
    void exportOutcomes()
    {
        DiagnosticsViewModelFixture f;
        f.run();
        QSignalSpy changes(f.viewModel.get(), &halvane::DiagnosticsViewModel::stateChanged);
        QVERIFY(f.exportTo(std::nullopt));
        QCOMPARE(changes.size(), 0);
        QVERIFY(!f.viewModel->showExportSheet());
        QVERIFY(!f.viewModel->showExportError());
        QCOMPARE(f.suggestedNames.size(), 1);
        // "halvane-diagnostics-" + local time "yyyyMMdd-HHmmss" + ".diagnosticsbundle".
        QVERIFY(QRegularExpression(QStringLiteral("^halvane-diagnostics-\\d{8}-\\d{6}\\.diagnosticsbundle$"))
                    .match(f.suggestedNames.first())
                    .hasMatch());

        const QString saved = f.root.filePath(QStringLiteral("first.diagnosticsbundle"));
        QVERIFY(f.exportTo(saved));
        QVERIFY(f.viewModel->showExportSheet());
        QVERIFY(!f.viewModel->showExportError());
        QCOMPARE(f.viewModel->exportPath(), std::optional<QString>(saved));
        QVERIFY(QFileInfo(saved + QStringLiteral("/report.json")).isFile());
        f.viewModel->setShowExportSheet(false);
        QCOMPARE(f.viewModel->exportPath(), std::optional<QString>(saved));

        // A place that cannot be written: the parent is a file.
        QVERIFY(diagnosticsViewModelWrite(f.root.filePath(QStringLiteral("plain")), "x"));
        QVERIFY(f.exportTo(f.root.filePath(QStringLiteral("plain/inside.diagnosticsbundle"))));
        QVERIFY(f.viewModel->showExportError());
        QVERIFY(!f.viewModel->exportErrorMessage().isEmpty());
        QVERIFY(!f.viewModel->showExportSheet());
        QCOMPARE(f.viewModel->exportPath(), std::optional<QString>(saved));
        f.viewModel->setShowExportError(false);
        QVERIFY(!f.viewModel->showExportError());
    }

    void replacement_data()
    {
        QTest::addColumn<QString>("occupant");
        QTest::addColumn<bool>("written");
        QTest::newRow("nothing there") << QStringLiteral("none") << true;
        QTest::newRow("an earlier bundle") << QStringLiteral("bundle") << true;
        QTest::newRow("a folder of other files") << QStringLiteral("folder") << false;
        QTest::newRow("an empty folder") << QStringLiteral("empty") << false;
        QTest::newRow("a file") << QStringLiteral("file") << false;
        QTest::newRow("a link to a bundle") << QStringLiteral("link") << false;
        QTest::newRow("a folder whose report is a link") << QStringLiteral("markerLink") << false;
    }

    // Only an earlier diagnostics bundle is replaced; anything else at the chosen place stays
    // as it was and the export fails.
    void replacement()
    {
        QFETCH(QString, occupant);
        QFETCH(bool, written);
        DiagnosticsViewModelFixture f;
        f.run();
        const QString target = f.root.filePath(QStringLiteral("chosen"));
        const QString elsewhere = f.root.filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(diagnosticsViewModelWrite(elsewhere + QStringLiteral("/report.json"), "{}"));
        QVERIFY(diagnosticsViewModelWrite(elsewhere + QStringLiteral("/keep.txt"), "keep"));

        if (occupant == QLatin1String("bundle") || occupant == QLatin1String("folder")
            || occupant == QLatin1String("empty") || occupant == QLatin1String("markerLink"))
            QVERIFY(QDir().mkpath(target));
        if (occupant == QLatin1String("bundle")) {
            QVERIFY(diagnosticsViewModelWrite(target + QStringLiteral("/report.json"), "{}"));
            QVERIFY(diagnosticsViewModelWrite(target + QStringLiteral("/stale.txt"), "old"));
        } else if (occupant == QLatin1String("folder")) {
            QVERIFY(diagnosticsViewModelWrite(target + QStringLiteral("/thesis.tex"), "precious"));
        } else if (occupant == QLatin1String("file")) {
            QVERIFY(diagnosticsViewModelWrite(target, "precious"));
        } else if (occupant == QLatin1String("link")) {
            QVERIFY(QFile::link(elsewhere, target));
        } else if (occupant == QLatin1String("markerLink")) {
            QVERIFY(QFile::link(elsewhere + QStringLiteral("/report.json"), target + QStringLiteral("/report.json")));
        }

        QVERIFY(f.exportTo(target));
        QCOMPARE(f.viewModel->showExportSheet(), written);
        QCOMPARE(f.viewModel->showExportError(), !written);
        // What was elsewhere is never touched.
        QVERIFY(QFileInfo(elsewhere + QStringLiteral("/keep.txt")).isFile());
        if (written) {
            QVERIFY(QFileInfo(target + QStringLiteral("/report.json")).size() > 2);
            QVERIFY(!QFileInfo::exists(target + QStringLiteral("/stale.txt")));
            return;
        }
        QVERIFY(f.viewModel->exportErrorMessage().contains(QStringLiteral("\u201Cchosen\u201D")));
        if (occupant == QLatin1String("folder"))
            QVERIFY(QFileInfo(target + QStringLiteral("/thesis.tex")).isFile());
        if (occupant == QLatin1String("empty"))
            QVERIFY(QDir(target).isEmpty());
        if (occupant == QLatin1String("file")) {
            QFile file(target);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("precious"));
        }
        if (occupant == QLatin1String("link")) {
            QVERIFY(QFileInfo(target).isSymLink());
            QCOMPARE(QDir(elsewhere).entryList(QDir::Files, QDir::Name), QStringList({"keep.txt", "report.json"}));
        }
        if (occupant == QLatin1String("markerLink"))
            QVERIFY(QFileInfo(target + QStringLiteral("/report.json")).isSymLink());
    }
};

HALVANE_TEST_MAIN(TestDiagnosticsViewModel)
#include "tst_diagnosticsviewmodel.moc"
