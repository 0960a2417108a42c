// What qemu-img prints about an image ("info --output=json", "measure --output=json") on
// arbitrary bytes: the chain checks and the layer tools read it, and an image from elsewhere
// shapes it (its backing names, its formats). Each reading accepts or refuses without crashing.
#include "engine/qemu/QEMUImageChainTool.h"

#include <cstdint>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        (void)halvane::QEMUImageChainTool::parseImageInfo(input);
    } catch (const std::exception &) {
    }
    try {
        const halvane::QEMUImageChainTool::ImageDetails details = halvane::QEMUImageChainTool::parseImageDetails(input);
        (void)details.backingPath.value_or(QString()).contains(u':');
    } catch (const std::exception &) {
    }
    try {
        (void)halvane::QEMUImageChainTool::parseMeasurement(input);
    } catch (const std::exception &) {
    }
    return 0;
}
