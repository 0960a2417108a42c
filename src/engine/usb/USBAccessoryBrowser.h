#pragma once

#include "core/logging/Logger.h"
#include "engine/usb/USBAccessoryInfo.h"
#include "platform/usb/UsbAccessory.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace halvane {

class UsbAccessoryManager;

// The one listener of the process for host USB accessories. It is registered with the
// accessory manager only while someone needs it: while at least one subscriber watches the
// device list, or at least one VM holds a device (attached, or being attached). Once neither
// is left it unregisters and forgets the list; the next subscriber registers anew.
//
// Lives on the thread of its accessory manager (the main thread) and is used only there.
// The device list reaches subscribers later than the events that changed it, through the
// browser's event queue; the answers of an unregistered listener are ignored.
class USBAccessoryBrowser final : public QObject
{
    Q_OBJECT

public:
    // One host accessory the browser knows of: its description and the accessory itself, which
    // is what a VM's attach takes.
    struct Entry
    {
        USBAccessoryInfo info;
        UsbAccessory accessory;
    };

    // Called with the whole device list, sorted by name, each time it changes.
    using ChangeCallback = std::function<void(const QList<USBAccessoryInfo> &)>;

    // `manager` must outlive the browser. Devices are named from the manager's device tree.
    explicit USBAccessoryBrowser(UsbAccessoryManager &manager, QObject *parent = nullptr);
    // Unregisters the listener when it is still registered.
    ~USBAccessoryBrowser() override;

    // The process's browser over UsbAccessoryManager::shared(), built on first use; or the
    // browser of the innermost live Override.
    static USBAccessoryBrowser &shared();
    // Makes shared() answer `browser` until destroyed (tests). `browser` must outlive it.
    class Override
    {
    public:
        explicit Override(USBAccessoryBrowser &browser);
        ~Override();
        Override(const Override &) = delete;
        Override &operator=(const Override &) = delete;

    private:
        USBAccessoryBrowser *m_previous;
    };

    UsbAccessoryManager &accessoryManager() const { return m_manager; }

    // Subscribes to the device list. While the listener is registered the callback runs at
    // once, before this returns, with the current list; otherwise the listener is registered
    // and the callback first runs when the registration answers. Returns the token that ends
    // the subscription.
    QUuid start(ChangeCallback onChange);
    // Ends one subscription, and unregisters when the browser is then idle. Unknown tokens
    // change nothing.
    void stopObserving(const QUuid &token);
    // Drops one subscription without unregistering; false for an unknown token. Callers then
    // run unregisterIfIdle() themselves.
    bool removeObserver(const QUuid &token);
    int observerCount() const { return int(m_observers.size()); }

    // Every known accessory's description, by name in the order of a file browser (numbers by
    // value); accessories of equal names keep the order of their registry IDs.
    QList<USBAccessoryInfo> connectedAccessories() const;
    // The accessories known now, by registry ID; empty while the browser is idle.
    const std::map<quint64, Entry> &accessories() const { return m_accessories; }
    std::optional<Entry> accessory(quint64 registryID) const;

    // A VM holds a device while it is attached to it or being attached: the listener then stays
    // registered even without subscribers. The IDs form a set: one release drops an ID
    // whatever the number of holds taken on it.
    void holdAccessory(quint64 registryID);
    void releaseAccessory(quint64 registryID);
    const QSet<quint64> &heldAccessoryIDs() const { return m_heldAccessoryIDs; }

    bool isListening() const { return m_listener != nullptr; }
    // Why the host's device list could not be read when the listener registered (the list is
    // then empty); nothing once it could, or while the browser is idle.
    const std::optional<QString> &listingFailure() const { return m_listingFailure; }
    // Unregisters the listener and forgets the accessories when no subscriber and no held
    // device is left; subscribers are not called.
    void unregisterIfIdle();

private:
    class Listener;
    friend class Listener;

    void insert(const UsbAccessory &accessory);
    void remove(quint64 registryID);
    void notify();
    bool isCurrent(const std::weak_ptr<Listener> &listener) const;

    UsbAccessoryManager &m_manager;
    Logger m_logger{QStringLiteral("USBAccessoryBrowser")};
    std::map<quint64, Entry> m_accessories;
    std::optional<QString> m_listingFailure;
    std::shared_ptr<Listener> m_listener;
    std::map<QUuid, ChangeCallback> m_observers;
    QSet<quint64> m_heldAccessoryIDs;
};

} // namespace halvane
