#pragma once

#include "engine/usb/USBPassthroughEngine.h"
#include "core/async/Task.h"
#include "engine/usb/USBAccessoryInfo.h"
#include "engine/usb/USBPassthroughAvailability.h"

#include <QList>
#include <QSet>
#include <QUuid>

#include <functional>
#include <optional>

namespace halvane {

// What the USB popover of a display window uses: the engine's USB members and the host's
// accessory browser.
class USBPassthroughServiceProtocol
{
public:
    using AccessoriesCallback = std::function<void(const QList<USBAccessoryInfo> &)>;

    virtual ~USBPassthroughServiceProtocol() = default;

    virtual USBPassthroughAvailability usbPassthroughAvailability(const QUuid &vmID) = 0;
    virtual QList<USBAccessoryInfo> passthroughAccessories(const QUuid &vmID) = 0;
    virtual QSet<quint64> passthroughAccessoryIDs(const QUuid &ownedByVMsOtherThan) = 0;
    // Nothing when the VM has no running instance.
    virtual std::optional<QUuid> observeUSBChanges(const QUuid &vmID,
                                                   std::function<void()> onChange) = 0;
    virtual void removeObserver(const QUuid &token, const QUuid &vmID) = 0;
    virtual Task<void> attachUSBAccessory(quint64 registryID, QUuid vmID) = 0;
    virtual Task<void> detachUSBAccessory(quint64 registryID, QUuid vmID) = 0;
    // Subscribes to the host's device list (see USBAccessoryBrowser::start); nothing on a host
    // without passthrough, where nothing is registered.
    virtual std::optional<QUuid> startBrowsing(AccessoriesCallback onChange) = 0;
    virtual void stopBrowsing(const QUuid &token) = 0;
};

// Forwards to the engine it was made with and to USBAccessoryBrowser::shared(). Without an
// engine every VM counts as not running: passthrough is unsupported, nothing is attached or
// observed, an attach fails with vmNotFound and a detach does nothing.
class USBPassthroughService final : public USBPassthroughServiceProtocol
{
public:
    // `engine` (may be null) must outlive the service.
    explicit USBPassthroughService(USBPassthroughEngine *engine);

    // Built on first use with the engine the provider answers (none when no provider is
    // installed by then); lives for the whole run.
    static USBPassthroughService &shared();
    using EngineProvider = std::function<USBPassthroughEngine *()>;
    // Installs how shared() reaches the engine; the application calls it before the first use.
    static void setEngineProvider(EngineProvider provider);

    USBPassthroughAvailability usbPassthroughAvailability(const QUuid &vmID) override;
    QList<USBAccessoryInfo> passthroughAccessories(const QUuid &vmID) override;
    QSet<quint64> passthroughAccessoryIDs(const QUuid &ownedByVMsOtherThan) override;
    std::optional<QUuid> observeUSBChanges(const QUuid &vmID,
                                           std::function<void()> onChange) override;
    void removeObserver(const QUuid &token, const QUuid &vmID) override;
    Task<void> attachUSBAccessory(quint64 registryID, QUuid vmID) override;
    Task<void> detachUSBAccessory(quint64 registryID, QUuid vmID) override;
    std::optional<QUuid> startBrowsing(AccessoriesCallback onChange) override;
    void stopBrowsing(const QUuid &token) override;

private:
    USBPassthroughEngine *m_engine;
};

} // namespace halvane
