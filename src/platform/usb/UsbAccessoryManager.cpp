/*
 * Keeps the list of connected host USB devices, reports arrivals and removals to registered
 * listeners, and records which owner holds which device. Each refresh scans the UsbDeviceTree,
 * hides devices the kernel already reported removed, compares the result with the last list by
 * registry ID, calls the active listeners and drops claims on devices that left. updatePolling
 * starts watching while any live listener or claim exists: an event source from the factory when
 * it gives one, otherwise a repeating clock timer. stopWatching ends both. Registration takes two
 * steps: registerListener adds an inactive entry and queues activate, which refreshes before it
 * marks the entry active and answers.
 */
#include "platform/usb/UsbAccessoryManager.h"

#include "platform/usb/UsbUeventMonitor.h"

#include <QCoreApplication>
#include <QSet>

#include <algorithm>

namespace halvane {

namespace {

// Lists are compared by identity only, so a device whose other fields change between scans counts
// neither as removed nor as added.
QSet<quint64> registryIDs(const QList<UsbAccessory> &accessories)
{
    QSet<quint64> ids;
    for (const UsbAccessory &accessory : accessories)
        ids.insert(accessory.registryID);
    return ids;
}

} // namespace

UsbAccessoryManager::UsbAccessoryManager(const QString &devicesRoot, Clock *clock,
                                         Milliseconds pollInterval, QObject *parent)
    : UsbAccessoryManager(UsbDeviceTree(devicesRoot), clock, pollInterval, parent)
{
}

UsbAccessoryManager::UsbAccessoryManager(UsbDeviceTree tree, Clock *clock, Milliseconds pollInterval,
                                         QObject *parent)
    : QObject(parent), m_tree(std::move(tree)), m_clock(clock), m_pollInterval(pollInterval)
{
    // claimLost carries this type, and a signal can cross a queued connection only with a type the
    // meta-type system knows.
    qRegisterMetaType<halvane::UsbPassthroughClaim>();
}

UsbAccessoryManager::~UsbAccessoryManager() = default;

UsbAccessoryManager &UsbAccessoryManager::shared()
{
    // Lives for the whole run, like the system service it stands for.
    static UsbAccessoryManager *manager = [] {
        auto *made = new UsbAccessoryManager();
        // When the kernel's monitor cannot be opened this returns null, and updatePolling falls
        // back to the timer.
        made->setEventSourceFactory([] { return UsbUeventMonitor::openKernel(); });
        return made;
    }();
    return *manager;
}

void UsbAccessoryManager::setEventSourceFactory(EventSourceFactory factory)
{
    m_eventSourceFactory = std::move(factory);
    // Whatever is running was made by the old factory; stopping it lets updatePolling build a new
    // one from this factory when watching is still needed.
    stopWatching();
    updatePolling();
}

std::vector<UsbAccessoryManager::Registration>::iterator
UsbAccessoryManager::findRegistration(const UsbAccessoryListener *listener)
{
    return std::find_if(m_registrations.begin(), m_registrations.end(),
                        [listener](const Registration &registration) {
                            // lock() of an expired entry gives null, which never equals a live
                            // listener's address.
                            return registration.listener.lock().get() == listener;
                        });
}

int UsbAccessoryManager::listenerCount() const
{
    // Counts live listeners whose completion has not run yet as well, so watching starts as soon
    // as registerListener returns.
    return int(std::count_if(m_registrations.begin(), m_registrations.end(),
                             [](const Registration &registration) { return !registration.listener.expired(); }));
}

void UsbAccessoryManager::registerListener(const std::shared_ptr<UsbAccessoryListener> &listener,
                                           RegistrationCompletion completion)
{
    ++m_registrationCount;
    std::erase_if(m_registrations, [](const Registration &registration) { return registration.listener.expired(); });
    auto existing = findRegistration(listener.get());
    quint64 token = 0;
    // A repeated registration keeps its token and its active flag; only a new completion is
    // queued.
    if (existing != m_registrations.end()) {
        token = existing->token;
    } else {
        // Tokens start at 1 and only grow, so the queued activate finds its own entry whatever was
        // erased in between; if the listener was unregistered first, no entry matches and only the
        // completion runs.
        token = m_nextToken++;
        m_registrations.push_back({listener, token, false});
    }
    updatePolling();
    QMetaObject::invokeMethod(
        this, [this, token, completion = std::move(completion)] { activate(token, completion); },
        Qt::QueuedConnection);
}

void UsbAccessoryManager::activate(quint64 token, const RegistrationCompletion &completion)
{
    // Listeners that are already active hear of what changed before the newcomer gets the
    // list, so every listener sees each change exactly once.
    const std::optional<ErrorInfo> error = refresh();
    auto registration = std::find_if(m_registrations.begin(), m_registrations.end(),
                                     [token](const Registration &r) { return r.token == token; });
    if (registration != m_registrations.end())
        registration->active = true;
    // On a failed scan m_connected still holds the last good list, so an empty list is passed
    // instead; the entry stays active either way.
    if (completion)
        completion(error ? QList<UsbAccessory>() : m_connected, error);
}

void UsbAccessoryManager::unregisterListener(const std::shared_ptr<UsbAccessoryListener> &listener,
                                             UnregistrationCompletion completion)
{
    ++m_unregistrationCount;
    auto existing = findRegistration(listener.get());
    if (existing != m_registrations.end())
        m_registrations.erase(existing);
    // Also drops listeners that have been destroyed since the last purge.
    std::erase_if(m_registrations, [](const Registration &registration) { return registration.listener.expired(); });
    updatePolling();
    if (completion) {
        // Always answered without error, whether or not the listener was registered.
        QMetaObject::invokeMethod(
            this, [completion = std::move(completion)] { completion(std::nullopt); }, Qt::QueuedConnection);
    }
}

void UsbAccessoryManager::pollNow()
{
    (void)refresh();
}

std::optional<ErrorInfo> UsbAccessoryManager::refresh()
{
    QList<UsbAccessory> current;
    try {
        current = m_tree.scan();
    } catch (const PlatformError &error) {
        // Keep what was known: a list that cannot be read says nothing about the devices.
        return error.info();
    }
    // A device the kernel removed is gone, whatever its folder still says.
    QSet<QString> stillListed;
    // A removed name is forgotten once its folder leaves the listing. Example: "remove" for 1-1.2
    // arrives while 1-1.2 is still listed, so it stays hidden; on the next scan the folder is gone
    // and the name is dropped.
    for (const UsbAccessory &accessory : std::as_const(current)) {
        if (m_departed.contains(accessory.portPath))
            stillListed.insert(accessory.portPath);
    }
    m_departed = stillListed;
    current.removeIf([this](const UsbAccessory &accessory) { return m_departed.contains(accessory.portPath); });

    // A device plugged in again gets a new address, so its ID changes: bus 1 address 5 becoming
    // address 6 is reported as one removal and one arrival.
    const QSet<quint64> before = registryIDs(m_connected);
    const QSet<quint64> now = registryIDs(current);
    QList<UsbAccessory> removed;
    for (const UsbAccessory &accessory : std::as_const(m_connected)) {
        if (!now.contains(accessory.registryID))
            removed.append(accessory);
    }
    QList<UsbAccessory> added;
    for (const UsbAccessory &accessory : std::as_const(current)) {
        if (!before.contains(accessory.registryID))
            added.append(accessory);
    }
    // Stored before any callback runs, so a listener that reads the manager from its callback sees
    // the new list.
    m_connected = current;

    std::vector<std::shared_ptr<UsbAccessoryListener>> listeners;
    // Entries whose completion has not run are skipped; activate hands them the full list after
    // this refresh instead.
    for (const Registration &registration : m_registrations) {
        if (!registration.active)
            continue;
        if (auto listener = registration.listener.lock())
            listeners.push_back(std::move(listener));
    }
    // A callback may unregister listeners; the copy above keeps this round consistent.
    for (const UsbAccessory &accessory : std::as_const(removed)) {
        for (const auto &listener : listeners)
            listener->usbAccessoryDidDisconnect(accessory);
    }
    // Removals go out before arrivals, so a device re-plugged at the same port is first reported
    // gone.
    for (const UsbAccessory &accessory : std::as_const(added)) {
        for (const auto &listener : listeners)
            listener->usbAccessoryDidConnect(accessory);
    }

    QList<UsbPassthroughClaim> lost;
    for (auto it = m_claims.begin(); it != m_claims.end();) {
        if (now.contains(it->first)) {
            ++it;
        } else {
            lost.append(it->second);
            it = m_claims.erase(it);
        }
    }
    // Dropping the last claim with no listener left stops watching here, before claimLost handlers
    // run.
    updatePolling();
    for (const UsbPassthroughClaim &claim : std::as_const(lost))
        Q_EMIT claimLost(claim);
    return std::nullopt;
}

UsbPassthroughClaim UsbAccessoryManager::claim(const UsbAccessory &accessory, const QString &owner,
                                               const QString &name)
{
    // The shown name is used for error messages only; the claim keeps the name as given, even when
    // empty.
    const QString shownName = name.isEmpty() ? accessory.portPath : name;
    QList<UsbAccessory> current;
    try {
        // An unreadable list leaves current empty, so the device is then reported as not
        // connected.
        current = m_tree.scan();
    } catch (const PlatformError &) {
    }
    const auto present = std::find_if(current.cbegin(), current.cend(), [&](const UsbAccessory &a) {
        return a.registryID == accessory.registryID && !m_departed.contains(a.portPath);
    });
    if (present == current.cend())
        throw PlatformError(UsbErrorDomain, int(UsbErrorCode::notConnected),
                            tr("The USB device \"%1\" is no longer connected.").arg(shownName));
    if (auto existing = m_claims.find(accessory.registryID); existing != m_claims.end()) {
        // The held claim is returned unchanged; a different name in this call is not stored.
        if (existing->second.owner == owner)
            return existing->second;
        throw PlatformError(UsbErrorDomain, int(UsbErrorCode::inUse),
                            tr("The USB device \"%1\" is in use by another virtual machine.").arg(shownName));
    }
    UsbPassthroughClaim claim;
    claim.registryID = present->registryID;
    claim.vendorID = present->vendorID;
    claim.productID = present->productID;
    claim.name = name;
    claim.owner = owner;
    claim.busNumber = present->busNumber;
    claim.deviceNumber = present->deviceNumber;
    claim.portPath = present->portPath;
    m_claims.emplace(claim.registryID, claim);
    // A claim alone keeps watching on, so that its device leaving is noticed and claimLost
    // emitted.
    updatePolling();
    return claim;
}

bool UsbAccessoryManager::release(quint64 registryID, const QString &owner)
{
    const auto it = m_claims.find(registryID);
    // Another owner's claim is left in place and the call reports false.
    if (it == m_claims.end() || it->second.owner != owner)
        return false;
    m_claims.erase(it);
    updatePolling();
    return true;
}

std::optional<UsbPassthroughClaim> UsbAccessoryManager::claimOf(quint64 registryID) const
{
    const auto it = m_claims.find(registryID);
    if (it == m_claims.end())
        return std::nullopt;
    return it->second;
}

QList<UsbPassthroughClaim> UsbAccessoryManager::claims() const
{
    QList<UsbPassthroughClaim> result;
    for (const auto &[id, claim] : m_claims)
        result.append(claim);
    return result;
}

void UsbAccessoryManager::updatePolling()
{
    const bool needed = listenerCount() > 0 || !m_claims.empty();
    if (!needed) {
        stopWatching();
        return;
    }
    // Already watching by either means: nothing to start.
    if (m_timer || m_eventSource)
        return;
    if (m_eventSourceFactory)
        m_eventSource = m_eventSourceFactory();
    if (m_eventSource) {
        connect(m_eventSource.get(), &UsbUeventMonitor::deviceEvent, this, &UsbAccessoryManager::handleEvent);
        connect(m_eventSource.get(), &UsbUeventMonitor::eventsLost, this, &UsbAccessoryManager::pollNow);
        // What changed while nobody watched.
        QMetaObject::invokeMethod(this, &UsbAccessoryManager::pollNow, Qt::QueuedConnection);
        return;
    }
    // Reached without an event source, either because no factory is set or because it returned
    // null.
    m_timer = m_clock->schedule(m_pollInterval, Clock::Repeat::Repeating, [this] { pollNow(); });
}

void UsbAccessoryManager::stopWatching()
{
    if (m_timer) {
        // This may run inside the timer's own callback: stop it now, free it later.
        std::shared_ptr<ClockTimer> retired(std::move(m_timer));
        retired->cancel();
        // The queued lambda owns the last reference to the timer, so the timer is freed when the
        // event loop runs it, after any callback now running has returned.
        QMetaObject::invokeMethod(this, [retired] {}, Qt::QueuedConnection);
    }
    if (m_eventSource) {
        // Likewise inside the source's own signal.
        m_eventSource->disconnect(this);
        // deleteLater frees the source from the event loop, after any of its signals now being
        // delivered.
        m_eventSource.release()->deleteLater();
    }
    // Removal notes come only from events; once nobody watches, the next start begins from the
    // listing alone.
    m_departed.clear();
}

void UsbAccessoryManager::handleEvent(const UsbUevent &event)
{
    // deviceName() is matched against portPath, the kernel's name such as "1-1.2".
    if (event.action == "remove")
        m_departed.insert(event.deviceName());
    else if (event.action == "add")
        m_departed.remove(event.deviceName());
    else
        return; // bind, change, …: the device list is the same
    (void)refresh();
}

} // namespace halvane
