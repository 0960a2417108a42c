#pragma once

#include "core/errors/Error.h"
#include "models/HalvaneError.h"

#include <exception>

namespace halvane {

// Rethrows the failure of a long operation on VM bundles (backup, restore, clone, import) for its
// caller: our own errors and cancellation as they are, any other exception as the operation's
// error (`make`) with that failure's description.
[[noreturn]] inline void rethrowAsOperationFailure(std::exception_ptr failure,
                                                   HalvaneError (*make)(const QString &reason))
{
    try {
        std::rethrow_exception(failure);
    } catch (const HalvaneError &) {
        throw;
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &error) {
        throw make(ErrorInfo::from(error).description);
    }
}

} // namespace halvane
