// Messages of a second start on arbitrary bytes: the decoder must answer "need more", a
// message or "invalid" without crashing, never consume more than it was given, and a
// message it accepts must encode back to the same frame.
#include "services/app/SingleInstanceFrame.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    using Status = halvane::SingleInstanceFrame::Decoded::Status;
    const halvane::SingleInstanceFrame::Decoded decoded = halvane::SingleInstanceFrame::decode(input);
    if (decoded.status != Status::message)
        return 0;
    if (decoded.consumed > input.size() || decoded.consumed < halvane::SingleInstanceFrame::headerSize)
        std::abort();
    const QByteArray again = halvane::SingleInstanceFrame::encode(decoded.arguments);
    if (again.isEmpty())
        std::abort();
    const halvane::SingleInstanceFrame::Decoded second = halvane::SingleInstanceFrame::decode(again);
    if (second.status != Status::message || second.arguments != decoded.arguments)
        std::abort();
    return 0;
}
