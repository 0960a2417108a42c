/*
 * Keeps the record of host USB devices attached to one VM's machine through its first USB
 * controller, and every path that changes that record ends in the same steps. attach() checks the
 * VM, takes a hold in the browser and a claim in the accessory manager, and attaches the device
 * shielded; it then records the device or gives the hold and claim back. detach(), a lost-device
 * report and vmTerminated() each remove entries. After any change, devicesChanged() compares the
 * old ID set with the new one to move holds and claims, and notifyChange() then calls the
 * observers.
 */
#include "engine/usb/VMUSBPassthrough.h"

#include "core/async/Shielded.h"
#include "core/errors/Error.h"
#include "engine/usb/USBAccessoryBrowser.h"
#include "models/HalvaneError.h"
#include "platform/usb/UsbAccessoryManager.h"

#include <algorithm>

namespace halvane {

namespace {

// Stopped and error both mean the machine is gone, so a device attached while it went down is not
// recorded.
bool machineIsDown(VZVirtualMachine::State state)
{
    return state == VZVirtualMachine::State::stopped || state == VZVirtualMachine::State::error;
}

// Turns any exception into the description text that usbPassthroughFailed carries.
QString usbDescriptionOf(const std::exception &error)
{
    return ErrorInfo::from(error).description;
}

} // namespace

VMUSBPassthrough::VMUSBPassthrough(QUuid vmID, QString vmName,
                                   std::shared_ptr<VZVirtualMachine> machine,
                                   std::function<VMStatus()> status, QObject *parent)
    : QObject(parent), m_vmID(vmID), m_vmName(std::move(vmName)), m_machine(std::move(machine)),
      m_status(std::move(status))
{
    // Only the first controller gets this delegate, matching attach() and detach(), which also use
    // only the first.
    const QList<VZUSBController *> usbControllers = m_machine->usbControllers();
    if (!usbControllers.isEmpty())
        usbControllers.first()->setDelegate(this);
}

VMUSBPassthrough::~VMUSBPassthrough()
{
    // Clears only the delegate pointers that still point here and leaves any other delegate alone.
    for (VZUSBController *controller : m_machine->usbControllers()) {
        if (controller->delegate() == static_cast<VZUSBControllerDelegate *>(this))
            controller->setDelegate(nullptr);
    }
    // Normally the VM ended first and this is empty; otherwise the devices would stay held
    // and claimed for a VM nobody controls any more.
    if (!m_devices.empty()) {
        const QSet<quint64> previous = accessoryIDs();
        m_devices.clear();
        // Gives back holds and claims for the dropped IDs; unlike vmTerminated(), no observer is
        // called.
        devicesChanged(previous);
    }
}

void VMUSBPassthrough::vmTerminated()
{
    m_vmTerminated = true;
    // With nothing attached, no hold, claim or observer is touched.
    if (!m_devices.empty()) {
        const QSet<quint64> previous = accessoryIDs();
        m_devices.clear();
        devicesChanged(previous);
        notifyChange();
    }
}

QString VMUSBPassthrough::restartRequiredText()
{
    return QStringLiteral("Shut down and start this VM again to use USB devices. It was resumed from "
                          "a state saved by an earlier version of Halvane.");
}

Task<void> VMUSBPassthrough::attach(UsbAccessory accessory, USBAccessoryInfo info)
{
    QPointer<VMUSBPassthrough> self(this);
    const std::shared_ptr<VZVirtualMachine> machine = m_machine;
    const QList<VZUSBController *> usbControllers = machine->usbControllers();
    // Any status other than running, or a machine without a USB controller, gets the restart text,
    // and this is checked before emulator support.
    if (m_status() != VMStatus::running || usbControllers.isEmpty())
        throw HalvaneError::usbPassthroughFailed(restartRequiredText());
    if (!machine->supportsUSBPassthrough())
        throw HalvaneError::usbPassthroughFailed(usbPassthroughUnsupportedText());
    // A child of the machine, which this frame keeps alive.
    VZUSBController *usb = usbControllers.first();
    const quint64 registryID = accessory.registryID;
    // begin() is told whether the device is already recorded; when it refuses, the call ends
    // without error and takes no hold or claim.
    if (!m_attachLedger.begin(registryID, m_devices.contains(registryID)))
        co_return;

    // The shared browser is remembered on the first attach; until then syncHolds() and
    // releaseClaims() do nothing.
    if (!m_accessoryBrowser)
        m_accessoryBrowser = &USBAccessoryBrowser::shared();
    const QPointer<USBAccessoryBrowser> browser = m_accessoryBrowser;
    const QString owner = claimOwner();
    // Another VM's hold on the device is not this attach's to drop when it fails.
    const bool heldBefore = browser->heldAccessoryIDs().contains(registryID);
    browser->holdAccessory(registryID);

    std::shared_ptr<VZUSBPassthroughDevice> device;
    std::optional<QString> failure;
    try {
        // Fails for a device that is gone or that another VM holds.
        (void)browser->accessoryManager().claim(accessory, owner, info.name);
        // The device-tree node is looked up by bus and device number only after the claim
        // succeeded.
        const QString node = browser->accessoryManager().deviceTree().nodePath(accessory.busNumber,
                                                                              accessory.deviceNumber);
        device = std::make_shared<VZUSBPassthroughDevice>(VZUSBPassthroughDeviceConfiguration(
            VZUSBHostDevice{registryID, info.vendorID, info.productID, info.name, accessory.busNumber,
                            accessory.deviceNumber, node}));
    } catch (const std::exception &error) {
        failure = usbDescriptionOf(error);
    }
    if (!failure) {
        try {
            // Shielded: the machine's USB operations finish whatever the caller does, and what
            // they did must be recorded, or a device would stay in the guest that nobody tracks.
            co_await shielded(usb->attach(device));
        } catch (const std::exception &error) {
            failure = usbDescriptionOf(error);
        }
    }

    // The object was destroyed during the await and its destructor never saw this device, so the
    // claim and any hold taken here are given back before cancellation is reported.
    if (!self) {
        // Nobody tracks the device any more: it goes back to the host.
        if (browser) {
            browser->accessoryManager().release(registryID, owner);
            if (!heldBefore)
                browser->releaseAccessory(registryID);
        }
        throw CancelledError();
    }

    if (!failure) {
        const VMStatus status = m_status();
        // Paused still counts as alive; termination, a stopped or error machine, or any other
        // status means the VM ended during the await, and the device is left unrecorded for the
        // cleanup below.
        const bool stoppedMeanwhile = m_vmTerminated || machineIsDown(machine->state())
            || (status != VMStatus::running && status != VMStatus::paused);
        if (stoppedMeanwhile) {
            m_logger.info(QStringLiteral("VM %1 stopped while USB device %2 was being attached; not tracking it")
                              .arg(m_vmName)
                              .arg(registryID));
        } else {
            // The snapshot is taken before inserting, so devicesChanged() sees this ID as new.
            const QSet<quint64> previous = accessoryIDs();
            m_devices[registryID] = PassthroughDevice(device, info);
            devicesChanged(previous);
            m_logger.info(QStringLiteral("VM %1 captured USB device %2").arg(m_vmName).arg(registryID));
            notifyChange();
            // An observer may have destroyed this object; returning here keeps the steps below off
            // freed members.
            if (!self)
                co_return;
        }
    }

    // Reached after a failure or an unrecorded device, or after a success: the in-flight mark goes
    // in every case, and an ID not in the record gives back its claim, and its hold only if this
    // call took it.
    m_attachLedger.inFlight.remove(registryID);
    if (!m_devices.contains(registryID)) {
        releaseClaims({registryID});
        if (!heldBefore && browser)
            browser->releaseAccessory(registryID);
    }
    // The failure is thrown only after cleanup, so a failed attach leaves this device unclaimed.
    if (failure)
        throw HalvaneError::usbPassthroughFailed(*failure);
}

Task<void> VMUSBPassthrough::detach(quint64 registryID)
{
    QPointer<VMUSBPassthrough> self(this);
    const std::shared_ptr<VZVirtualMachine> machine = m_machine;
    const QList<VZUSBController *> usbControllers = machine->usbControllers();
    const auto entry = m_devices.find(registryID);
    // The machine is asked only for a recorded entry with a device object and when a controller
    // exists; otherwise the fallback below just drops the record.
    if (entry != m_devices.end() && entry->second.first && !usbControllers.isEmpty()) {
        const std::shared_ptr<VZUSBPassthroughDevice> device = entry->second.first;
        std::optional<QString> failure;
        try {
            co_await shielded(usbControllers.first()->detach(device)); // as in attaching
        } catch (const std::exception &error) {
            failure = usbDescriptionOf(error);
        }
        if (!self)
            throw CancelledError();
        // On failure the entry stays, so the device is still listed as attached.
        if (failure)
            throw HalvaneError::usbPassthroughFailed(*failure);
        const QSet<quint64> previous = accessoryIDs();
        // Unless the device left meanwhile (unplugged, or the VM ended) and the entry is gone.
        if (const auto it = m_devices.find(registryID);
            it != m_devices.end() && it->second.first == device)
            m_devices.erase(it);
        // Runs even when the entry was already gone, so observers always hear after a detach.
        devicesChanged(previous);
        m_logger.info(QStringLiteral("VM %1 released USB device %2").arg(m_vmName).arg(registryID));
        notifyChange();
        co_return;
    }

    // Nothing the machine could be asked: the record is dropped, and observers still hear so
    // they can show the true state.
    const QSet<quint64> previous = accessoryIDs();
    // Erasing an absent ID changes nothing, yet observers are still notified.
    m_devices.erase(registryID);
    devicesChanged(previous);
    notifyChange();
}

USBPassthroughAvailability VMUSBPassthrough::availability() const
{
    // Termination or missing support wins over a missing controller: a running machine with
    // support but no controller gives needsRestart.
    if (m_vmTerminated || !m_machine->supportsUSBPassthrough())
        return USBPassthroughAvailability::unsupported;
    return m_machine->usbControllers().isEmpty() ? USBPassthroughAvailability::needsRestart
                                                        : USBPassthroughAvailability::available;
}

QList<USBAccessoryInfo> VMUSBPassthrough::accessories() const
{
    QList<USBAccessoryInfo> list;
    for (const auto &[id, device] : m_devices)
        list.append(device.second);
    return list;
}

QSet<quint64> VMUSBPassthrough::accessoryIDs() const
{
    QSet<quint64> ids;
    for (const auto &[id, device] : m_devices)
        ids.insert(id);
    return ids;
}

QUuid VMUSBPassthrough::addChangeObserver(std::function<void()> onChange)
{
    // A fresh random token per registration, so removing by token touches only that observer.
    const QUuid token = QUuid::createUuid();
    m_changeObservers[token] = std::move(onChange);
    return token;
}

bool VMUSBPassthrough::removeChangeObserver(const QUuid &token)
{
    return m_changeObservers.erase(token) > 0;
}

void VMUSBPassthrough::usbPassthroughDeviceDidDisconnect(
    VZUSBController *, const std::shared_ptr<VZUSBPassthroughDevice> &device)
{
    std::shared_ptr<VZUSBPassthroughDevice> lost = device;
    // The device pointer is copied into the queued call so it outlives the report; if this object
    // is destroyed first, Qt drops the call because this object is its context.
    QMetaObject::invokeMethod(this, [this, lost] { handleDeviceLost(lost); }, Qt::QueuedConnection);
}

void VMUSBPassthrough::handleDeviceLost(const std::shared_ptr<VZUSBPassthroughDevice> &device)
{
    // The very device object: a device of the same ID attached again since is another one.
    const auto entry = std::find_if(m_devices.begin(), m_devices.end(),
                                    [&device](const auto &candidate) { return candidate.second.first == device; });
    // The device is not in the record, for example because it was already detached: nothing to do.
    if (entry == m_devices.end())
        return;
    const quint64 registryID = entry->first;
    const QSet<quint64> previous = accessoryIDs();
    m_devices.erase(entry);
    devicesChanged(previous);
    m_logger.info(QStringLiteral("USB device %1 disconnected from VM %2").arg(registryID).arg(m_vmName));
    notifyChange();
}

void VMUSBPassthrough::syncHolds(const QSet<quint64> &previous)
{
    if (!m_accessoryBrowser)
        return;
    const QPointer<USBAccessoryBrowser> browser = m_accessoryBrowser;
    const QSet<quint64> current = accessoryIDs();
    // With previous {1,2} and current {2,3}, ID 3 gets a hold, ID 1 loses its hold and ID 2 is
    // untouched.
    for (quint64 id : current) {
        if (!previous.contains(id))
            browser->holdAccessory(id);
    }
    for (quint64 id : previous) {
        // Releasing may unregister the browser's listener, which never reaches back here.
        if (!current.contains(id) && browser)
            browser->releaseAccessory(id);
    }
}

void VMUSBPassthrough::devicesChanged(const QSet<quint64> &previous)
{
    syncHolds(previous);
    // Claims go only for IDs that left: with previous {1,2} and now {2,3}, only the claim on 1 is
    // released.
    releaseClaims(previous - accessoryIDs());
}

void VMUSBPassthrough::releaseClaims(const QSet<quint64> &registryIDs)
{
    if (!m_accessoryBrowser)
        return; // nothing was ever claimed
    UsbAccessoryManager &manager = m_accessoryBrowser->accessoryManager();
    const QString owner = claimOwner();
    // Releases by ID and by the same owner string that attach() claimed with.
    for (quint64 id : registryIDs)
        manager.release(id, owner);
}

QString VMUSBPassthrough::claimOwner() const
{
    // The VM identifier without braces, used by both claim and release.
    return m_vmID.toString(QUuid::WithoutBraces);
}

void VMUSBPassthrough::notifyChange()
{
    // An observer may remove itself or others, or end this controller: only observers still
    // registered when their turn comes are called.
    QList<QUuid> tokens;
    // The tokens are copied first, so the loop never walks a map that an observer changes.
    for (const auto &[token, observer] : m_changeObservers)
        tokens.append(token);
    QPointer<VMUSBPassthrough> self(this);
    for (const QUuid &token : std::as_const(tokens)) {
        // Stops once an observer has destroyed this object.
        if (!self)
            return;
        const auto it = m_changeObservers.find(token);
        if (it == m_changeObservers.end() || !it->second)
            continue;
        // The callable is copied so it survives if it removes itself while running.
        const std::function<void()> observer = it->second;
        observer();
    }
}

} // namespace halvane
