// Feeds arbitrary bytes to the readers of the emulator's "-machine help", "-audiodev help" and
// "-device help" listings, and the machine choice that follows from them.

#include "engine/qemu/QEMUHostProfile.h"

#include <cstddef>
#include <cstdint>

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QEMUHostProfile profile;
    profile.machineTypes = QEMUHostProfile::parseMachineList(bytes);
    (void)profile.machineTypeFor(QStringLiteral("virt-11.1"));
    (void)QEMUHostProfile::parseAudioDriverList(bytes);
    (void)QEMUHostProfile::parseDeviceList(bytes);
    return 0;
}
