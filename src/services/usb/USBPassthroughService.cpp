/*
 * Sends each request about one VM to the engine that currently holds an instance of it, found by a
 * linear search over the engine list. A VM that no engine runs gets these answers: unsupported,
 * empty results, nullopt, vmNotFound, or no action. Questions about which devices any VM holds are
 * put to every engine, and browsing the host's devices goes straight to the shared accessory
 * browser, whatever the engines are. shared() builds the process-wide instance once, from whatever
 * provider setEngineProvider installed by then.
 */
#include "services/usb/USBPassthroughService.h"

#include "engine/usb/USBAccessoryBrowser.h"
#include "models/HalvaneError.h"

namespace halvane {

namespace {

USBPassthroughService::EngineProvider &engineProvider()
{
    // The provider is a function-local static, made on first call, so setEngineProvider and
    // shared() reach the same object without depending on the order of global initializers.
    static USBPassthroughService::EngineProvider provider;
    return provider;
}

} // namespace

USBPassthroughService::USBPassthroughService(QList<USBPassthroughEngine *> engines) : m_engines(std::move(engines))
{
    // Null entries are dropped here, so engineOf and the loops below can call each engine
    // unchecked. A null passed to the single-engine constructor this way leaves an empty list.
    m_engines.removeAll(nullptr);
}

USBPassthroughService::USBPassthroughService(USBPassthroughEngine *engine)
    : USBPassthroughService(QList<USBPassthroughEngine *>{engine})
{
}

USBPassthroughService &USBPassthroughService::shared()
{
    // The provider is read only on this first call; one installed later never reaches the
    // instance. The object is never deleted, so the reference stays valid until the process ends.
    static USBPassthroughService *service =
        new USBPassthroughService(engineProvider() ? engineProvider()() : QList<USBPassthroughEngine *>());
    return *service;
}

void USBPassthroughService::setEngineProvider(EngineProvider provider)
{
    engineProvider() = std::move(provider);
}

USBPassthroughEngine *USBPassthroughService::engineOf(const QUuid &vmID)
{
    // If two engines both report the VM, the one earlier in the list answers.
    for (USBPassthroughEngine *engine : std::as_const(m_engines)) {
        if (engine->hasUSBInstance(vmID))
            return engine;
    }
    return nullptr;
}

USBPassthroughAvailability USBPassthroughService::usbPassthroughAvailability(const QUuid &vmID)
{
    USBPassthroughEngine *engine = engineOf(vmID);
    return engine ? engine->usbPassthroughAvailability(vmID) : USBPassthroughAvailability::unsupported;
}

QList<USBAccessoryInfo> USBPassthroughService::passthroughAccessories(const QUuid &vmID)
{
    USBPassthroughEngine *engine = engineOf(vmID);
    return engine ? engine->passthroughAccessories(vmID) : QList<USBAccessoryInfo>();
}

QSet<quint64> USBPassthroughService::passthroughAccessoryIDs(const QUuid &ownedByVMsOtherThan)
{
    QSet<quint64> ids;
    // A union, so a device held by VMs on two engines appears once.
    for (USBPassthroughEngine *engine : std::as_const(m_engines))
        ids.unite(engine->passthroughAccessoryIDs(ownedByVMsOtherThan));
    return ids;
}

std::optional<QUuid> USBPassthroughService::observeUSBChanges(const QUuid &vmID,
                                                              std::function<void()> onChange)
{
    USBPassthroughEngine *engine = engineOf(vmID);
    if (!engine)
        return std::nullopt;
    return engine->observeUSBChanges(vmID, std::move(onChange));
}

void USBPassthroughService::removeObserver(const QUuid &token, const QUuid &vmID)
{
    // Every engine: the VM may have moved on since the token was made.
    for (USBPassthroughEngine *engine : std::as_const(m_engines))
        engine->removeUSBChangeObserver(token, vmID);
}

Task<void> USBPassthroughService::attachUSBAccessory(quint64 registryID, QUuid vmID)
{
    USBPassthroughEngine *engine = engineOf(vmID);
    // A missing VM is an error for attach, while detach below treats it as nothing left to detach.
    if (!engine)
        throw HalvaneError::vmNotFound(vmID);
    Task<void> attaching = engine->attachUSBAccessory(registryID, vmID);
    co_await attaching;
}

Task<void> USBPassthroughService::detachUSBAccessory(quint64 registryID, QUuid vmID)
{
    USBPassthroughEngine *engine = engineOf(vmID);
    if (!engine)
        co_return;
    Task<void> detaching = engine->detachUSBAccessory(registryID, vmID);
    co_await detaching;
}

std::optional<QUuid> USBPassthroughService::startBrowsing(AccessoriesCallback onChange)
{
    // Browsing does not need an engine, so it works even when the provider supplied none.
    return USBAccessoryBrowser::shared().start(std::move(onChange));
}

void USBPassthroughService::stopBrowsing(const QUuid &token)
{
    USBAccessoryBrowser::shared().stopObserving(token);
}

std::optional<QString> USBPassthroughService::browsingFailure()
{
    return USBAccessoryBrowser::shared().listingFailure();
}

} // namespace halvane
