#pragma once

#include "core/async/Clock.h"
#include "engine/qemu/VZQEMUCommandLine.h"
#include "platform/virtualization/VZMachineBackend.h"
#include "platform/virtualization/VZVirtualMachineConfiguration.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>

#include <memory>
#include <optional>
#include <vector>

class QLocalServer;
class QTimer;
class QProcess;
class QLocalSocket;

namespace halvane {

class QEMUProcessSupervisor;
class QEMUUSBDevicePort;

// Runs a Linux guest on qemu-system-aarch64, through the QEMU engine's process supervisor
// (launch, QMP, stop escalation, exit handling) and host profile (machine type,
// accelerator). The serial console reaches the configured file handles through a socket in
// the machine's private runtime folder that only this user's processes may connect to.
// Saved states are a sealed record (VZSavedMachineState) followed by QEMU's migration stream.
//
// The emulator is found as QEMURuntimeResources finds it; the UEFI firmware and its variables
// template as LinuxGuestFirmware finds them for the Secure Boot state the guest's variable
// store records. The UEFI variables of a guest live in a flash image beside its variable
// store, made from the template on the first start: "<store>.qemu-vars" without Secure Boot,
// "<store>.qemu-vars-ms" with it (Microsoft's keys enrolled). Switching Secure Boot removes
// the other one, so the guest's variables start afresh from the matching template.
class VZQEMUBackend final : public QObject, public VZMachineBackend
{
    Q_OBJECT

public:
    // Seconds QEMU gets to open its control socket.
    static constexpr double controlSocketTimeout = 60.0;

    // Whether machines of `configuration` can run on QEMU on this host: a Linux guest (not a
    // macOS one) and an emulator that `environment` finds.
    static bool canRun(const VZVirtualMachineConfiguration &configuration,
                       const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
    // Why a machine of `configuration` cannot run (asked when canRun() is false): a macOS
    // guest, or the emulator missing, with the Debian package that installs it.
    static QString unavailableReason(const VZVirtualMachineConfiguration &configuration,
                                     const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
    // That the emulator is missing (where HALVANE_QEMU_BIN points, when it is set), with the
    // Debian package that installs it.
    static QString missingEmulatorText(const QProcessEnvironment &environment);
    // Makes this the emulator of the virtualization layer's machines (once is enough).
    static void install();

    // `runtimeDirectory` is the machine's private folder (0700); it outlives the backend.
    VZQEMUBackend(const VZVirtualMachineConfiguration &configuration, QString runtimeDirectory,
                  QObject *parent = nullptr);
    ~VZQEMUBackend() override;

    Task<void> start() override;
    Task<void> pause() override;
    Task<void> resume() override;
    Task<void> requestStop() override;
    Task<void> stop() override;
    Task<void> save(QString path, VZSavedMachineState record) override;
    Task<VZSavedMachineState> restore(QString path,
                                      std::function<void(const VZSavedMachineState &)> check) override;
    bool setPortForwards(QList<PortForward> forwards) override;
    void setPortRelocator(PortRelocator relocator) override;
    QString displaySocketPath() const override;
    QString clipboardSocketPath() const override;
    // Host USB devices go to the guest as QEMU's "usb-host" devices on the xHCI controller,
    // when the run's emulator has that device (and the machine a USB controller).
    bool supportsUSBPassthrough() const override;
    Task<void> attachUSBDevice(VZUSBHostDevice device) override;
    Task<void> detachUSBDevice(VZUSBHostDevice device) override;
    // QEMU's "blocked-reasons", asked at every start and restore, after every USB change,
    // before every save, and every few seconds while the guest has a 9p share (which blocks
    // saving only while the guest has it mounted).
    QStringList stateSaveBlockers() const override;
    Task<void> refreshStateSaveBlockers() override;

    // QEMU's process id while it runs, else 0 (diagnostics and tests).
    qint64 processID() const;
    // The run's QEMU while it runs, else null (tests).
    QEMUProcessSupervisor *supervisor() const;
    // Seconds between two questions about saving while the guest has a 9p share.
    static constexpr int blockerPollSeconds = 5;
    // The arguments of the last launch.
    const QStringList &lastArguments() const { return m_lastArguments; }

private:
    Task<void> launch(bool incoming);
    Task<void> launchOnce(bool incoming);
    // Moves the forward QEMU's start `failure` names as taken; false when it names none or the
    // relocator gives no other port.
    bool relocateRefusedForward(const QString &failure);
    VZQEMULaunch prepareLaunch(bool incoming);
    // Starts a virtiofsd for each share on the virtiofs road and waits for their sockets;
    // answers the socket of each share tag. When one fails, every share of this run (and of
    // later ones) takes the 9p road: the answer is empty.
    Task<QHash<QString, QString>> startShareDaemons();
    void stopShareDaemons();
    void openConsole();
    void closeConsole();
    void adoptConsoleConnection();
    void watchRun();
    void startUSBPort(const QEMUHostProfile &profile);
    void runEnded();
    void watchStateSaveBlockers();
    QEMUProcessSupervisor &runningSupervisor(const QString &operation) const;

    VZVirtualMachineConfiguration m_configuration;
    QString m_runtimeDirectory;
    QString m_emulator;
    QPointer<QEMUProcessSupervisor> m_supervisor;
    // The USB devices of the current run: its port (null without a USB controller or run),
    // whether its emulator has "usb-host", and the host devices handed over, by QEMU id.
    QPointer<QEMUUSBDevicePort> m_usbPort;
    bool m_emulatorHasUSBHost = false;
    QHash<QString, quint64> m_usbDevices;
    QLocalServer *m_consoleServer = nullptr;
    QPointer<QLocalSocket> m_console;
    QStringList m_lastArguments;
    // The emulated processor of the current run, which a state it saves records; and the one
    // of the state a restore is about to load.
    QString m_processor;
    std::optional<QString> m_restoringProcessor;
    QList<PortForward> m_portForwards;
    PortRelocator m_portRelocator;
    // The virtiofsd processes of the current run.
    std::vector<std::unique_ptr<QProcess>> m_shareDaemons;
    // Asks QEMU about saving while the guest has a 9p share; null otherwise.
    QTimer *m_blockerPoll = nullptr;
    // Set while the host ends the run itself: its end is then no event of the guest's.
    bool m_ending = false;
    quint64 m_run = 0;
};

} // namespace halvane
