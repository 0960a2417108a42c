// The saved-state companion "state.vzvmsave.devices" as a damaged or foreign file may hold it:
// the parser must accept or refuse any text without crashing, a parsed fingerprint has both
// digests non-empty, and writing it out and reading it back gives the same fingerprint.
#include "engine/qemu/QEMUSuspendState.h"

#include <cstdint>
#include <cstdlib>

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<QEMUSuspendFingerprint> parsed = QEMUSuspendFingerprint::fromSerialized(text);
    if (!parsed)
        return 0;
    if (parsed->devices.isEmpty() || parsed->engine.isEmpty())
        std::abort();
    // Values holding a line feed cannot come out of a line-based parse.
    if (parsed->devices.contains(u'\n') || parsed->engine.contains(u'\n'))
        std::abort();
    const std::optional<QEMUSuspendFingerprint> again =
        QEMUSuspendFingerprint::fromSerialized(QString::fromUtf8(parsed->serialized()));
    if (!again || !(*again == *parsed))
        std::abort();
    return 0;
}
