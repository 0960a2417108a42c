#pragma once

#include "core/async/Clock.h"
#include "core/async/Completion.h"
#include "core/async/Task.h"
#include "core/json/JsonValue.h"
#include "platform/virtualization/VZUSBController.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

namespace halvane {

class QEMUProcessSupervisor;

// The USB devices one running QEMU is given on one USB bus, over its control connection:
// "device_add" to plug one in, "device_del" and QEMU's DEVICE_DELETED event to take it out.
// The Linux guests' backend and the Windows engine hand host devices to their guests through
// it, each on the bus of the xHCI controller its command line adds.
//
// Lives on the supervisor's thread. The supervisor is held weakly: once it is gone every
// operation fails with the run's vmNotRunning error.
class QEMUUSBDevicePort final : public QObject
{
    Q_OBJECT

public:
    static constexpr double commandTimeout = 10.0;
    // How long QEMU may take to report a removed device gone. USB devices go at once; this
    // only catches an emulator that no longer answers.
    static constexpr Milliseconds removalWait{10000};

    // A device as device_add takes it.
    struct Device
    {
        QString id;            // unique in the QEMU process: a letter, then letters, digits, "-", ".", "_"
        QString driver;        // "usb-host", "usb-tablet", …
        JsonObject properties; // besides driver, id and bus
    };

    // A host device handed over by its place on the host (QEMU's "usb-host" with hostbus and
    // hostaddr, so QEMU takes exactly that device and refuses at once when it is not there).
    // The id follows from the place: the same device always gets the same id, and a device
    // plugged in again (a new address) another one.
    static Device hostDevice(int busNumber, int deviceNumber);
    static QString hostDeviceID(int busNumber, int deviceNumber);

    // `bus` is the USB bus QEMU names for the controller ("xhci.0" for controller id "xhci").
    // `clock` must outlive the port.
    QEMUUSBDevicePort(QEMUProcessSupervisor *supervisor, QString bus, Clock &clock = Clock::system(),
                      QObject *parent = nullptr);
    ~QEMUUSBDevicePort() override;

    const QString &bus() const { return m_bus; }
    // The ids of the devices this port added that QEMU still has.
    const QSet<QString> &deviceIDs() const { return m_added; }

    // Plugs a host device in, after checking that the user QEMU runs as may open its node
    // (UsbDeviceNode): a node that is missing or not readable and writable fails with
    // PlatformError (UsbErrorDomain, notConnected or accessDenied) that names the fix, and
    // QEMU is not asked. QEMU's refusal fails with its own text (QMPConnectionError).
    Task<void> addHostDevice(VZUSBHostDevice device);
    // Plugs `device` in; QEMU's refusal fails with its own text.
    Task<void> add(Device device);
    // Takes the device out and returns once QEMU reports it gone. A device QEMU does not have
    // counts as taken out. Fails with QEMU's text when it refuses, and with a timeout when no
    // report comes within removalWait.
    Task<void> remove(QString id);

Q_SIGNALS:
    // QEMU removed a device this port added without remove() asking for it.
    void deviceGone(const QString &id);

private:
    void deviceDeleted(const QString &id);
    Task<bool> stillPresent(QString id);

    QPointer<QEMUProcessSupervisor> m_supervisor;
    QString m_bus;
    Clock &m_clock;
    QSet<QString> m_added;
    QHash<QString, Completion<std::monostate>> m_removals;
};

} // namespace halvane
