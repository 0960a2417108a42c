// Feeds arbitrary bytes, as QEMU's standard error, through the bounded tail and the failure
// texts quoted from it.

#include "engine/qemu/supervisor/QEMUStartupFailure.h"
#include "engine/qemu/supervisor/QEMUStderrTail.h"

#include <cstddef>
#include <cstdint>

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    // A small capacity, so trimming cuts through multi-byte sequences and line ends.
    QEMUStderrTail tail(size % 97 + 1);
    const qsizetype half = bytes.size() / 2;
    tail.append(bytes.left(half));
    tail.append(bytes.mid(half));
    const QString text = QString::fromUtf8(bytes);
    const QStringList lines = QEMUStartupFailure::detailLines(text);
    if (lines.size() > QEMUStartupFailure::maximumDetailLines)
        __builtin_trap();
    (void)QEMUStartupFailure::reason(qint64(size), size % 2 == 0, tail.text());
    (void)QEMUStartupFailure::exitReason(qint64(size), text);
    return 0;
}
