#pragma once

#include "core/async/Clock.h"
#include "core/errors/Error.h"
#include "platform/usb/UsbAccessoryListener.h"
#include "platform/usb/UsbDeviceTree.h"
#include "platform/usb/UsbPassthroughClaim.h"
#include "platform/usb/UsbUevent.h"

#include <QList>
#include <QObject>
#include <QSet>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace halvane {

class UsbUeventMonitor;

// Discovery and claiming of host USB devices for passthrough. Lists the devices of a
// UsbDeviceTree, tells registered listeners when devices arrive and leave, and records which
// guest holds which device.
//
// The manager reads the tree again when the kernel reports that a USB device came or went
// (UsbUeventMonitor), while a listener is registered or a device is claimed, and not at all
// otherwise. Without an event source (none installed, or the kernel's cannot be opened) it
// reads the tree every `pollInterval` instead. Lives on one thread; every callback runs
// there.
class UsbAccessoryManager final : public QObject
{
    Q_OBJECT

public:
    static constexpr Milliseconds DefaultPollInterval{1000};

    // `clock` must outlive the manager.
    explicit UsbAccessoryManager(const QString &devicesRoot = UsbDeviceTree::SystemDevicesRoot,
                                 Clock *clock = &Clock::system(),
                                 Milliseconds pollInterval = DefaultPollInterval,
                                 QObject *parent = nullptr);
    UsbAccessoryManager(UsbDeviceTree tree, Clock *clock, Milliseconds pollInterval = DefaultPollInterval,
                        QObject *parent = nullptr);
    ~UsbAccessoryManager() override;

    // The host's manager, made on first use on the calling thread, with the kernel's device
    // events as its event source.
    static UsbAccessoryManager &shared();

    // Makes the source of device events each time the manager starts watching; null from
    // it, or no factory, means polling.
    using EventSourceFactory = std::function<std::unique_ptr<UsbUeventMonitor>()>;
    void setEventSourceFactory(EventSourceFactory factory);

    const UsbDeviceTree &deviceTree() const { return m_tree; }

    using RegistrationCompletion =
        std::function<void(const QList<UsbAccessory> &connected, const std::optional<ErrorInfo> &error)>;
    using UnregistrationCompletion = std::function<void(const std::optional<ErrorInfo> &error)>;

    // Registers a listener (held weakly: a listener that is destroyed simply stops being
    // called). The completion runs later from the event loop, never inside this call, with
    // the devices connected at that moment and, when the device list cannot be read, an
    // error (the listener stays registered and the list is then empty); from then on the
    // listener hears of every arrival and removal. Registering a registered listener again
    // only answers again.
    void registerListener(const std::shared_ptr<UsbAccessoryListener> &listener,
                          RegistrationCompletion completion);
    // Stops calling the listener at once; the completion (optional) runs later from the event
    // loop. Unknown listeners are ignored but still answered.
    void unregisterListener(const std::shared_ptr<UsbAccessoryListener> &listener,
                            UnregistrationCompletion completion = {});

    int registrationCount() const { return m_registrationCount; }     // calls of registerListener
    int unregistrationCount() const { return m_unregistrationCount; } // calls of unregisterListener
    int listenerCount() const;                                         // registered now
    bool isPolling() const { return m_timer != nullptr; }
    bool isWatchingEvents() const { return m_eventSource != nullptr; }

    // Claims a connected device for `owner`. Claiming a device the same owner holds gives the
    // same claim again. Throws PlatformError (UsbErrorDomain): notConnected when the device is
    // not connected now, inUse when another owner holds it.
    UsbPassthroughClaim claim(const UsbAccessory &accessory, const QString &owner, const QString &name);
    // Drops the owner's claim on the device; false when the owner held none.
    bool release(quint64 registryID, const QString &owner);
    std::optional<UsbPassthroughClaim> claimOf(quint64 registryID) const;
    QList<UsbPassthroughClaim> claims() const;

    // Reads the device tree now and reports what changed, as the timer does.
    void pollNow();

Q_SIGNALS:
    // A claimed device left the host; its claim has been dropped. Emitted after the listeners
    // heard of the removal.
    void claimLost(const halvane::UsbPassthroughClaim &claim);

private:
    struct Registration
    {
        std::weak_ptr<UsbAccessoryListener> listener;
        quint64 token = 0;
        bool active = false; // true once its completion has run
    };

    std::vector<Registration>::iterator findRegistration(const UsbAccessoryListener *listener);
    void activate(quint64 token, const RegistrationCompletion &completion);
    // Reads the tree; on success updates m_connected and tells active listeners.
    std::optional<ErrorInfo> refresh();
    void updatePolling();
    void stopWatching();
    void handleEvent(const UsbUevent &event);

    UsbDeviceTree m_tree;
    Clock *m_clock;
    Milliseconds m_pollInterval;
    std::unique_ptr<ClockTimer> m_timer;
    EventSourceFactory m_eventSourceFactory;
    std::unique_ptr<UsbUeventMonitor> m_eventSource;
    // Devices the kernel reported removed whose folder may still be listed for a moment
    // (the event is sent before sysfs lets go of them): by kernel name.
    QSet<QString> m_departed;
    std::vector<Registration> m_registrations;
    quint64 m_nextToken = 1;
    QList<UsbAccessory> m_connected;
    std::map<quint64, UsbPassthroughClaim> m_claims;
    int m_registrationCount = 0;
    int m_unregistrationCount = 0;
};

} // namespace halvane

Q_DECLARE_METATYPE(halvane::UsbPassthroughClaim)
