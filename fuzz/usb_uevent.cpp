// Feeds arbitrary bytes to the reader of the kernel's device event messages, as they come
// from the netlink socket, and to what is read of an accepted one.

#include "platform/usb/UsbUevent.h"

#include <cstddef>
#include <cstdint>

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::optional<UsbUevent> event =
        UsbUevent::parse(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (event) {
        (void)event->isUsbDevice();
        (void)event->deviceName();
        (void)event->value("BUSNUM");
    }
    return 0;
}
