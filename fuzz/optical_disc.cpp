// Feeds arbitrary bytes, as the first sectors of a disc image the user put in the drivers
// folder, to the optical disc identification.

#include "engine/qemu/WindowsDriversDisc.h"

#include <cstddef>
#include <cstdint>

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)OpticalDiscIdentity::identify(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}
