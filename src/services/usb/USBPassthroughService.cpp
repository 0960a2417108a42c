#include "services/usb/USBPassthroughService.h"

#include "core/host/HostSystem.h"
#include "engine/usb/USBAccessoryBrowser.h"
#include "models/HalvaneError.h"

namespace halvane {

namespace {

USBPassthroughService::EngineProvider &engineProvider()
{
    static USBPassthroughService::EngineProvider provider;
    return provider;
}

bool hostOffersPassthrough()
{
    return HostSystem::current()->isPlatformAtLeast(27);
}

} // namespace

USBPassthroughService::USBPassthroughService(USBPassthroughEngine *engine) : m_engine(engine) {}

USBPassthroughService &USBPassthroughService::shared()
{
    static USBPassthroughService *service =
        new USBPassthroughService(engineProvider() ? engineProvider()() : nullptr);
    return *service;
}

void USBPassthroughService::setEngineProvider(EngineProvider provider)
{
    engineProvider() = std::move(provider);
}

USBPassthroughAvailability USBPassthroughService::usbPassthroughAvailability(const QUuid &vmID)
{
    return m_engine ? m_engine->usbPassthroughAvailability(vmID)
                    : USBPassthroughAvailability::unsupported;
}

QList<USBAccessoryInfo> USBPassthroughService::passthroughAccessories(const QUuid &vmID)
{
    return m_engine ? m_engine->passthroughAccessories(vmID) : QList<USBAccessoryInfo>();
}

QSet<quint64> USBPassthroughService::passthroughAccessoryIDs(const QUuid &ownedByVMsOtherThan)
{
    return m_engine ? m_engine->passthroughAccessoryIDs(ownedByVMsOtherThan) : QSet<quint64>();
}

std::optional<QUuid> USBPassthroughService::observeUSBChanges(const QUuid &vmID,
                                                              std::function<void()> onChange)
{
    if (!m_engine)
        return std::nullopt;
    return m_engine->observeUSBChanges(vmID, std::move(onChange));
}

void USBPassthroughService::removeObserver(const QUuid &token, const QUuid &vmID)
{
    if (m_engine)
        m_engine->removeUSBChangeObserver(token, vmID);
}

Task<void> USBPassthroughService::attachUSBAccessory(quint64 registryID, QUuid vmID)
{
    if (!m_engine)
        throw HalvaneError::vmNotFound(vmID);
    Task<void> attaching = m_engine->attachUSBAccessory(registryID, vmID);
    co_await attaching;
}

Task<void> USBPassthroughService::detachUSBAccessory(quint64 registryID, QUuid vmID)
{
    if (!m_engine)
        co_return;
    Task<void> detaching = m_engine->detachUSBAccessory(registryID, vmID);
    co_await detaching;
}

std::optional<QUuid> USBPassthroughService::startBrowsing(AccessoriesCallback onChange)
{
    if (!hostOffersPassthrough())
        return std::nullopt;
    return USBAccessoryBrowser::shared().start(std::move(onChange));
}

void USBPassthroughService::stopBrowsing(const QUuid &token)
{
    if (hostOffersPassthrough())
        USBAccessoryBrowser::shared().stopObserving(token);
}

} // namespace halvane
