/*
 * Passes host USB devices through to one QEMU run. attach claims a device in the accessory
 * manager, holds it in the shared USBAccessoryBrowser and plugs it in through a QEMUUSBDevicePort
 * on usbBus; detach, QEMU's own removals and lost host claims undo that. m_devices is the record
 * the rest follows: each change snapshots accessoryIDs() first, calls devicesChanged to hold new
 * ids and release dropped ones, then notifyChange tells observers. When the run's status stream
 * ends, runEnded drops every record.
 */
#include "engine/qemu/QEMUUSBPassthrough.h"

#include "core/async/AsyncStream.h"
#include "core/async/Shielded.h"
#include "core/errors/Error.h"
#include "engine/qemu/QEMUUSBDevicePort.h"
#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"
#include "engine/usb/USBAccessoryBrowser.h"
#include "models/HalvaneError.h"
#include "platform/usb/UsbAccessoryManager.h"

namespace halvane {

namespace {

// Drains the status stream until next() yields no value, then calls ended; it stops quietly if the
// passthrough is destroyed first, and individual statuses are ignored.
Task<void> qemuUSBWatchRun(QPointer<QEMUUSBPassthrough> usb, AsyncStream<VMStatus> statuses,
                           std::function<void()> ended)
{
    while (true) {
        const std::optional<VMStatus> status = co_await statuses.next();
        if (!usb)
            co_return;
        if (!status)
            break;
    }
    ended();
}

} // namespace

// The VM's name is copied up front so log lines can still name it after the supervisor is gone.
QEMUUSBPassthrough::QEMUUSBPassthrough(QUuid vmID, QEMUProcessSupervisor *supervisor, bool emulatorHasUSBHost,
                                       Clock &clock, QObject *parent)
    : QObject(parent), m_vmID(vmID), m_supervisor(supervisor), m_name(supervisor ? supervisor->name() : QString()),
      m_emulatorHasUSBHost(emulatorHasUSBHost), m_port(new QEMUUSBDevicePort(supervisor, usbBus, clock, this))
{
    connect(m_port, &QEMUUSBDevicePort::deviceGone, this, &QEMUUSBPassthrough::deviceGone);
    // A run that is already over starts terminated and its status stream is never watched.
    if (!supervisor || supervisor->isTerminated()) {
        m_terminated = true;
        return;
    }
    const QPointer<QEMUUSBPassthrough> self(this);
    // The coroutine holds only a QPointer and the callback rechecks it, so runEnded is never
    // called on a destroyed object.
    Task<void> watching = qemuUSBWatchRun(self, supervisor->statusUpdates(), [self] {
        if (self)
            self->runEnded();
    });
    (void)watching;
}

QEMUUSBPassthrough::~QEMUUSBPassthrough()
{
    // Normally the run ended first and this is empty; otherwise the devices would stay held
    // and claimed for a run nobody tracks any more.
    if (!m_devices.empty()) {
        // With the map empty, devicesChanged releases the claim and hold of every previous id;
        // observers are not told.
        const QSet<quint64> previous = accessoryIDs();
        m_devices.clear();
        devicesChanged(previous);
    }
}

QString QEMUUSBPassthrough::vmName() const
{
    return m_name;
}

QString QEMUUSBPassthrough::claimOwner() const
{
    // The VM's uuid without braces marks this VM's claims in the accessory manager, and
    // hostDeviceLost matches claims against it.
    return m_vmID.toString(QUuid::WithoutBraces);
}

USBPassthroughAvailability QEMUUSBPassthrough::availability() const
{
    // The supervisor is checked live as well, since it may terminate before runEnded has run.
    if (m_terminated || !m_supervisor || m_supervisor->isTerminated() || !m_emulatorHasUSBHost)
        return USBPassthroughAvailability::unsupported;
    return USBPassthroughAvailability::available;
}

QList<USBAccessoryInfo> QEMUUSBPassthrough::accessories() const
{
    QList<USBAccessoryInfo> list;
    for (const auto &[id, device] : m_devices)
        list.append(device.info);
    return list;
}

QSet<quint64> QEMUUSBPassthrough::accessoryIDs() const
{
    QSet<quint64> ids;
    for (const auto &[id, device] : m_devices)
        ids.insert(id);
    return ids;
}

QUuid QEMUUSBPassthrough::addChangeObserver(std::function<void()> onChange)
{
    const QUuid token = QUuid::createUuid();
    m_changeObservers[token] = std::move(onChange);
    return token;
}

bool QEMUUSBPassthrough::removeChangeObserver(const QUuid &token)
{
    return m_changeObservers.erase(token) > 0;
}

Task<void> QEMUUSBPassthrough::attach(UsbAccessory accessory, USBAccessoryInfo info)
{
    const QPointer<QEMUUSBPassthrough> self(this);
    // self is taken first because later steps resume after a co_await, when this object may be
    // gone.
    if (m_terminated || !m_supervisor || m_supervisor->status() != VMStatus::running)
        throw HalvaneError::vmNotRunning(m_name);
    if (!m_emulatorHasUSBHost)
        throw HalvaneError::usbPassthroughFailed(usbPassthroughUnsupportedText());
    const quint64 registryID = accessory.registryID;
    // begin is told whether the device is already recorded; when it returns false this attach does
    // nothing.
    if (!m_attachLedger.begin(registryID, m_devices.contains(registryID)))
        co_return;

    // The browser is bound on the first attach, and claimLost is connected only then, once per
    // object.
    if (!m_accessoryBrowser) {
        m_accessoryBrowser = &USBAccessoryBrowser::shared();
        connect(&m_accessoryBrowser->accessoryManager(), &UsbAccessoryManager::claimLost, this,
                &QEMUUSBPassthrough::hostDeviceLost);
    }
    const QPointer<USBAccessoryBrowser> browser = m_accessoryBrowser;
    const QString owner = claimOwner();
    // heldBefore records whether the browser already held the device, so failure paths give back
    // only the hold taken by this attach.
    const bool heldBefore = browser->heldAccessoryIDs().contains(registryID);
    browser->holdAccessory(registryID);

    const QString deviceID = QEMUUSBDevicePort::hostDeviceID(accessory.busNumber, accessory.deviceNumber);
    std::optional<QString> failure;
    // Any std::exception from the claim, the node check or QEMU becomes a failure description
    // instead of propagating, so the cleanup below always runs.
    try {
        // Fails for a device that is gone or that another VM holds.
        (void)browser->accessoryManager().claim(accessory, owner, info.name);
        const VZUSBHostDevice device{registryID,
                                     info.vendorID,
                                     info.productID,
                                     info.name,
                                     accessory.busNumber,
                                     accessory.deviceNumber,
                                     browser->accessoryManager().deviceTree().nodePath(accessory.busNumber,
                                                                                       accessory.deviceNumber)};
        // Shielded: what QEMU took must be recorded whatever the caller does meanwhile.
        co_await shielded(m_port->addHostDevice(device));
    } catch (const std::exception &error) {
        failure = ErrorInfo::from(error).description;
    }

    // After destruction, only what this attach took is undone, through the browser pointer, and
    // the caller gets CancelledError.
    if (!self) {
        if (browser) {
            browser->accessoryManager().release(registryID, owner);
            if (!heldBefore)
                browser->releaseAccessory(registryID);
        }
        throw CancelledError();
    }
    if (!failure) {
        // The run ended while QEMU was busy: the device stays unrecorded, the cleanup below
        // releases it, and the attach still succeeds.
        if (m_terminated || !m_supervisor || m_supervisor->isTerminated()) {
            m_logger.info(QStringLiteral("VM %1 stopped while USB device %2 was being attached; not tracking it")
                              .arg(m_name)
                              .arg(registryID));
        } else {
            const QSet<quint64> previous = accessoryIDs();
            // The snapshot is taken before the insert, so devicesChanged treats this id as newly
            // attached.
            m_devices[registryID] = Attached{info, deviceID};
            devicesChanged(previous);
            m_logger.info(QStringLiteral("VM %1 captured USB device %2").arg(m_name).arg(registryID));
            notifyChange();
            // An observer may have destroyed this object; then nothing more is touched.
            if (!self)
                co_return;
        }
    }
    // The in-flight mark is cleared on every path that gets here, success or failure.
    m_attachLedger.inFlight.remove(registryID);
    // A device that ends up unrecorded, whether failed or dropped because the run ended, gives
    // back its claim and any hold taken here.
    if (!m_devices.contains(registryID) && browser) {
        browser->accessoryManager().release(registryID, owner);
        if (!heldBefore)
            browser->releaseAccessory(registryID);
    }
    if (failure)
        throw HalvaneError::usbPassthroughFailed(*failure);
}

Task<void> QEMUUSBPassthrough::detach(quint64 registryID)
{
    const QPointer<QEMUUSBPassthrough> self(this);
    const auto entry = m_devices.find(registryID);
    // QEMU is asked only while the run is live and the device is recorded.
    if (entry != m_devices.end() && !m_terminated && m_supervisor && !m_supervisor->isTerminated()) {
        const QString deviceID = entry->second.deviceID;
        std::optional<QString> failure;
        try {
            // As in attach, shielded so the outcome of device_del is applied here whatever the
            // caller does meanwhile.
            co_await shielded(m_port->remove(deviceID));
        } catch (const std::exception &error) {
            failure = ErrorInfo::from(error).description;
        }
        if (!self)
            throw CancelledError();
        // On refusal the record, claim and hold all stay as they were.
        if (failure)
            throw HalvaneError::usbPassthroughFailed(*failure);
        const QSet<quint64> previous = accessoryIDs();
        // Erased only if the entry still names the same QEMU id, so a record made during the wait
        // for a new address, and so a new id, survives.
        if (const auto it = m_devices.find(registryID); it != m_devices.end() && it->second.deviceID == deviceID)
            m_devices.erase(it);
        // Called even when nothing was erased; with no difference between the sets it changes
        // nothing.
        devicesChanged(previous);
        m_logger.info(QStringLiteral("VM %1 released USB device %2").arg(m_name).arg(registryID));
        notifyChange();
        co_return;
    }
    // Nothing QEMU could be asked: the record is dropped, and observers still hear so they
    // can show the true state.
    const QSet<quint64> previous = accessoryIDs();
    // Erasing an unknown key does nothing, so this path also serves a device that was never
    // attached.
    m_devices.erase(registryID);
    devicesChanged(previous);
    notifyChange();
}

void QEMUUSBPassthrough::runEnded()
{
    // Marked first, so attaches that resume later see the run as over.
    m_terminated = true;
    if (m_devices.empty())
        return;
    const QSet<quint64> previous = accessoryIDs();
    m_devices.clear();
    devicesChanged(previous);
    notifyChange();
}

void QEMUUSBPassthrough::deviceGone(const QString &deviceID)
{
    // Linear search, because QEMU reports its own device id, not the registry ID the map is keyed
    // by.
    const auto entry = std::find_if(m_devices.begin(), m_devices.end(),
                                    [&](const auto &candidate) { return candidate.second.deviceID == deviceID; });
    if (entry == m_devices.end())
        return;
    const quint64 registryID = entry->first;
    const QSet<quint64> previous = accessoryIDs();
    m_devices.erase(entry);
    devicesChanged(previous);
    m_logger.info(QStringLiteral("USB device %1 disconnected from VM %2").arg(registryID).arg(m_name));
    notifyChange();
}

void QEMUUSBPassthrough::hostDeviceLost(const UsbPassthroughClaim &claim)
{
    // Claims lost by other VMs are ignored.
    if (claim.owner != claimOwner())
        return;
    const auto entry = m_devices.find(claim.registryID);
    if (entry == m_devices.end())
        return;
    // QEMU would keep waiting for the unplugged device to come back; it goes for good.
    const QString deviceID = entry->second.deviceID;
    // The removal is started but not awaited; the record is dropped at once without waiting for
    // QEMU to confirm.
    Task<void> removing = m_port->remove(deviceID);
    (void)removing;
    const QSet<quint64> previous = accessoryIDs();
    m_devices.erase(entry);
    devicesChanged(previous);
    m_logger.info(QStringLiteral("USB device %1 disconnected from VM %2").arg(claim.registryID).arg(m_name));
    notifyChange();
}

void QEMUUSBPassthrough::devicesChanged(const QSet<quint64> &previous)
{
    if (!m_accessoryBrowser)
        return; // nothing was ever held or claimed
    // Held as a QPointer so each releaseAccessory below can be skipped if the browser went away.
    const QPointer<USBAccessoryBrowser> browser = m_accessoryBrowser;
    UsbAccessoryManager &manager = browser->accessoryManager();
    const QSet<quint64> current = accessoryIDs();
    // Example: previous {1, 2} and current {2, 3}: 3 is held, 1 loses its claim and hold, and 2 is
    // left alone.
    for (quint64 id : current) {
        if (!previous.contains(id))
            browser->holdAccessory(id);
    }
    const QString owner = claimOwner();
    for (quint64 id : previous) {
        if (current.contains(id))
            continue;
        manager.release(id, owner);
        // Releasing may unregister the browser's listener, which never reaches back here.
        if (browser)
            browser->releaseAccessory(id);
    }
}

void QEMUUSBPassthrough::notifyChange()
{
    // An observer may remove itself or others, or end this object: only observers still
    // registered when their turn comes are called.
    QList<QUuid> tokens;
    for (const auto &[token, observer] : m_changeObservers)
        tokens.append(token);
    const QPointer<QEMUUSBPassthrough> self(this);
    for (const QUuid &token : std::as_const(tokens)) {
        if (!self)
            return;
        const auto it = m_changeObservers.find(token);
        if (it == m_changeObservers.end() || !it->second)
            continue;
        // The function is copied before the call so it stays alive if the observer removes its own
        // entry.
        const std::function<void()> observer = it->second;
        observer();
    }
}

} // namespace halvane
