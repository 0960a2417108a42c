#pragma once

#include "core/async/Task.h"
#include "core/errors/Error.h"
#include "platform/virtualization/VZError.h"
#include "platform/virtualization/VZUSBController.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

struct VZSavedMachineState;
class VZVirtualMachineConfiguration;

// What runs the guest of a VZVirtualMachine when it is not simulated. The machine keeps the
// states, checks and delegate calls; a backend only does the work of each operation and
// reports what the guest does by itself. Every operation completes when the work is done and
// throws PlatformError when it fails; the machine decides the state that follows.
class VZMachineBackend
{
public:
    struct Events
    {
        // The guest powered itself off (also after an accepted stop request).
        std::function<void()> guestStopped;
        // The guest or its emulator failed.
        std::function<void(const PlatformError &)> failed;
        // A host USB device left the guest without being detached (the emulator dropped it).
        std::function<void(quint64 registryID)> usbDeviceLost;
        // Bytes the guest's firmware or system wrote to its serial console, in order.
        std::function<void(const QByteArray &)> serialOutput;
        // Something the host chose for this run that the VM's log should say (in English).
        std::function<void(const QString &)> note;
    };

    virtual ~VZMachineBackend() = default;

    void setEvents(Events events) { m_events = std::move(events); }

    // Boots the guest; it runs when the task completes.
    virtual Task<void> start() = 0;
    virtual Task<void> pause() = 0;
    virtual Task<void> resume() = 0;
    // Asks the guest to shut down and returns once the request is delivered.
    virtual Task<void> requestStop() = 0;
    // Ends the guest at once; nothing runs any more when the task completes.
    virtual Task<void> stop() = 0;
    // Writes `record` and the paused guest's state to a new file at `path`.
    virtual Task<void> save(QString path, VZSavedMachineState record) = 0;
    // Boots the guest from a state saved by save(); the guest is paused when the task
    // completes. `check` sees the record before anything starts and throws to refuse it.
    virtual Task<VZSavedMachineState> restore(QString path,
                                              std::function<void(const VZSavedMachineState &)> check) = 0;

    // A TCP port of the host's 127.0.0.1 that reaches a port of the guest over its NAT network.
    struct PortForward
    {
        quint16 hostPort = 0;
        quint16 guestPort = 0;
        bool operator==(const PortForward &) const = default;
    };
    // The forwards the guest's first NAT network carries from the next start or restore on.
    // False when the backend cannot carry them; the caller then forwards on its own.
    virtual bool setPortForwards(QList<PortForward> forwards)
    {
        Q_UNUSED(forwards);
        return false;
    }
    // Gives a forward whose host port another program took between choosing it and the start
    // (the start fails on it) a new port: the relocator returns the port to use instead of
    // `refused`, or nothing to let the start fail.
    using PortRelocator = std::function<std::optional<quint16>(quint16 refused)>;
    virtual void setPortRelocator(PortRelocator relocator) { Q_UNUSED(relocator); }
    // The Unix socket of the RFB server that shows the guest's screen while it runs; empty
    // when the screen is the machine's own framebuffer.
    virtual QString displaySocketPath() const { return {}; }
    // The Unix socket of the guest's SPICE agent port that shares the clipboard, while the
    // guest runs with one; empty otherwise.
    virtual QString clipboardSocketPath() const { return {}; }

    // Host USB devices on the machine's USB controller. Whether the emulator of the current
    // run can take host devices at all (false when nothing runs).
    virtual bool supportsUSBPassthrough() const { return false; }
    // Hands a host device to the running guest; fails with the reason the device cannot be
    // used or the emulator's refusal.
    virtual Task<void> attachUSBDevice(VZUSBHostDevice device)
    {
        Q_UNUSED(device);
        throw vzError::make(vzError::notSupported, QStringLiteral("This machine cannot take host USB devices."));
    }
    // Takes a device back from the guest; a device the guest does not have counts as taken.
    virtual Task<void> detachUSBDevice(VZUSBHostDevice device)
    {
        Q_UNUSED(device);
        co_return;
    }

    // Why the emulator cannot save the running guest's state, each told as a clause that
    // completes "… can't be suspended: " (for example "a shared folder is attached"), as the
    // emulator said when last asked; empty when it can, or when nothing runs.
    virtual QStringList stateSaveBlockers() const { return {}; }
    // Asks the emulator again: what stands in the way can change with the guest itself (a
    // shared folder it mounts). Never fails.
    virtual Task<void> refreshStateSaveBlockers() { co_return; }

    // How machines get an emulator to run their guest. The layer that has one installs it
    // once; without it no guest can run (outside a test's simulation).
    struct EmulatorProvider
    {
        // Whether a guest of this configuration can run on the emulator on this host.
        std::function<bool(const VZVirtualMachineConfiguration &)> canRun;
        // Why it cannot, in words the user can act on (what is missing and how to get it).
        std::function<QString(const VZVirtualMachineConfiguration &)> unavailableReason;
        // A backend for the machine; `runtimeDirectory` is its private folder (0700).
        std::function<std::unique_ptr<VZMachineBackend>(const VZVirtualMachineConfiguration &,
                                                        const QString &runtimeDirectory)>
            make;
    };
    static void installEmulatorProvider(EmulatorProvider provider);
    static EmulatorProvider emulatorProvider();

protected:
    Events m_events;
};

} // namespace halvane
