/*
 * Starts a QEMU virtual machine from a bundle in three stages. launch refuses a second concurrent
 * launch of the same ID. launchUnguarded then fills a LaunchContext step by step: configuration,
 * components, runtime directory, disk-chain checks, firmware variables, installer, shares, SSH,
 * paths, arguments and fingerprint. After every await it checks that the engine still exists and
 * that no stop was requested. startSupervisor then decides whether to restore a saved state and
 * starts the process supervisor. When a restore is rejected, it cold boots once by re-entering
 * launchUnguarded with a higher attempt. Per-ID state such as m_launchingIDs, m_pendingStops and
 * m_supervisors is shared across these steps.
 */
#include "engine/qemu/QEMUEngine.h"

#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "core/settings/UserDefaults.h"
#include "engine/layers/DiskChainCheck.h"
#include "engine/network/PortForwardRule.h"
#include "engine/qemu/AcceleratedDriverFallback.h"
#include "engine/qemu/FirmwareConsoleTail.h"
#include "engine/qemu/QEMUCommandBuilder.h"
#include "engine/qemu/QEMUGuestDiscs.h"
#include "engine/qemu/QEMUHostProfile.h"
#include "engine/qemu/QEMURuntimeDirectory.h"
#include "engine/qemu/QEMUSuspendState.h"
#include "engine/qemu/QMPValue.h"
#include "engine/qemu/WindowsGraphicsGuestMarker.h"
#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"
#include "models/HalvaneError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcessEnvironment>

namespace halvane {

namespace {

QString trQEMUEngineLaunch(const char *text)
{
    return QCoreApplication::translate("QEMUEngine", text);
}

// The bundle's folder name names the VM in log lines and error messages.
QString folderNameOfQEMUEngineBundle(const VMBundle &bundle)
{
    return QFileInfo(bundle.directoryPath()).fileName();
}

// The presence of the saved-state file gates the configuration switches in steps 3 and 4 and the
// restore decision in step 26.
bool savedStatePresentInQEMUEngineBundle(const VMBundle &bundle)
{
    return QFileInfo::exists(bundle.filePath(VMBundle::savedStateFileName));
}

} // namespace

// What one launch has decided so far; lives for the launch only.
struct QEMUEngine::LaunchContext
{
    QUuid id;
    VMBundle bundle;
    VMAttachments attachments;
    HalvaneVMConfig config;
    QEMURuntimeResources resources;
    QString runtime;
    QEMURuntimePaths paths;
    QStringList arguments;
    // Derived from the final arguments and the emulator. QEMUSuspendState::decide compares it with
    // the saved state's fingerprint.
    QEMUSuspendFingerprint fingerprint;
    // Set for an installer run when nothing suggests Windows is already installed. It makes
    // startSupervisor answer the disc's boot prompt.
    bool installerBootPromptNeeded = false;
};

Task<void> QEMUEngine::launch(QUuid id, VMBundle bundle, VMAttachments attachments)
{
    // A launch of the same ID that is still in progress makes the second call throw before any
    // state is touched.
    if (m_launchingIDs.contains(id))
        throw HalvaneError::vmAlreadyRunning(folderNameOfQEMUEngineBundle(bundle));
    m_launchingIDs.insert(id);
    // Stop requests and the restore and fresh-start records of an earlier launch are cleared, so
    // they cannot act on this one.
    m_pendingStops.remove(id);
    m_launchRestoredSavedStates.remove(id);
    m_launchFreshStartReasons.remove(id);
    // The engine may be destroyed while this coroutine is suspended. After that, no member may be
    // touched, so every clean-up checks self.
    QPointer<QEMUEngine> self(this);
    try {
        co_await launchUnguarded(id, std::move(bundle), std::move(attachments), 0);
    } catch (...) {
        // The same clean-up runs on failure and on success, but only while the engine still
        // exists.
        if (self) {
            m_launchingIDs.remove(id);
            m_pendingStops.remove(id);
        }
        throw;
    }
    if (self) {
        m_launchingIDs.remove(id);
        m_pendingStops.remove(id);
    }
}

// Consumes a pending stop request, removes the runtime, and ends the launch with an error.
// launchUnguarded calls this after each await.
void QEMUEngine::throwIfStopRequested(const QUuid &id, const VMBundle &bundle)
{
    if (!m_pendingStops.contains(id))
        return;
    m_pendingStops.remove(id);
    cleanUpRuntime(id);
    m_logger.info(QStringLiteral("%1 was stopped while it was starting").arg(folderNameOfQEMUEngineBundle(bundle)));
    throw HalvaneError::vmStartupFailed(trQEMUEngineLaunch("The VM was stopped while it was starting."));
}

QString QEMUEngine::traceEvents() const
{
    // A value present in the defaults wins even when it is empty, which turns tracing off whatever
    // the environment says.
    if (const std::optional<QString> fromDefaults = m_defaults->text(traceDefaultsKey))
        return *fromDefaults;
    return QProcessEnvironment::systemEnvironment().value(traceEnvironmentVariable);
}

// attempt is 0 on the first try and 1 on the single cold boot after a rejected saved state.
Task<void> QEMUEngine::launchUnguarded(QUuid id, VMBundle bundle, VMAttachments attachments, int attempt)
{
    QPointer<QEMUEngine> self(this);
    const QString folderName = folderNameOfQEMUEngineBundle(bundle);

    // 1. A VM whose run has not ended cannot start again.
    if (const SupervisorPointer current = supervisorPointer(id); current && !current->isTerminated())
        throw HalvaneError::vmAlreadyRunning(current->name());

    // The context holds its own copies of the bundle and attachments, so the cold-boot retry can
    // reuse them.
    LaunchContext context;
    context.id = id;
    context.bundle = bundle;
    context.attachments = attachments;

    // 2. Configuration.
    context.config = bundle.readConfig();
    const QString configPath = bundle.filePath(VMBundle::configFileName);

    // 3. The guest tools reported in during an earlier run: switch to the full display.
    if (!savedStatePresentInQEMUEngineBundle(bundle)) {
        if (std::optional<HalvaneVMConfig> switched = switchingToFullDisplay(context.config, bundle)) {
            switched->write(configPath);
            // The marker is removed only after the new configuration is written, so a failed write
            // leaves the switch to be tried again.
            QFile::remove(bundle.filePath(guestToolsMarkerName));
            m_logger.info(QStringLiteral("Guest tools are in place; %1 now uses the virtio-gpu display").arg(folderName));
            context.config = std::move(*switched);
        }
    }
    // 4. Two runs without the 3D driver: acceleration goes off.
    if (!savedStatePresentInQEMUEngineBundle(bundle)) {
        if (std::optional<HalvaneVMConfig> fallback = AcceleratedDriverFallback::fallingBack(context.config, bundle)) {
            fallback->write(configPath);
            AcceleratedDriverFallback::clear(bundle);
            m_logger.error(QStringLiteral("%1 did not use the 3D driver on two boots in a row; turning graphics "
                                          "acceleration off")
                               .arg(folderName));
            context.config = std::move(*fallback);
        }
    }

    // 5. Components, looked up afresh at every launch, and 6. the emulator's version (the
    // version Windows guests need is QEMU's, so it is asked of the emulator found).
    const std::optional<QEMURuntimeResources> resources = m_resourceLocator();
    if (!resources)
        throw HalvaneError::vmStartupFailed(WindowsGuestAvailability::Unavailable::engineMissing().localizedReason());
    const std::optional<WindowsGuestAvailability::SystemVersion> version =
        m_hostSystemVersion ? m_hostSystemVersion : WindowsGuestAvailability::emulatorVersion(resources->executable);
    if (version) {
        if (const std::optional<WindowsGuestAvailability::Unavailable> problem =
                WindowsGuestAvailability::systemRequirementProblem(
                    *version, WindowsGuestAvailability::declaredMinimumSystemVersion()))
            throw HalvaneError::vmStartupFailed(problem->localizedReason());
    }
    context.resources = *resources;

    // 7. Runtime directory; from here on every failure cleans up.
    context.runtime = QEMURuntimeDirectory::make(id);
    // From here on, the directory is registered for this ID. Any failure in the try below reaches
    // cleanUpRuntime.
    m_runtimeDirectories.insert(id, context.runtime);
    // Records this process's ID as the directory's owner.
    QEMURuntimeDirectory::writeOwner(context.runtime, qint32(m_ownProcessID));
    const QDir runtimeDir(context.runtime);

    try {
        throwIfStopRequested(id, bundle);

        // 8. Accelerated graphics for this run.
        const HalvaneVMConfig &config = context.config;
        if (config.isGraphicsAccelerated()
            && m_sandboxGroupRequirement.kind == GraphicsSandboxGroup::Requirement::Kind::unavailable) {
            m_logger.error(QStringLiteral("No usable App Group in the sandbox (%1); starting with the plain graphics "
                                          "adapter")
                               .arg(QStringLiteral("com.apple.security.application-groups")));
        }
        // Acceleration needs all of the following: the configuration asks for it, a render server
        // is present, no installer is attached, the Windows display driver is not known to be
        // missing, and the sandbox group is usable. For example, an installer run always gets the
        // plain adapter and a VNC socket.
        const bool accelerated = config.isGraphicsAccelerated() && context.resources.renderServer.has_value()
                                 && !attachments.installerImagePath.has_value()
                                 && !(config.os == VMOSType::windows && config.windowsDisplayDriverMissing == true)
                                 && m_sandboxGroupRequirement.kind
                                        != GraphicsSandboxGroup::Requirement::Kind::unavailable;
        // A configuration without platform settings gets a TPM. Only an explicit hasTPM of false
        // turns it off.
        const bool tpmNeeded = !config.windowsPlatform || config.windowsPlatform->hasTPM;

        // 9. A sweep of this directory finishes first (it leaves a claimed directory alone).
        const QString resolvedRuntime = resolvedPath(context.runtime);
        if (m_orphanSweeps.contains(resolvedRuntime)) {
            const Completion<bool> sweep = m_orphanSweeps.value(resolvedRuntime);
            co_await sweep;
            if (!self)
                co_return;
            throwIfStopRequested(id, bundle);
        }

        // 10. A QEMU of an earlier application run that still holds the directory.
        co_await stopStaleInstanceIfAny(context.runtime, staleGracefulTimeout);
        if (!self)
            co_return;
        throwIfStopRequested(id, bundle);

        // 11. Sockets of an earlier run, unless its QEMU could not be stopped.
        if (!QFileInfo::exists(runtimeDir.filePath(QEMURuntimeDirectory::QMPSocketName)))
            QEMURuntimeDirectory::removeLeftoverSockets(context.runtime);

        // 12. TPM component.
        if (tpmNeeded && !context.resources.swtpm)
            throw HalvaneError::vmStartupFailed(
                trQEMUEngineLaunch("This VM requires a virtual TPM, but the TPM component is missing."));

        // 13. Snapshot chain after the bundle moved.
        BackingPathRepair repair = m_repairBackingPaths;
        if (!repair)
            repair = installedBackingPathRepair();
        if (repair) {
            const QString imageTool = context.resources.imageTool;
            // The lambda is not part of the co_await's expression: GCC 12 destroys such a
            // capture twice when a later await of this launch throws.
            QFuture<void> repairing = offMain([repair, bundle, imageTool] { repair(bundle, imageTool); });
            co_await repairing;
            if (!self)
                co_return;
            throwIfStopRequested(id, bundle);
        }

        // 13b. The snapshot chain may name any file as a backing file: QEMU opens only a chain
        // that stays inside the bundle.
        {
            const QString imageTool = context.resources.imageTool;
            const QString bundlePath = bundle.directoryPath();
            // A missing image tool fails the launch before the chain check is attempted.
            if (!QFileInfo::exists(imageTool))
                throw HalvaneError::vmStartupFailed(
                    trQEMUEngineLaunch("The disk image tool is missing from this build."));
            // The check's return value is discarded; only an exception from it, carried through
            // the await, stops the launch and cleans up.
            QFuture<void> checking = offMain([imageTool, bundlePath] {
                (void)DiskChainCheck::verified(QEMUImageChainTool(imageTool), bundlePath,
                                               QDir(bundlePath).filePath(VMBundle::qcow2DiskFileName),
                                               DiskChainCheck::Kind::qcow2Chain);
            });
            co_await checking;
            if (!self)
                co_return;
            throwIfStopRequested(id, bundle);
        }

        // 14. Firmware variables.
        const QString nvramPath = bundle.filePath(VMBundle::windowsVariablesFileName);
        // Recorded before the store is created below. A store made during this launch cannot hold
        // a boot entry, so it never counts as evidence of an installed system.
        const bool nvramExisted = QFileInfo::exists(nvramPath);
        {
            const QString nvramTemplate = context.resources.nvramTemplate;
            const QString imageTool = context.resources.imageTool;
            co_await prepareNVRAMIfNeeded(nvramPath, nvramTemplate, imageTool);
            if (!self)
                co_return;
            throwIfStopRequested(id, bundle);
        }

        // 15. Installer boot.
        std::optional<QString> bootScriptDirectory;
        if (attachments.installerImagePath) {
            const QString disk = bundle.filePath(VMBundle::qcow2DiskFileName);
            const QString snapshots = bundle.filePath(VMBundle::snapshotsDirectoryName);
            // The guest counts as installed when the store existed beforehand and either the boot
            // entry was found or the search was inconclusive, or the disk is large. For example,
            // an unreadable store gives nullopt, which differs from false, so it counts as
            // installed and the prompt is left alone.
            QFuture<bool> checking = offMain([nvramExisted, nvramPath, disk, snapshots] {
                return nvramExisted
                       && (nvramContainsWindowsBootEntry(nvramPath) != std::optional<bool>(false)
                           || systemDiskLooksInstalled(disk, snapshots));
            });
            const bool installed = co_await checking;
            if (!self)
                co_return;
            throwIfStopRequested(id, bundle);
            context.installerBootPromptNeeded = !installed;
            // The boot script is written for every installer run, whether or not the prompt will
            // be answered.
            bootScriptDirectory = QEMURuntimeDirectory::writeBootScript(context.runtime);
        }

        // 16. Shared folders (never fails the launch).
        const std::optional<QString> sharesFolder =
            prepareSharedFolders(id, context.config, bundle, attachments, context.runtime);

        // 17. Guest SSH (never fails the launch).
        {
            // SSH problems come back as nullopt, which leaves the SSH forward out of the command
            // line.
            Task<std::optional<int>> preparingSSH = prepareGuestSSH(id, context.config, bundle, context.runtime);
            context.paths.sshHostPort = co_await preparingSSH;
            if (!self)
                co_return;
            throwIfStopRequested(id, bundle);
        }

        // 18. The guest setup folder, shown to every run as a drive, holds at least the
        // graphics marker.
        const QString sharesDiskDirectory =
            sharesFolder ? *sharesFolder : runtimeDir.filePath(QEMURuntimeDirectory::SetupFolderName);
        if (!QDir().mkpath(sharesDiskDirectory))
            throw FileError(FileError::Kind::WriteFailed, sharesDiskDirectory,
                            trQEMUEngineLaunch("The folder could not be created."));
        // The marker tells the guest whether this run is accelerated; the callback supplies its
        // text.
        QEMURuntimeDirectory::writeGraphicsMarker(context.runtime, accelerated, [](bool on) {
            return QString::fromLatin1(WindowsGraphicsGuestMarker::contents(on));
        });

        // 19. Windows setup disc.
        std::optional<QString> setupDisc;
        {
            std::optional<WindowsSetupFiles> setupFiles;
            // Setup files are passed only for an installer run; otherwise writeWindowsSetup
            // receives nullopt.
            if (attachments.installerImagePath)
                setupFiles = attachments.windowsSetupFiles;
            setupDisc = co_await QEMURuntimeDirectory::writeWindowsSetup(setupFiles, context.runtime);
            if (!self)
                co_return;
            throwIfStopRequested(id, bundle);
        }

        // 20. System-disk link.
        const QString systemDiskPath = QEMURuntimeDirectory::linkSystemDisk(context.runtime, bundle);

        // 21. Runtime paths.
        QEMURuntimePaths &paths = context.paths;
        paths.executable = context.resources.executable;
        paths.firmwareCode = context.resources.firmwareCode;
        paths.dataDirectory = context.resources.dataDirectory;
        paths.qmpSocket = runtimeDir.filePath(QEMURuntimeDirectory::QMPSocketName);
        // Only the plain display gets a VNC socket. An accelerated run uses the display monitor
        // socket set below instead.
        if (!accelerated)
            paths.vncSocket = runtimeDir.filePath(QEMURuntimeDirectory::VNCSocketName);
        paths.vdagentSocket = runtimeDir.filePath(QEMURuntimeDirectory::AgentSocketName);
        paths.bootScriptDirectory = bootScriptDirectory;
        paths.sharesDiskDirectory = sharesDiskDirectory;
        // The TPM socket and executable are set only when a TPM is needed. The component's
        // presence was already checked in step 12.
        if (tpmNeeded) {
            paths.swtpmSocket = runtimeDir.filePath(QEMURuntimeDirectory::TPMSocketName);
            paths.swtpmExecutable = context.resources.swtpm;
        }
        paths.serialLog = bundle.filePath(VMBundle::consoleLogFileName);
        paths.guestDriversImage = context.resources.guestDrivers;
        paths.systemDiskPath = systemDiskPath;
        if (accelerated) {
            paths.displayMonitorSocket = runtimeDir.filePath(QEMURuntimeDirectory::DisplayMonitorSocketName);
            paths.renderServer = context.resources.renderServer;
            // A group ID is passed only when the requirement names a group.
            if (m_sandboxGroupRequirement.kind == GraphicsSandboxGroup::Requirement::Kind::group)
                paths.sandboxGroupID = m_sandboxGroupRequirement.identifier;
        }
        // Forwards whose host port is taken or invalid are dropped for this run and logged; the
        // launch goes on.
        const PortForwardRules::Launchable forwards = PortForwardRules::launchable(
            config.activePortForwards(), std::nullopt, PortForwardRules::isHostPortFree);
        paths.userPortForwards = forwards.usable;
        for (const PortForwardRule &skipped : forwards.skipped)
            m_logger.error(QStringLiteral("Port forward 127.0.0.1:%1 unavailable (taken or invalid); not forwarding "
                                          "this time")
                               .arg(skipped.hostPort));

        // 22. Trace.
        const QString trace = traceEvents();
        if (!trace.isEmpty()) {
            QStringList events;
            // The list is split on commas, with empty pieces dropped and each trimmed. For
            // example, "a, b,,c" becomes a, b and c.
            for (const QString &piece : trace.split(QLatin1Char(','), Qt::SkipEmptyParts))
                events << piece.trimmed();
            paths.traceEvents = events;
            paths.traceLog = runtimeDir.filePath(QEMURuntimeDirectory::TraceLogName);
            m_logger.info(QStringLiteral("QEMU trace on: %1 → %2").arg(trace, *paths.traceLog));
        }

        // 23. Diagnostic monitor.
        if (const std::optional<QString> monitor = m_defaults->text(monitorSocketDefaultsKey);
            monitor && !monitor->isEmpty()) {
            // The diagnostic socket comes only from the defaults and only when non-empty.
            paths.diagnosticMonitorSocket = *monitor;
            m_logger.info(QStringLiteral("QEMU diagnostic QMP on: %1").arg(*monitor));
        }

        // What this host's emulator offers (kept per emulator after the first launch).
        paths.hostProfile = co_await QEMUHostProfile::probe(paths.executable);
        if (!self)
            co_return;
        throwIfStopRequested(id, bundle);
        // An unset audio setting counts as on.
        if (config.audioOutput.value_or(true)) {
            if (!paths.hostProfile.audioServer.isEmpty())
                m_logger.info(QStringLiteral("Sound of %1 plays on the sound server at %2")
                                  .arg(folderName, paths.hostProfile.audioServer));
            else
                m_logger.info(QStringLiteral("No sound server answers (%1); %2 starts without sound")
                                  .arg(QEMUHostProfile::soundServerSearch(QProcessEnvironment::systemEnvironment()),
                                       folderName));
        }

        // 24. Arguments.
        VMAttachments commandAttachments = attachments;
        // The setup disc is added to a copy of the attachments, so the context's attachments stay
        // unchanged for a retry.
        if (setupDisc)
            commandAttachments.mountedImages.append(*setupDisc);
        context.arguments = QEMUCommandBuilder::buildArguments(config, bundle, commandAttachments, paths);

        // 25. Fingerprint of this run's devices and emulator.
        context.fingerprint = co_await QEMUSuspendFingerprint::makeOffMain(context.arguments, paths.executable);
        if (!self)
            co_return;
        throwIfStopRequested(id, bundle);
    } catch (...) {
        // Only the runtime is cleaned here; the exception still propagates to launch.
        if (self)
            cleanUpRuntime(id);
        throw;
    }

    // startSupervisor is outside the try, because it cleans up after its own failures.
    co_await startSupervisor(context, attempt);
}

Task<void> QEMUEngine::startSupervisor(LaunchContext &context, int attempt)
{
    QPointer<QEMUEngine> self(this);
    const QUuid id = context.id;
    const VMBundle bundle = context.bundle;
    const QString folderName = folderNameOfQEMUEngineBundle(bundle);
    const QString statePath = bundle.filePath(VMBundle::savedStateFileName);

    // 26. Saved-state decision.
    QStringList arguments = context.arguments;
    std::optional<QString> restoringFrom;
    if (savedStatePresentInQEMUEngineBundle(bundle)) {
        switch (QEMUSuspendState::decide(bundle, context.config, context.fingerprint)) {
        case QEMUSuspendDecision::discard:
            m_logger.info(QStringLiteral("Discarding an unusable saved state; cold booting %1").arg(folderName));
            // The reason is computed before the state file is deleted.
            m_launchFreshStartReasons.insert(id, QEMUSuspendState::discardReason(bundle, context.config, context.fingerprint));
            bundle.discardSavedState();
            break;
        case QEMUSuspendDecision::restore:
            // Prepending in reverse order puts "-incoming defer" first, so QEMU starts waiting for
            // incoming migration data. restoringFrom tells the supervisor which file to feed it.
            arguments.prepend(QStringLiteral("defer"));
            arguments.prepend(QStringLiteral("-incoming"));
            restoringFrom = statePath;
            break;
        case QEMUSuspendDecision::deviceSetChanged:
            // The saved state is kept: the launch is refused rather than losing it.
            cleanUpRuntime(id);
            throw HalvaneError::suspendedStateHardwareChanged(folderName);
        }
    }

    // 27. Supervisor.
    SupervisorPointer supervisor(new QEMUProcessSupervisor(id, context.config, bundle, qmpConnectTimeout, m_clock),
                                 [](QEMUProcessSupervisor *held) { held->deleteLater(); });
    supervisor->setSuspendFingerprint(context.fingerprint);
    supervisor->setRuntimeDirectory(context.runtime);
    // A Windows guest is not cut off when the application ends unexpectedly: the next run's
    // sweep finds its QEMU by the runtime folder and shuts the guest down over QMP.
    supervisor->setChildLifetime(QEMUProcessSupervisor::ChildLifetime::outlivesApplication);
    // Registered before the start is awaited. Step 29 removes it only if the map still holds this
    // same supervisor.
    m_supervisors.insert(id, supervisor);

    std::exception_ptr startError;
    Task<void> starting = supervisor->start(arguments, context.paths, restoringFrom);
    // A start error is captured instead of propagated, so the recovery below runs first.
    try {
        co_await starting;
    } catch (...) {
        startError = std::current_exception();
    }
    if (!self)
        co_return;

    if (!startError) {
        // 28. Started.
        if (restoringFrom) {
            // The saved state is deleted only after a successful restore.
            bundle.discardSavedState();
            m_logger.info(QStringLiteral("Restored %1 from its saved state").arg(folderName));
        }
        m_launchRestoredSavedStates.insert(id, restoringFrom.has_value());
        if (context.paths.serialLog && !restoringFrom) {
            // Any earlier tail is deleted before it is replaced. Tails are made only on cold
            // boots.
            delete m_consoleTails.take(id);
            m_consoleTails.insert(id, new FirmwareConsoleTail(id, *context.paths.serialLog, this));
        }
        watchForTermination(id, supervisor);
        // The prompt is answered only on a cold-booted installer run where installation was not
        // detected.
        if (!restoringFrom && context.paths.bootScriptDirectory && context.installerBootPromptNeeded)
            coverInstallerBootPrompt(supervisor);
        // QEMU keeps a guest from migrating while a device of it cannot be saved (7.2's NVMe
        // controller, the system disk's, is one). Knowing that from the start lets a save of
        // the memory be refused with the reason before the guest is paused for it.
        try {
            Task<void> asking = supervisor->refreshMigrationBlockers();
            co_await asking;
        } catch (const CancelledError &) {
            // The guest runs all the same; a launch cancelled this late has nothing to undo.
            co_return;
        }
        if (!self)
            co_return;
        m_logger.info(QStringLiteral("Launched QEMU VM %1").arg(supervisor->name()));
        co_return;
    }

    // 29. Recovery from a failed start.
    if (m_supervisors.value(id) == supervisor)
        m_supervisors.remove(id);
    // Polls every failedStartPoll, for at most failedStartWait, for the process to end before its
    // runtime directory is cleaned up.
    const QDateTime deadline = m_clock.now().addMSecs(failedStartWait.count());
    while (!supervisor->isTerminated() && m_clock.now() < deadline) {
        try {
            co_await m_clock.sleep(failedStartPoll);
        } catch (const CancelledError &) {
            // The launch was cancelled: the clean-up below still runs, without more waiting.
            break;
        }
        if (!self)
            co_return;
    }
    cleanUpRuntime(id);

    // A failed cold boot rethrows the start error unchanged.
    if (!restoringFrom)
        std::rethrow_exception(startError);
    const QString reason = ErrorInfo::from(startError).description;
    // A stop requested during the restore keeps the saved state for the next launch.
    if (supervisor->didRequestStop()) {
        m_logger.info(QStringLiteral("Restore of %1 was stopped midway; keeping the saved state").arg(folderName));
        std::rethrow_exception(startError);
    }
    // A state QEMU rejected is discarded and the launch retried as a cold boot.
    if (supervisor->restoreRejectedState()) {
        m_logger.error(QStringLiteral("Saved state unusable (%1); discarding it and cold booting %2")
                           .arg(reason, folderName));
        m_launchFreshStartReasons.insert(id, FreshStartReason{FreshStartReason::Kind::stateUnusable, reason});
        bundle.discardSavedState();
        // One cold boot at most: a state that could not be deleted must not send the launch
        // round again.
        if (attempt > 0 || savedStatePresentInQEMUEngineBundle(bundle))
            throw HalvaneError::suspendedStateRestoreFailed(folderName, reason);
        // This re-enters launchUnguarded directly. The ID stays in m_launchingIDs, held by the
        // outer launch call.
        co_await launchUnguarded(id, bundle, context.attachments, attempt + 1);
        co_return;
    }
    // Any other restore failure keeps the intact state and fails the launch.
    m_logger.error(QStringLiteral("Restoring %1 failed but the saved state is intact; keeping it (%2)")
                       .arg(folderName, reason));
    throw HalvaneError::suspendedStateRestoreFailed(folderName, reason);
}

// The installer disc's boot prompt waits for a key press; answer it until the installer runs.
void QEMUEngine::coverInstallerBootPrompt(const SupervisorPointer &supervisor)
{
    struct Cover
    {
        // The supervisor is held weakly, so answering the prompt never keeps a finished supervisor
        // alive.
        static Task<void> run(std::weak_ptr<QEMUProcessSupervisor> weak, Clock *clock)
        {
            // The deadline is computed in milliseconds from bootPromptCoverSeconds.
            const QDateTime deadline = clock->now().addMSecs(qint64(bootPromptCoverSeconds * 1000));
            while (clock->now() < deadline) {
                {
                    // The strong reference lasts only for one key press.
                    const SupervisorPointer held = weak.lock();
                    if (!held || held->isTerminated())
                        co_return;
                    Task<void> pressing = held->sendKey(QStringLiteral("spc"));
                    co_await pressing;
                }
                try {
                    // A cancelled pause only cuts that wait short; the deadline still ends the
                    // loop.
                    co_await clock->sleep(bootPromptKeyPause);
                } catch (const CancelledError &) {
                }
            }
        }
    };
    // The task is not awaited. Its loop ends by itself at the deadline or when the supervisor is
    // gone or terminated.
    Task<void> covering = Cover::run(supervisor, &m_clock);
    (void)covering;
}

} // namespace halvane
