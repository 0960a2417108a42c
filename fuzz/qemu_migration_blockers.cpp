// Feeds arbitrary bytes, as QEMU's "blocked-reasons" (one reason per line), through the texts
// the user reads for them.

#include "engine/qemu/QEMUMigrationBlockers.h"

#include <cstddef>
#include <cstdint>

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QStringList reasons = text.split(u'\n');
    for (const QString &reason : reasons) {
        if (QEMUMigrationBlockers::userReason(reason).isEmpty())
            __builtin_trap(); // every reason is told somehow
    }
    const std::optional<QString> told = QEMUMigrationBlockers::userReasons(reasons);
    if (!told || told->isEmpty())
        __builtin_trap();
    return 0;
}
