#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/usb/USBAccessoryInfo.h"
#include "engine/usb/USBAttachLedger.h"
#include "engine/usb/USBPassthroughAvailability.h"
#include "platform/usb/UsbAccessory.h"
#include "platform/usb/UsbPassthroughClaim.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUuid>

#include <functional>
#include <map>

namespace halvane {

class QEMUProcessSupervisor;
class QEMUUSBDevicePort;
class USBAccessoryBrowser;

// The host USB devices passed through to one run of a Windows VM: handed to its QEMU as
// "usb-host" devices on the xHCI controller of the Windows command line (bus "usb.0"), with
// the same bookkeeping the Linux guests' instance controllers keep: attaches in flight, the
// browser's holds and the host claims that keep other VMs off a device, and the observers told
// of every change. Nothing of it outlives the run: when QEMU ends, every device goes back to
// the host.
//
// Lives on the supervisor's thread; made by the engine for a live run and held by it.
class QEMUUSBPassthrough final : public QObject
{
    Q_OBJECT

public:
    // The bus of the controller the Windows command line adds ("qemu-xhci", id "usb").
    static inline const QString usbBus = QStringLiteral("usb.0");

    // `supervisor` is the run; `emulatorHasUSBHost` whether its QEMU has "usb-host". `clock`
    // must outlive the object.
    QEMUUSBPassthrough(QUuid vmID, QEMUProcessSupervisor *supervisor, bool emulatorHasUSBHost, Clock &clock,
                       QObject *parent = nullptr);
    // Gives back to the host the devices still recorded (without telling observers).
    ~QEMUUSBPassthrough() override;

    const QEMUProcessSupervisor *supervisor() const { return m_supervisor; }
    // The run ended (or its supervisor is gone): nothing is attached any more.
    bool isTerminated() const { return m_terminated; }
    // unsupported once the run ended or when its QEMU has no "usb-host"; otherwise available
    // (the Windows command line always has its xHCI controller).
    USBPassthroughAvailability availability() const;

    QList<USBAccessoryInfo> accessories() const;
    QSet<quint64> accessoryIDs() const;
    bool hasDevices() const { return !m_devices.empty(); }
    const USBAttachLedger &attachLedger() const { return m_attachLedger; }
    QUuid addChangeObserver(std::function<void()> onChange);
    bool removeChangeObserver(const QUuid &token);

    // Hands the host device to the guest. Fails with vmNotRunning unless the guest runs,
    // usbPassthroughFailed with the reason when QEMU cannot take host devices, another VM
    // holds the device, it left the host, the user may not open it, or QEMU refuses it (QEMU's
    // own text); nothing stays recorded, held or claimed then. A second attach of a device
    // attached or being attached here does nothing. If the run ends meanwhile, it succeeds
    // without recording the device.
    Task<void> attach(UsbAccessory accessory, USBAccessoryInfo info);
    // Takes the device back from the guest and gives it back to the host. Fails with
    // usbPassthroughFailed carrying QEMU's text when it refuses; the device stays recorded
    // then. A device not attached here only makes the observers hear.
    Task<void> detach(quint64 registryID);

private:
    struct Attached
    {
        USBAccessoryInfo info;
        QString deviceID; // QEMU's id of the device
    };

    void runEnded();
    void deviceGone(const QString &deviceID);
    void hostDeviceLost(const UsbPassthroughClaim &claim);
    // The devices of `previous` no longer attached go back to the host (holds and claims);
    // those newly attached are held.
    void devicesChanged(const QSet<quint64> &previous);
    void notifyChange();
    QString claimOwner() const;
    QString vmName() const;

    QUuid m_vmID;
    QPointer<QEMUProcessSupervisor> m_supervisor;
    QString m_name;
    bool m_emulatorHasUSBHost;
    bool m_terminated = false;
    QEMUUSBDevicePort *m_port;
    Logger m_logger{QStringLiteral("QEMUEngine")};
    std::map<quint64, Attached> m_devices; // by registry ID
    std::map<QUuid, std::function<void()>> m_changeObservers;
    USBAttachLedger m_attachLedger;
    QPointer<USBAccessoryBrowser> m_accessoryBrowser; // the one the holds were taken in
};

} // namespace halvane
