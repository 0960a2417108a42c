#include "engine/usb/USBAccessoryBrowser.h"

#include "platform/usb/UsbAccessoryListener.h"
#include "platform/usb/UsbAccessoryManager.h"
#include "platform/virtualization/VZUSBController.h"
#include "utilities/StringComparison.h"

#include <QPointer>

#include <algorithm>

namespace halvane {

namespace {

USBAccessoryBrowser *&overridingBrowser()
{
    static USBAccessoryBrowser *browser = nullptr;
    return browser;
}

} // namespace

// Hears of arrivals and removals for one registration. It refers to its browser weakly, and
// the browser only heeds the listener it registered last, so the news of an older
// registration that is still on its way is dropped.
class USBAccessoryBrowser::Listener final : public UsbAccessoryListener,
                                            public std::enable_shared_from_this<Listener>
{
public:
    explicit Listener(USBAccessoryBrowser &owner) : m_owner(&owner) {}

    void usbAccessoryDidConnect(const UsbAccessory &accessory) override
    {
        USBAccessoryBrowser *owner = m_owner.data();
        if (!owner)
            return;
        std::weak_ptr<Listener> self = weak_from_this();
        // Later, through the browser's queue: a subscriber may unregister this very listener,
        // which must not happen inside the manager's round of calls.
        QMetaObject::invokeMethod(
            owner,
            [owner, self, accessory] {
                if (!owner->isCurrent(self))
                    return;
                owner->insert(accessory);
                owner->notify();
            },
            Qt::QueuedConnection);
    }

    void usbAccessoryDidDisconnect(const UsbAccessory &accessory) override
    {
        USBAccessoryBrowser *owner = m_owner.data();
        if (!owner)
            return;
        std::weak_ptr<Listener> self = weak_from_this();
        const quint64 registryID = accessory.registryID;
        QMetaObject::invokeMethod(
            owner,
            [owner, self, registryID] {
                if (!owner->isCurrent(self))
                    return;
                owner->remove(registryID);
                owner->notify();
            },
            Qt::QueuedConnection);
    }

private:
    QPointer<USBAccessoryBrowser> m_owner;
};

USBAccessoryBrowser::USBAccessoryBrowser(UsbAccessoryManager &manager, QObject *parent)
    : QObject(parent), m_manager(manager)
{
    // A device claimed for a guest that leaves the host is noticed by the accessory manager
    // here; the virtualization layer hears of it from it, as the framework would from the
    // system, and tells the machine's USB controller delegate.
    connect(&m_manager, &UsbAccessoryManager::claimLost, this,
            [](const UsbPassthroughClaim &claim) {
                VZUSBController::hostDeviceDisconnected(claim.registryID);
            });
}

USBAccessoryBrowser::~USBAccessoryBrowser()
{
    if (m_listener)
        m_manager.unregisterListener(m_listener);
}

USBAccessoryBrowser &USBAccessoryBrowser::shared()
{
    if (USBAccessoryBrowser *browser = overridingBrowser())
        return *browser;
    // Lives for the whole run, like the accessory manager it listens to.
    static USBAccessoryBrowser *browser = new USBAccessoryBrowser(UsbAccessoryManager::shared());
    return *browser;
}

USBAccessoryBrowser::Override::Override(USBAccessoryBrowser &browser)
    : m_previous(overridingBrowser())
{
    overridingBrowser() = &browser;
}

USBAccessoryBrowser::Override::~Override()
{
    overridingBrowser() = m_previous;
}

QUuid USBAccessoryBrowser::start(ChangeCallback onChange)
{
    const QUuid token = QUuid::createUuid();
    m_observers[token] = onChange;
    if (m_listener) {
        if (onChange)
            onChange(connectedAccessories());
        return token;
    }

    m_listener = std::make_shared<Listener>(*this);
    std::weak_ptr<Listener> registered = m_listener;
    QPointer<USBAccessoryBrowser> self(this);
    m_manager.registerListener(
        m_listener, [self, registered](const QList<UsbAccessory> &connected,
                                       const std::optional<ErrorInfo> &error) {
            if (!self || !self->isCurrent(registered))
                return;
            if (error)
                self->m_logger.error(QStringLiteral("Registering USB accessory listener failed: %1")
                                         .arg(error->description));
            self->m_listingFailure = error ? std::optional<QString>(error->description) : std::nullopt;
            // What came with the answer is listed even after an error.
            for (const UsbAccessory &accessory : connected)
                self->insert(accessory);
            self->notify();
        });
    return token;
}

void USBAccessoryBrowser::stopObserving(const QUuid &token)
{
    if (removeObserver(token))
        unregisterIfIdle();
}

bool USBAccessoryBrowser::removeObserver(const QUuid &token)
{
    return m_observers.erase(token) > 0;
}

QList<USBAccessoryInfo> USBAccessoryBrowser::connectedAccessories() const
{
    QList<USBAccessoryInfo> list;
    list.reserve(qsizetype(m_accessories.size()));
    for (const auto &[id, entry] : m_accessories)
        list.append(entry.info);
    std::stable_sort(list.begin(), list.end(),
                     [](const USBAccessoryInfo &a, const USBAccessoryInfo &b) {
                         return localizedStandardCompare(a.name, b.name) < 0;
                     });
    return list;
}

std::optional<USBAccessoryBrowser::Entry> USBAccessoryBrowser::accessory(quint64 registryID) const
{
    const auto it = m_accessories.find(registryID);
    if (it == m_accessories.end())
        return std::nullopt;
    return it->second;
}

void USBAccessoryBrowser::holdAccessory(quint64 registryID)
{
    m_heldAccessoryIDs.insert(registryID);
}

void USBAccessoryBrowser::releaseAccessory(quint64 registryID)
{
    if (m_heldAccessoryIDs.remove(registryID))
        unregisterIfIdle();
}

void USBAccessoryBrowser::unregisterIfIdle()
{
    if (!m_observers.empty() || !m_heldAccessoryIDs.isEmpty() || !m_listener)
        return;
    const std::shared_ptr<Listener> retired = std::move(m_listener);
    m_listener.reset();
    m_accessories.clear();
    m_listingFailure.reset();
    m_manager.unregisterListener(retired);
}

void USBAccessoryBrowser::insert(const UsbAccessory &accessory)
{
    m_accessories.insert_or_assign(
        accessory.registryID,
        Entry{USBAccessoryInfo::describe(accessory, m_manager.deviceTree()), accessory});
}

void USBAccessoryBrowser::remove(quint64 registryID)
{
    m_accessories.erase(registryID);
}

void USBAccessoryBrowser::notify()
{
    const QList<USBAccessoryInfo> list = connectedAccessories();
    // A subscriber may end its own or another subscription: only those still subscribed when
    // their turn comes are called.
    QList<QUuid> tokens;
    for (const auto &[token, callback] : m_observers)
        tokens.append(token);
    QPointer<USBAccessoryBrowser> self(this);
    for (const QUuid &token : std::as_const(tokens)) {
        if (!self)
            return;
        const auto it = m_observers.find(token);
        if (it == m_observers.end() || !it->second)
            continue;
        const ChangeCallback callback = it->second;
        callback(list);
    }
}

bool USBAccessoryBrowser::isCurrent(const std::weak_ptr<Listener> &listener) const
{
    const std::shared_ptr<Listener> candidate = listener.lock();
    return candidate && candidate == m_listener;
}

} // namespace halvane
