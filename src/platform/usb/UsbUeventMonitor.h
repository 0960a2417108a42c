#pragma once

#include "platform/usb/UsbUevent.h"

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace halvane {

// Tells when USB devices arrive at or leave the host, from the kernel's device events
// (a NETLINK_KOBJECT_UEVENT socket watched by a QSocketNotifier; no polling). Only whole USB
// devices are reported; events of their interfaces and of other subsystems are dropped, as
// are messages that do not parse and, on the kernel's socket, messages not sent by the
// kernel itself.
//
// Lives on the thread that made it; signals are emitted there from the event loop.
class UsbUeventMonitor final : public QObject
{
    Q_OBJECT

public:
    // Listens to the kernel's events; null when the socket cannot be opened (a sandbox
    // without netlink) or the kernel would send it nothing (the process runs in a user
    // namespace of its own). The caller then has to look for changes itself.
    static std::unique_ptr<UsbUeventMonitor> openKernel(QObject *parent = nullptr);
    // Reads messages from a datagram socket the caller made (takes ownership of
    // `descriptor`, which is closed with the monitor); for feeding it messages in tests. No
    // sender check is made on such a socket.
    static std::unique_ptr<UsbUeventMonitor> adopt(int descriptor, QObject *parent = nullptr);
    ~UsbUeventMonitor() override;

    int descriptor() const { return m_descriptor; }

Q_SIGNALS:
    // A USB device was added, removed, bound, changed, …
    void deviceEvent(const halvane::UsbUevent &event);
    // Messages were lost (the socket's buffer overflowed or one was cut): whoever keeps a
    // list must read it again.
    void eventsLost();

private:
    UsbUeventMonitor(int descriptor, bool fromKernel, QObject *parent);
    void readPending();

    int m_descriptor;
    bool m_fromKernel;
    QSocketNotifier *m_notifier;
};

} // namespace halvane

Q_DECLARE_METATYPE(halvane::UsbUevent)
