/*
 * Runs the Linux ARM64 guest of a virtual machine configuration in a QEMU process driven by a
 * QEMUProcessSupervisor. install registers canRun, unavailableReason and a factory with
 * VZMachineBackend. start and restore go through launch, which retries launchOnce when only a
 * forwarded host port was taken. launchOnce waits for the runtime sweep, prepares firmware and
 * UEFI variables, probes the host, starts virtiofsd, builds the command line, opens the console
 * and starts the supervisor. m_run tags each start so watchers of an older run stay silent, and
 * m_ending marks an end that was asked for or already reported.
 */
#include "engine/qemu/VZQEMUBackend.h"

#include "core/async/AsyncStream.h"
#include "core/host/HostCapabilities.h"
#include "core/logging/Logger.h"
#include "core/process/ProcessReaper.h"
#include "engine/VMBundle.h"
#include "engine/VZEngine.h"
#include "engine/VMStopReason.h"
#include "engine/qemu/LinuxGuestFirmware.h"
#include "engine/qemu/QEMUHostProfile.h"
#include "engine/qemu/QEMUMigrationBlockers.h"
#include "engine/qemu/QEMURuntimePaths.h"
#include "engine/qemu/QEMURuntimeResources.h"
#include "engine/qemu/QEMUUSBDevicePort.h"
#include "engine/qemu/VZQEMURuntimeSweep.h"
#include "engine/qemu/QMPMigration.h"
#include "engine/qemu/VZQEMUSharedFolders.h"
#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"
#include "engine/vsock/GuestAgentPayloadStore.h"
#include "models/HalvaneError.h"
#include "models/HalvaneVMConfig.h"
#include "platform/virtualization/VZEFIVariableStore.h"
#include "platform/virtualization/VZError.h"
#include "platform/virtualization/VZSavedMachineState.h"
#include "platform/virtualization/VZVirtioSocketDevice.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>
#include <QUuid>

#include <algorithm>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {

namespace {

const Logger &vzQemuLog()
{
    // Created on first use and shared by every later call.
    static const Logger logger(QStringLiteral("VZQEMUBackend"));
    return logger;
}

// The emulator and data folder of every QEMU guest; the firmware pair depends on the guest's
// Secure Boot setting (LinuxGuestFirmware).
QEMUComponentLocations vzQemuLocations()
{
    QEMUComponentLocations locations = QEMUComponentLocations::debian();
    // The plain pair only fills the defaults; prepareLaunch replaces both with the pair located
    // for the guest's Secure Boot setting.
    locations.firmwareCode = LinuxGuestFirmware::plainCode;
    locations.nvramTemplate = LinuxGuestFirmware::plainVariables;
    locations.guestDriverFolders.clear(); // Windows' drivers are no Linux guest's
    return locations;
}

// The guest's UEFI variables as a flash image beside its variable store. Each firmware pair
// has its own name, so a flash made from one template is never booted with the other: the
// name says which keys it started with.
QString vzQemuVariableFlash(const QString &storePath, bool secureBoot)
{
    // Example: a store at vm/efi gives vm/efi.qemu-vars-ms with Secure Boot and vm/efi.qemu-vars
    // without.
    return storePath + (secureBoot ? QStringLiteral(".qemu-vars-ms") : QStringLiteral(".qemu-vars"));
}

// Copies the firmware's variable template to `target`, leaving its empty regions as holes: the
// template is a 64 MB flash image that is nearly all zeros, and reading it whole into memory
// and writing it out again cost more than the rest of a start.
bool vzQemuCopyVariableTemplate(const QString &templatePath, QSaveFile &target)
{
    QFile source(templatePath);
    if (!source.open(QIODevice::ReadOnly) || !target.open(QIODevice::WriteOnly))
        return false;
    // Reads 1 MiB at a time. A chunk is skipped only when every byte read is zero, and the next
    // non-empty chunk seeks past the gap.
    constexpr qint64 chunkSize = 1 << 20;
    QByteArray chunk(chunkSize, Qt::Uninitialized);
    qint64 offset = 0;
    while (true) {
        const qint64 count = source.read(chunk.data(), chunkSize);
        if (count < 0)
            return false;
        if (count == 0)
            break;
        const bool empty = std::all_of(chunk.constData(), chunk.constData() + count, [](char byte) { return byte == 0; });
        if (!empty && (!target.seek(offset) || target.write(chunk.constData(), count) != count))
            return false;
        offset += count;
    }
    // resize extends the file to the template's full length, so trailing zero chunks that were
    // never written still count. Example: a 64 MiB template with data only in its first MiB gets
    // one write and a resize to 64 MiB. A short read or failed commit leaves no flash, because
    // QSaveFile discards its temporary file without commit.
    return offset == source.size() && target.resize(offset) && target.commit();
}

// Any failure as the layer's error: the supervisor's own errors keep their text.
PlatformError vzQemuError(std::exception_ptr error, vzError::Code code)
{
    // The first matching catch decides. A PlatformError passes through unchanged, a HalvaneError
    // keeps its text under `code`, any other standard exception gives its description, and
    // anything else gets a fixed text.
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError &platform) {
        return platform;
    } catch (const HalvaneError &halvane) {
        return vzError::make(code, halvane.text());
    } catch (const std::exception &other) {
        return vzError::make(code, ErrorInfo::from(other).description);
    } catch (...) {
        return vzError::make(code, QStringLiteral("Unknown failure."));
    }
}

bool vzQemuPeerIsThisUser(qintptr descriptor)
{
    // True only when getsockopt succeeds and the peer runs under this process's real user id.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0
        && credentials.uid == ::getuid();
}

} // namespace

QString VZQEMUBackend::missingEmulatorText(const QProcessEnvironment &environment)
{
    // When the emulator variable is set, the text names the path it points at and the variable
    // itself.
    if (environment.contains(QEMURuntimeResources::EmulatorVariable))
        return QCoreApplication::translate(
                   "VZQEMUBackend",
                   "This virtual machine cannot start: the emulator that runs ARM64 guests was not found "
                   "at “%1”, where %2 points. Correct %2, or unset it to use qemu-system-aarch64 from the "
                   "Debian package qemu-system-arm.")
            .arg(environment.value(QEMURuntimeResources::EmulatorVariable), QEMURuntimeResources::EmulatorVariable);
    return QCoreApplication::translate(
        "VZQEMUBackend",
        "This virtual machine cannot start: qemu-system-aarch64, the emulator that runs ARM64 guests, is not "
        "installed. Install the Debian package qemu-system-arm (sudo apt install qemu-system-arm "
        "qemu-efi-aarch64), then start the VM again.");
}

QString VZQEMUBackend::unavailableReason(const VZVirtualMachineConfiguration &configuration,
                                         const QProcessEnvironment &environment)
{
    // A macOS platform or macOS boot loader is refused with the host's own reason; any other
    // configuration is explained by the missing emulator.
    if (dynamic_cast<const VZMacPlatformConfiguration *>(configuration.platform().get())
        || dynamic_cast<const VZMacOSBootLoader *>(configuration.bootLoader().get()))
        return HostCapabilities::macOSGuestsUnavailableReason();
    return missingEmulatorText(environment);
}

bool VZQEMUBackend::canRun(const VZVirtualMachineConfiguration &configuration, const QProcessEnvironment &environment)
{
    if (dynamic_cast<const VZMacPlatformConfiguration *>(configuration.platform().get())
        || dynamic_cast<const VZMacOSBootLoader *>(configuration.bootLoader().get()))
        return false;
    // Runnable only when the emulator can be located in the given environment with the default
    // component locations.
    return QEMURuntimeResources::locateEmulator(environment, vzQemuLocations()).has_value();
}

void VZQEMUBackend::install()
{
    VZMachineBackend::EmulatorProvider provider;
    // The provider's checks call the static methods with the environment argument left to its
    // default.
    provider.canRun = [](const VZVirtualMachineConfiguration &configuration) { return canRun(configuration); };
    provider.unavailableReason = [](const VZVirtualMachineConfiguration &configuration) {
        return unavailableReason(configuration);
    };
    provider.make = [](const VZVirtualMachineConfiguration &configuration,
                       const QString &runtimeDirectory) -> std::unique_ptr<VZMachineBackend> {
        return std::make_unique<VZQEMUBackend>(configuration, runtimeDirectory);
    };
    VZMachineBackend::installEmulatorProvider(std::move(provider));
}

VZQEMUBackend::VZQEMUBackend(const VZVirtualMachineConfiguration &configuration, QString runtimeDirectory,
                             QObject *parent)
    : QObject(parent), m_configuration(configuration), m_runtimeDirectory(std::move(runtimeDirectory))
{
}

VZQEMUBackend::~VZQEMUBackend()
{
    closeConsole();
    stopShareDaemons();
    if (m_supervisor && !m_supervisor->isTerminated()) {
        // The machine goes while its guest runs: the guest goes with it. The supervisor
        // finishes on its own and deletes itself once QEMU has exited.
        m_ending = true;
        QEMUProcessSupervisor *supervisor = m_supervisor;
        // Unparented so that deleting this backend does not delete the supervisor. The detached
        // coroutine reaches it only through a QPointer, so a supervisor deleted elsewhere is
        // neither stopped nor deleted again.
        supervisor->setParent(nullptr);
        Task<void> ending = [](QPointer<QEMUProcessSupervisor> held) -> Task<void> {
            if (held)
                co_await held->stop(true, 0);
            if (held)
                held->deleteLater();
        }(QPointer<QEMUProcessSupervisor>(supervisor));
        (void)ending;
    }
}

qint64 VZQEMUBackend::processID() const
{
    // 0 when QEMU was never started here; after the guest ended, it is whatever the terminated
    // supervisor reports.
    return m_supervisor ? m_supervisor->processID() : 0;
}

QEMUProcessSupervisor *VZQEMUBackend::supervisor() const
{
    // A terminated supervisor is hidden, so callers see null once QEMU has ended.
    return m_supervisor && !m_supervisor->isTerminated() ? m_supervisor.data() : nullptr;
}

QStringList VZQEMUBackend::stateSaveBlockers() const
{
    QStringList clauses;
    if (!m_supervisor || m_supervisor->isTerminated())
        return clauses;
    // Reads the supervisor's last known blockers, which refreshStateSaveBlockers updates. Raw
    // reasons that map to the same user clause give it only once.
    for (const QString &reason : m_supervisor->migrationBlockers()) {
        const QString clause = QEMUMigrationBlockers::userReason(reason);
        if (!clauses.contains(clause))
            clauses.append(clause);
    }
    return clauses;
}

Task<void> VZQEMUBackend::refreshStateSaveBlockers()
{
    const QPointer<QEMUProcessSupervisor> held = m_supervisor;
    // Held through a QPointer because the supervisor may be deleted while the question is pending.
    if (!held || held->isTerminated())
        co_return;
    try {
        // Errors other than cancellation reach the awaiting caller.
        Task<void> asking = held->refreshMigrationBlockers();
        co_await asking;
    } catch (const CancelledError &) {
        // Whoever asked has gone; the answer kept is the previous one.
    }
}

void VZQEMUBackend::watchStateSaveBlockers()
{
    // The previous run's timer is dropped first, so at most one poll timer exists.
    delete m_blockerPoll;
    m_blockerPoll = nullptr;
    // Only a 9p share changes QEMU's answer without a change of devices, when the guest
    // mounts or unmounts it: only then is the question asked again and again.
    bool hasNineP = false;
    for (const QString &argument : std::as_const(m_lastArguments))
        hasNineP = hasNineP || argument.startsWith(QStringLiteral("virtio-9p-pci,"));
    if (!hasNineP)
        return;
    m_blockerPoll = new QTimer(this);
    m_blockerPoll->setInterval(blockerPollSeconds * 1000);
    // Each tick starts a refresh without waiting for it; runEnded deletes the timer when the run
    // ends.
    connect(m_blockerPoll, &QTimer::timeout, this, [this] {
        Task<void> asking = refreshStateSaveBlockers();
        (void)asking;
    });
    m_blockerPoll->start();
}

bool VZQEMUBackend::setPortForwards(QList<PortForward> forwards)
{
    // Only QEMU's NAT network forwards; a guest on bridges alone is reached at its own
    // address by the caller's forwarder.
    bool hasNAT = false;
    for (const auto &device : m_configuration.networkDevices())
        hasNAT = hasNAT || dynamic_cast<const VZNATNetworkDeviceAttachment *>(device->attachment().get());
    // Without a NAT device the forwards are dropped and false is returned. The stored list takes
    // effect at the next launch, when prepareLaunch copies it.
    m_portForwards = hasNAT ? std::move(forwards) : QList<PortForward>();
    return hasNAT;
}

QString VZQEMUBackend::displaySocketPath() const
{
    // Empty without a graphics device or a running QEMU; otherwise the VNC socket name that
    // VZQEMULaunch derives from the runtime directory.
    if (m_configuration.graphicsDevices().isEmpty() || !m_supervisor || m_supervisor->isTerminated())
        return {};
    VZQEMULaunch names;
    names.runtimeDirectory = m_runtimeDirectory;
    return names.vncSocket();
}

QString VZQEMUBackend::clipboardSocketPath() const
{
    // Empty unless QEMU runs and the configuration shares the clipboard.
    if (!m_supervisor || m_supervisor->isTerminated()
        || !VZQEMUCommandLine::sharesClipboard(m_configuration))
        return {};
    VZQEMULaunch names;
    names.runtimeDirectory = m_runtimeDirectory;
    return names.clipboardSocket();
}

QEMUProcessSupervisor &VZQEMUBackend::runningSupervisor(const QString &operation) const
{
    // Example: operation "pause" gives "The guest is not running, so it cannot pause."
    if (!m_supervisor || m_supervisor->isTerminated())
        throw vzError::make(vzError::invalidVirtualMachineState,
                            QStringLiteral("The guest is not running, so it cannot %1.").arg(operation));
    return *m_supervisor;
}

VZQEMULaunch VZQEMUBackend::prepareLaunch(bool incoming)
{
    // Read once, and used both for the emulator lookup and for the firmware lookup.
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    VZQEMULaunch launch;
    launch.runtimeDirectory = m_runtimeDirectory;
    launch.incoming = incoming;
    launch.portForwards = m_portForwards;
    // The guest agent's vsock socket lives in the runtime directory, named after the agent's fixed
    // port.
    launch.agentSocket = VZVirtioSocketDevice::socketPath(m_runtimeDirectory, VZEngine::guestAgentPort);
    launch.host = VZQEMUHostAccess::current();
    // A network the host cannot give fails the start before anything is launched.
    try {
        (void)VZQEMUCommandLine::networkBridges(m_configuration, launch.host);
    } catch (const PlatformError &error) {
        vzQemuLog().error(QStringLiteral("A network of the guest is not available: %1").arg(error.description()));
        throw;
    }
    const std::optional<QString> emulator = QEMURuntimeResources::locateEmulator(environment, vzQemuLocations());
    if (!emulator)
        throw vzError::make(vzError::notSupported, missingEmulatorText(environment));
    // Kept for launchOnce, which probes this binary's capabilities next.
    m_emulator = *emulator;

    // Only an EFI boot loader gets firmware and a variable flash set here.
    if (const auto *efi = dynamic_cast<const VZEFIBootLoader *>(m_configuration.bootLoader().get())) {
        // The store records whether Secure Boot is on (the engine reconciles it with the VM's
        // setting before every start); the firmware pair follows it.
        const std::shared_ptr<VZEFIVariableStore> &store = efi->variableStore();
        const bool secureBoot = store->isSecureBootEnabled();
        const std::optional<LinuxGuestFirmware> firmware = LinuxGuestFirmware::locate(secureBoot, environment);
        if (!firmware)
            throw vzError::cocoa(vzError::fileReadNoSuchFile,
                                 secureBoot ? LinuxGuestFirmware::secureBootUnavailableReason()
                                            : QStringLiteral("The UEFI firmware for ARM64 guests couldn’t be opened "
                                                             "because there is no such file. Install the Debian package "
                                                             "qemu-efi-aarch64."));
        launch.firmwareCode = firmware->code;
        QEMUComponentLocations locations = vzQemuLocations();
        locations.firmwareCode = firmware->code;
        locations.nvramTemplate = firmware->variablesTemplate;
        // The data directory is set only when the runtime resources are found for this firmware
        // pair.
        if (const std::optional<QEMURuntimeResources> resources = QEMURuntimeResources::locate(environment, locations))
            launch.dataDirectory = resources->dataDirectory;
        launch.variableFlash = vzQemuVariableFlash(store->path(), secureBoot);
        // A link at the flash path is refused rather than written through.
        if (QFileInfo(launch.variableFlash).isSymLink())
            throw vzError::cocoa(vzError::fileReadNoPermission,
                                 QStringLiteral("The guest’s UEFI variables “%1” are a link; they are not followed.")
                                     .arg(QFileInfo(launch.variableFlash).fileName()));
        // Secure Boot was switched since the last start: the variables start afresh from the
        // other template, with or without Microsoft's keys. Boot entries the guest made are
        // lost with them; the firmware finds the disk's boot loader again by itself.
        const QString previous = vzQemuVariableFlash(store->path(), !secureBoot);
        // A link counts as well, so the other setting's flash is removed even when it is a link.
        if (QFileInfo(previous).isFile() || QFileInfo(previous).isSymLink()) {
            if (!QFile::remove(previous))
                throw vzError::cocoa(vzError::fileWriteNoPermission,
                                     QStringLiteral("The guest’s UEFI variables “%1” couldn’t be reset.")
                                         .arg(QFileInfo(previous).fileName()));
            vzQemuLog().info(QStringLiteral("Secure Boot is now %1 for the guest of %2; its UEFI variables start "
                                            "again from %3")
                                 .arg(secureBoot ? QStringLiteral("on") : QStringLiteral("off"), store->path(),
                                      firmware->variablesTemplate));
        }
        // Made only when missing, so variables the guest changed survive from start to start.
        // QSaveFile leaves no half-copied flash behind if the copy fails.
        if (!QFileInfo(launch.variableFlash).isFile()) {
            QSaveFile target(launch.variableFlash);
            if (!vzQemuCopyVariableTemplate(firmware->variablesTemplate, target))
                throw vzError::cocoa(vzError::fileWriteUnknown,
                                     QStringLiteral("The guest’s UEFI variables couldn’t be written to “%1”.")
                                         .arg(QFileInfo(launch.variableFlash).fileName()));
        }
    }
    return launch;
}

Task<QHash<QString, QString>> VZQEMUBackend::startShareDaemons()
{
    using namespace VZQEMUSharedFolders;
    // Daemons of an earlier launch are reaped first, so every call starts from none.
    stopShareDaemons();
    QHash<QString, QString> sockets;
    // On any other road no daemon runs and the map stays empty.
    if (road() != Road::virtiofs)
        co_return sockets;
    // Lets the loop notice the backend being destroyed during the sleeps below.
    QPointer<VZQEMUBackend> self(this);
    QString failure;
    int index = 0;
    for (const auto &device : m_configuration.directorySharingDevices()) {
        const auto *fs = dynamic_cast<const VZVirtioFileSystemDeviceConfiguration *>(device.get());
        const auto *multiple = fs ? dynamic_cast<const VZMultipleDirectoryShare *>(fs->share().get()) : nullptr;
        // The guest agent's payload always goes over 9p: QEMU 7.2 cannot save a guest with a
        // vhost-user-fs device at all, but one with a 9p device whenever the guest does not
        // have it mounted, and the guest mounts the payload only for the moment it installs.
        if (!multiple || fs->tag() == GuestAgentPayloadStore::shareTag)
            continue;
        QList<Folder> folders;
        for (const auto &[name, directory] : multiple->directories())
            folders.append({name, directory.path(), directory.isReadOnly()});
        // index counts only devices that get a daemon: the first gives fs0 and fs0.sock, the next
        // fs1 and fs1.sock.
        const QString root = QDir(m_runtimeDirectory).filePath(QStringLiteral("fs%1").arg(index));
        const QString socket = QDir(m_runtimeDirectory).filePath(QStringLiteral("fs%1.sock").arg(index++));
        // A socket file left by an earlier run would pass the existence check below before the new
        // daemon listens.
        QFile::remove(socket);
        // The daemon joins m_shareDaemons before the wait, so stopShareDaemons reaps it even if it
        // fails.
        std::unique_ptr<QProcess> daemon = startDaemon(root, socket, folders);
        QProcess *started = daemon.get();
        m_shareDaemons.push_back(std::move(daemon));
        // The daemon opens its socket once the folder tree stands; QEMU connects to it then.
        for (int waited = 0; waited < 10000 && failure.isEmpty(); waited += 20) {
            if (QFileInfo(socket).exists())
                break;
            if (started->state() == QProcess::NotRunning) {
                // A zero-timeout wait lets QProcess collect the exit status and output of a
                // process that has already ended.
                started->waitForFinished(0);
                failure = QString::fromLocal8Bit(started->readAllStandardError()).trimmed();
                if (failure.isEmpty())
                    failure = QStringLiteral("virtiofsd ended at once (exit status %1)").arg(started->exitCode());
                break;
            }
            co_await Clock::system().sleep(Milliseconds(20));
            // The backend was destroyed while sleeping, so an empty map is returned and no member
            // is touched.
            if (!self)
                co_return QHash<QString, QString>();
        }
        // Reached after the full 10 s with no socket.
        if (failure.isEmpty() && !QFileInfo(socket).exists())
            failure = QStringLiteral("virtiofsd did not open its socket in time");
        // One failed daemon ends the loop; no later device gets one.
        if (!failure.isEmpty())
            break;
        sockets.insert(fs->tag(), socket);
    }
    if (failure.isEmpty())
        co_return sockets;
    vzQemuLog().error(QStringLiteral("virtiofsd could not serve the shared folders; using 9p: %1").arg(failure));
    // Any failure reaps every daemon, including those that did start, and returns an empty map, so
    // no share of this start uses virtiofs.
    markDaemonFailed(failure);
    stopShareDaemons();
    co_return QHash<QString, QString>();
}

void VZQEMUBackend::stopShareDaemons()
{
    for (std::unique_ptr<QProcess> &daemon : m_shareDaemons)
        ProcessReaper::shared().reap(std::move(daemon), std::chrono::milliseconds(1000));
    m_shareDaemons.clear();
}

void VZQEMUBackend::openConsole()
{
    closeConsole();
    // A configuration without a connected console gets no server at all.
    if (!VZQEMUCommandLine::connectsConsole(m_configuration))
        return;
    const VZFileHandleSerialPortAttachment *handles = nullptr;
    // Only the first serial port with a file-handle attachment is joined to the console.
    for (const auto &port : m_configuration.serialPorts()) {
        handles = dynamic_cast<const VZFileHandleSerialPortAttachment *>(port->attachment().get());
        if (handles)
            break;
    }
    VZQEMULaunch names;
    names.runtimeDirectory = m_runtimeDirectory;
    // A stale socket file from an earlier run would make listen fail.
    QFile::remove(names.consoleSocket());
    m_consoleServer = new QLocalServer(this);
    // UserAccessOption limits the socket file to this user; adoptConsoleConnection still checks
    // every peer's user id.
    m_consoleServer->setSocketOptions(QLocalServer::UserAccessOption);
    // This throw is caught in launchOnce, which then reaps the share daemons.
    if (!m_consoleServer->listen(names.consoleSocket()))
        throw vzError::make(vzError::internalError,
                            QStringLiteral("The guest’s console could not be opened: %1").arg(m_consoleServer->errorString()));
    connect(m_consoleServer, &QLocalServer::newConnection, this, [this] { adoptConsoleConnection(); });

    if (const auto &reading = handles ? handles->fileHandleForReading() : nullptr) {
        // What the host writes for the guest's console.
        connect(reading.get(), &QIODevice::readyRead, this, [this, device = reading.get()] {
            const QByteArray bytes = device->readAll();
            if (m_console)
                m_console->write(bytes);
        });
    }
}

void VZQEMUBackend::adoptConsoleConnection()
{
    // Drains every pending connection in one call; the loop ends when nextPendingConnection gives
    // null or the server is gone.
    while (QLocalSocket *socket = m_consoleServer ? m_consoleServer->nextPendingConnection() : nullptr) {
        // One client at a time: a second one, or one running as another user, is aborted and
        // deleted.
        if (m_console || !vzQemuPeerIsThisUser(socket->socketDescriptor())) {
            vzQemuLog().error(QStringLiteral("Refused a connection to a guest's console socket"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        m_console = socket;
        std::shared_ptr<QIODevice> writing;
        // The guest's console output goes to the writing handle of the first file-handle serial
        // port, if there is one.
        for (const auto &port : m_configuration.serialPorts()) {
            if (const auto *handles = dynamic_cast<const VZFileHandleSerialPortAttachment *>(port->attachment().get())) {
                writing = handles->fileHandleForWriting();
                break;
            }
        }
        // Bytes from QEMU go to the host handle, flushed at once when it is a file, and to
        // serialOutput whether or not a handle took them.
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, writing] {
            const QByteArray bytes = socket->readAll();
            if (writing && writing->isWritable()) {
                writing->write(bytes);
                if (auto *file = qobject_cast<QFileDevice *>(writing.get()))
                    file->flush();
            }
            if (m_events.serialOutput)
                m_events.serialOutput(bytes);
        });
    }
}

void VZQEMUBackend::closeConsole()
{
    if (m_console) {
        // deleteLater keeps the objects alive until control returns to the event loop.
        m_console->abort();
        m_console->deleteLater();
    }
    m_console = nullptr;
    if (m_consoleServer) {
        m_consoleServer->close();
        m_consoleServer->deleteLater();
        m_consoleServer = nullptr;
    }
}

void VZQEMUBackend::setPortRelocator(PortRelocator relocator)
{
    m_portRelocator = std::move(relocator);
}

bool VZQEMUBackend::relocateRefusedForward(const QString &failure)
{
    static const QRegularExpression refusedRule(
        QStringLiteral("Could not set up host forwarding rule 'tcp:127\\.0\\.0\\.1:(\\d+)-"));
    const QRegularExpressionMatch match = refusedRule.match(failure);
    if (!match.hasMatch() || !m_portRelocator)
        return false;
    const quint16 refused = quint16(match.captured(1).toUInt());
    // Only a forward this backend asked for is moved; a port no forward of ours uses is left to
    // fail.
    const auto forward = std::find_if(m_portForwards.begin(), m_portForwards.end(),
                                      [refused](const PortForward &f) { return f.hostPort == refused; });
    if (forward == m_portForwards.end())
        return false;
    const std::optional<quint16> moved = m_portRelocator(refused);
    // The relocator may decline, and getting the same port back would only fail again.
    if (!moved || *moved == refused)
        return false;
    vzQemuLog().info(QStringLiteral("Host port %1 was taken by another program before QEMU could listen on it; "
                                    "forwarding from port %2 instead")
                         .arg(refused)
                         .arg(*moved));
    // The list is changed in place, so the next attempt picks up the new port when prepareLaunch
    // copies it.
    forward->hostPort = *moved;
    return true;
}

Task<void> VZQEMUBackend::launch(bool incoming)
{
    // Ports are chosen free, but another program may bind one before QEMU does; a start that
    // fails only on such a port is tried again on a new one.
    constexpr int attempts = 3;
    QPointer<VZQEMUBackend> self(this);
    // Example: attempt 1 fails on port 8022, the forward moves to a new port, and attempt 2
    // starts. A failure in attempt 3 is thrown whatever its cause.
    for (int attempt = 1;; ++attempt) {
        try {
            Task<void> launching = launchOnce(incoming);
            co_await launching;
            co_return;
        } catch (const PlatformError &error) {
            // Any other error, a destroyed backend, or a failure naming no forward of ours ends
            // the retries at once.
            if (!self || attempt == attempts || !relocateRefusedForward(error.description()))
                throw;
        }
    }
}

Task<void> VZQEMUBackend::launchOnce(bool incoming)
{
    // Checked before anything else, so a second start while QEMU runs changes nothing.
    if (m_supervisor && !m_supervisor->isTerminated())
        throw vzError::make(vzError::invalidVirtualMachineState, QStringLiteral("The guest runs already."));
    QPointer<VZQEMUBackend> self(this);
    // A QEMU an earlier run left behind may still hold this guest's disk until the sweep has
    // shut it down.
    Task<void> sweeping = VZQEMURuntimeSweep::shared().waitUntilSettled();
    co_await sweeping;
    // After each await, a destroyed backend ends the start quietly, since none of its members may
    // be touched.
    if (!self)
        co_return;
    VZQEMULaunch launch = prepareLaunch(incoming);
    Task<QEMUHostProfile> probing = QEMUHostProfile::probe(m_emulator);
    const QEMUHostProfile profile = co_await probing;
    if (!self)
        co_return;
    Task<QHash<QString, QString>> sharing = startShareDaemons();
    QHash<QString, QString> sockets = co_await sharing;
    if (!self)
        co_return;
    launch.virtioFSSockets = std::move(sockets);
    // Only a restore passes the processor its saved state was made on; a fresh start leaves the
    // choice to the profile.
    if (incoming)
        launch.processor = m_restoringProcessor;
    // Remembered for save, which writes it into the saved state's record.
    m_processor = VZQEMUCommandLine::processor(profile, launch.processor);
    try {
        m_lastArguments = VZQEMUCommandLine::build(m_configuration, profile, launch);
        openConsole();
    } catch (...) {
        stopShareDaemons();
        throw;
    }
    // Sound is mentioned only when the command line has an audio device and someone listens for
    // notes.
    if (m_lastArguments.contains(QStringLiteral("-audiodev")) && m_events.note) {
        if (!profile.audioServer.isEmpty())
            m_events.note(QStringLiteral("sound plays on the sound server at %1").arg(profile.audioServer));
        else
            m_events.note(QStringLiteral("no sound server answers (%1); the guest has no sound this time")
                              .arg(QEMUHostProfile::soundServerSearch(QProcessEnvironment::systemEnvironment())));
    }

    QEMURuntimePaths paths;
    paths.executable = m_emulator;
    paths.qmpSocket = launch.qmpSocket();
    paths.firmwareCode = launch.firmwareCode;
    paths.dataDirectory = launch.dataDirectory;
    paths.hostProfile = profile;

    HalvaneVMConfig config;
    config.os = VMOSType::linux;
    // A supervisor left from an earlier run is deleted on a later event-loop pass, not at once.
    if (m_supervisor)
        m_supervisor->deleteLater();
    // Parented to this backend, so it goes with it unless the destructor unparents it first.
    m_supervisor = new QEMUProcessSupervisor(QUuid::createUuid(), config, VMBundle(m_runtimeDirectory),
                                             controlSocketTimeout, Clock::system(), this);
    m_ending = false;
    // The run number ties watchers and timers to this start; events for an older number are
    // ignored.
    const quint64 run = ++m_run;
    QPointer<QEMUProcessSupervisor> supervisor = m_supervisor;
    Task<void> starting = supervisor->start(m_lastArguments, paths);
    std::exception_ptr failure;
    try {
        co_await starting;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        closeConsole();
        stopShareDaemons();
        // A failed start closes the console and reaps the daemons. The supervisor's own
        // PlatformError passes through unchanged.
        throw vzQemuError(failure, vzError::internalError);
    }
    // A different number means another launch began while this one was starting, and that launch
    // sets up its own watchers.
    if (run == m_run) {
        watchRun();
        startUSBPort(profile);
        watchStateSaveBlockers();
        Task<void> asking = refreshStateSaveBlockers();
        co_await asking;
    }
}

void VZQEMUBackend::startUSBPort(const QEMUHostProfile &profile)
{
    // Deletes the previous run's port, if any, and forgets the USB devices recorded for it.
    delete m_usbPort.data();
    m_usbDevices.clear();
    // Recorded even when the configuration has no USB controller, so supportsUSBPassthrough can
    // answer.
    m_emulatorHasUSBHost = profile.hasUSBHost;
    if (m_configuration.usbControllers().isEmpty() || !m_supervisor)
        return;
    m_usbPort = new QEMUUSBDevicePort(m_supervisor, VZQEMUCommandLine::usbBus, Clock::system(), this);
    // Ids recorded by attachUSBDevice map back to the registry id the caller knows; unknown ids
    // are ignored.
    connect(m_usbPort, &QEMUUSBDevicePort::deviceGone, this, [this](const QString &id) {
        const auto found = m_usbDevices.constFind(id);
        if (found == m_usbDevices.constEnd())
            return;
        const quint64 registryID = *found;
        m_usbDevices.erase(found);
        if (m_events.usbDeviceLost)
            m_events.usbDeviceLost(registryID);
    });
}

bool VZQEMUBackend::supportsUSBPassthrough() const
{
    // Without a USB controller the machine still could, after a restart with one.
    return m_emulatorHasUSBHost && m_supervisor && !m_supervisor->isTerminated();
}

Task<void> VZQEMUBackend::attachUSBDevice(VZUSBHostDevice device)
{
    if (!m_usbPort || !m_supervisor || m_supervisor->isTerminated())
        throw vzError::make(vzError::invalidVirtualMachineState,
                            QStringLiteral("The guest is not running, so it cannot take USB devices."));
    // Comes after the running check, so a stopped guest always gets the state error first.
    if (!m_emulatorHasUSBHost)
        throw vzError::make(vzError::notSupported,
                            QStringLiteral("QEMU on this computer cannot hand USB devices to guests (it has no "
                                           "usb-host device)."));
    const QPointer<VZQEMUBackend> self(this);
    const QPointer<QEMUUSBDevicePort> port = m_usbPort;
    std::exception_ptr failure;
    try {
        Task<void> adding = port->addHostDevice(device);
        co_await adding;
    } catch (const CancelledError &) {
        // Cancellation passes through unchanged; other failures become the layer's error.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        throw vzQemuError(failure, vzError::internalError);
    // If the backend went away or a new run replaced the port while adding, the device is not
    // recorded.
    if (!self || port != m_usbPort)
        co_return;
    // Keyed by the id built from bus and device number, so the deviceGone handler can find the
    // registry id.
    m_usbDevices.insert(QEMUUSBDevicePort::hostDeviceID(device.busNumber, device.deviceNumber), device.registryID);
    // A passed-through device can change whether the state can be saved, so the blockers are asked
    // again.
    Task<void> asking = refreshStateSaveBlockers();
    co_await asking;
}

Task<void> VZQEMUBackend::detachUSBDevice(VZUSBHostDevice device)
{
    const QPointer<VZQEMUBackend> self(this);
    const QPointer<QEMUUSBDevicePort> port = m_usbPort;
    // Detaching from a guest that is not running succeeds without doing anything.
    if (!port || !m_supervisor || m_supervisor->isTerminated())
        co_return; // the guest is gone, and its devices with it
    const QString id = QEMUUSBDevicePort::hostDeviceID(device.busNumber, device.deviceNumber);
    std::exception_ptr failure;
    try {
        Task<void> removing = port->remove(id);
        co_await removing;
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        throw vzQemuError(failure, vzError::internalError);
    if (!self)
        co_return;
    // Removed from the record only after QEMU confirmed; a failed removal keeps it.
    m_usbDevices.remove(id);
    Task<void> asking = refreshStateSaveBlockers();
    co_await asking;
}

void VZQEMUBackend::watchRun()
{
    struct Watch
    {
        static Task<void> run(QPointer<VZQEMUBackend> backend, QPointer<QEMUProcessSupervisor> supervisor,
                              AsyncStream<VMStatus> statuses, quint64 run)
        {
            // Runs until the supervisor's status stream ends, which next() signals with an empty
            // value.
            while (true) {
                std::optional<VMStatus> status = co_await statuses.next();
                if (!status)
                    break;
                // An error is reported only for the current run and only once. m_ending is set
                // before the event, so runEnded stays silent later.
                if (*status == VMStatus::error && backend && supervisor && backend->m_run == run && !backend->m_ending) {
                    const std::optional<VMStopReason> &reason = supervisor->stopReason();
                    const PlatformError error = vzError::make(
                        vzError::internalError,
                        reason && !reason->message().isEmpty() ? reason->message() : QStringLiteral("The guest failed."));
                    backend->m_ending = true;
                    if (backend->m_events.failed)
                        backend->m_events.failed(error);
                }
            }
            // A watcher of an older run leaves the current run's state alone.
            if (backend && backend->m_run == run)
                backend->runEnded();
        }
    };
    Task<void> watching = Watch::run(QPointer<VZQEMUBackend>(this), m_supervisor, m_supervisor->statusUpdates(), m_run);
    (void)watching;
}

void VZQEMUBackend::runEnded()
{
    // Clears everything this run set up, even when the end was asked for.
    delete m_blockerPoll;
    m_blockerPoll = nullptr;
    closeConsole();
    stopShareDaemons();
    // An end asked for through stop or restore, or already reported as a failure, produces no
    // event.
    if (m_ending || !m_supervisor)
        return;
    m_ending = true;
    const std::optional<VMStopReason> reason = m_supervisor->stopReason();
    // No stop reason, or any kind other than failure, counts as the guest stopping on its own.
    if (!reason || reason->kind() != VMStopReason::Kind::failure) {
        if (m_events.guestStopped)
            m_events.guestStopped();
        return;
    }
    if (m_events.failed)
        m_events.failed(vzError::make(vzError::internalError, reason->message()));
}

Task<void> VZQEMUBackend::start()
{
    Task<void> launching = launch(false);
    co_await launching;
}

Task<void> VZQEMUBackend::pause()
{
    // The running check throws before any command is sent.
    QEMUProcessSupervisor &supervisor = runningSupervisor(QStringLiteral("pause"));
    try {
        Task<void> pausing = supervisor.pause();
        co_await pausing;
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        // Supervisor errors reach the caller as the layer's errors, with PlatformErrors kept as
        // they are.
        throw vzQemuError(std::current_exception(), vzError::internalError);
    }
}

Task<void> VZQEMUBackend::resume()
{
    QEMUProcessSupervisor &supervisor = runningSupervisor(QStringLiteral("resume"));
    try {
        Task<void> resuming = supervisor.resume();
        co_await resuming;
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        throw vzQemuError(std::current_exception(), vzError::internalError);
    }
}

Task<void> VZQEMUBackend::requestStop()
{
    QEMUProcessSupervisor &supervisor = runningSupervisor(QStringLiteral("shut down"));
    try {
        Task<void> asking = supervisor.requestShutdown();
        co_await asking;
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        throw vzQemuError(std::current_exception(), vzError::internalError);
    }
}

Task<void> VZQEMUBackend::stop()
{
    if (!m_supervisor || m_supervisor->isTerminated())
        co_return;
    // Set first, so the end this causes is reported neither as a stop nor as a failure by watchRun
    // or runEnded.
    m_ending = true;
    QPointer<QEMUProcessSupervisor> supervisor = m_supervisor;
    Task<void> stopping = supervisor->stop(true, 0);
    co_await stopping;
    closeConsole();
    stopShareDaemons();
    // A supervisor deleted meanwhile counts as ended; one still running after the forced stop is
    // an error.
    if (supervisor && !supervisor->isTerminated())
        throw vzError::make(vzError::internalError, QStringLiteral("The emulator did not end."));
}

Task<void> VZQEMUBackend::save(QString path, VZSavedMachineState record)
{
    (void)runningSupervisor(QStringLiteral("save its state"));
    // Refused with the reason before QEMU writes anything: its own refusal names devices by
    // their bus addresses.
    QPointer<VZQEMUBackend> guard(this);
    // Fresh blockers first, so a 9p share the guest mounted just now is counted.
    Task<void> asking = refreshStateSaveBlockers();
    co_await asking;
    if (!guard)
        throw vzError::make(vzError::save, QStringLiteral("The virtual machine was destroyed."));
    // Any blocker refuses the save, with the user-facing reasons joined into one sentence.
    if (const std::optional<QString> reasons = QEMUMigrationBlockers::joined(stateSaveBlockers()))
        throw vzError::make(vzError::save, QStringLiteral("The guest’s state can’t be saved: %1.").arg(*reasons));
    // Asked again because the guest may have ended during the refresh.
    QEMUProcessSupervisor &supervisor = runningSupervisor(QStringLiteral("save its state"));
    // QFileInfo::exists is false for a dangling link, so links are checked separately.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        throw vzError::cocoa(vzError::fileWriteFileExists,
                             QStringLiteral("The file “%1” couldn’t be saved because a file with the same name already exists.")
                                 .arg(QFileInfo(path).fileName()));
    // QSaveFile writes to a temporary file; nothing appears at path until commit.
    auto file = std::make_shared<QSaveFile>(path);
    // The record carries this run's processor, so restore can start QEMU with the same one.
    record.processor = m_processor;
    // The file is made 0600, then the record is written and flushed before QEMU gets the
    // descriptor. lseek then moves the offset past the record, because QEMU writes from the
    // descriptor's own offset.
    const QByteArray leading = record.encode();
    // The file holds the guest's memory: for this user alone, whatever folder it is moved to.
    if (!file->open(QIODevice::WriteOnly) || ::fchmod(int(file->handle()), S_IRUSR | S_IWUSR) != 0
        || file->write(leading) != leading.size() || !file->flush())
        throw vzError::cocoa(vzError::fileWriteUnknown,
                             QStringLiteral("The file “%1” couldn’t be saved. %2").arg(QFileInfo(path).fileName(), file->errorString()));
    ::lseek(int(file->handle()), 0, SEEK_END);

    QPointer<QEMUProcessSupervisor> held(&supervisor);
    // Every QMP command of the migration goes through this executor; once the supervisor is gone,
    // it fails with a save error instead.
    QMPMigration::Executor execute = [held](QString command, std::optional<JsonObject> arguments,
                                            std::optional<int> passing, double timeout) -> Task<QMPObject> {
        if (!held)
            throw vzError::make(vzError::save, QStringLiteral("The guest stopped while its state was saved."));
        return held->command(std::move(command), std::move(arguments), passing, timeout);
    };
    std::exception_ptr failure;
    try {
        // QEMU streams the guest's state into the descriptor, after the record.
        Task<void> migrating = QMPMigration::save(execute, int(file->handle()), Clock::system());
        co_await migrating;
    } catch (const CancelledError &) {
        // cancelWriting makes QSaveFile discard the temporary file, so a cancelled or failed save
        // leaves nothing at path.
        file->cancelWriting();
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        file->cancelWriting();
        throw vzQemuError(failure, vzError::save);
    }
    // Checked again after the long write, so a file that appeared meanwhile is not replaced by
    // commit.
    if (QFileInfo::exists(path)) {
        file->cancelWriting();
        throw vzError::cocoa(vzError::fileWriteFileExists,
                             QStringLiteral("The file “%1” couldn’t be saved because a file with the same name already exists.")
                                 .arg(QFileInfo(path).fileName()));
    }
    // commit moves the finished file to path; if it fails, no file is left there.
    if (!file->commit())
        throw vzError::cocoa(vzError::fileWriteUnknown,
                             QStringLiteral("The file “%1” couldn’t be saved. %2").arg(QFileInfo(path).fileName(), file->errorString()));
}

Task<VZSavedMachineState> VZQEMUBackend::restore(QString path, std::function<void(const VZSavedMachineState &)> check)
{
    auto file = std::make_shared<QFile>(path);
    // Checked apart from opening, so a missing file and an unreadable one get their own errors.
    if (!QFileInfo::exists(path))
        throw vzError::cocoa(vzError::fileReadNoSuchFile,
                             QStringLiteral("The file “%1” couldn’t be opened because there is no such file.")
                                 .arg(QFileInfo(path).fileName()));
    // Unbuffered keeps QFile from reading ahead, so pos() after the record is exactly the record's
    // end.
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw vzError::cocoa(vzError::fileReadNoPermission,
                             QStringLiteral("The file “%1” couldn’t be opened because you don’t have permission to view it.")
                                 .arg(QFileInfo(path).fileName()));
    const VZSavedMachineState record = VZSavedMachineState::readLeading(*file, path);
    // check may throw to refuse the record before any emulator starts.
    if (check)
        check(record);
    // The state loads only into the processor it was made on; a record naming one this back end
    // never runs a guest on was not written by it, and does not reach the emulator's command line.
    if (!record.processor.isEmpty() && !VZQEMUCommandLine::isKnownProcessor(record.processor))
        throw vzError::make(vzError::restore,
                            QStringLiteral("The saved state “%1” cannot be restored. It was made on an emulated "
                                           "processor this version does not offer (“%2”).")
                                .arg(QFileInfo(path).fileName(), record.processor.left(64)));
    // launchOnce passes this processor to the command line only for an incoming start.
    m_restoringProcessor = record.processor;
    // QEMU reads from the descriptor's own offset: put it where the record ends.
    ::lseek(int(file->handle()), file->pos(), SEEK_SET);

    QPointer<VZQEMUBackend> self(this);
    Task<void> launching = launch(true);
    // QEMU now waits for incoming state; the load below feeds it through the same descriptor.
    co_await launching;
    // An emulator that ends while it reads the state fails the restore, not the guest.
    if (self)
        m_ending = true;
    if (!self)
        throw vzError::make(vzError::operationCancelled, QStringLiteral("The virtual machine was destroyed."));
    // The executor holds the new supervisor only weakly; commands sent after it ends fail with a
    // restore error.
    QPointer<QEMUProcessSupervisor> held = m_supervisor;
    QMPMigration::Executor execute = [held](QString command, std::optional<JsonObject> arguments,
                                            std::optional<int> passing, double timeout) -> Task<QMPObject> {
        if (!held)
            throw vzError::make(vzError::restore, QStringLiteral("The emulator ended while the state was read."));
        return held->command(std::move(command), std::move(arguments), passing, timeout);
    };
    std::exception_ptr failure;
    try {
        Task<void> loading = QMPMigration::load(execute, int(file->handle()), Clock::system());
        co_await loading;
        // QEMU holds the guest (it was started with -S); the supervisor learns it here.
        if (held) {
            Task<void> holding = held->pause();
            co_await holding;
        }
        // Only a completed load and pause let later exits be reported as the guest's own again.
        if (self)
            m_ending = false;
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A failed load stops the emulator, unless the backend is gone, before the restore error
        // is thrown.
        if (self) {
            Task<void> ending = stop();
            co_await ending;
        }
        throw vzQemuError(failure, vzError::restore);
    }
    co_return record;
}

} // namespace halvane
