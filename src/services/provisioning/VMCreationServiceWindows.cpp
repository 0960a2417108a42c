/*
 * Builds a Windows guest's bundle. It checks that the QEMU components and the host version allow
 * Windows guests, creates the QEMU bundle with its disk through the image tool, writes the VM
 * configuration, and saves the unattended setup when one was given. Every failure after the bundle
 * exists removes the whole bundle directory, so no half-made VM is left.
 */
#include "services/provisioning/VMCreationService.h"

#include "engine/network/PortForwardRule.h"
#include "engine/qemu/QEMURuntimeResources.h"
#include "models/HalvaneError.h"
#include "platform/virtualization/VZMACAddress.h"
#include "services/provisioning/WindowsSetupStore.h"

#include <QDir>
#include <QPointer>

namespace halvane {

namespace {

// A fixed pixel density written into every Windows VM's display configuration.
constexpr qint64 windowsDisplayPixelsPerInch = 80;
// The shares port is chosen within 47000 to 47099, both ends included.
constexpr PortForwardRules::ClosedRange sharesPortRange{47000, 47099};

} // namespace

Task<VMBundle> VMCreationService::makeWindowsBundle(QString bundlePath, Sizes sizes, VMConfiguration configuration,
                                                    QUuid id)
{
    // The resources are fetched once and serve both the availability probe and the image tool
    // below.
    const std::optional<QEMURuntimeResources> resources = m_qemuResources();
    if (const std::optional<WindowsGuestAvailability::Unavailable> reason = WindowsGuestAvailability::probe(
            resources, m_hostSystemVersion, WindowsGuestAvailability::declaredMinimumSystemVersion()))
        throw HalvaneError::vmCreationFailed(reason->localizedReason());

    // A clean probe means the components were found.
    QPointer<VMCreationService> self(this);
    const VMBundle bundle = co_await VMBundle::createForQEMU(bundlePath, sizes.diskSizeBytes, resources->imageTool);
    if (!self) {
        // Only the path captured by value is used here, and the half-made bundle goes away as a
        // cancellation.
        QDir(bundlePath).removeRecursively();
        throw CancelledError();
    }

    try {
        HalvaneVMConfig config;
        config.version = HalvaneVMConfig::currentVersion;
        config.os = VMOSType::windows;
        config.cpuCount = sizes.cpuCount;
        // Widened to 64 bits before shifting by 20 (times 1 048 576), so 4096 MB gives 4 294 967
        // 296 bytes.
        config.memoryBytes = quint64(sizes.memoryMB) << 20;
        config.diskSizeBytes = sizes.diskSizeBytes;
        config.macAddress = VZMACAddress::randomLocallyAdministeredAddress().string();
        config.display = VMDisplayConfig{sizes.display.width, sizes.display.height, windowsDisplayPixelsPerInch};
        config.windowsPlatform = WindowsPlatformIdentity{windowsMachineType, true, true};
        // Unset options default to on, here and for shares and file drop.
        config.windowsClipboard = configuration.windowsClipboard.value_or(true);
        // Port and token are drawn even with sharing off, so turning it on later needs no
        // new identity.
        config.windowsShares = WindowsSharesConfig{configuration.windowsShares.value_or(true),
                                                   WindowsSharesPortAllocator::pickFreePort(sharesPortRange),
                                                   WindowsSharesPortAllocator::makeToken()};
        config.windowsFileDrop = configuration.windowsFileDrop.value_or(true);
        config.network = configuration.network;
        config.audioInput = configuration.audioInput;
        config.audioOutput = configuration.audioOutput;
        config.write(bundle.filePath(VMBundle::configFileName));
    } catch (...) {
        // The error is captured before removing the bundle, so its description is of the original
        // failure.
        const ErrorInfo error = ErrorInfo::from(std::current_exception());
        QDir(bundlePath).removeRecursively();
        throw HalvaneError::vmCreationFailed(error.description);
    }

    if (configuration.windowsSetup) {
        try {
            // Saved only after the configuration is written. A failure removes the bundle and
            // rethrows the store's error unchanged.
            m_windowsSetupStore.save(*configuration.windowsSetup, id, bundle);
        } catch (...) {
            QDir(bundlePath).removeRecursively();
            throw;
        }
    }
    co_return bundle;
}

} // namespace halvane
