// Feeds bytes as QEMU would send them on the display listener connection: each message is
// decoded, its arguments checked as the listener checks them, and what they ask for is done
// to real surfaces (a private copy that updates patch, a shared-memory region) and cursors.

#include "engine/qemu/dbus/DBusDisplayConnection.h"
#include "engine/qemu/dbus/DBusDisplayListenerCall.h"
#include "engine/qemu/dbus/DBusDisplaySurface.h"
#include "engine/qemu/dbus/DBusMessage.h"
#include "engine/qemu/dbus/DBusWireError.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <variant>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Thrown by descriptors() when a message announces more than 16 descriptors; the loop catches it
// on its own, because it is not a DBusWireError, and ends the run quietly.
struct TooManyDescriptors
{
};

// One shared-memory object stands for every descriptor a message carries.
int sharedMemory()
{
    // Made once per process and sized to 65536 bytes, so every ScanoutMap maps into the same 64
    // KiB object; if creation or sizing fails the run cannot go on, hence the abort.
    static const int fd = [] {
        const int made = ::memfd_create("fuzz-surface", MFD_CLOEXEC);
        if (made < 0 || ::ftruncate(made, 65536) != 0)
            std::abort();
        return made;
    }();
    return fd;
}

QList<int> descriptors(quint32 count)
{
    if (count > 16)
        throw TooManyDescriptors{};
    // Every entry is the same descriptor, e.g. a count of 3 gives three copies of one fd.
    return QList<int>(qsizetype(count), sharedMemory());
}

void checkImage(const std::optional<halvane::GuestDisplayImage> &image)
{
    // The pixel buffer must cover every row, e.g. height 4 with bytesPerLine 16 needs at least 64
    // bytes.
    if (image && image->pixels.size() < qsizetype(image->height) * image->bytesPerLine)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace halvane;
    using Call = DBusDisplayListenerCall;
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    // Kept across messages, so an Update patches whatever the latest Scanout or ScanoutMap built;
    // an Update that comes before any surface exists is skipped.
    std::unique_ptr<DBusDisplaySurface> surface;
    qsizetype consumed = 0;
    for (;;) {
        DBusMessage message;
        try {
            // An empty result means no whole message remains at the front, which ends the run;
            // consumed only moves past messages that decoded.
            const auto length = DBusMessage::completeLength(QByteArrayView(input).sliced(consumed));
            if (!length)
                return 0;
            message = DBusMessage::decode(input.mid(consumed, *length), descriptors);
            consumed += *length;
        } catch (const DBusWireError &) {
            return 0;
        } catch (const TooManyDescriptors &) {
            return 0;
        }
        const Call::Request request = Call::parse(message);
        if (const auto *scanout = std::get_if<Call::Scanout>(&request)) {
            surface = DBusDisplaySurface::copied(scanout->data, scanout->width, scanout->height,
                                                 scanout->stride, scanout->format);
            if (surface)
                checkImage(surface->makeImage());
        } else if (const auto *update = std::get_if<Call::Update>(&request)) {
            if (surface) {
                surface->patch(update->x, update->y, update->width, update->height,
                               update->stride, update->data);
                checkImage(surface->makeImage());
            }
        } else if (const auto *map = std::get_if<Call::ScanoutMap>(&request)) {
            // Call::parse must only hand back indexes into the message's own descriptors; one
            // outside them aborts.
            if (map->descriptorIndex < 0 || map->descriptorIndex >= message.fds.size())
                std::abort();
            surface = DBusDisplaySurface::mapped(message.fds.at(map->descriptorIndex), map->offset,
                                                 map->width, map->height, map->stride,
                                                 map->format);
            if (surface)
                checkImage(surface->makeImage());
        } else if (const auto *shape = std::get_if<Call::CursorDefine>(&request)) {
            const auto cursor = DBusDisplayConnection::makeCursor(shape->width, shape->height,
                                                                  shape->hotX, shape->hotY,
                                                                  shape->data);
            // A defined cursor must hold exactly four bytes per pixel, e.g. 2 by 3 gives 24 bytes.
            if (cursor && cursor->image.pixels.size() != qsizetype(shape->width) * 4 * shape->height)
                std::abort();
        }
    }
}
