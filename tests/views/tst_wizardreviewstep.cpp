/*
 * Qt Test cases for the wizard's review page: the summary rows for each guest, the Windows
 * drivers-disc row and row spacing, the attachment counts, the elapsed-time format, and the
 * progress section shown during creation. ReviewStepFixture fills the model with fixed hardware
 * choices through choose(). It builds the Step3ReviewView lazily with the fixture's clock, so the
 * elapsed label can be moved forward without real waiting. Summary rows are read through
 * summaryRows() and matched by their label text. The page updates when the model changes after it
 * is built.
 */
#include "core/Directories.h"
#include "core/async/Clock.h"
#include "core/settings/UserDefaults.h"
#include "services/power/HostMemory.h"
#include "services/provisioning/CloudImageService.h"
#include "services/provisioning/LinuxInstallerImageService.h"
#include "services/storage/SettingsService.h"
#include "support/TestSupport.h"
#include "support/WizardViewFixture.h"
#include "viewmodels/CreateVMWizardViewModel.h"
#include "views/vmmanagement/Step3ReviewView.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

// Declaring the metatype lets LinuxDistribution serve as a QTest data column and be read back with
// QFETCH.
Q_DECLARE_METATYPE(halvane::LinuxDistribution)

namespace {

// A wizard model with 4 cores, 8 GB, 64 GB and 1920 × 1080 chosen, and its review page.
struct ReviewStepFixture : test::WizardViewFixture
{

    // The name holds HTML tags and a trailing space so later checks can show it is displayed
    // verbatim, as plain text.
    void choose(VMOSType os)
    {
        model->setSelectedOS(os);
        model->setVmName(QStringLiteral("<b>Dev</b> box "));
        model->setCpuCount(4);
        model->setMemoryMB(8192);
        model->setDiskSizeGB(64);
        model->setDisplayResolution(DisplayResolution{1920, 1080});
        model->setStoragePath(QStringLiteral("/srv/VMs"));
    }

    // Built on the first call with the fixture's clock, from the model state set up to then.
    Step3ReviewView &view()
    {
        if (!page) {
            page = std::make_unique<Step3ReviewView>(*model, &clock);
            page->resize(640, 560);
            page->show();
        }
        return *page;
    }

    // Returns the label of each summary row, in page order.
    QStringList labels()
    {
        QStringList result;
        for (const ReviewRow *row : view().summaryRows())
            result.append(row->labelText()->text());
        return result;
    }

    // Returns the value of the first row with this label. If no row matches it returns a marker,
    // so the comparison fails with readable output instead of dereferencing nothing.
    QString value(const QString &label)
    {
        for (const ReviewRow *row : view().summaryRows()) {
            if (row->labelText()->text() == label)
                return row->valueText()->text();
        }
        return QStringLiteral("<missing>");
    }

    std::unique_ptr<Step3ReviewView> page;
};

// The seven labels every guest shows first, in order. Guest-specific labels follow them.
const QStringList reviewStepCommonLabels{QStringLiteral("Name"),   QStringLiteral("Operating System"),
                                         QStringLiteral("vCPUs"),  QStringLiteral("Memory"),
                                         QStringLiteral("Disk Size"), QStringLiteral("Display"),
                                         QStringLiteral("Storage")};

} // namespace

class TestWizardReviewStep : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The cloudOrAccount column drives both the Linux cloud-image choice and macOS account setup.
    // Non-Linux rows pass Ubuntu as the distribution.
    void summaryFollowsTheGuest_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<LinuxDistribution>("distribution");
        QTest::addColumn<bool>("cloudOrAccount"); // Linux: ready-made system; macOS: account setup
        QTest::addColumn<bool>("desktop");
        QTest::addColumn<QStringList>("guestLabels");
        QTest::addColumn<QString>("checkedLabel");
        QTest::addColumn<QString>("checkedValue");

        QTest::newRow("macOS with account")
            << VMOSType::macOS << LinuxDistribution::ubuntu << true << false
            << QStringList{QStringLiteral("Restore Image"), QStringLiteral("Account")} << QStringLiteral("Account")
            << QStringLiteral("ada");
        QTest::newRow("macOS without account")
            << VMOSType::macOS << LinuxDistribution::ubuntu << false << false << QStringList{QStringLiteral("Restore Image")}
            << QStringLiteral("Restore Image") << QStringLiteral("Latest supported IPSW");
        QTest::newRow("Ubuntu with desktop")
            << VMOSType::linux << LinuxDistribution::ubuntu << true << true
            << QStringList{QStringLiteral("Linux Distribution"), QStringLiteral("System Image"), QStringLiteral("Account")}
            << QStringLiteral("System Image") << QStringLiteral("Ubuntu 24.04 LTS cloud image, with the GNOME desktop");
        QTest::newRow("Ubuntu server")
            << VMOSType::linux << LinuxDistribution::ubuntu << true << false
            << QStringList{QStringLiteral("Linux Distribution"), QStringLiteral("System Image"), QStringLiteral("Account")}
            << QStringLiteral("System Image") << QStringLiteral("Ubuntu 24.04 LTS cloud image");
        QTest::newRow("Ubuntu installer")
            << VMOSType::linux << LinuxDistribution::ubuntu << false << false
            << QStringList{QStringLiteral("Linux Distribution"), QStringLiteral("Installer ISO")}
            << QStringLiteral("Installer ISO") << QStringLiteral("Ubuntu 24.04 LTS ARM64 installer from the official source");
        // Alpine has no cloud image: the installer row even with the ready-made system chosen.
        QTest::newRow("Alpine")
            << VMOSType::linux << LinuxDistribution::alpine << true << false
            << QStringList{QStringLiteral("Linux Distribution"), QStringLiteral("Installer ISO")}
            << QStringLiteral("Installer ISO") << QStringLiteral("Alpine 3.24 ARM64 installer from the official source");
        QTest::newRow("Fedora installer")
            << VMOSType::linux << LinuxDistribution::fedora << false << false
            << QStringList{QStringLiteral("Linux Distribution"), QStringLiteral("Installer ISO")}
            << QStringLiteral("Linux Distribution") << QStringLiteral("Fedora");
        QTest::newRow("Windows manual")
            << VMOSType::windows << LinuxDistribution::ubuntu << false << false
            << QStringList{QStringLiteral("Installer ISO"), QStringLiteral("Windows Setup"), QStringLiteral("Drivers Disc")}
            << QStringLiteral("Installer ISO") << QStringLiteral("/isos/Win11_<ARM64>.iso");
    }

    // Every guest's fields are filled whatever the OS. Because labels are compared exactly, each
    // row also proves the summary ignores settings of other guests, such as the Windows ISO on a
    // Linux guest.
    void summaryFollowsTheGuest()
    {
        QFETCH(VMOSType, os);
        QFETCH(LinuxDistribution, distribution);
        QFETCH(bool, cloudOrAccount);
        QFETCH(bool, desktop);
        QFETCH(QStringList, guestLabels);
        QFETCH(QString, checkedLabel);
        QFETCH(QString, checkedValue);

        ReviewStepFixture f;
        f.choose(os);
        f.model->setSelectedLinuxDistribution(distribution);
        f.model->setLinuxUsesCloudImage(cloudOrAccount);
        f.model->setLinuxInstallsDesktop(desktop);
        f.model->setLinuxUsername(QStringLiteral("ada"));
        f.model->setAutoSetupAccount(cloudOrAccount);
        f.model->setAccountUsername(QStringLiteral("ada"));
        f.model->setWindowsAutoSetup(false);
        f.model->setWindowsISOPath(QStringLiteral("/isos/Win11_<ARM64>.iso"));

        QCOMPARE(f.labels(), reviewStepCommonLabels + guestLabels);
        QCOMPARE(f.value(checkedLabel), checkedValue);
        QCOMPARE(f.value(QStringLiteral("Name")), QStringLiteral("<b>Dev</b> box "));
        QCOMPARE(f.value(QStringLiteral("vCPUs")), QStringLiteral("4"));
        QCOMPARE(f.value(QStringLiteral("Memory")), QStringLiteral("8 GB"));
        QCOMPARE(f.value(QStringLiteral("Disk Size")), QStringLiteral("64 GB"));
        QCOMPARE(f.value(QStringLiteral("Display")), QStringLiteral("1920 \u00D7 1080"));
        QCOMPARE(f.value(QStringLiteral("Storage")), QStringLiteral("/srv/VMs"));
        // Only the storage path and the Windows installer path use a monospaced value. Every value
        // is plain, selectable text, and every label has the fixed ReviewRow width.
        for (const ReviewRow *row : f.view().summaryRows()) {
            const QString label = row->labelText()->text();
            const bool path = label == QStringLiteral("Storage")
                              || (os == VMOSType::windows && label == QStringLiteral("Installer ISO"));
            QVERIFY2(row->usesMonospacedValue() == path, qPrintable(label));
            QCOMPARE(row->valueText()->textFormat(), Qt::PlainText);
            QVERIFY(row->valueText()->textInteractionFlags() & Qt::TextSelectableByMouse);
            QCOMPARE(row->labelText()->width(), ReviewRow::labelWidth);
        }
        // A label named "note" in the summary group is the licence note, which only Windows gets.
        const bool licenceNote = f.view().findChild<QGroupBox *>(QStringLiteral("summaryGroup"))
                                     ->findChild<QLabel *>(QStringLiteral("note")) != nullptr;
        QCOMPARE(licenceNote, os == VMOSType::windows);
        // The screenshot is saved for one data row only.
        if (QTest::currentDataTag() == QByteArrayLiteral("Ubuntu with desktop"))
            QVERIFY(f.view().grab().save(test::WizardViewFixture::artifact(QStringLiteral("wizard-review-linux.png"))));
    }

    // The Windows summary names the drivers disc the VM will get, or says there is none, and
    // every row is as high as its value at the page's width: no gaps below long paths.
    void windowsSummaryNamesTheDriversDisc_data()
    {
        QTest::addColumn<bool>("hasDisc");
        QTest::newRow("no drivers disc") << false;
        QTest::newRow("a drivers disc") << true;
    }

    void windowsSummaryNamesTheDriversDisc()
    {
        QFETCH(bool, hasDisc);
        // The disc path sits under the application data directory. It is written with a volume
        // label only for the row that has a disc.
        const QString disc = QDir(Directories::applicationData()).filePath(QStringLiteral("Drivers/virtio-win.iso"));
        if (hasDisc) {
            QVERIFY(test::writeLabelledDiscImage(disc, "virtio-win-0.1.262"));
        }
        // The scope guard deletes the disc file when the test returns, including the early return
        // of a failed check.
        const auto removeDisc = qScopeGuard([disc] { QFile::remove(disc); });
        ReviewStepFixture f;
        f.choose(VMOSType::windows);
        f.model->setStoragePath(QStringLiteral("/tmp/halvane-screens/a rather long folder name/VMs"));
        f.model->setWindowsISOPath(QStringLiteral("/tmp/halvane-screens/Win11_24H2_English_Arm64.iso"));
        // Events are flushed after the resize so the layout sets row geometry before it is
        // measured.
        f.view().resize(700, 400);
        QCoreApplication::processEvents();

        QCOMPARE(f.labels().last(), QStringLiteral("Drivers Disc"));
        QCOMPARE(f.value(QStringLiteral("Drivers Disc")),
                 hasDisc ? disc : QStringLiteral("None found, so Windows will have no network adapter"));
        // A found disc is shown as a monospaced path. The none-found message is not.
        QCOMPARE(f.view().summaryRows().last()->usesMonospacedValue(), hasDisc);

        const QList<ReviewRow *> rows = f.view().summaryRows();
        // Each value must be exactly one font line high, and each row exactly as high as its
        // value. Consecutive rows must be 12 px apart. QRect::bottom() is top + height − 1, so a
        // row at y 0 with height 17 ends at 16, and the next must start at 29: 29 − 16 − 1 = 12.
        for (qsizetype i = 0; i < rows.size(); ++i) {
            const ReviewRow *row = rows.at(i);
            const QString label = row->labelText()->text();
            // One line each at this width: every value here fits.
            QCOMPARE(row->valueText()->height(), QFontMetrics(row->valueText()->font()).height());
            QVERIFY2(row->height() == row->valueText()->height(), qPrintable(label));
            if (i > 0)
                QVERIFY2(row->y() - rows.at(i - 1)->geometry().bottom() - 1 == 12, qPrintable(label));
        }
    }

    // Attachments list shared folders, additional images and USB storage with their counts. Images
    // count for Linux guests only, and the group is absent when no row applies.
    void attachmentsCountWhatTheGuestGets_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<int>("folders");
        QTest::addColumn<int>("images");
        QTest::addColumn<int>("usb");
        QTest::addColumn<QStringList>("rows");

        QTest::newRow("nothing") << VMOSType::linux << 0 << 0 << 0 << QStringList{};
        // Extra images go to Linux guests only.
        QTest::newRow("macOS images only") << VMOSType::macOS << 0 << 2 << 0 << QStringList{};
        QTest::newRow("Windows images only") << VMOSType::windows << 0 << 1 << 0 << QStringList{};
        QTest::newRow("Linux images") << VMOSType::linux << 0 << 2 << 0
                                      << QStringList{QStringLiteral("Additional Images 2 configured")};
        QTest::newRow("everything on Linux")
            << VMOSType::linux << 1 << 1 << 3
            << QStringList{QStringLiteral("Shared Folders 1 configured"), QStringLiteral("Additional Images 1 configured"),
                           QStringLiteral("USB Storage 3 configured")};
        QTest::newRow("macOS folders and usb")
            << VMOSType::macOS << 2 << 1 << 1
            << QStringList{QStringLiteral("Shared Folders 2 configured"), QStringLiteral("USB Storage 1 configured")};
    }

    void attachmentsCountWhatTheGuestGets()
    {
        QFETCH(VMOSType, os);
        QFETCH(int, folders);
        QFETCH(int, images);
        QFETCH(int, usb);
        QFETCH(QStringList, rows);
        ReviewStepFixture f;
        f.choose(os);
        QList<SharedFolder> shared;
        for (int i = 0; i < folders; ++i)
            shared.append(SharedFolder{QUuid::createUuid(), QStringLiteral("/home/me/f%1").arg(i), QStringLiteral("f%1").arg(i), false});
        f.model->setSharedFolders(shared);
        // QStringList(n, value) repeats the same path n times. Only the count matters here.
        f.model->setMountedImages(QStringList(images, QStringLiteral("/img/extra.iso")));
        f.model->setUsbStorageDevices(QStringList(usb, QStringLiteral("/img/usb.img")));

        // A null group means the page added no attachments section at all.
        QWidget *group = f.view().attachmentsGroup();
        QCOMPARE(group != nullptr, !rows.isEmpty());
        if (!group)
            return;
        QStringList shown;
        for (const ReviewRow *row : group->findChildren<ReviewRow *>())
            shown.append(row->labelText()->text() + u' ' + row->valueText()->text());
        QCOMPARE(shown, rows);
        const QList<QLabel *> notes = group->findChildren<QLabel *>(QStringLiteral("note"));
        // Each attachment row carries one note. With folders present, the first note is the
        // model's shared-folder explanation.
        QCOMPARE(notes.size(), rows.size());
        if (folders > 0)
            QCOMPARE(notes.first()->text(), f.model->sharedFoldersExplanation());
    }

    // Elapsed time is shown as minutes and seconds with fractions dropped: 999 ms is 00:00 and
    // 59.9 s is 00:59. Minutes never roll over into hours: 3725 s is 62 min 5 s, shown as 62:05,
    // and ten hours is 600:00.
    void elapsedClockText_data()
    {
        QTest::addColumn<qint64>("milliseconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("under a second") << qint64(999) << QStringLiteral("00:00");
        QTest::newRow("59.9 s") << qint64(59900) << QStringLiteral("00:59");
        QTest::newRow("61 s") << qint64(61000) << QStringLiteral("01:01");
        QTest::newRow("3725 s") << qint64(3725000) << QStringLiteral("62:05");
        QTest::newRow("ten hours") << qint64(36000000) << QStringLiteral("600:00");
    }

    void elapsedClockText()
    {
        QFETCH(qint64, milliseconds);
        QFETCH(QString, text);
        // A fixed UTC start keeps the test independent of the local time zone. Only the difference
        // between the two times matters.
        const QDateTime start(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
        QCOMPARE(Step3ReviewView::elapsedTimeString(start, start.addMSecs(milliseconds)), text);
    }

    // The progress group exists only while creating. Its bar is indeterminate until a fraction
    // arrives and then tracks it. The elapsed label counts from the model's start time, using the
    // fixture clock. When creation ends, the group goes away and no clock timer stays pending.
    void progressShowsWhileCreating()
    {
        ReviewStepFixture f;
        f.choose(VMOSType::linux);
        QVERIFY(!f.view().progressGroup());

        f.model->setIsCreating(true);
        f.model->setCreationStatusTitle(QStringLiteral("Downloading <Ubuntu>"));
        f.model->setCreationStatusDetail(QStringLiteral("From cloud-images.ubuntu.com"));
        QVERIFY(f.view().progressGroup());
        QVERIFY(!f.view().elapsedLabel());
        // No fraction: the bar runs without one.
        QCOMPARE(f.view().progressBar()->maximum(), 0);
        auto *title = f.view().progressGroup()->findChild<QLabel *>(QStringLiteral("creationStatusTitle"));
        QCOMPARE(title->text(), QStringLiteral("Downloading <Ubuntu>"));
        // Plain text makes the angle brackets in the title show literally.
        QCOMPARE(title->textFormat(), Qt::PlainText);

        f.model->setCreationProgressFraction(0.0);
        QVERIFY(f.view().progressBar()->maximum() > 0);
        QCOMPARE(f.view().progressBar()->value(), 0);
        f.model->setCreationProgressFraction(0.5);
        // A fraction of 0.5 must give half the bar's maximum.
        QCOMPARE(f.view().progressBar()->value(), f.view().progressBar()->maximum() / 2);

        // The clock counts from the start of the creation, not from when the line appeared.
        f.model->setCreationStartedAt(f.clock.now().addSecs(-59));
        QCOMPARE(f.view().elapsedLabel()->text(), QStringLiteral("Elapsed: 00:59"));
        f.clock.advance(std::chrono::seconds(2));
        QCOMPARE(f.view().elapsedLabel()->text(), QStringLiteral("Elapsed: 01:01"));
        QVERIFY(f.view().grab().save(test::WizardViewFixture::artifact(QStringLiteral("wizard-review-progress.png"))));

        f.model->setIsCreating(false);
        QVERIFY(!f.view().progressGroup());
        // Ending creation must also stop the timer that drove the elapsed label.
        QCOMPARE(f.clock.pendingTimerCount(), 0);
    }
};

HALVANE_TEST_MAIN(TestWizardReviewStep)
#include "tst_wizardreviewstep.moc"
