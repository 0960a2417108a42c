// Feeds arbitrary bytes to the reader of the kernel's neighbour (ARP) table.

#include "engine/network/ARPCacheResolver.h"

#include <cstddef>
#include <cstdint>

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    (void)ARPCacheResolver::entries(bytes);
    return 0;
}
