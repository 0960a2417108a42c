// A Linux VM on a host without the emulator: the start is refused with the program and the
// Debian package named, the record stays stopped, and nothing runs or shows a screen. No
// simulated guest stands in.

#include "core/settings/UserDefaults.h"
#include "engine/VZEngine.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/lifecycle/VMService.h"
#include "services/provisioning/GuestProvisioningStore.h"
#include "services/provisioning/LinuxCloudSetupStore.h"
#include "services/provisioning/WindowsSetupStore.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SettingsService.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "support/InMemoryKeychain.h"
#include "support/TestSupport.h"
#include "support/VZEngineTestSupport.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

class MissingEmulatorTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Points the emulator variable at a path that does not exist, builds the real engine and
    // service over a temporary library, adds a stopped Linux record and starts it. The refusal
    // must name the program, the path searched and the package to install, and must leave no
    // running VM behind.
    void startIsRefusedAndTheRecordStaysStopped()
    {
        // The engine finds its emulator where this variable says, as a user's override would.
        QTemporaryDir dir;
        // The no-such folder is never created, so the path cannot exist.
        const QString nowhere = dir.filePath(QStringLiteral("no-such/qemu-system-aarch64"));
        // Both the value and whether the variable was set are kept, because being unset differs
        // from being set to an empty value; the guard restores whichever was true.
        const QByteArray previous = qgetenv("HALVANE_QEMU_BIN");
        const bool had = qEnvironmentVariableIsSet("HALVANE_QEMU_BIN");
        qputenv("HALVANE_QEMU_BIN", QFile::encodeName(nowhere));
        // Runs when the function returns, including the early return of a failed QVERIFY, so the
        // variable is never left pointing at the missing path.
        const auto restore = qScopeGuard([&] {
            if (had)
                qputenv("HALVANE_QEMU_BIN", previous);
            else
                qunsetenv("HALVANE_QEMU_BIN");
        });

        UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
        SettingsService settings(defaults);
        settings.setStoragePath(dir.filePath(QStringLiteral("VMs")));
        InMemoryKeychain items;
        KeychainHelper keychain(items);
        GuestProvisioningStore provisioning(keychain);
        WindowsSetupStore windowsSetup(keychain);
        LinuxCloudSetupStore cloudSetup(keychain);
        VZEngine::Environment environment;
        environment.defaults = &defaults;
        // Reports the host session as unlocked, so a locked session cannot be the reason the start
        // is refused.
        environment.isHostSessionLocked = [] { return false; };
        VZEngine engine(provisioning, environment);
        std::unique_ptr<ModelContainer> container =
            ModelContainer::open(dir.filePath(QStringLiteral("Halvane.store")));

        VMService::Dependencies d;
        d.engine = &engine;
        d.settingsService = &settings;
        d.modelContext = &container->mainContext();
        d.provisioningStore = &provisioning;
        d.windowsSetupStore = &windowsSetup;
        d.cloudSetupStore = &cloudSetup;
        VMService service(std::move(d));

        const QString path = settings.storagePath() + QStringLiteral("/Ubuntu.halvane");
        // A real engine bundle with a Linux configuration, so the start gets as far as looking for
        // the emulator.
        test::makeEngineBundle(path, test::engineLinuxConfig());
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = QStringLiteral("Ubuntu");
        fields.osType = VMOSType::linux;
        fields.vmPath = path;
        fields.memoryMB = 2048;
        fields.cpuCount = 2;
        auto record = std::make_shared<VMRecord>(fields);
        container->mainContext().insert(record);
        container->mainContext().save();
        // Saved to the library and synced into the service's store before the start, so startVM
        // works on the recorded VM.
        service.store().sync();

        QString failure;
        try {
            // Allows up to 60 seconds for the start to fail.
            test::runTask(service.startVM(record), std::chrono::seconds(60));
        } catch (const std::exception &error) {
            failure = ErrorInfo::from(error).description;
        }
        QVERIFY2(failure.contains(QStringLiteral("qemu-system-aarch64")), qPrintable(failure));
        QVERIFY2(failure.contains(nowhere), qPrintable(failure));
        QVERIFY2(failure.contains(QStringLiteral("qemu-system-arm")), qPrintable(failure));
        // The refusal must not leave the record in a starting or running state.
        QCOMPARE(record->status(), VMStatus::stopped);
        // The engine holds no status and no display for the VM, so nothing was launched.
        QVERIFY(!engine.status(record->id()));
        QVERIFY(!engine.displayHandle(record->id()));
    }
};

HALVANE_TEST_MAIN(MissingEmulatorTest)
#include "tst_missingemulator.moc"
