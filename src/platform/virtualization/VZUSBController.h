#pragma once

#include "core/async/Task.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <memory>

namespace halvane {

class VZVirtualMachine;
class VZUSBController;

// A host USB device as the host's USB layer describes it: its identity (the host's registry
// identifier, unique while the device stays plugged in), its USB ids, a display name and
// where it sits on the host.
struct VZUSBHostDevice
{
    quint64 registryID = 0;
    quint16 vendorID = 0;
    quint16 productID = 0;
    QString name;
    // Where the device is on the host: its bus, its address on that bus and the node a
    // program opens to use it ("/dev/bus/usb/001/005").
    int busNumber = 0;
    int deviceNumber = 0;
    QString nodePath;

    bool operator==(const VZUSBHostDevice &) const = default;
};

class VZUSBPassthroughDeviceConfiguration
{
public:
    explicit VZUSBPassthroughDeviceConfiguration(VZUSBHostDevice device) : m_device(std::move(device)) {}

    const VZUSBHostDevice &device() const { return m_device; }

private:
    VZUSBHostDevice m_device;
};

// A host device made ready to be attached to a guest. Compared by identity (the object), as
// the framework's device objects are.
class VZUSBPassthroughDevice final
{
public:
    // Fails with VZErrorDomain 30003 for a device without a registry identifier (0).
    explicit VZUSBPassthroughDevice(VZUSBPassthroughDeviceConfiguration configuration);

    const VZUSBPassthroughDeviceConfiguration &configuration() const { return m_configuration; }
    const QUuid &uuid() const { return m_uuid; }

private:
    VZUSBPassthroughDeviceConfiguration m_configuration;
    QUuid m_uuid;
};

class VZUSBControllerDelegate
{
public:
    virtual ~VZUSBControllerDelegate() = default;
    // An attached device went away on the host; it is no longer in usbDevices().
    virtual void usbPassthroughDeviceDidDisconnect(VZUSBController *controller,
                                                   const std::shared_ptr<VZUSBPassthroughDevice> &device) = 0;
};

// A machine's USB controller (one per VZXHCIControllerConfiguration). Owned by its machine (a
// child QObject); lives and answers on the machine's thread.
class VZUSBController final : public QObject
{
    Q_OBJECT

public:
    ~VZUSBController() override;

    // The devices attached now, in attach order.
    QList<std::shared_ptr<VZUSBPassthroughDevice>> usbDevices() const { return m_devices; }

    // Attaches a device to the running guest: through the machine's emulator when it runs on
    // one (its refusal, or the reason the device cannot be used, is the failure), else the
    // simulated step. Fails with VZErrorDomain 3 unless the machine is running, 30002 when
    // this device object, or another with the same registry identifier, is attached here,
    // or with an injected failure (VZSimulatedOperation::usbAttach). If the machine stops
    // while the attach is under way, the attach still succeeds but the device is not kept
    // (the guest is gone).
    Task<void> attach(std::shared_ptr<VZUSBPassthroughDevice> device);
    // Detaches an attached device (from the emulator's guest, or the simulated step). Fails
    // with 30004 when it is not attached, with the emulator's refusal, or with an injected
    // failure (VZSimulatedOperation::usbDetach).
    Task<void> detach(std::shared_ptr<VZUSBPassthroughDevice> device);

    // Not owned; must outlive the controller or be unset first. Called on the controller's
    // thread, later than the event that caused it (never inside the caller's stack).
    VZUSBControllerDelegate *delegate() const { return m_delegate; }
    void setDelegate(VZUSBControllerDelegate *delegate) { m_delegate = delegate; }

    // The host's USB layer reports that a device was unplugged: every controller of the
    // process holding it drops it and tells its delegate. Callable from any thread.
    static void hostDeviceDisconnected(quint64 registryID);

private:
    friend class VZVirtualMachine;
    explicit VZUSBController(VZVirtualMachine *machine);

    // The device left the host (or the emulator dropped it): forget it and tell the delegate;
    // with `releaseFromEmulator` the emulator is asked to let go of it too.
    void dropDevice(quint64 registryID, bool releaseFromEmulator = true);
    // The guest is gone: no device stays attached (no delegate call).
    void clearDevices() { m_devices.clear(); }
    bool holds(quint64 registryID) const;

    VZVirtualMachine *m_machine;
    VZUSBControllerDelegate *m_delegate = nullptr;
    QList<std::shared_ptr<VZUSBPassthroughDevice>> m_devices;
};

} // namespace halvane
