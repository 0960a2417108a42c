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
    // Subscribes to the host's device list (see USBAccessoryBrowser::start); nothing when
    // nothing could be registered.
    virtual std::optional<QUuid> startBrowsing(AccessoriesCallback onChange) = 0;
    virtual void stopBrowsing(const QUuid &token) = 0;
    // Why the host's device list cannot be read (see USBAccessoryBrowser::listingFailure).
    virtual std::optional<QString> browsingFailure() = 0;
};

// Forwards to the engines it was made with (the Linux guests' engine and the Windows engine)
// and to USBAccessoryBrowser::shared(). A VM's questions go to the engine that runs it; which
// devices other VMs hold is asked of every engine, so a device one engine's VM holds is in use
// for the other engine's VMs too. A VM no engine runs counts as not running: passthrough is
// unsupported, nothing is attached or observed, an attach fails with vmNotFound and a detach
// does nothing.
class USBPassthroughService final : public USBPassthroughServiceProtocol
{
public:
    // The engines (none may be null) must outlive the service.
    explicit USBPassthroughService(QList<USBPassthroughEngine *> engines);
    explicit USBPassthroughService(USBPassthroughEngine *engine);

    // Built on first use with the engines the provider answers (none when no provider is
    // installed by then); lives for the whole run.
    static USBPassthroughService &shared();
    using EngineProvider = std::function<QList<USBPassthroughEngine *>()>;
    // Installs how shared() reaches the engines; the application calls it before the first use.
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
    std::optional<QString> browsingFailure() override;

private:
    // The engine that holds an instance of the VM; null for none.
    USBPassthroughEngine *engineOf(const QUuid &vmID);

    QList<USBPassthroughEngine *> m_engines;
};

} // namespace halvane
