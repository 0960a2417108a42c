// The update manifest decoder on arbitrary bytes: it decodes, or throws one of its two
// decoding errors, and never crashes.
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "services/app/UpdateManifest.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const halvane::UpdateManifest manifest = halvane::UpdateManifest::fromJson(input);
        // Decoding the same bytes again gives the same manifest.
        if (!(halvane::UpdateManifest::fromJson(input) == manifest))
            std::abort();
    } catch (const halvane::JsonParseError &) {
    } catch (const halvane::JsonDecodingError &) {
    }
    return 0;
}
