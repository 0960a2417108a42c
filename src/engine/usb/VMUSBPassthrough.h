#pragma once

#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/usb/USBAccessoryInfo.h"
#include "engine/usb/USBAttachLedger.h"
#include "engine/usb/USBPassthroughAvailability.h"
#include "models/RecordValueTypes.h"
#include "platform/usb/UsbAccessory.h"
#include "platform/virtualization/VZUSBController.h"
#include "platform/virtualization/VZVirtualMachine.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace halvane {

class USBAccessoryBrowser;

// The host USB devices passed through to one running guest of the Virtualization-framework
// engine: attaching and detaching them on the machine's first USB controller, the record of
// those attached, the holds and claims that keep other VMs off them, and the observers told of
// every change. Owned by the VM's instance controller, which tells it when the VM ends.
//
// Host devices passed through to this guest are held in USBAccessoryBrowser::shared() while
// attached or being attached, and claimed from the host's accessory manager for this VM
// (owner: the VM identifier without braces), so no other VM can take them meanwhile. Both end
// when the device leaves the guest: detached, unplugged, or the VM ends.
//
// Threading: lives on the machine's thread (the main thread) and is used only there; the
// controller's reports of a lost device are applied later through this object's queue.
class VMUSBPassthrough final : public QObject, private VZUSBControllerDelegate
{
    Q_OBJECT

public:
    // `status` tells the VM's status now. Becomes the delegate of the machine's first USB
    // controller.
    VMUSBPassthrough(QUuid vmID, QString vmName, std::shared_ptr<VZVirtualMachine> machine,
                     std::function<VMStatus()> status, QObject *parent = nullptr);
    // Stops being the controllers' delegate and gives back to the host the devices still
    // passed through (without telling observers).
    ~VMUSBPassthrough() override;

    // The VM ended: every device goes back to the host and observers hear of it; later
    // attaches are refused and the availability is unsupported.
    void vmTerminated();

    // See VMInstanceController for the contracts of the operations below.
    static QString restartRequiredText();
    Task<void> attach(UsbAccessory accessory, USBAccessoryInfo info);
    Task<void> detach(quint64 registryID);
    USBPassthroughAvailability availability() const;
    bool hasDevices() const { return !m_devices.empty(); }
    QList<USBAccessoryInfo> accessories() const;
    QSet<quint64> accessoryIDs() const;
    const USBAttachLedger &attachLedger() const { return m_attachLedger; }
    QUuid addChangeObserver(std::function<void()> onChange);
    bool removeChangeObserver(const QUuid &token);
    int changeObserverCount() const { return int(m_changeObservers.size()); }

private:
    void usbPassthroughDeviceDidDisconnect(
        VZUSBController *controller,
        const std::shared_ptr<VZUSBPassthroughDevice> &device) override;
    void handleDeviceLost(const std::shared_ptr<VZUSBPassthroughDevice> &device);
    // Holds the devices newly attached since `previous` and releases those no longer attached.
    void syncHolds(const QSet<quint64> &previous);
    // The devices of `previous` no longer attached go back to the host: holds and claims.
    void devicesChanged(const QSet<quint64> &previous);
    void releaseClaims(const QSet<quint64> &registryIDs);
    void notifyChange();
    QString claimOwner() const;

    QUuid m_vmID;
    QString m_vmName;
    std::shared_ptr<VZVirtualMachine> m_machine;
    std::function<VMStatus()> m_status;
    bool m_vmTerminated = false;
    Logger m_logger{QStringLiteral("VMInstanceController")};

    using PassthroughDevice = std::pair<std::shared_ptr<VZUSBPassthroughDevice>, USBAccessoryInfo>;
    std::map<quint64, PassthroughDevice> m_devices; // by registry ID
    std::map<QUuid, std::function<void()>> m_changeObservers;
    USBAttachLedger m_attachLedger;
    QPointer<USBAccessoryBrowser> m_accessoryBrowser; // the one the holds were taken in
};

} // namespace halvane
