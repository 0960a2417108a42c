// Feeds arbitrary bytes, as a guest's console text, to the crash detector.

#include "services/guest/GuestCrashDetector.h"

#include <cstddef>
#include <cstdint>

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    (void)GuestCrashDetector::detect(text);
    return 0;
}
