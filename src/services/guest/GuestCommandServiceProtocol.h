#pragma once

#include "core/async/Task.h"
#include "services/guest/GuestCommandResult.h"
#include "services/guest/GuestSSHEndpoint.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace halvane {

class VMRecord;

// Commands and file copies in a running guest over SSH, under the VM's own credentials (its
// SSH user name, and its own key or the key the user chose). The guest channel router, the
// guest agent installer, the installation watchers and the guest clock sync hold the runner
// through this interface.
//
// Called on the main thread; the tasks resume there. A non-zero exit status, a time-out or
// clipped output is reported in the result and never thrown. Thrown: HalvaneError::
// guestSSHNotConfigured when the VM has no SSH user name, invalidConfiguration for an
// unacceptable user name, guestSSHKeyUnreadable when the chosen key cannot be read,
// GuestHostKeyChangedError when the guest's host key changed, and the error of a child
// process that cannot be started.
class GuestCommandServiceProtocol
{
public:
    virtual ~GuestCommandServiceProtocol() = default;

    // Whether a run as `username` (the record's SSH user when absent) has a user to log in
    // as; without one every run fails with guestSSHNotConfigured.
    static bool hasUser(const VMRecord &vm, const std::optional<QString> &username);

    // Runs one command line in the guest; `username` overrides the record's when given;
    // `timeoutSeconds` bounds the whole command.
    virtual Task<GuestCommandResult> run(std::shared_ptr<VMRecord> vm, GuestSSHEndpoint endpoint,
                                         QString command, std::optional<QString> username,
                                         double timeoutSeconds) = 0;
    // Writes `data` to `remotePath` in the guest.
    virtual Task<void> upload(std::shared_ptr<VMRecord> vm, GuestSSHEndpoint endpoint, QByteArray data,
                              QString remotePath, std::optional<QString> username,
                              double timeoutSeconds) = 0;
    // The bytes of the guest file at `remotePath`; refused when it is larger than
    // `maximumBytes`.
    virtual Task<QByteArray> download(std::shared_ptr<VMRecord> vm, GuestSSHEndpoint endpoint,
                                      QString remotePath, qint64 maximumBytes,
                                      std::optional<QString> username, double timeoutSeconds) = 0;
};

} // namespace halvane
