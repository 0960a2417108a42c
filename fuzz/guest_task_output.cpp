// Feeds arbitrary bytes to the readers of what a guest's background-task scripts print, and to
// the decoding of an output piece that may end inside a character.

#include "services/guest/GuestBackgroundTask.h"

#include <cstddef>
#include <cstdint>

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString text = QString::fromUtf8(bytes);
    (void)GuestBackgroundTask::parseStartedPID(text);
    if (const auto poll = GuestBackgroundTask::parsePoll(text)) {
        (void)GuestBackgroundTask::decode(poll->stdout, QStringLiteral("UTF-8"));
        (void)GuestBackgroundTask::decode(poll->stderr, QStringLiteral("CP932"));
    }
    const auto decoded = GuestBackgroundTask::decode(bytes, QStringLiteral("UTF-8"));
    if (decoded.consumed < bytes.size() - 3 || decoded.consumed > bytes.size())
        __builtin_trap();
    (void)GuestBackgroundTask::decode(bytes, QStringLiteral("GB18030"));
    return 0;
}
