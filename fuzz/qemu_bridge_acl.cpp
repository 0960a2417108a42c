// Feeds arbitrary bytes to the reader of qemu-bridge-helper's ACL file, as the main file and
// as every file it includes, so include chains of any depth are reached.

#include "engine/qemu/VZQEMUHostAccess.h"

#include <cstddef>
#include <cstdint>

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const VZQEMUBridgeACL acl = VZQEMUBridgeACL::parse(bytes, [&bytes](const QString &) -> std::optional<QByteArray> {
        return bytes;
    });
    (void)acl.allows(QStringLiteral("br0"));
    return 0;
}
