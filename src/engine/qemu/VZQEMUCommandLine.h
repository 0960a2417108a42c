#pragma once

#include "engine/qemu/QEMUHostProfile.h"
#include "engine/qemu/VZQEMUHostAccess.h"
#include "platform/virtualization/VZMachineBackend.h"
#include "platform/virtualization/VZVirtualMachineConfiguration.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace halvane {

// What a run of a machine on QEMU needs besides its configuration.
struct VZQEMULaunch
{
    QString runtimeDirectory;             // private (0700); holds the sockets below
    QString firmwareCode;                 // UEFI code (EFI boot loader only)
    QString variableFlash;                // the guest's UEFI variables as a flash image
    std::optional<QString> dataDirectory; // "-L"
    bool incoming = false;                // waits for a saved state ("-incoming defer")
    // Carried by the first NAT network ("hostfwd").
    QList<VZMachineBackend::PortForward> portForwards;
    // Where the guest agent's port is reached from the host (the machine's virtio socket
    // device listens for its guest side there); empty without a socket device.
    QString agentSocket;
    // The host's bridges as they are at this start.
    VZQEMUHostAccess host;
    // The vhost-user socket of the virtiofsd that serves each share tag; a share without one
    // is exported over 9p. With any, the guest's memory is a shared memory file the daemons
    // map (under the machine's own RAM name, so saved states stay loadable).
    QHash<QString, QString> virtioFSSockets;
    // The emulated processor ("-cpu") of the run a restored state was saved by: a state loads
    // only into the processor it was made on. Without one, the processor of a new start.
    std::optional<QString> processor;

    // The name of the virtio-serial port that carries the guest agent's stream when the host
    // has no vhost-vsock: one stream for every request of the run, which the agent in the
    // guest holds open and answers frame after frame.
    static inline const QString agentPortName = QStringLiteral("com.halvane.guest-agent.0");

    QString qmpSocket() const;
    QString consoleSocket() const; // the serial console's bytes, to and from the host
    QString vncSocket() const;     // the screen of the first graphics device
    QString clipboardSocket() const; // the SPICE agent port that shares the clipboard
};

// The qemu-system-aarch64 arguments (without the program) that run a Linux guest as the
// configuration describes it, on the machine, accelerator and CPU the host profile offers.
// Pure. Throws VZErrorDomain 2 for what QEMU cannot give the guest on this host: a macOS
// platform or boot loader, an attachment other than a disk-image file, a bridged or host-only
// network the host does not let QEMU reach (networkBridges()). A virtio socket device becomes
// a virtio-serial port for the guest agent, bridged to the host-side socket of the agent's
// port; the SPICE agent port that shares the clipboard becomes a virtio-serial port
// "com.redhat.spice.0" whose host end is clipboardSocket(), where the display's agent channel
// connects; a sound device becomes an HD Audio card on the profile's audio driver.
namespace VZQEMUCommandLine {

// For each network device of the configuration, in order, the host bridge its tap joins
// through qemu-bridge-helper, or an empty text for a NAT device. A bridged device joins the
// bridge of its host interface; a host-only one the host-only bridge
// (VZQEMUHostAccess::hostOnlyBridge). Throws VZErrorDomain 2 with the reason for the first
// device the host does not allow (no usable helper, no such bridge, or one its ACL refuses).
QStringList networkBridges(const VZVirtualMachineConfiguration &configuration, const VZQEMUHostAccess &host);

// Whether the guest's serial console reaches the host (VZQEMULaunch::consoleSocket()): when
// the configuration has a serial port with host files, and always for a UEFI guest, whose
// firmware reports there how its boot went.
bool connectsConsole(const VZVirtualMachineConfiguration &configuration);

// Whether the configuration has a SPICE agent port that shares the clipboard.
bool sharesClipboard(const VZVirtualMachineConfiguration &configuration);

// The "-cpu" value a guest gets: `saved`, the one its saved state was made on, when there is one;
// the profile's own model for a state saved before it was recorded (empty `saved`); else, for
// a new start, the profile's model, with QEMU's cheap pointer authentication when emulated.
QString processor(const QEMUHostProfile &profile, const std::optional<QString> &saved = std::nullopt);

// Whether `processor` is one this back end ever runs a guest on, so a saved state's record
// may name it.
bool isKnownProcessor(const QString &processor);

QStringList build(const VZVirtualMachineConfiguration &configuration, const QEMUHostProfile &profile,
                  const VZQEMULaunch &launch);

// The bus of the xHCI controller ("qemu-xhci", id "xhci") that build() adds for a USB
// controller or a USB disk of the configuration; host USB devices are handed over on it.
inline const QString usbBus = QStringLiteral("xhci.0");

// The driver for the disk's file: the format the attachment states ("raw" unless it is the
// qcow2 top of a layered disk), never one guessed from the file's first bytes.
QString diskFormat(const VZDiskImageStorageDeviceAttachment &disk);

} // namespace VZQEMUCommandLine

} // namespace halvane
