// A VM's "config.json" as an imported or hand-edited bundle may hold it: the decoder accepts
// or refuses any bytes with a JSON error and nothing else, and what it accepts survives being
// written and decoded again unchanged, as saving a configuration does.

#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"
#include "models/HalvaneVMConfig.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    HalvaneVMConfig config;
    try {
        config = HalvaneVMConfig::decode(input);
    } catch (const JsonParseError &) {
        return 0;
    } catch (const JsonDecodingError &) {
        return 0;
    }
    (void)config.activePortForwards();
    (void)config.isGraphicsAccelerated();
    // Decoding makes no NaN and no lone surrogate, so writing must not refuse.
    const QByteArray written = writeJson(config.toJson());
    if (!(HalvaneVMConfig::decode(written) == config))
        std::abort();
    return 0;
}
