#pragma once

#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/VMBundle.h"
#include "engine/qemu/WindowsGuestAvailability.h"
#include "models/VMConfiguration.h"
#include "models/VMRecord.h"
#include "services/provisioning/MacOSInstallPhase.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class GuestProvisioningStoring;
class LinuxCloudSetupStoring;
class LongOperationRegistry;
class MacOSInstallServiceProtocol;
class SettingsService;
class VMRecordStore;
class WindowsSetupStoring;

// The one path by which a new VM is made from an installer, a restore image or a cloud
// image: checks the request, lays down the bundle of the guest family, writes its
// "config.json" (macOS: the installation does), keeps a pending account setup in its store,
// and inserts and saves the record. It never starts the VM.
//
// Lives on the GUI thread. The VM service builds one and owns it.
class VMCreationService final : public QObject
{
    Q_OBJECT

public:
    // The macOS installation to use; asked once per macOS creation, as it begins. The
    // installer must outlive that creation.
    using MacOSInstallerProvider = std::function<MacOSInstallServiceProtocol &()>;
    // The QEMU components; asked once per Windows creation, before the availability probe.
    using QEMUResourcesProvider = std::function<std::optional<QEMURuntimeResources>()>;
    // Receives each macOS installation stage, and nothing once the installation has ended.
    using InstallPhaseCallback = std::function<void(const std::optional<MacOSInstallPhase> &)>;

    static inline const QString installingMacOSOperation = QStringLiteral("Installing macOS");
    // Windows guests' machine type in "config.json"; the QEMU command line maps it onto a
    // machine type this host's QEMU knows.
    static inline const QString windowsMachineType = QStringLiteral("virt-11.1");

    // Every reference must outlive the service.
    VMCreationService(VMRecordStore &store, SettingsService &settingsService, MacOSInstallerProvider macOSInstaller,
                      QEMUResourcesProvider qemuResources,
                      std::optional<WindowsGuestAvailability::SystemVersion> hostSystemVersion,
                      GuestProvisioningStoring &provisioningStore, WindowsSetupStoring &windowsSetupStore,
                      LinuxCloudSetupStoring &cloudSetupStore, Logger logger,
                      LongOperationRegistry *longOperations = nullptr, QObject *parent = nullptr);
    ~VMCreationService() override;

    void setOnInstallPhase(InstallPhaseCallback callback) { m_onInstallPhase = std::move(callback); }
    const InstallPhaseCallback &onInstallPhase() const { return m_onInstallPhase; }

    // Makes the VM `name` of family `osType` in the request's storage folder (else the
    // settings' one) and returns its saved record. Absent sizes are 4 CPUs, 4096 MB and
    // 64 GiB; the display is 1440 × 900 at 80 pixels per inch.
    //
    // Refusals, before anything is written: HalvaneError::invalidConfiguration for the name
    // rules, the ranges, a name in use (any letter case: "A VM with name '…' already
    // exists"), a refused account or password, and a Linux cloud image without an account or
    // the reverse; HalvaneError::vmCreationFailed when something exists at the bundle path
    // ("A folder already exists at ….") or Windows guests are unavailable here (the reason).
    //
    // After the bundle exists: errors of the bundle step and the macOS installation pass
    // unchanged (they clean up after themselves); a failed "config.json" or cloud-init save
    // removes the bundle and throws vmCreationFailed with the error's text; a failed Windows
    // or macOS account save removes the bundle and passes the store's error. A failed save
    // of the library store or of the final sync passes unchanged and leaves the complete
    // bundle. Bundles of macOS installations that a crash interrupted are removed from the
    // storage folder first, unless a macOS installation is running.
    Task<std::shared_ptr<VMRecord>> createVM(QString name, VMOSType osType, VMConfiguration configuration);

    // Removes the bundles in `storagePath` that still carry the installing marker, unless a
    // macOS installation is registered in `longOperations` (whose bundle it would be). Links
    // are not followed. Answers the removed paths.
    static QStringList sweepUnfinishedInstallations(const QString &storagePath,
                                                    const LongOperationRegistry &longOperations,
                                                    const Logger &logger);

    // A new bundle whose only file is the raw system disk "disk.img", converted from the qcow2
    // cloud image at `cloudImagePath`. The disk is as long as the larger of `diskSizeBytes`
    // and the image's virtual size, so it can come out larger than asked: read its real
    // length from the bundle. Must be called on the GUI thread; the conversion runs on the
    // thread pool meanwhile.
    //
    // Throws HalvaneError::vmCreationFailed ("A folder already exists at …") when anything
    // exists at `bundlePath`, leaving it alone; FileError when the folder cannot be made; and
    // HalvaneError::vmCreationFailed ("Could not prepare the system disk from the Linux image:
    // …") when the image cannot be read or converted, after removing the folder again.
    // Cancelling the caller does not stop a conversion that has begun: the caller gets
    // CancelledError at once, and the unfinished bundle is removed when the conversion ends.
    static Task<VMBundle> createBundle(QString cloudImagePath, QString bundlePath, quint64 diskSizeBytes);

private:
    // The resources of the new VM after the defaults.
    struct Sizes
    {
        qint64 cpuCount = 0;
        qint64 memoryMB = 0;
        quint64 diskSizeBytes = 0;
        DisplayResolution display;
    };

    // The Windows road up to the stored setup: probe, qcow2 bundle, "config.json", setup.
    Task<VMBundle> makeWindowsBundle(QString bundlePath, Sizes sizes, VMConfiguration configuration, QUuid id);

    VMRecordStore &m_store;
    SettingsService &m_settingsService;
    MacOSInstallerProvider m_macOSInstaller;
    QEMUResourcesProvider m_qemuResources;
    std::optional<WindowsGuestAvailability::SystemVersion> m_hostSystemVersion;
    GuestProvisioningStoring &m_provisioningStore;
    WindowsSetupStoring &m_windowsSetupStore;
    LinuxCloudSetupStoring &m_cloudSetupStore;
    Logger m_logger;
    LongOperationRegistry *m_longOperations;
    InstallPhaseCallback m_onInstallPhase = [](const std::optional<MacOSInstallPhase> &) {};
};

} // namespace halvane
