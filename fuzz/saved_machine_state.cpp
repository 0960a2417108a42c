// The record at the start of a Linux guest's saved state ("HVZSTATE"), as a damaged, copied or
// foreign file may hold it. The first input byte chooses: odd, the rest is the whole file; even,
// the rest is the record's JSON, sealed here with a sound header and digest so that inputs reach
// the record's own checks. The decoder accepts or refuses with a platform error and nothing
// else, and what it accepts survives being written and read again unchanged, as saving does.

#include "core/errors/Error.h"
#include "platform/virtualization/VZSavedMachineState.h"
#include "platform/virtualization/VZSealedFile.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray rest = QByteArray::fromRawData(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    const QByteArray file = (data[0] & 1) ? rest : vzdetail::SealedFile::encode(QByteArrayLiteral("HVZSTATE"), 1, rest);
    VZSavedMachineState state;
    try {
        state = VZSavedMachineState::decode(file, QStringLiteral("state.vzvmsave"));
    } catch (const PlatformError &) {
        return 0;
    }
    if (!(VZSavedMachineState::decode(state.encode(), QStringLiteral("state.vzvmsave")) == state))
        std::abort();
    return 0;
}
