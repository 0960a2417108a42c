// The wizard's creation flow end to end: the wizard's model over the real VM service and
// creation service, a real library store and the simulated engine. Only the downloads and
// the macOS installation are stand-ins (this host runs no macOS).
#include "engine/VMBundle.h"
#include "services/power/HostMemory.h"
#include "services/provisioning/CloudImageService.h"
#include "services/provisioning/LinuxInstallerImageService.h"
#include "services/provisioning/MacOSInstallService.h"
#include "support/TestSupport.h"
#include "support/VMServiceFixture.h"
#include "viewmodels/CreateVMWizardViewModel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <thread>

using namespace halvane;

namespace {

// Hands out a local installer file, reporting from a thread of its own as the real one does.
class WizardFlowInstallerService final : public LinuxInstallerImageServiceProtocol
{
public:
    // It records the storage path and reports one status from another thread. It then yields once
    // and returns a download that points at the fixture's local file.
    Task<LinuxInstallerDownload> downloadLatestInstaller(LinuxDistribution distribution,
                                                         std::optional<QString> storagePath,
                                                         LinuxInstallerStatusHandler statusHandler) override
    {
        // A missing path is recorded as an empty string, so the test can compare the whole list.
        storagePaths.append(storagePath.value_or(QString()));
        // The thread is joined at once: the handler runs off the main thread, but always before
        // the coroutine goes on.
        std::thread([statusHandler] {
            statusHandler(QStringLiteral("Downloading Alpine 3.24.1"), QStringLiteral("From the official mirror"));
        }).join();
        // Returns control to the event loop once before producing the result.
        co_await yieldToEventLoop();
        LinuxInstallerDownload download;
        download.distribution = distribution;
        download.releaseLabel = QStringLiteral("Alpine 3.24.1 ARM64 Installer");
        download.downloadURL = QUrl(QStringLiteral("https://dl-cdn.example.org/alpine-3.24.1-aarch64.iso"));
        download.localFilePath = localFile;
        co_return download;
    }

    // Set by the fixture to a file it writes under its folder.
    QString localFile;
    // One entry per download request, in call order.
    QStringList storagePaths;
};

class WizardFlowCloudImageService final : public CloudImageServiceProtocol
{
public:
    // Any call throws, so any creation that reaches this service fails with that error.
    Task<QString> download(LinuxCloudImage, QString, std::optional<QUrl>, CloudImageProgress) override
    {
        throw HalvaneError::vmCreationFailed(QStringLiteral("no cloud image in this test"));
        co_return QString();
    }
};

class WizardFlowMemoryProbe final : public HostMemoryProbing
{
public:
    // Reports no memory snapshot at all.
    std::optional<HostMemorySnapshot> currentSnapshot() const override { return std::nullopt; }
};

// Writes a small macOS bundle the way the installation would, reporting its phases, or fails
// once the bundle folder exists.
class WizardFlowMacInstaller final : public MacOSInstallServiceProtocol
{
public:
    // It reports two phases with a yield after each, then creates the bundle folder. Only after
    // that does it throw when fail is set, so a failed install leaves a folder behind for the
    // service to remove.
    Task<MacOSInstallResult> installLatestMacOS(QString bundlePath, qint64 cpus, qint64 memory, quint64 disk,
                                                VMDisplayConfig shown, OnProgress onProgress) override
    {
        // Counts every call, including creations made by the service directly, not through the
        // wizard.
        ++calls;
        onProgress(MacOSInstallPhase::fetchingRestoreImage());
        co_await yieldToEventLoop();
        onProgress(MacOSInstallPhase::downloadingRestoreImage(0.5));
        co_await yieldToEventLoop();
        VMBundle::create(bundlePath, 1 << 20);
        if (fail)
            throw HalvaneError::vmCreationFailed(QStringLiteral("the restore image is damaged"));
        HalvaneVMConfig config;
        config.os = VMOSType::macOS;
        config.cpuCount = int(cpus);
        // The megabyte count is shifted left by 20, that is multiplied by 1,048,576, so 2048
        // becomes 2147483648 bytes.
        config.memoryBytes = quint64(memory) << 20;
        config.diskSizeBytes = disk;
        config.macAddress = QStringLiteral("52:54:00:12:34:56");
        config.display = shown;
        // Written inside the bundle that was just created.
        config.write(bundlePath + QStringLiteral("/config.json"));
        onProgress(MacOSInstallPhase::installing(0.75));
        co_await yieldToEventLoop();
        co_return MacOSInstallResult{config, QStringLiteral("macOS 15.2.0 (24C101)"), QStringLiteral("ipsw:24C101")};
    }

    int calls = 0;
    bool fail = false;
};

struct WizardFlowFixture
{
    // macInstaller is declared before vms, so it is already constructed when vms receives its
    // address; members are built in declaration order.
    WizardFlowFixture() : vms(serviceOptions(&macInstaller))
    {
        // A 4096-byte file of zeros under the fixture folder gives the installer result a real
        // file.
        installers.localFile = vms.under->folder() + QStringLiteral("/alpine-3.24.1-aarch64.iso");
        QFile iso(installers.localFile);
        if (iso.open(QIODevice::WriteOnly))
            iso.write(QByteArray(4096, '\0'));
        CreateVMWizardViewModel::Environment environment;
        environment.clock = &vms.under->clock();
        // Every path reports 2 to the 42nd bytes free, so disk space never blocks creation.
        environment.availableCapacity = [](const QString &) { return std::optional<qint64>(qint64(1) << 42); };
        model = std::make_unique<CreateVMWizardViewModel>(vms.settings, installers, cloudImages, memory, false,
                                                          environment);
        // The service and model context are attached before any creation is started.
        model->configure(vms.service.get());
        model->setModelContext(&vms.context());
        // titles and fractions record every change in order; the macOS case compares them against
        // the reported phases.
        QObject::connect(model.get(), &CreateVMWizardViewModel::creationStatusTitleChanged, model.get(),
                         [this] { titles.append(model->creationStatusTitle()); });
        QObject::connect(model.get(), &CreateVMWizardViewModel::creationProgressFractionChanged, model.get(),
                         [this] { fractions.append(model->creationProgressFraction()); });
    }

    static test::VMServiceFixture::Options serviceOptions(MacOSInstallServiceProtocol *installer)
    {
        test::VMServiceFixture::Options options;
        options.macOSInstaller = installer;
        return options;
    }

    // drive runs the creation to its end and yields the record, or null when the creation failed.
    std::shared_ptr<VMRecord> create() { return vms.under->drive(model->createVM()); }

    WizardFlowMacInstaller macInstaller;
    test::VMServiceFixture vms;
    WizardFlowInstallerService installers;
    WizardFlowCloudImageService cloudImages;
    WizardFlowMemoryProbe memory;
    std::unique_ptr<CreateVMWizardViewModel> model;
    QStringList titles;
    QList<std::optional<double>> fractions;
};

} // namespace

class TestCreateVMWizardFlow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void linuxInstallerRouteCreatesTheVM()
    {
        WizardFlowFixture f;
        f.model->setSelectedOS(VMOSType::linux);
        f.model->setSelectedLinuxDistribution(LinuxDistribution::alpine);
        // The spaces around the name are trimmed, so the record is named "Alpine box".
        f.model->setVmName(QStringLiteral("  Alpine box "));
        f.model->setCpuCount(2);
        f.model->setMemoryMB(2048);
        f.model->setDiskSizeGB(32);
        QVERIFY(f.model->canCreate());

        const std::shared_ptr<VMRecord> record = f.create();
        QVERIFY2(record, qPrintable(f.model->errorMessage()));
        QCOMPARE(record->name(), QStringLiteral("Alpine box"));
        QCOMPARE(record->osType(), VMOSType::linux);
        // The downloaded installer is kept on the record for the VM's first boot.
        QCOMPARE(record->pendingInstallerImagePath(), std::optional<QString>(f.installers.localFile));
        // The installer was asked exactly once, with the library's storage folder as its path.
        QCOMPARE(f.installers.storagePaths, QStringList{f.vms.storage()});
        // The VM is in the library, in the store and on disk, under the storage folder.
        QCOMPARE(f.vms.service->vms().size(), 1);
        QCOMPARE(f.vms.service->vms().first()->id(), record->id());
        QVERIFY(QFileInfo(record->vmPath()).isDir());
        // The VM's bundle sits directly in the storage folder.
        QCOMPARE(QFileInfo(record->vmPath()).absolutePath(), QFileInfo(f.vms.storage()).absoluteFilePath());
        QVERIFY(f.titles.contains(QStringLiteral("Downloading Alpine 3.24.1")));
        QVERIFY(!f.model->isCreating());
        QVERIFY(!f.model->showError());

        // The same name again is refused before anything is made.
        f.model->setVmName(QStringLiteral("alpine BOX"));
        QVERIFY(!f.create());
        QCOMPARE(f.vms.service->vms().size(), 1);
    }

    void macOSInstallPhasesReachTheWizard()
    {
        WizardFlowFixture f;
        f.model->setSelectedOS(VMOSType::macOS);
        f.model->setVmName(QStringLiteral("Sequoia"));
        const std::shared_ptr<VMRecord> record = f.create();
        QVERIFY2(record, qPrintable(f.model->errorMessage()));
        QCOMPARE(f.macInstaller.calls, 1);
        // The wizard's opening text, then every phase the installation reported, in order,
        // with its fraction.
        QCOMPARE(f.titles, (QStringList{QStringLiteral("Downloading Restore Image"),
                                        QStringLiteral("Checking Latest macOS Version"),
                                        QStringLiteral("Downloading macOS Restore Image"),
                                        QStringLiteral("Installing macOS")}));
        // The fractions reported with the phases reach the wizard too.
        QVERIFY(f.fractions.contains(std::optional<double>(0.5)));
        QVERIFY(f.fractions.contains(std::optional<double>(0.75)));
        QCOMPARE(f.vms.service->vms().size(), 1);

        // Once its creation is over, phases of another creation no longer reach this wizard.
        const qsizetype before = f.titles.size();
        VMConfiguration direct;
        direct.storagePath = f.vms.storage();
        QVERIFY(f.vms.under->drive(f.vms.service->createVM(QStringLiteral("Other"), VMOSType::macOS, direct)));
        // The direct creation still reaches the installer, shown by the count of 2.
        QCOMPARE(f.macInstaller.calls, 2);
        QCOMPARE(f.titles.size(), before);

        // A failed installation leaves the error for the sheet and nothing behind.
        f.macInstaller.fail = true;
        f.model->setVmName(QStringLiteral("Sonoma"));
        // A failed creation returns null.
        QVERIFY(!f.create());
        QVERIFY(f.model->showError());
        QVERIFY2(f.model->errorMessage().contains(QStringLiteral("the restore image is damaged")),
                 qPrintable(f.model->errorMessage()));
        // Still two VMs, Sequoia and Other; nothing was added for Sonoma.
        QCOMPARE(f.vms.service->vms().size(), 2);
        // The bundle folder that the installer created before failing has been removed.
        QVERIFY(!QFileInfo::exists(f.vms.storage() + QStringLiteral("/Sonoma.halvane")));
    }
};

HALVANE_TEST_MAIN(TestCreateVMWizardFlow)
#include "tst_createvmwizardflow.moc"
