#include "platform/usb/UsbUeventMonitor.h"

#include "core/logging/Logger.h"

#include <QFile>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvane {

namespace {

const Logger &usbUeventLog()
{
    static const Logger logger(QStringLiteral("UsbUeventMonitor"));
    return logger;
}

// The kernel's multicast group of the uevent channel (udevd's re-broadcasts are group 2).
constexpr unsigned UsbUeventKernelGroup = 1;

// The kernel sends device events only to sockets of namespaces the initial user namespace
// owns; inside a user namespace (a rootless container, a desktop sandbox) the socket opens but
// stays silent. Its ID map is the whole range mapped onto itself.
bool usbUeventInInitialUserNamespace()
{
    QFile map(QStringLiteral("/proc/self/uid_map"));
    if (!map.open(QIODevice::ReadOnly))
        return true; // no user namespaces in this kernel
    const QList<QByteArray> fields = map.readAll().simplified().split(' ');
    return fields == QList<QByteArray>{"0", "0", "4294967295"};
}

} // namespace

std::unique_ptr<UsbUeventMonitor> UsbUeventMonitor::openKernel(QObject *parent)
{
    if (!usbUeventInInitialUserNamespace()) {
        usbUeventLog().info(QStringLiteral("Kernel device events do not reach this user namespace; USB devices "
                                           "are looked for by polling"));
        return nullptr;
    }
    const int descriptor = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (descriptor < 0) {
        usbUeventLog().info(QStringLiteral("No kernel device events (%1); USB devices are looked for by polling")
                                .arg(QString::fromLocal8Bit(strerror(errno))));
        return nullptr;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = UsbUeventKernelGroup;
    if (::bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        usbUeventLog().info(QStringLiteral("Cannot listen to kernel device events (%1); USB devices are looked "
                                           "for by polling")
                                .arg(QString::fromLocal8Bit(strerror(errno))));
        ::close(descriptor);
        return nullptr;
    }
    return std::unique_ptr<UsbUeventMonitor>(new UsbUeventMonitor(descriptor, true, parent));
}

std::unique_ptr<UsbUeventMonitor> UsbUeventMonitor::adopt(int descriptor, QObject *parent)
{
    return std::unique_ptr<UsbUeventMonitor>(new UsbUeventMonitor(descriptor, false, parent));
}

UsbUeventMonitor::UsbUeventMonitor(int descriptor, bool fromKernel, QObject *parent)
    : QObject(parent), m_descriptor(descriptor), m_fromKernel(fromKernel),
      m_notifier(new QSocketNotifier(descriptor, QSocketNotifier::Read, this))
{
    qRegisterMetaType<halvane::UsbUevent>();
    connect(m_notifier, &QSocketNotifier::activated, this, &UsbUeventMonitor::readPending);
}

UsbUeventMonitor::~UsbUeventMonitor()
{
    m_notifier->setEnabled(false);
    ::close(m_descriptor);
}

void UsbUeventMonitor::readPending()
{
    // One byte more than the largest message, so a longer one shows as cut.
    QByteArray buffer(UsbUevent::MaximumSize + 1, Qt::Uninitialized);
    QPointer<UsbUeventMonitor> self(this);
    bool lost = false;
    // Bounded, so a flood of events cannot hold the event loop; the notifier fires again
    // for what is left.
    for (int round = 0; round < 256; ++round) {
        sockaddr_nl sender{};
        iovec part{buffer.data(), size_t(buffer.size())};
        msghdr header{};
        header.msg_name = &sender;
        header.msg_namelen = sizeof sender;
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        const ssize_t count = ::recvmsg(m_descriptor, &header, MSG_DONTWAIT);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOBUFS) {
                lost = true; // the kernel dropped messages for us
                continue;
            }
            break; // EAGAIN: nothing more now
        }
        if (count == 0 && !m_fromKernel) {
            m_notifier->setEnabled(false); // the other end is gone
            break;
        }
        if ((header.msg_flags & MSG_TRUNC) || count > UsbUevent::MaximumSize) {
            lost = true;
            continue;
        }
        // Only the kernel (port id 0) speaks for the kernel's devices.
        if (m_fromKernel && (header.msg_namelen < sizeof sender || sender.nl_pid != 0))
            continue;
        const std::optional<UsbUevent> event = UsbUevent::parse(QByteArrayView(buffer.constData(), count));
        if (!event || !event->isUsbDevice())
            continue;
        Q_EMIT deviceEvent(*event);
        if (!self)
            return;
    }
    if (lost)
        Q_EMIT eventsLost();
}

} // namespace halvane
