// Feeds bytes as a D-Bus peer would send them: every complete message at the front of the
// stream is decoded with made-up descriptors, then encoded again, and what that gives must
// decode and encode to the very same bytes.

#include "engine/qemu/dbus/DBusMessage.h"
#include "engine/qemu/dbus/DBusWireError.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace {

struct TooManyDescriptors
{
};

QList<int> fakeDescriptors(quint32 count)
{
    // The connection never holds more than a few reads' worth.
    if (count > 256)
        throw TooManyDescriptors{};
    QList<int> fds;
    for (quint32 i = 0; i < count; ++i)
        fds << int(1000 + i);
    return fds;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace halvane;
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    qsizetype consumed = 0;
    for (;;) {
        try {
            const auto length = DBusMessage::completeLength(QByteArrayView(input).sliced(consumed));
            if (!length)
                return 0;
            if (*length < 16 || *length > input.size() - consumed)
                std::abort();
            const QByteArray bytes = input.mid(consumed, *length);
            consumed += *length;
            const DBusMessage message = DBusMessage::decode(bytes, fakeDescriptors);
            // A body signature longer than a signature value can hold cannot be written back.
            if (message.bodySignature().size() > 255)
                continue;
            const QByteArray encoded = message.encode();
            const DBusMessage again = DBusMessage::decode(encoded, fakeDescriptors);
            if (again.encode() != encoded)
                std::abort();
        } catch (const DBusWireError &) {
            return 0;
        } catch (const TooManyDescriptors &) {
            return 0;
        }
    }
}
