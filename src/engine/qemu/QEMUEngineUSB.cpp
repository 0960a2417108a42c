/*
 * Manages USB passthrough per VM, one QEMUUSBPassthrough per VM id cached in m_usbPassthrough and
 * tied to the supervisor of that VM's current run. usbPassthrough() reuses an entry only while its
 * supervisor is the one running now; otherwise it drops the entry and creates a new one for a live
 * run. Availability, accessory lists, observers and attach go through it and so may create an
 * entry. Detach and observer removal read the map directly and never create one. Attach keeps a
 * shared_ptr across its await so the object outlives a run that ends meanwhile.
 */
#include "engine/qemu/QEMUEngine.h"

#include "engine/qemu/QEMUUSBPassthrough.h"
#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"
#include "engine/usb/USBAccessoryBrowser.h"
#include "models/HalvaneError.h"

namespace halvane {

QEMUUSBPassthrough *QEMUEngine::usbPassthrough(const QUuid &id)
{
    const SupervisorPointer supervisor = supervisorPointer(id);
    const auto found = m_usbPassthrough.constFind(id);
    // The entry is reused only if it was made for exactly this supervisor and a supervisor exists.
    if (found != m_usbPassthrough.constEnd() && (*found)->supervisor() == supervisor.get() && supervisor)
        return found->get();
    // Another run, or none: what an ended run held was given back when it ended.
    m_usbPassthrough.remove(id);
    // A terminated run gets no new passthrough object, so callers see null as if no VM were
    // running.
    if (!supervisor || supervisor->isTerminated())
        return nullptr;
    // Whether the host supports USB passthrough comes from the running supervisor's host profile.
    auto made = std::make_shared<QEMUUSBPassthrough>(id, supervisor.get(), supervisor->hostProfile().hasUSBHost,
                                                     m_clock);
    m_usbPassthrough.insert(id, made);
    return made.get();
}

bool QEMUEngine::hasUSBInstance(const QUuid &vmID)
{
    // Also true for a cached entry whose run has ended and that has not yet been replaced.
    return supervisorPointer(vmID) || m_usbPassthrough.contains(vmID);
}

USBPassthroughAvailability QEMUEngine::usbPassthroughAvailability(const QUuid &vmID)
{
    const QEMUUSBPassthrough *usb = usbPassthrough(vmID);
    // No running VM reports unsupported instead of failing.
    return usb ? usb->availability() : USBPassthroughAvailability::unsupported;
}

QList<USBAccessoryInfo> QEMUEngine::passthroughAccessories(const QUuid &vmID)
{
    const QEMUUSBPassthrough *usb = usbPassthrough(vmID);
    return usb ? usb->accessories() : QList<USBAccessoryInfo>();
}

QSet<quint64> QEMUEngine::passthroughAccessoryIDs(const QUuid &ownedByVMsOtherThan)
{
    QSet<quint64> ids;
    for (auto it = m_usbPassthrough.constBegin(); it != m_usbPassthrough.constEnd(); ++it) {
        // Accessories of the given VM and of ended runs are left out, so the result lists devices
        // held by other live VMs.
        if (it.key() != ownedByVMsOtherThan && !(*it)->isTerminated())
            ids.unite((*it)->accessoryIDs());
    }
    return ids;
}

std::optional<QUuid> QEMUEngine::observeUSBChanges(const QUuid &vmID, std::function<void()> onChange)
{
    QEMUUSBPassthrough *usb = usbPassthrough(vmID);
    if (!usb)
        return std::nullopt;
    // The returned token is what removeUSBChangeObserver() needs later, together with the same VM
    // id.
    return usb->addChangeObserver(std::move(onChange));
}

void QEMUEngine::removeUSBChangeObserver(const QUuid &token, const QUuid &vmID)
{
    // A VM with no cached entry is ignored, and no passthrough object is created just to remove an
    // observer.
    if (const auto found = m_usbPassthrough.constFind(vmID); found != m_usbPassthrough.constEnd())
        (*found)->removeChangeObserver(token);
}

Task<void> QEMUEngine::attachUSBAccessory(quint64 registryID, QUuid vmID)
{
    QEMUUSBPassthrough *usb = usbPassthrough(vmID);
    if (!usb || usb->isTerminated())
        throw HalvaneError::vmNotFound(vmID);
    // Held for the whole attach: the run may end while QEMU answers.
    const std::shared_ptr<QEMUUSBPassthrough> held = m_usbPassthrough.value(vmID);
    if (held->availability() == USBPassthroughAvailability::unsupported)
        throw HalvaneError::usbPassthroughFailed(usbPassthroughUnsupportedText());
    // The accessory is looked up by registry id at attach time, so a device unplugged since
    // listing is reported as no longer connected.
    const auto entry = USBAccessoryBrowser::shared().accessory(registryID);
    if (!entry)
        throw HalvaneError::usbPassthroughFailed(usbDeviceNoLongerConnectedText());
    Task<void> attaching = held->attach(entry->accessory, entry->info);
    co_await attaching;
}

Task<void> QEMUEngine::detachUSBAccessory(quint64 registryID, QUuid vmID)
{
    // value() gives a null pointer for an unknown VM, so detaching from a VM without passthrough
    // does nothing.
    const std::shared_ptr<QEMUUSBPassthrough> held = m_usbPassthrough.value(vmID);
    if (!held)
        co_return;
    Task<void> detaching = held->detach(registryID);
    co_await detaching;
}

} // namespace halvane
