/*
 * Routes USB passthrough requests for a VM to the controller stored for it in m_controllers.
 * Queries answer with an empty or unsupported result when no controller exists, while attach
 * throws. Attach and detach hold a copy of the controller pointer across their await, so the
 * controller outlives a run that ends meanwhile.
 */
#include "engine/VZEngine.h"

#include "engine/VMInstanceController.h"
#include "engine/usb/USBAccessoryBrowser.h"
#include "models/HalvaneError.h"


namespace halvane {

bool VZEngine::hasUSBInstance(const QUuid &vmID)
{
    // True for any entry, including a terminated controller still in the map.
    return m_controllers.find(vmID) != m_controllers.end();
}

USBPassthroughAvailability VZEngine::usbPassthroughAvailability(const QUuid &vmID)
{
    const auto it = m_controllers.find(vmID);
    if (it == m_controllers.end())
        return USBPassthroughAvailability::unsupported;
    return it->second->usbPassthroughAvailability();
}

QList<USBAccessoryInfo> VZEngine::passthroughAccessories(const QUuid &vmID)
{
    const auto it = m_controllers.find(vmID);
    return it == m_controllers.end() ? QList<USBAccessoryInfo>() : it->second->passthroughAccessories();
}

QSet<quint64> VZEngine::passthroughAccessoryIDs(const QUuid &ownedByVMsOtherThan)
{
    QSet<quint64> ids;
    // Terminated controllers are skipped, so their accessories are not reported as taken.
    for (const auto &[id, controller] : m_controllers) {
        if (id != ownedByVMsOtherThan && !controller->isTerminated())
            ids.unite(controller->passthroughAccessoryIDs());
    }
    return ids;
}

std::optional<QUuid> VZEngine::observeUSBChanges(const QUuid &vmID, std::function<void()> onChange)
{
    const auto it = m_controllers.find(vmID);
    // nullopt tells the caller no observer was added; otherwise the controller's token is needed
    // for removal.
    if (it == m_controllers.end())
        return std::nullopt;
    return it->second->addUSBChangeObserver(std::move(onChange));
}

void VZEngine::removeUSBChangeObserver(const QUuid &token, const QUuid &vmID)
{
    if (const auto it = m_controllers.find(vmID); it != m_controllers.end())
        it->second->removeUSBChangeObserver(token);
}

Task<void> VZEngine::attachUSBAccessory(quint64 registryID, QUuid vmID)
{
    const ControllerPointer *live = liveController(vmID);
    if (!live)
        throw HalvaneError::vmNotFound(vmID);
    // Held for the whole attach: the run may end while the framework answers.
    const ControllerPointer controller = *live;
    // Checked before the accessory lookup, so an unsupported VM gets that message even for a
    // disconnected device.
    if (controller->usbPassthroughAvailability() == USBPassthroughAvailability::unsupported)
        throw HalvaneError::usbPassthroughFailed(usbPassthroughUnsupportedText());
    const auto entry = USBAccessoryBrowser::shared().accessory(registryID);
    if (!entry)
        throw HalvaneError::usbPassthroughFailed(usbDeviceNoLongerConnectedText());
    co_await controller->attachUSBAccessory(entry->accessory, entry->info);
}

Task<void> VZEngine::detachUSBAccessory(quint64 registryID, QUuid vmID)
{
    const auto it = m_controllers.find(vmID);
    // Detaching from a VM with no controller is a silent no-op rather than an error.
    if (it == m_controllers.end())
        co_return;
    const ControllerPointer controller = it->second;
    co_await controller->detachUSBAccessory(registryID);
}

} // namespace halvane
