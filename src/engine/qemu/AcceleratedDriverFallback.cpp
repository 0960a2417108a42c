#include "engine/qemu/AcceleratedDriverFallback.h"

#include <QFile>

#include <unistd.h>

namespace halvane::AcceleratedDriverFallback {

void clear(const VMBundle &bundle)
{
    // unlink(2) removes a link itself, never what it points to.
    ::unlink(QFile::encodeName(bundle.filePath(MissCounterFileName)).constData());
}

} // namespace halvane::AcceleratedDriverFallback
