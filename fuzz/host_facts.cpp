// Feeds arbitrary bytes to the readers of an os-release file and of a program's "--version"
// answer, which come from the host's files and programs.

#include "core/host/HostCapabilities.h"

#include <cstddef>
#include <cstdint>

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    (void)HostCapabilities::parseOsRelease(bytes);
    (void)HostCapabilities::parseVersion(bytes);
    return 0;
}
