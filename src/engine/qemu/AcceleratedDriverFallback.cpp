/*
 * Keeps the miss counter as a small text file in the bundle. record() changes it from the verdict
 * of a run, and fallingBack() reads it to decide whether acceleration is turned off.
 */
#include "engine/qemu/AcceleratedDriverFallback.h"

#include "core/files/FileIO.h"

#include <QFile>

#include <unistd.h>

namespace halvane::AcceleratedDriverFallback {

int missCount(const VMBundle &bundle)
{
    QByteArray bytes;
    try {
        // Reads at most 4096 bytes. An exception from the read, such as a missing file, counts as
        // 0.
        bytes = files::read(bundle.filePath(MissCounterFileName), 4096);
    } catch (const std::exception &) {
        return 0;
    }
    const QString text = QString::fromUtf8(bytes).trimmed();
    // Bytes that are not valid UTF-8 decode with replacement characters, so the counter is treated
    // as 0.
    if (text.isEmpty() || text.contains(QChar::ReplacementCharacter))
        return 0;
    bool ok = false;
    const int count = text.toInt(&ok, 10);
    // "3\n" gives 3; "-1", "0" and "x" all give 0.
    return ok && count > 0 ? count : 0;
}

void record(AcceleratedDriverSessionTracker::Verdict verdict, const VMBundle &bundle)
{
    switch (verdict) {
    case AcceleratedDriverSessionTracker::Verdict::used:
        clear(bundle);
        return;
    case AcceleratedDriverSessionTracker::Verdict::missed:
        try {
            // A stored "1" becomes "2\n", because the counter is read again and one is added
            // before writing.
            files::writeAtomically(bundle.filePath(MissCounterFileName),
                                   QByteArray::number(missCount(bundle) + 1) + '\n');
        } catch (const std::exception &) {
            // A lost count only delays the fallback by a run.
        }
        return;
    case AcceleratedDriverSessionTracker::Verdict::undecided:
        return;
    }
}

void clear(const VMBundle &bundle)
{
    // unlink(2) removes a link itself, never what it points to.
    ::unlink(QFile::encodeName(bundle.filePath(MissCounterFileName)).constData());
}

std::optional<HalvaneVMConfig> fallingBack(const HalvaneVMConfig &config, const VMBundle &bundle)
{
    // With missLimit 2: an accelerated Windows configuration with counter "2" falls back, while
    // one with "1", or a non-Windows one, returns nothing.
    if (config.os != VMOSType::windows || config.windowsGraphics != WindowsGraphicsMode::accelerated
        || missCount(bundle) < missLimit)
        return std::nullopt;
    HalvaneVMConfig changed = config;
    // Emptying the optional removes the graphics mode entirely instead of setting another one.
    changed.windowsGraphics.reset();
    changed.windowsGraphicsAutoDisabled = true;
    return changed;
}

} // namespace halvane::AcceleratedDriverFallback
