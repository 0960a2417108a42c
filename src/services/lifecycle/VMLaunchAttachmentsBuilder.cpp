#include "services/lifecycle/VMLaunchAttachmentsBuilder.h"

#include "core/async/Future.h"
#include "core/errors/Error.h"
#include "engine/VMBundle.h"
#include "engine/qemu/WindowsDriversDisc.h"
#include "engine/vsock/GuestAgentPayloadStore.h"
#include "models/HalvaneError.h"
#include "services/guest/GuestKeyStore.h"
#include "services/provisioning/CloudInitSeedDisc.h"
#include "services/provisioning/LinuxCloudSetupStoring.h"
#include "services/provisioning/WindowsSetupStore.h"
#include "services/provisioning/WindowsUnattend.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace halvane {

namespace {

QString trVMLaunchAttachmentsBuilder(const char *text)
{
    return QCoreApplication::translate("VMLaunchAttachmentsBuilder", text);
}

// Existence only: a path that exists but cannot be read is the engine's to report.
bool itemExists(const QString &path)
{
    return QFileInfo::exists(path);
}

// The public key for a pending cloud-init seed: only a VM made from a cloud image with
// cloud-init gets one, and anything that stands in the way leaves the key out instead of
// stopping the start (the account's password still works).
Task<std::optional<QString>> seedPublicKey(VMBundle bundle, QUuid vmID, QString sshKeygen)
{
    bool wantsKey = false;
    try {
        wantsKey = bundle.readConfig().linuxCloudInit.value_or(false);
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
    if (!wantsKey)
        co_return std::nullopt;
    try {
        Task<GuestKeyStore::KeyPair> making = GuestKeyStore::keyPair(vmID, sshKeygen);
        const GuestKeyStore::KeyPair pair = co_await making;
        co_return pair.publicKey;
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}

} // namespace

VMLaunchAttachmentsBuilder::Programs::Programs()
    : seedImageTool(CloudInitSeedDisc::imageTool)
    , sshKeygen(GuestKeyStore::sshKeygenProgram)
{
}

VMLaunchAttachmentsBuilder::VMLaunchAttachmentsBuilder(WindowsSetupStoring &windowsSetupStore,
                                                       LinuxCloudSetupStoring &cloudSetupStore,
                                                       Logger logger, Programs programs)
    : m_windowsSetupStore(&windowsSetupStore)
    , m_cloudSetupStore(&cloudSetupStore)
    , m_logger(std::move(logger))
    , m_programs(std::move(programs))
{
}

Task<VMAttachments> VMLaunchAttachmentsBuilder::attachments(const VMRecord &vm) const
{
    return build(Dependencies{m_windowsSetupStore, m_cloudSetupStore, m_logger, m_programs},
                 vm.fields());
}

QStringList VMLaunchAttachmentsBuilder::validatedAttachmentPaths(const QStringList &paths,
                                                                 const QString &missingItemDescription)
{
    QStringList validated;
    for (const QString &entry : paths) {
        const QString path = entry.trimmed();
        if (!path.isEmpty())
            validated.append(path);
    }
    for (const QString &path : std::as_const(validated)) {
        if (!itemExists(path))
            throw HalvaneError::invalidConfiguration(missingItemDescription + QStringLiteral(": ") + path);
    }
    return validated;
}

Task<VMAttachments> VMLaunchAttachmentsBuilder::build(Dependencies dependencies, VMRecord::Fields vm)
{
    VMAttachments attachments;
    const bool isLinux = vm.osType == VMOSType::linux;
    const bool isWindows = vm.osType == VMOSType::windows;
    const VMBundle bundle(vm.vmPath);

    for (const SharedFolder &folder : std::as_const(vm.sharedFolders)) {
        const QString path = folder.localPath.trimmed();
        if (path.isEmpty())
            continue;
        if (!itemExists(path))
            throw HalvaneError::invalidConfiguration(trVMLaunchAttachmentsBuilder("Shared folder does not exist: %1").arg(path));
        SharedFolder attached = folder;
        attached.localPath = path;
        attachments.sharedFolders.append(attached);
    }

    // A macOS guest installs from a restore image and mounts nothing removable, so whatever
    // its record still names is neither checked nor attached.
    if (isLinux || isWindows) {
        QStringList installer;
        if (vm.pendingInstallerImagePath)
            installer.append(*vm.pendingInstallerImagePath);
        const QStringList validInstaller =
            validatedAttachmentPaths(installer, trVMLaunchAttachmentsBuilder("Installer image does not exist"));
        if (!validInstaller.isEmpty())
            attachments.installerImagePath = validInstaller.first();
        attachments.mountedImages = validatedAttachmentPaths(vm.mountedImages.value_or(QStringList()),
                                                             trVMLaunchAttachmentsBuilder("Mounted image does not exist"));
    }

    attachments.usbStorageDevices = validatedAttachmentPaths(vm.usbStorageDevices.value_or(QStringList()),
                                                             trVMLaunchAttachmentsBuilder("USB storage image does not exist"));

    if (isLinux) {
        // Each VM gets its own folder, so one guest's share never shows another's files.
        try {
            attachments.guestAgentPayloadPath = GuestAgentPayloadStore::stage(vm.id);
        } catch (const std::exception &error) {
            dependencies.logger.error(QStringLiteral("Could not stage the guest agent payload: %1")
                                          .arg(ErrorInfo::from(error).description));
        }
    }

    // Only a boot from the installer reads an answer file: an installed system gets none,
    // even while its setup is still pending.
    if (isWindows && attachments.installerImagePath) {
        WindowsSetupStoring *store = dependencies.windowsSetupStore;
        const QUuid vmID = vm.id;
        QFuture<std::optional<WindowsSetupDraft>> loading =
            runInBackground([store, vmID, bundle] { return store->load(vmID, bundle); });
        const std::optional<WindowsSetupDraft> draft = co_await loading;
        if (draft) {
            // The drivers steps follow the disc the engine will put in the drive.
            const std::optional<WindowsDriversDisc> disc = WindowsDriversDisc::locate();
            const WindowsUnattend::DriversDisc driversDisc =
                disc ? WindowsUnattend::DriversDisc{WindowsUnattend::DriversDisc::Kind::driversOnly,
                                                    disc->identity.volumeLabel}
                     : WindowsUnattend::DriversDisc{WindowsUnattend::DriversDisc::Kind::none, QString()};
            attachments.windowsSetupFiles = WindowsSetupFiles{
                WindowsUnattend::autounattendXML(draft->request, draft->password, driversDisc),
                WindowsUnattend::firstLogonScript(draft->request.logsInAutomatically),
            };
        }
    }

    if (isLinux) {
        LinuxCloudSetupStoring *store = dependencies.cloudSetupStore;
        const QUuid vmID = vm.id;
        QFuture<std::optional<PendingLinuxCloudSetup>> loading =
            runInBackground([store, vmID, bundle] { return store->load(vmID, bundle); });
        const std::optional<PendingLinuxCloudSetup> pending = co_await loading;
        const QString seedRoot = CloudInitSeedDisc::defaultRoot();
        if (!pending) {
            // Nothing of a finished or dropped setup (the disc carries the password hash)
            // stays behind for a later boot to find.
            CloudInitSeedDisc::remove(vm.id, seedRoot);
        } else {
            Task<std::optional<QString>> keyLookup =
                seedPublicKey(bundle, vm.id, dependencies.programs.sshKeygen);
            const std::optional<QString> publicKey = co_await keyLookup;
            Task<QString> making = CloudInitSeedDisc::make(pending->request, pending->passwordHash,
                                                           publicKey, vm.id, seedRoot,
                                                           dependencies.programs.seedImageTool);
            const QString disc = co_await making;
            attachments.cloudInitSeedPath = disc;
        }
    }

    co_return attachments;
}

} // namespace halvane
