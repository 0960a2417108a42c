// Beside its header, so that a program linking only what it includes (the fuzz targets reach
// the guest channel router) finds it without the whole SSH command service.
#include "services/guest/GuestCommandServiceProtocol.h"

#include "models/VMRecord.h"

namespace halvane {

bool GuestCommandServiceProtocol::hasUser(const VMRecord &vm, const std::optional<QString> &username)
{
    return !(username ? *username : vm.sshUsername().value_or(QString())).isEmpty();
}

} // namespace halvane
