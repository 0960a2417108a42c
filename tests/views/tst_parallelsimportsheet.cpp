/*
 * Drives the import sheet as a shown widget over a fake import service, finding its children by
 * object name and checking their texts, visibility and the two closures the sheet is given. The
 * fake records each name it is asked to import, reports progress fractions set by the test, and
 * holds a result that a test resolves or rejects. That result moves the sheet from review to
 * running and then to done or failed. Three tests also save grabs of the sheet as PNG files beside
 * the test binary.
 */
#include "services/storage/LongOperationRegistry.h"
#include "support/ParallelsImportServiceFake.h"
#include "support/TestSupport.h"
#include "views/components/MacSheetLayout.h"
#include "views/components/SymbolTextLabel.h"
#include "views/vmmanagement/ParallelsImportSheet.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace halvane;
using halvane::testing::ParallelsImportServiceFake;

namespace {

// Every test starts from these fixed facts: 6 processors, 8192 MB and a 64 GiB disk. Only the
// disk-note test passes a nonzero skipped count.
ParallelsVMPackage parallelsImportSheetPackage(int skippedDisks = 0)
{
    ParallelsVMPackage package;
    package.packagePath = QStringLiteral("/Users/me/Parallels/Windows 11.pvm");
    package.name = QStringLiteral("Windows 11");
    package.cpuCount = 6;
    package.memoryMB = 8192;
    package.diskSizeBytes = 64ULL << 30;
    package.skippedDiskCount = skippedDisks;
    return package;
}

// Makes the artifacts folder beside the executable before returning a path in it, because saving a
// grab into a missing folder fails; mkpath's own result is not checked.
QString parallelsImportSheetArtifact(const QString &name)
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/artifacts");
    QDir().mkpath(folder);
    return folder + u'/' + name;
}

// One sheet over a fake importer, with what its closures were told.
struct ParallelsImportSheetFixture
{
    // The two closures count cancels and collect imported records, so tests can tell a cancel from
    // an import without the model. The sheet is shown because later checks read isVisible.
    explicit ParallelsImportSheetFixture(ParallelsVMPackage package = parallelsImportSheetPackage())
    {
        auto *model = new ParallelsImportViewModel(std::move(package), {QStringLiteral("Other")}, service, nullptr,
                                                   &registry);
        sheet = new ParallelsImportSheet(
            model, [this] { ++cancels; }, [this](std::shared_ptr<VMRecord> record) { imported.append(record); });
        sheet->show();
    }
    // The destructor body runs before the members are destroyed, so the sheet is deleted while the
    // fake service and registry it was built over still exist.
    ~ParallelsImportSheetFixture() { delete sheet; }

    template<typename T>
    T *find(const QString &name) const
    {
        return sheet->findChild<T *>(name);
    }
    // Value labels are named after their row plus "Value", so "memory" finds "memoryValue".
    QLabel *value(const QString &row) const { return find<QLabel>(row + QStringLiteral("Value")); }

    ParallelsImportServiceFake service;
    LongOperationRegistry registry;
    ParallelsImportSheet *sheet = nullptr;
    int cancels = 0;
    QList<std::shared_ptr<VMRecord>> imported;
};

// The sheet must have a child named "notes", because the lookup is used without a null check. The
// texts keep findChildren order, and the tests read the first and last of them.
QStringList parallelsImportSheetNotes(const ParallelsImportSheet &sheet)
{
    QStringList texts;
    for (const SymbolTextLabel *note : sheet.findChild<QWidget *>(QStringLiteral("notes"))->findChildren<SymbolTextLabel *>())
        texts.append(note->textLabel()->text());
    return texts;
}

} // namespace

class TestParallelsImportSheet : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The source row shows only the package's file name. Rows holding package text are plain text,
    // so markup in a name is shown as typed. An idle sheet hides progress and error and enables
    // Import.
    void showsThePackageFacts()
    {
        ParallelsImportSheetFixture f;
        auto *frame = f.sheet->findChild<MacSheetLayout *>();
        QCOMPARE(frame->titleLabel()->text(), QStringLiteral("Import from Parallels Desktop"));
        QCOMPARE(f.sheet->width(), ParallelsImportSheet::sheetWidth);
        QCOMPARE(f.find<QLineEdit>(QStringLiteral("nameField"))->text(), QStringLiteral("Windows 11"));
        QCOMPARE(static_cast<MiddleElidedLabel *>(f.value(QStringLiteral("source")))->fullText(),
                 QStringLiteral("Windows 11.pvm"));
        QCOMPARE(f.value(QStringLiteral("processors"))->text(), QStringLiteral("6"));
        // 8192 MB and 64 GiB in units of 1,024.
        QCOMPARE(f.value(QStringLiteral("memory"))->text(), QStringLiteral("8 GB"));
        QCOMPARE(f.value(QStringLiteral("disk"))->text(), QStringLiteral("64 GB"));
        for (const QString &row : {QStringLiteral("source"), QStringLiteral("memory")})
            QCOMPARE(f.value(row)->textFormat(), Qt::PlainText);
        QVERIFY(!f.find<QWidget>(QStringLiteral("importProgress"))->isVisible());
        QVERIFY(!f.find<QLabel>(QStringLiteral("errorText"))->isVisible());
        QVERIFY(f.find<QPushButton>(QStringLiteral("importButton"))->isEnabled());
        QVERIFY(f.sheet->grab().save(parallelsImportSheetArtifact(QStringLiteral("parallels-import-review.png"))));
    }

    // Skipped disks add one note after the three fixed ones, so two skipped disks give four notes
    // with the disk note last.
    void skippedDisksAddANote_data()
    {
        QTest::addColumn<int>("skipped");
        QTest::addColumn<QString>("lastNote");
        QTest::newRow("none") << 0 << QStringLiteral("After the first start, uninstall Parallels Tools in Windows, "
                                                     "then install the drivers from the drivers disc in Device "
                                                     "Manager.");
        QTest::newRow("two")
            << 2 << QStringLiteral("Only the system disk is imported. 2 other disk(s) stay in Parallels Desktop.");
    }

    void skippedDisksAddANote()
    {
        QFETCH(int, skipped);
        QFETCH(QString, lastNote);
        ParallelsImportSheetFixture f(parallelsImportSheetPackage(skipped));
        const QStringList notes = parallelsImportSheetNotes(*f.sheet);
        QCOMPARE(notes.size(), skipped ? 4 : 3);
        QCOMPARE(notes.first(), QStringLiteral("Shut down Windows in Parallels Desktop before importing."));
        QCOMPARE(notes.last(), lastNote);
    }

    // A name of 200 letters between two markers is too wide for the row. The shown text keeps both
    // ends around an ellipsis (U+2026), while the tooltip keeps all of it.
    void aLongSourceNameKeepsItsStartAndEnd()
    {
        ParallelsVMPackage package = parallelsImportSheetPackage();
        package.packagePath = QStringLiteral("/p/Start-") + QString(200, u'x') + QStringLiteral("-End.pvm");
        ParallelsImportSheetFixture f(package);
        const QString shown = f.value(QStringLiteral("source"))->text();
        QVERIFY2(shown.startsWith(QStringLiteral("Start-")) && shown.endsWith(QStringLiteral("-End.pvm"))
                     && shown.contains(QChar(0x2026)),
                 qPrintable(shown));
        QCOMPARE(f.value(QStringLiteral("source"))->toolTip(), QStringLiteral("Start-") + QString(200, u'x') + QStringLiteral("-End.pvm"));
    }

    // Spaces alone disable Import and make Return do nothing. Appending "PC " enables Import, and
    // the service gets the name untrimmed. The record reaches the import closure through the event
    // loop, hence QTRY, and the sheet then closes as accepted without calling the cancel closure.
    void blankNamesDisableImportAndReturnImports()
    {
        ParallelsImportSheetFixture f;
        auto *field = f.find<QLineEdit>(QStringLiteral("nameField"));
        auto *import = f.find<QPushButton>(QStringLiteral("importButton"));
        field->selectAll();
        QTest::keyClicks(field, QStringLiteral("   "));
        QVERIFY(!import->isEnabled());
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(f.service.names.isEmpty());

        QTest::keyClicks(field, QStringLiteral("PC "));
        QVERIFY(import->isEnabled());
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(f.service.names, QStringList{QStringLiteral("   PC ")});
        const auto record = ParallelsImportServiceFake::makeRecord(QStringLiteral("PC"));
        f.service.result.resolve(record);
        QTRY_COMPARE(f.imported.size(), 1);
        QCOMPARE(f.imported.first(), record);
        QCOMPARE(f.sheet->result(), int(QDialog::Accepted));
        QVERIFY(!f.sheet->isVisible());
        QCOMPARE(f.cancels, 0);
    }

    // A fraction of 0.427 shows as 42% in the text, cut rather than rounded, and as 427 in the
    // bar. The first Escape stops the running import and returns to review without calling the
    // cancel closure. Only a second Escape, with nothing running, cancels and hides the sheet.
    void escapeCancelsTheImportThenCloses()
    {
        ParallelsImportSheetFixture f;
        f.service.reportedFractions = {0.427};
        f.find<QPushButton>(QStringLiteral("importButton"))->click();
        auto *progressText = f.find<QLabel>(QStringLiteral("progressText"));
        QTRY_COMPARE(progressText->text(), QStringLiteral("Converting the disk… 42%"));
        QVERIFY(f.find<QWidget>(QStringLiteral("importProgress"))->isVisible());
        QCOMPARE(f.find<QProgressBar>(QStringLiteral("progressBar"))->value(), 427);
        QVERIFY(!f.find<QLineEdit>(QStringLiteral("nameField"))->isEnabled());
        QVERIFY(!f.find<QPushButton>(QStringLiteral("importButton"))->isEnabled());
        QVERIFY(f.sheet->grab().save(parallelsImportSheetArtifact(QStringLiteral("parallels-import-progress.png"))));

        // Closing the window is refused while the import runs.
        QVERIFY(!f.sheet->close());
        QVERIFY(f.sheet->isVisible());
        QTest::keyClick(f.sheet, Qt::Key_Escape);
        QVERIFY(f.sheet->isVisible());
        QTRY_VERIFY(!f.find<QWidget>(QStringLiteral("importProgress"))->isVisible());
        QVERIFY(!f.find<QLabel>(QStringLiteral("errorText"))->isVisible());
        QCOMPARE(f.cancels, 0);
        QVERIFY(f.imported.isEmpty());

        QTest::keyClick(f.sheet, Qt::Key_Escape);
        QCOMPARE(f.cancels, 1);
        QVERIFY(!f.sheet->isVisible());
    }

    // The rejection lands asynchronously, so the test waits for it. The message keeps its tags as
    // literal text and is drawn in the palette's red. The sheet stays open with the name editable
    // for another try.
    void failuresShowInRedAsPlainText()
    {
        ParallelsImportSheetFixture f;
        f.find<QPushButton>(QStringLiteral("importButton"))->click();
        f.service.result.reject(HalvaneError::vmImportFailed(QStringLiteral("<b>disk</b> unreadable")));
        auto *error = f.find<QLabel>(QStringLiteral("errorText"));
        QTRY_VERIFY(error->isVisible());
        QCOMPARE(error->text(), QStringLiteral("Failed to import VM: <b>disk</b> unreadable"));
        QCOMPARE(error->textFormat(), Qt::PlainText);
        QCOMPARE(error->palette().color(QPalette::WindowText),
                 Hv::systemColor(Hv::SystemColor::red, f.sheet->palette()));
        QVERIFY(f.find<QLineEdit>(QStringLiteral("nameField"))->isEnabled());
        QVERIFY(f.sheet->isVisible());
        QVERIFY(f.sheet->grab().save(parallelsImportSheetArtifact(QStringLiteral("parallels-import-error.png"))));
    }

    // A name with a slash is refused before the service is called, and the error shows without any
    // progress.
    void anInvalidNameIsRefusedInRed()
    {
        ParallelsImportSheetFixture f;
        auto *field = f.find<QLineEdit>(QStringLiteral("nameField"));
        field->selectAll();
        QTest::keyClicks(field, QStringLiteral("Work/PC"));
        f.find<QPushButton>(QStringLiteral("importButton"))->click();
        QVERIFY(f.service.names.isEmpty());
        QVERIFY(f.find<QLabel>(QStringLiteral("errorText"))->isVisible());
        QVERIFY(!f.find<QWidget>(QStringLiteral("importProgress"))->isVisible());
    }
};

// The moc file included next supplies the meta-object code for the Q_OBJECT test class declared in
// this .cpp.
HALVANE_TEST_MAIN(TestParallelsImportSheet)
#include "tst_parallelsimportsheet.moc"
