// Feeds bytes as a QMP peer would send them: the first byte picks the size of the pieces the
// rest is cut into; every line the splitter yields is decoded, and every decoded message is
// printed and, for events, its name encoded as a command.

#include "engine/qemu/QMPCodec.h"
#include "engine/qemu/QMPLineBuffer.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace halvane;
    if (size == 0)
        return 0;
    const qsizetype piece = qsizetype(data[0] % 64) + 1;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    // A small limit so overflowing is reached too.
    QMPLineBuffer buffer(4096);
    qsizetype consumed = 0;
    for (qsizetype at = 0; at < input.size(); at += piece) {
        const QList<QByteArray> lines = buffer.append(input.mid(at, piece));
        for (const QByteArray &line : lines) {
            if (line.isEmpty() || line.contains('\n') || line.size() > buffer.lineLimit())
                std::abort();
            consumed += line.size();
            const QMPCodec::DecodeResult decoded = QMPCodec::decode(line);
            if (const QMPMessage *message = std::get_if<QMPMessage>(&decoded)) {
                (void)message->debugText();
                if (const auto *event = message->asEvent()) {
                    const QByteArray encoded = QMPCodec::encode(event->name, std::nullopt, QStringLiteral("halvane-1"));
                    if (!encoded.endsWith('\n') || encoded.count('\n') != 1)
                        std::abort();
                }
            }
        }
        if (buffer.hasOverflowed() && !buffer.buffer().isEmpty())
            std::abort();
    }
    if (consumed > input.size())
        std::abort();
    return 0;
}
