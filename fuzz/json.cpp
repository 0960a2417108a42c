// The JSON parser on arbitrary bytes: it must reject or accept without crashing, and what it
// accepts must survive the writer (plain and ordered) and a second parse unchanged.
#include "core/json/JsonParser.h"
#include "core/json/JsonWriter.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    halvane::JsonValue value;
    try {
        value = halvane::parseJson(input);
    } catch (const halvane::JsonParseError &) {
        return 0;
    }
    for (const halvane::JsonFormat format : {halvane::JsonFormat::Compact, halvane::JsonFormat::Pretty}) {
        // The parser makes no NaN, infinity or lone surrogate, so the writer must not refuse.
        const QByteArray written = halvane::writeJson(value, format);
        const halvane::JsonValue again = halvane::parseJson(written);
        if (!(again == value))
            std::abort();
    }
    // The ordered form only moves members: same value, same length as the pretty form.
    const QByteArray ordered = halvane::writeJsonOrdered(value, {QStringLiteral("name"), QStringLiteral("id")});
    if (!(halvane::parseJson(ordered) == value)
        || ordered.size() != halvane::writeJson(value, halvane::JsonFormat::Pretty).size())
        std::abort();
    return 0;
}
