// Feeds arbitrary bytes, as a guest's serial console, to the firmware boot monitor: whole,
// and in two pieces cut where the first byte says.

#include "engine/FirmwareBootReport.h"

#include <cstddef>
#include <cstdint>

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    (void)FirmwareBootMonitor::detect(bytes);
    if (!bytes.isEmpty()) {
        const qsizetype cut = qsizetype(quint8(bytes.front())) % bytes.size();
        FirmwareBootMonitor monitor;
        monitor.feed(bytes.first(cut));
        monitor.feed(bytes.sliced(cut));
        (void)monitor.problem();
    }
    return 0;
}
