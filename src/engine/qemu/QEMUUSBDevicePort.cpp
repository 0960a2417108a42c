/*
 * Plugs USB devices into one QEMU bus by sending device_add and device_del through the
 * supervisor's command channel, and tracks which devices QEMU still holds. add records an id in
 * m_added only after QEMU accepts it. remove parks a Completion in m_removals under the id and
 * waits for it; deviceDeleted, fed by the supervisor's deviceDeleted signal, resolves that
 * Completion, or emits deviceGone for an added device nobody asked to remove. A refused device_del
 * is checked against qom-list, so a device QEMU no longer lists counts as removed.
 */
#include "engine/qemu/QEMUUSBDevicePort.h"

#include "core/async/Timeout.h"
#include "core/errors/Error.h"
#include "engine/qemu/QMPConnectionError.h"
#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"
#include "platform/usb/UsbDeviceNode.h"
#include "platform/usb/UsbDeviceTree.h"

#include <QCoreApplication>

namespace halvane {

namespace {

// Wraps the removal Completion in a Task so withTimeout can bound the wait; it ends when
// deviceDeleted resolves the Completion or the destructor rejects it.
Task<void> usbPortAwaitRemoval(Completion<std::monostate> removal)
{
    co_await removal;
}

} // namespace

QEMUUSBDevicePort::Device QEMUUSBDevicePort::hostDevice(int busNumber, int deviceNumber)
{
    // hostbus and hostaddr pin QEMU's usb-host driver to that exact host address.
    return Device{hostDeviceID(busNumber, deviceNumber), QStringLiteral("usb-host"),
                  JsonObject{{QStringLiteral("hostbus"), busNumber}, {QStringLiteral("hostaddr"), deviceNumber}}};
}

QString QEMUUSBDevicePort::hostDeviceID(int busNumber, int deviceNumber)
{
    // The id depends only on bus and address: bus 3, device 7 gives "usbhost-3-7", so the same
    // pair always finds the same device again.
    return QStringLiteral("usbhost-%1-%2").arg(busNumber).arg(deviceNumber);
}

QEMUUSBDevicePort::QEMUUSBDevicePort(QEMUProcessSupervisor *supervisor, QString bus, Clock &clock, QObject *parent)
    : QObject(parent), m_supervisor(supervisor), m_bus(std::move(bus)), m_clock(clock)
{
    // Without a supervisor there is no event source, and every command path throws
    // connectionClosed.
    if (supervisor)
        connect(supervisor, &QEMUProcessSupervisor::deviceDeleted, this, &QEMUUSBDevicePort::deviceDeleted);
}

QEMUUSBDevicePort::~QEMUUSBDevicePort()
{
    // Rejecting wakes each remove() still waiting on a removal, with CancelledError rather than a
    // later timeout.
    for (const Completion<std::monostate> &removal : std::as_const(m_removals))
        removal.reject(CancelledError());
}

Task<void> QEMUUSBDevicePort::addHostDevice(VZUSBHostDevice device)
{
    // The node is checked as the emulator's user before QEMU is asked, so a permission problem
    // gives a readable PlatformError instead of QEMU's refusal.
    const UsbDeviceNode::Access access = UsbDeviceNode::access(device.nodePath, UsbDeviceNode::emulatorUser());
    if (access != UsbDeviceNode::Access::usable) {
        // Missing maps to notConnected; every other unusable state maps to accessDenied.
        const UsbErrorCode code = access == UsbDeviceNode::Access::missing ? UsbErrorCode::notConnected
                                                                           : UsbErrorCode::accessDenied;
        throw PlatformError(UsbErrorDomain, int(code),
                            UsbDeviceNode::problemText(access, device.nodePath, device.name, device.vendorID,
                                                       device.productID));
    }
    Task<void> adding = add(hostDevice(device.busNumber, device.deviceNumber));
    co_await adding;
}

Task<void> QEMUUSBDevicePort::add(Device device)
{
    // Guarded pointers are taken before any suspension, since this port or the supervisor may be
    // destroyed while the command runs.
    const QPointer<QEMUUSBDevicePort> self(this);
    const QPointer<QEMUProcessSupervisor> supervisor = m_supervisor;
    if (!supervisor)
        throw QMPConnectionError::connectionClosed();
    // driver, id and bus are set after properties is copied, so they override same-named keys in
    // properties.
    JsonObject arguments = device.properties;
    arguments[QStringLiteral("driver")] = device.driver;
    arguments[QStringLiteral("id")] = device.id;
    arguments[QStringLiteral("bus")] = m_bus;
    Task<QMPObject> adding = supervisor->command(QStringLiteral("device_add"), std::move(arguments), std::nullopt,
                                                 commandTimeout);
    (void)co_await adding;
    // A throw from the command skips this, and a destroyed port is not touched, so m_added holds
    // only ids QEMU accepted.
    if (self)
        m_added.insert(device.id);
}

Task<void> QEMUUSBDevicePort::remove(QString id)
{
    const QPointer<QEMUUSBDevicePort> self(this);
    const QPointer<QEMUProcessSupervisor> supervisor = m_supervisor;
    if (!supervisor)
        throw QMPConnectionError::connectionClosed();
    // Registered before asking: QEMU may report the device gone before it answers the
    // command.
    const bool alreadyAsked = m_removals.contains(id);
    // value() gives a fresh Completion for a new id and the stored, shared one for a repeated id,
    // so every caller for that id waits on the same report.
    const Completion<std::monostate> removal = m_removals.value(id);
    // Only the first caller sends device_del; later callers go straight to the wait.
    if (!alreadyAsked) {
        m_removals.insert(id, removal);
        std::exception_ptr refusal;
        try {
            Task<QMPObject> deleting = supervisor->command(
                QStringLiteral("device_del"), JsonObject{{QStringLiteral("id"), id}}, std::nullopt, commandTimeout);
            (void)co_await deleting;
        } catch (...) {
            refusal = std::current_exception();
        }
        // If the port was destroyed meanwhile, no check is made and the refusal is rethrown below.
        if (refusal && self) {
            // QEMU refuses to remove a device it does not have; that one is gone already.
            bool present = true;
            // A cancelled command tells nothing about the device, so present stays true; a failing
            // qom-list also leaves it true.
            if (!isCancellation(refusal)) {
                try {
                    Task<bool> looking = stillPresent(id);
                    present = co_await looking;
                } catch (...) {
                }
            }
            if (self) {
                // The entry goes either way: a still-present device's removal has failed, and a
                // missing one's is settled right here.
                m_removals.remove(id);
                if (!present)
                    m_added.remove(id);
            }
            if (present)
                std::rethrow_exception(refusal);
            // Resolving the shared Completion also releases any caller that joined on the same id.
            removal.resolve({});
            co_return;
        }
        if (refusal)
            std::rethrow_exception(refusal);
    }
    std::exception_ptr timedOut;
    try {
        // The wait is bounded by removalWait on m_clock; the translated label names the device in
        // the timeout message.
        Task<void> waiting =
            withTimeout(usbPortAwaitRemoval(removal), removalWait, m_clock,
                        QCoreApplication::translate("QEMUUSBDevicePort", "the removal of USB device %1").arg(id));
        co_await waiting;
    } catch (const TimeoutError &) {
        timedOut = std::current_exception();
    }
    if (timedOut) {
        // Only an unsettled entry is dropped, so a report that arrived meanwhile is kept and a
        // later remove() sends device_del afresh.
        if (self && m_removals.contains(id) && !m_removals.value(id).isSettled())
            m_removals.remove(id);
        std::rethrow_exception(timedOut);
    }
}

Task<bool> QEMUUSBDevicePort::stillPresent(QString id)
{
    const QPointer<QEMUProcessSupervisor> supervisor = m_supervisor;
    if (!supervisor)
        co_return false;
    // qom-list on /machine/peripheral lists the devices created with an id; the codec stores the
    // returned array under _items.
    Task<QMPObject> listing = supervisor->command(QStringLiteral("qom-list"),
                                                  JsonObject{{QStringLiteral("path"), QStringLiteral("/machine/peripheral")}},
                                                  std::nullopt, commandTimeout);
    const QMPObject reply = co_await listing;
    const QMPValue *entries = findMember(reply, QStringLiteral("_items"));
    const QMPArray *list = entries ? entries->arrayValue() : nullptr;
    if (!list)
        co_return true; // cannot tell: keep it
    // A match on an entry's name means QEMU still has the device.
    for (const QMPValue &entry : *list) {
        const QMPValue *name = entry.find(QStringLiteral("name"));
        if (name && name->stringValue() == id)
            co_return true;
    }
    co_return false;
}

void QEMUUSBDevicePort::deviceDeleted(const QString &id)
{
    // The id leaves m_added in either branch, since QEMU no longer has the device.
    const bool wasAdded = m_added.remove(id);
    // A removal someone asked for is settled here and never reported as deviceGone.
    if (const auto removal = m_removals.constFind(id); removal != m_removals.constEnd()) {
        const Completion<std::monostate> settled = *removal;
        // Erased before resolving, so code woken by the resolve finds no stale entry.
        m_removals.erase(removal);
        settled.resolve({});
        return;
    }
    // Ids this port never added, such as other devices of the same QEMU, are ignored.
    if (wasAdded)
        Q_EMIT deviceGone(id);
}

} // namespace halvane
