#pragma once

#include "core/async/Task.h"
#include "engine/usb/USBAccessoryInfo.h"
#include "engine/usb/USBPassthroughAvailability.h"

#include <QList>
#include <QSet>
#include <QUuid>

#include <functional>
#include <optional>

namespace halvane {

// What USB passthrough needs of an engine: its USB members, over its table of running VMs (the
// instance controllers of the Linux guests' engine, the runs of the Windows engine). All
// members are called on the main thread; a VM the engine holds no controller for gets the
// answers given below.
class USBPassthroughEngine
{
public:
    virtual ~USBPassthroughEngine() = default;

    // Whether the engine holds an instance of the VM (running, or ended and not yet
    // forgotten): the engine that answers for the VM's devices.
    virtual bool hasUSBInstance(const QUuid &vmID) = 0;
    // unsupported without a controller; otherwise the controller's
    // VMInstanceController::usbPassthroughAvailability().
    virtual USBPassthroughAvailability usbPassthroughAvailability(const QUuid &vmID) = 0;
    // The controller's passthroughAccessories(); empty without a controller.
    virtual QList<USBAccessoryInfo> passthroughAccessories(const QUuid &vmID) = 0;
    // The registry IDs passed through by every controller of another VM that has not
    // terminated.
    virtual QSet<quint64> passthroughAccessoryIDs(const QUuid &ownedByVMsOtherThan) = 0;
    // The controller's addUSBChangeObserver(); nothing without a controller.
    virtual std::optional<QUuid> observeUSBChanges(const QUuid &vmID,
                                                   std::function<void()> onChange) = 0;
    // The controller's removeUSBChangeObserver(); nothing happens without a controller.
    virtual void removeUSBChangeObserver(const QUuid &token, const QUuid &vmID) = 0;
    // vmNotFound without a live controller; usbPassthroughFailed when the VM's emulator cannot
    // take host devices or for a device USBAccessoryBrowser::shared() does not list now; otherwise the
    // controller's attachUSBAccessory() with the browser's accessory and description.
    virtual Task<void> attachUSBAccessory(quint64 registryID, QUuid vmID) = 0;
    // The controller's detachUSBAccessory() (terminated or not); nothing without a controller.
    virtual Task<void> detachUSBAccessory(quint64 registryID, QUuid vmID) = 0;
};

} // namespace halvane
