/*
 * Qt Test cases that drive ParallelsImportViewModel against ParallelsImportServiceFake, mostly
 * with a LongOperationRegistry attached. They check the suggested name, name validation, progress
 * phases, completion, failure, cancellation and teardown. Each test builds a model from the same
 * package and calls startImport. It then settles the fake's pending result with resolve or reject
 * to end the import. The fake records each name and package it receives and exposes lastProgress,
 * which other threads can call. Reports and results arrive asynchronously, so the QTRY macros spin
 * the event loop until the expected state shows up.
 */
#include "services/storage/LongOperationRegistry.h"
#include "support/ParallelsImportServiceFake.h"
#include "support/TestSupport.h"
#include "viewmodels/ParallelsImportViewModel.h"

#include <QSignalSpy>
#include <QTest>

#include <thread>

using namespace halvane;
using halvane::testing::ParallelsImportServiceFake;

namespace {

using ImportPhase = ParallelsImportViewModel::Phase;

// Builds the package every test uses from fixed values, so a fresh copy compares equal to the one
// the fake recorded.
ParallelsVMPackage parallelsImportTestPackage()
{
    ParallelsVMPackage package;
    package.packagePath = QStringLiteral("/Users/me/Parallels/Windows 11.pvm");
    package.name = QStringLiteral("Windows 11");
    package.cpuCount = 4;
    package.memoryMB = 8192;
    package.diskImagePath = package.packagePath + QStringLiteral("/harddisk.hdd/harddisk.hdd.0.hds");
    package.diskImageFormat = QStringLiteral("parallels");
    package.diskSizeBytes = 64ULL << 30;
    return package;
}

} // namespace

class TestParallelsImportViewModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row pairs the names already in use with the suggestion expected, e.g. when both
    // "Windows 11" and "Windows 11 (Parallels)" exist the suggestion becomes "Windows 11
    // (Parallels) 2".
    void suggestsAFreeName_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("expected");
        QTest::newRow("free") << QStringList{QStringLiteral("Other")} << QStringLiteral("Windows 11");
        QTest::newRow("taken") << QStringList{QStringLiteral("Windows 11")} << QStringLiteral("Windows 11 (Parallels)");
        QTest::newRow("both taken") << QStringList{QStringLiteral("Windows 11"), QStringLiteral("Windows 11 (Parallels)")}
                                    << QStringLiteral("Windows 11 (Parallels) 2");
    }

    void suggestsAFreeName()
    {
        QFETCH(QStringList, existing);
        QFETCH(QString, expected);
        ParallelsImportServiceFake service;
        ParallelsImportViewModel model(parallelsImportTestPackage(), QSet<QString>(existing.begin(), existing.end()),
                                       service, nullptr);
        // The suggestion is ready straight after construction, and the model starts in review with
        // no error.
        QCOMPARE(model.name(), expected);
        QCOMPARE(model.phase(), ImportPhase::review());
        QVERIFY(!model.errorMessage());
    }

    void blankNamesCannotBeImported_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("canImport");
        // Empty, space-only and mixed whitespace names are refused; surrounding spaces are
        // tolerated as long as something else remains.
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("spaces") << QStringLiteral("   ") << false;
        QTest::newRow("line breaks and tabs") << QStringLiteral("\n\t \r\n") << false;
        QTest::newRow("padded") << QStringLiteral("  Work PC ") << true;
        QTest::newRow("plain") << QStringLiteral("W") << true;
    }

    void blankNamesCannotBeImported()
    {
        QFETCH(QString, name);
        QFETCH(bool, canImport);
        ParallelsImportServiceFake service;
        LongOperationRegistry registry;
        ParallelsImportViewModel model(parallelsImportTestPackage(), {}, service, nullptr, &registry);
        model.setName(name);
        QCOMPARE(model.canImport(), canImport);
        model.startImport({});
        // A refused start asks nothing of the importer.
        QCOMPARE(service.names.size(), canImport ? 1 : 0);
        // An accepted start leaves review. canImport is false afterwards either way: a refused
        // name stays invalid, and an accepted one is now running.
        QCOMPARE(model.phase().isReview(), !canImport);
        QVERIFY(!model.canImport());
        // Only a started import has a pending result; resolving it lets the model return to review
        // before the test ends.
        if (canImport)
            service.result.resolve(ParallelsImportServiceFake::makeRecord(name));
        QTRY_VERIFY(model.phase().isReview());
    }

    void importsTheNameAsTypedWithProgress()
    {
        ParallelsImportServiceFake service;
        // The fake reports these fractions in order, so the phase should settle on the last one,
        // 0.427.
        service.reportedFractions = {0.25, 0.427};
        LongOperationRegistry registry;
        ParallelsImportViewModel model(parallelsImportTestPackage(), {}, service, nullptr, &registry);
        model.setName(QStringLiteral("  Work PC  "));
        std::shared_ptr<VMRecord> imported;
        int importedCalls = 0;
        model.startImport([&](std::shared_ptr<VMRecord> record) {
            ++importedCalls;
            imported = std::move(record);
            // The record is handed over once the model is back in review.
            QVERIFY(model.phase().isReview());
        });

        // The name reaches the importer exactly as typed, padding included.
        QCOMPARE(service.names, QStringList{QStringLiteral("  Work PC  ")});
        QCOMPARE(service.packages, QList<ParallelsVMPackage>{parallelsImportTestPackage()});
        // While running, the import is listed in the registry under this single name.
        QCOMPARE(registry.activeNames(), QStringList{QStringLiteral("Importing from Parallels Desktop")});
        QVERIFY(model.isImportRunning());
        // Reports from the importer's thread arrive in order, one hop each.
        QTRY_COMPARE(model.phase(), ImportPhase::importing(0.427));
        QVERIFY(!model.canImport());
        // A second start during a running import is ignored: the importer still has only one
        // recorded name.
        model.startImport({});
        QCOMPARE(service.names.size(), 1);

        const auto record = ParallelsImportServiceFake::makeRecord(QStringLiteral("Work PC"));
        service.result.resolve(record);
        // The completion callback is delivered asynchronously, so the test waits for it rather
        // than checking at once.
        QTRY_COMPARE(importedCalls, 1);
        QCOMPARE(imported, record);
        QCOMPARE(model.phase(), ImportPhase::review());
        QVERIFY(!model.errorMessage());
        // Finishing removes the import's entry from the registry.
        QVERIFY(registry.isEmpty());
    }

    void lateReportsAreIgnored()
    {
        ParallelsImportServiceFake service;
        LongOperationRegistry registry;
        ParallelsImportViewModel model(parallelsImportTestPackage(), {}, service, nullptr, &registry);
        QSignalSpy phases(&model, &ParallelsImportViewModel::phaseChanged);
        model.startImport({});
        // A report queued before the import ends, delivered after it.
        std::thread([progress = service.lastProgress] { progress(0.9); }).join();
        service.result.resolve(ParallelsImportServiceFake::makeRecord(QStringLiteral("Windows 11")));
        QTRY_VERIFY(model.phase().isReview());
        // A report made after the import has finished must not move the phase back to importing.
        // qWait gives any queued delivery time to arrive.
        std::thread([progress = service.lastProgress] { progress(0.95); }).join();
        QTest::qWait(20);
        QCOMPARE(model.phase(), ImportPhase::review());
        QVERIFY(!model.isImportRunning());
    }

    void failuresShowTheirDescriptionUntilTheNextImport()
    {
        ParallelsImportServiceFake service;
        LongOperationRegistry registry;
        ParallelsImportViewModel model(parallelsImportTestPackage(), {}, service, nullptr, &registry);
        bool imported = false;
        model.startImport([&](std::shared_ptr<VMRecord>) { imported = true; });
        service.result.reject(HalvaneError::vmImportFailed(QStringLiteral("qemu-img exited with status 1")));
        QTRY_VERIFY(model.phase().isReview());
        // The model shows the rejection's description prefixed with "Failed to import VM: ".
        QCOMPARE(model.errorMessage(), std::optional<QString>(QStringLiteral("Failed to import VM: qemu-img exited with status 1")));
        QVERIFY(!imported);
        QVERIFY(registry.isEmpty());

        QSignalSpy errors(&model, &ParallelsImportViewModel::errorMessageChanged);
        // Replaces the rejected result with a default one so the second import can be resolved.
        service.result = {};
        model.startImport({});
        QVERIFY(!model.errorMessage());
        // Starting again clears the old error, emitting errorMessageChanged exactly once.
        QCOMPARE(errors.size(), 1);
        service.result.resolve(ParallelsImportServiceFake::makeRecord(QStringLiteral("Windows 11")));
        QTRY_VERIFY(model.phase().isReview());
    }

    void cancellingIsSilent_data()
    {
        // Selects whether the fake rejects with its own error when cancelled, instead of ending
        // through cancellation alone.
        QTest::addColumn<bool>("importerThrowsItsOwnError");
        QTest::newRow("cancellation") << false;
        QTest::newRow("importer error on the way out") << true;
    }

    void cancellingIsSilent()
    {
        QFETCH(bool, importerThrowsItsOwnError);
        ParallelsImportServiceFake service;
        service.reportedFractions = {0.5};
        if (importerThrowsItsOwnError)
            service.errorOnCancellation = HalvaneError::vmImportFailed(QStringLiteral("qemu-img was killed"));
        LongOperationRegistry registry;
        ParallelsImportViewModel model(parallelsImportTestPackage(), {}, service, nullptr, &registry);
        bool imported = false;
        model.startImport([&](std::shared_ptr<VMRecord>) { imported = true; });
        // Waiting until progress reaches 0.5 ensures the cancel lands mid-import.
        QTRY_COMPARE(model.phase(), ImportPhase::importing(0.5));
        model.cancelImport();
        QTRY_VERIFY(model.phase().isReview());
        // In both rows the cancel leaves no error and no imported record, and the model can import
        // again.
        QVERIFY(!model.errorMessage());
        QVERIFY(!imported);
        QVERIFY(registry.isEmpty());
        QVERIFY(model.canImport());
    }

    // The name becomes a folder: one that cannot be is refused before the importer runs.
    void namesThatCannotBeFoldersAreRefusedFirst_data()
    {
        QTest::addColumn<QString>("name");
        // "  .hidden" shows that leading spaces do not hide a leading period from the check.
        QTest::newRow("leading period") << QStringLiteral(".hidden");
        QTest::newRow("padded leading period") << QStringLiteral("  .hidden");
        QTest::newRow("slash") << QStringLiteral("Work/PC");
        QTest::newRow("colon") << QStringLiteral("Work:PC");
        QTest::newRow("control character") << QStringLiteral("Work\aPC");
    }

    void namesThatCannotBeFoldersAreRefusedFirst()
    {
        QFETCH(QString, name);
        ParallelsImportServiceFake service;
        LongOperationRegistry registry;
        ParallelsImportViewModel model(parallelsImportTestPackage(), {}, service, nullptr, &registry);
        model.setName(name);
        model.startImport({});
        // A refused name never reaches the importer and adds no registry entry. It leaves an error
        // that describes the naming rule.
        QVERIFY(service.names.isEmpty());
        QCOMPARE(model.phase(), ImportPhase::review());
        QVERIFY(model.errorMessage());
        QVERIFY2(model.errorMessage()->contains(QStringLiteral("cannot be empty, start with a period")),
                 qPrintable(*model.errorMessage()));
        QVERIFY(registry.isEmpty());
    }

    void theRecordArrivesAfterTheModelIsGone()
    {
        ParallelsImportServiceFake service;
        LongOperationRegistry registry;
        // Allocated on the heap so it can be deleted while the import is still pending.
        auto *model = new ParallelsImportViewModel(parallelsImportTestPackage(), {}, service, nullptr, &registry);
        std::shared_ptr<VMRecord> imported;
        model->startImport([&](std::shared_ptr<VMRecord> record) { imported = std::move(record); });
        // The model is destroyed before the result arrives. The callback passed to startImport
        // must still receive the record, and the registry must still empty.
        delete model;
        const auto record = ParallelsImportServiceFake::makeRecord(QStringLiteral("Windows 11"));
        service.result.resolve(record);
        QTRY_COMPARE(imported, record);
        QVERIFY(registry.isEmpty());
    }
};

HALVANE_TEST_MAIN(TestParallelsImportViewModel)
#include "tst_parallelsimportviewmodel.moc"
